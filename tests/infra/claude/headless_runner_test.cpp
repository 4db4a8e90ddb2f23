/*
 * Drives run_headless_streaming with a fake agent and checks the returned result, the events sent
 * over the channel, the arguments and working directory the fake recorded, and the log records.
 * Most tests go through the fixture's run(), which spawns a collector and the runner on one
 * io_context and hands back an Outcome after both are done. A `[scenario:...]` tag in the prompt
 * selects how the fake behaves. The last three tests bypass run() to leave out the receiver, drop
 * it early, or use several threads.
 */
#include "infra/claude/headless_runner.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/fake_agent.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace skiv::claude {
namespace {

namespace asio = boost::asio;
using Event = ClaudeStreamEvent;

constexpr const char* kFakeSession = "6f1d3c2a-0b7e-4c1f-9a51-3e2d7c8b9a10";
const std::vector<std::string> kStreamOptions{"-p", "--verbose", "--output-format", "stream-json"};

// What one run leaves behind. `pid` keeps -1 unless the start callback fires, and `ended` turns
// true only once the channel has reported its end, so a channel that is left open shows up as
// false.
struct Outcome {
    Result<ClaudeJsonOutput> result;
    std::vector<Event> events;
    bool ended = false;
    pid_t pid = -1;
};

// The receiver is taken by value so that the coroutine frame owns it, but `out` is a reference and
// must outlive the coroutine. An empty receive() ends the loop.
asio::awaitable<void> collect(EventReceiver rx, Outcome& out) {
    while (auto e = co_await rx.receive()) out.events.push_back(std::move(*e));
    out.ended = true;
}

using test::LogCapture;

class HeadlessRunner : public ::testing::Test {
protected:
    // Must stay ahead of `fake`, whose log path is built from it: members are initialised in
    // declaration order.
    test::TempDir dir{"skiv-claude"};
    test::FakeAgentEnv fake{dir / "fake.log"};

    HeadlessRequest request(std::string prompt) {
        return HeadlessRequest{.claude_command = "claude", .prompt = std::move(prompt), .working_dir = dir.path()};
    }

    // The coroutines refer to the locals `out` and `started`, which works because io.run() blocks
    // until the work is finished. Both channel ends are moved into their coroutines, so nothing in
    // this function keeps the channel open.
    Outcome run(HeadlessRequest req, std::size_t capacity = 100) {
        asio::io_context io;
        Outcome out;
        auto [tx, rx] = make_channel<Event>(io.get_executor(), capacity);
        asio::co_spawn(io, collect(std::move(rx), out), asio::detached);
        OnStarted started = [&](pid_t pid) -> asio::awaitable<void> {
            out.pid = pid;
            co_return;
        };
        asio::co_spawn(io, run_headless_streaming(std::move(req), std::move(tx), started),
                       [&](std::exception_ptr e, Result<ClaudeJsonOutput> r) {
                           // An exception thrown in a handler leaves through io.run(), so a runner
                           // that throws fails the test instead of going unnoticed.
                           if (e) std::rethrow_exception(e);
                           out.result = std::move(r);
                       });
        io.run();
        return out;
    }

    static ClaudeJsonOutput output(std::string subtype, bool is_error, std::uint64_t ms, std::uint32_t turns,
                                   std::string result, std::string session = kFakeSession) {
        ClaudeJsonOutput o;
        o.subtype = std::move(subtype);
        o.is_error = is_error;
        o.duration_ms = ms;
        o.num_turns = turns;
        o.result = std::move(result);
        o.session_id = std::move(session);
        return o;
    }
};

TEST_F(HeadlessRunner, SuccessForwardsEventsInOrderAndReturnsTheResult) {
    // A shell would alter the quotes, the double blank, `$HOME` and the backticks. The fake echoes
    // the prompt after `done: `, so the text is checked in the result as well as in the recorded
    // arguments.
    const std::string prompt = "Fix the \"parser\", it's  broken; $HOME `x`";
    HeadlessRequest req = request(prompt);
    req.system_prompt = "Be terse";
    req.allowed_tools = {"Read", "Bash(git:*)"};
    req.disallowed_tools = {"Write"};
    req.permission_mode = "auto";
    req.extra_args = {"--model", "opus"};
    Outcome out = run(req);

    ASSERT_TRUE(out.result.ok()) << out.result.error().text();
    EXPECT_EQ(*out.result, output("success", false, 1234, 2, "done: " + prompt));
    EXPECT_GT(out.pid, 0);
    EXPECT_TRUE(out.ended);
    ASSERT_EQ(out.events.size(), 3u);
    EXPECT_EQ(out.events[0], (Event{Event::System{"init", kFakeSession}}));
    EXPECT_EQ(out.events[1],
              (Event{Event::Assistant{AssistantMessage{{
                  ContentBlock{ContentBlock::Text{"Working on it"}},
                  ContentBlock{ContentBlock::ToolUse{"Read", nlohmann::json{{"file_path", "README.md"}}}},
              }}}}));
    EXPECT_EQ(out.events[2], (Event{Event::Result{kFakeSession, 1234, 2, false, "done: " + prompt, "success"}}));

    auto calls = fake.invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv.at(0), "claude");
    // Tool lists are joined with commas into one argument, extra arguments follow the named
    // options, and the prompt comes last.
    EXPECT_EQ(calls[0].args(),
              (std::vector<std::string>{"-p", "--verbose", "--output-format", "stream-json", "--system-prompt",
                                        "Be terse", "--allowedTools", "Read,Bash(git:*)", "--disallowedTools", "Write",
                                        "--permission-mode", "auto", "--model", "opus", prompt}));
    EXPECT_EQ(calls[0].cwd, dir.path().string());
}

// With two results the later one wins (20 ms, 3 turns, `second`). An agent that reports an error
// still yields ok(), with is_error set; a stream without a result event does not. Events forwarded
// before a failure are counted too: `killed` still delivers 1.
TEST_F(HeadlessRunner, ScenarioOutcomes) {
    struct Case {
        std::string scenario;
        std::optional<ClaudeJsonOutput> result;
        std::string error;  // rendered error when no result
        std::size_t events;
    } cases[] = {
        {"error_result", output("error_during_execution", true, 50, 1, "it went wrong"), "", 2},
        {"two_results", output("success", false, 20, 3, "second"), "", 3},
        {"result_then_exit1", output("success", false, 1234, 2, "done: go [scenario:result_then_exit1]"), "", 2},
        {"big_stderr", output("success", false, 1234, 2, "done: go [scenario:big_stderr]"), "", 2},
        {"no_result", std::nullopt, "Claude CLI error: Claude stream ended without a result event", 2},
        {"exit_code", std::nullopt, "Claude CLI error: Claude process exited with status: exit status: 2", 1},
        {"killed", std::nullopt, "Claude CLI error: Claude process exited with status: signal: 9 (SIGKILL)", 1},
        {"invalid_utf8", std::nullopt, "IO error: stream did not contain valid UTF-8", 1},
    };
    for (const auto& c : cases) {
        Outcome out = run(request("go [scenario:" + c.scenario + "]"));
        EXPECT_TRUE(out.ended) << c.scenario;
        EXPECT_EQ(out.events.size(), c.events) << c.scenario;
        if (c.result) {
            ASSERT_TRUE(out.result.ok()) << c.scenario << ": " << out.result.error().text();
            EXPECT_EQ(*out.result, *c.result) << c.scenario;
        } else {
            ASSERT_FALSE(out.result.ok()) << c.scenario;
            EXPECT_EQ(out.result.error().text(), c.error) << c.scenario;
        }
    }
}

// Complements the table above, which looks only at the event count and the final result: the
// superseded `first` must also reach the receiver, ahead of `second`.
TEST_F(HeadlessRunner, TwoResultsAreBothForwarded) {
    Outcome out = run(request("[scenario:two_results]"));
    ASSERT_EQ(out.events.size(), 3u);
    ASSERT_NE(out.events[1].result(), nullptr);
    ASSERT_NE(out.events[2].result(), nullptr);
    EXPECT_EQ(out.events[1].result()->result, "first");
    EXPECT_EQ(out.events[2].result()->result, "second");
}

TEST_F(HeadlessRunner, NoiseIsSkippedAndUnreadableObjectsWarned) {
    LogCapture logs;
    Outcome out = run(request("[scenario:garbage]"));
    ASSERT_TRUE(out.result.ok()) << out.result.error().text();
    EXPECT_EQ(out.result->result, "done: [scenario:garbage]");
    ASSERT_EQ(out.events.size(), 3u);
    EXPECT_EQ(out.events[0], (Event{Event::System{"init", kFakeSession}}));
    EXPECT_NE(out.events[1].assistant(), nullptr);
    EXPECT_NE(out.events[2].result(), nullptr);

    auto warns = logs.with_message("failed to parse stream-json line");
    std::vector<std::string> lines;
    for (const auto& w : warns) {
        EXPECT_EQ(w.level, log::Level::Warn);
        EXPECT_TRUE(w.has("error"));
        lines.push_back(w.field("line"));
    }
    // The unreadable lines are an unknown type, a missing `subtype`, broken JSON and a negative
    // count for an unsigned field. The last one is a `result` line, yet it neither ends the run
    // nor displaces the good result.
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"type":"mystery","x":1})", R"({"type":"system"})",
                                               "{not json at all", R"({"type":"result","num_turns":-1})"}));
    EXPECT_NE(warns.at(1).field("error").find("missing field `subtype`"), std::string::npos);
}

// Completion is logged at Info even when the agent reports an error; the `success` field carries
// the difference. The 50 ms and 1 turn match the `error_result` row above, here as text.
TEST_F(HeadlessRunner, LogsStartAndCompletion) {
    LogCapture logs;
    Outcome out = run(request("[scenario:error_result]"));
    ASSERT_TRUE(out.result.ok());
    auto start = logs.with_message("running streaming headless claude agent");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].level, log::Level::Debug);
    EXPECT_EQ(start[0].field("working_dir"), dir.path().string());
    EXPECT_EQ(start[0].field("claude_command"), "claude");
    auto done = logs.with_message("streaming headless claude agent completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].level, log::Level::Info);
    EXPECT_EQ(done[0].field("duration_ms"), "50");
    EXPECT_EQ(done[0].field("turns"), "1");
    EXPECT_EQ(done[0].field("success"), "false");
}

TEST_F(HeadlessRunner, ResumePassesTheSessionOn) {
    HeadlessRequest req = request("again");
    req.resume = "11111111-2222-4333-8444-555555555555";
    Outcome out = run(req);
    ASSERT_TRUE(out.result.ok());
    EXPECT_EQ(out.result->session_id, "11111111-2222-4333-8444-555555555555");
    auto args = fake.invocations().at(0).args();
    // Skips the four fixed options `-p --verbose --output-format stream-json`, leaving what the
    // request itself adds.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.end()),
              (std::vector<std::string>{"--resume", "11111111-2222-4333-8444-555555555555", "again"}));
}

TEST_F(HeadlessRunner, ShellFormForACommandOfSeveralWords) {
    // The environment assignment and the extra argument with a blank only
    // work when a shell splits the command text.
    HeadlessRequest req = request("say 'hi' \"there\"  now");
    req.claude_command = "env FAKE_CLAUDE_SCENARIO=two_results claude";
    req.system_prompt = "You're careful";
    req.allowed_tools = {"Read", "Edit"};
    // One entry goes in and two arguments, `--model` and `opus`, come out. The system prompt, the
    // tool list and the prompt must arrive unsplit, so they need quoting where extra arguments get
    // none.
    req.extra_args = {"--model opus"};
    Outcome out = run(req);
    ASSERT_TRUE(out.result.ok()) << out.result.error().text();
    // This prompt has no scenario tag, so `second` shows that the environment assignment took
    // effect.
    EXPECT_EQ(out.result->result, "second");

    auto calls = fake.invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv.at(0), "claude");
    EXPECT_EQ(calls[0].args(), (std::vector<std::string>{"-p", "--verbose", "--output-format", "stream-json",
                                                         "--system-prompt", "You're careful", "--allowedTools",
                                                         "Read,Edit", "--model", "opus", "say 'hi' \"there\"  now"}));
    EXPECT_EQ(calls[0].cwd, dir.path().string());
}

// One text block holds 200 * 1024 = 204800 characters and the result 20480, so the reader must not
// cut or split a line at some smaller fixed size.
TEST_F(HeadlessRunner, LongLinesAreRead) {
    Outcome out = run(request("[scenario:long_line]"));
    ASSERT_TRUE(out.result.ok()) << out.result.error().text();
    EXPECT_EQ(out.result->result, std::string(20 * 1024, 'y'));
    ASSERT_EQ(out.events.size(), 3u);
    const auto& blocks = out.events[1].assistant()->message.content;
    EXPECT_EQ(std::get<ContentBlock::Text>(blocks.at(0).value).text, std::string(200 * 1024, 'x'));
}

// Both cases fail before an agent runs: the program is not on PATH, or the working directory does
// not exist. A pid of -1 means the start callback was not called, and `ended` means the sender is
// let go on this early path too, so a receiver is not left waiting.
TEST_F(HeadlessRunner, StartFailuresAreIoErrors) {
    struct Case {
        HeadlessRequest req;
        std::string error;
    } cases[] = {
        {{.claude_command = "skiv-no-such-agent-program", .prompt = "p", .working_dir = dir.path()},
         "IO error: \"skiv-no-such-agent-program\" was not found on PATH"},
        {{.claude_command = "claude", .prompt = "p", .working_dir = dir.path() / "missing"},
         "IO error: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        Outcome out = run(c.req);
        ASSERT_FALSE(out.result.ok());
        EXPECT_EQ(out.result.error().text(), c.error);
        EXPECT_EQ(out.pid, -1);
        EXPECT_TRUE(out.ended);
        EXPECT_TRUE(out.events.empty());
    }
}

TEST_F(HeadlessRunner, RunsWithoutAnyReceiver) {
    asio::io_context io;
    Result<ClaudeJsonOutput> result;
    asio::co_spawn(io, run_headless_streaming(request("[scenario:slow]")),
                   [&](std::exception_ptr, Result<ClaudeJsonOutput> r) { result = std::move(r); });
    io.run();
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->result, "done: [scenario:slow]");
}

TEST_F(HeadlessRunner, ReceiverGoingAwayDoesNotStopTheRun) {
    // Capacity 1 so the runner is waiting for room when the receiver leaves.
    asio::io_context io;
    auto [tx, rx] = make_channel<Event>(io.get_executor(), 1);
    std::vector<Event> got;
    Result<ClaudeJsonOutput> result;
    // The receiver and `got` are parameters, not captures: the closure is a temporary that is gone
    // before the coroutine resumes, whereas parameters are kept in the coroutine frame.
    asio::co_spawn(
        io,
        [](EventReceiver rx, std::vector<Event>& got) -> asio::awaitable<void> {
            if (auto e = co_await rx.receive()) got.push_back(std::move(*e));
        }(std::move(rx), got),
        asio::detached);
    asio::co_spawn(io, run_headless_streaming(request("[scenario:two_results]"), std::move(tx)),
                   [&](std::exception_ptr, Result<ClaudeJsonOutput> r) { result = std::move(r); });
    // Three events meet a single receive. The first is taken, then the coroutine ends and destroys
    // its receiver; the runner has to give up on the other two and still read on to the later
    // result.
    io.run();
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->result, "second");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].system(), nullptr);

    // A receiver dropped before the run even starts.
    auto [tx2, rx2] = make_channel<Event>(io.get_executor(), 1);
    rx2.release();
    asio::co_spawn(io, run_headless_streaming(request("[scenario:success]"), std::move(tx2)),
                   [&](std::exception_ptr, Result<ClaudeJsonOutput> r) { result = std::move(r); });
    // The first run() ended for lack of work and left the context stopped. Without restart() the
    // next run() would return at once and the newly spawned coroutine would not execute.
    io.restart();
    io.run();
    ASSERT_TRUE(result.ok()) << result.error().text();
}

// With four threads and room for one event, sender and receiver may resume on different threads
// while one waits for the other. Order and completeness must hold in all five rounds.
TEST_F(HeadlessRunner, OnAThreadPool) {
    test::ScopedEnv delay("FAKE_CLAUDE_DELAY_MS", "5");
    asio::thread_pool pool(4);
    for (int i = 0; i < 5; ++i) {
        Outcome out;
        auto [tx, rx] = make_channel<Event>(pool.get_executor(), 1);
        auto received = asio::co_spawn(pool, collect(std::move(rx), out), asio::use_future);
        auto done = asio::co_spawn(pool, run_headless_streaming(request("[scenario:slow]"), std::move(tx)),
                                   asio::use_future);
        Result<ClaudeJsonOutput> result = done.get();
        // `out` is filled on pool threads. Waiting for this future makes those writes visible
        // before the checks below read them, and ensures the collector no longer uses `out` when
        // the round ends.
        received.get();
        ASSERT_TRUE(result.ok()) << result.error().text();
        ASSERT_EQ(out.events.size(), 3u);
        EXPECT_NE(out.events[0].system(), nullptr);
        EXPECT_NE(out.events[1].assistant(), nullptr);
        EXPECT_NE(out.events[2].result(), nullptr);
        EXPECT_TRUE(out.ended);
    }
    pool.join();
}

}  // namespace
}  // namespace skiv::claude
