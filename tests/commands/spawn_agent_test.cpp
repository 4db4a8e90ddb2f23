/*
 * Runs agents inside existing sessions in two ways and checks the saved agent record, the output
 * file and the program's invocation. Headless runs go on in the background after execute has
 * returned the agent's id, so run_headless drives one io_context until no work is left and only
 * then are the results read. Interactive runs split a pane off the window of a live session, wait
 * for the program to start and type the prompt into it. For headless tests a saved session record
 * is enough; interactive ones need a tmux window, which live_session provides. A shared fake agent
 * program records its arguments, its directory and what was typed.
 */
#include "commands/spawn/spawn_agent.hpp"

#include <exception>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "commands/new/new_session.hpp"
#include "engine_fixture.hpp"
#include "support/write_file.hpp"
#include "infra/claude/json_output.hpp"

namespace skiv::commands::spawn {
namespace {

namespace asio = boost::asio;
using namespace skiv::test;

// Has to match the id the fake agent program reports, because the output file is compared as a
// whole.
constexpr const char* kFakeSessionId = "6f1d3c2a-0b7e-4c1f-9a51-3e2d7c8b9a10";

// Leaves interactive and the agent's name at their defaults. Without a session, execute picks one
// itself.
SpawnParams headless(std::string prompt, std::optional<std::string> session = std::nullopt) {
    SpawnParams p;
    p.prompt = std::move(prompt);
    p.session_name = std::move(session);
    return p;
}

// A session record only: enough for a headless agent, which needs a directory to work in.
Session record(std::string name, SessionStatus status, std::int64_t created, const fs::path& dir) {
    // The window id is a mere filler here; no window is opened for it.
    Session s = Session::create(name, "feat/" + name, dir, "@1");
    s.status = status;
    // The creation time is given in whole seconds and scaled to nanoseconds, so 3 becomes
    // 3,000,000,000. Small numbers keep the order of sessions easy to read in the tables below.
    s.created_at = s.updated_at = Instant::from_unix_nanos(created * 1'000'000'000);
    return s;
}

// The id comes back when execute returns, the progress while the run goes on, and ended only when
// the channel has closed. A channel left open therefore differs from one that merely carried few
// events.
struct HeadlessRun {
    Result<std::string> id;
    std::vector<AgentStreamProgress> progress;
    bool ended = false;
};

// The receiver is taken by value, so the coroutine owns it for as long as it is suspended. The run
// is only referred to and has to outlive the io_context's work.
asio::awaitable<void> collect(ProgressReceiver rx, HeadlessRun& run) {
    while (auto item = co_await rx.receive()) run.progress.push_back(std::move(*item));
    run.ended = true;
}

class SpawnAgent : public EngineTest {
protected:
    // Runs the operation and everything it leaves running (the headless run
    // task, the forwarder) to their end on one io_context.
    HeadlessRun run_headless(const TestWorkspace& ws, const MergedConfig& cfg, SpawnParams p, bool with_progress) {
        asio::io_context io;
        HeadlessRun run;
        // Stays empty when no progress is wanted, and execute is then given a sender with no
        // channel behind it.
        ProgressSender tx;
        if (with_progress) {
            // A small capacity, so the forwarder has to wait for the consumer.
            auto [sender, receiver] = claude::make_channel<AgentStreamProgress>(io.get_executor(), 1);
            tx = std::move(sender);
            // The consumer is started before the operation, and with room for just one item it has
            // to keep reading for the run to go on.
            asio::co_spawn(io, collect(std::move(receiver), run), asio::detached);
        }
        asio::co_spawn(io, execute(cfg, ws.root(), std::move(p), std::move(tx)),
                       [&](std::exception_ptr e, Result<std::string> r) {
                           // Thrown from a completion handler, the exception leaves io.run and so
                           // reaches the test instead of being lost.
                           if (e) std::rethrow_exception(e);
                           run.id = std::move(r);
                       });
        // Returns only when nothing is left to do on the context, so the saved state and the
        // output file are final when the caller reads them.
        io.run();
        return run;
    }

    // A workspace with one active session record working in the repository itself.
    TestWorkspace workspace_with_session(const std::string& session = "work") {
        auto ws = single("app");
        auto st = ws.state();
        // The repository itself serves as the session's directory, which spares making a worktree.
        st.sessions.push_back(record(session, SessionStatus::Active, 100, ws.root()));
        ws.save(st);
        return ws;
    }
};

TEST_F(SpawnAgent, HeadlessRunStreamsProgressWritesOutputAndCompletes) {
    auto ws = workspace_with_session();
    const Session session = ws.state().sessions.at(0);
    auto run = run_headless(ws, config_of(ws), headless("summarise the README", "work"), true);
    ASSERT_TRUE(run.id.ok()) << run.id.error().text();

    // Events in stream order, each tagged with the agent, then the end.
    ASSERT_EQ(run.progress.size(), 3u);
    ASSERT_TRUE(run.progress[0].event.system());
    EXPECT_EQ(run.progress[0].event.system()->subtype, "init");
    EXPECT_TRUE(run.progress[1].event.assistant());
    ASSERT_TRUE(run.progress[2].event.result());
    EXPECT_EQ(run.progress[2].event.result()->result, "done: summarise the README");
    for (const auto& item : run.progress) EXPECT_EQ(item.agent_id.to_string(), *run.id);
    EXPECT_TRUE(run.ended);

    // One expected value serves both the file and the saved result, so the two are also checked
    // against each other. The duration and the number of turns are the ones the fake reports.
    claude::ClaudeJsonOutput expected;
    expected.subtype = "success";
    expected.duration_ms = 1234;
    expected.num_turns = 2;
    expected.result = "done: summarise the README";
    expected.session_id = kFakeSessionId;
    const fs::path output = ws.store().agents_dir() / *run.id / "output.json";
    EXPECT_EQ(read_file(output), claude::to_pretty_json(expected));

    auto st = ws.state();
    auto a = agent_of(st, *run.id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, AgentStatus(AgentStatus::Completed));
    EXPECT_EQ(a->result, claude::to_agent_result(expected));
    EXPECT_TRUE(a->completed_at);
    // The pid is kept only while the process runs; a finished agent must not point at a number the
    // system may give to another process.
    EXPECT_FALSE(a->pid);
    EXPECT_FALSE(a->tmux_pane);
    EXPECT_EQ(a->mode, AgentMode::Headless);
    // The name given to an agent when the request has none.
    EXPECT_EQ(a->name, "spawn");
    EXPECT_EQ(a->parent_session, session.id);
    EXPECT_EQ(a->output_file, output);
    EXPECT_EQ(a->worktree_path, session.worktree_path);
    EXPECT_EQ(st.find_session_by_id(session.id)->agents, std::vector<Uuid>{a->id});

    auto inv = agent_.invocations();
    ASSERT_EQ(inv.size(), 1u);
    // Unlike the headless session start, which asks for json, a spawned agent asks for a stream of
    // events, which is where the progress comes from.
    EXPECT_EQ(inv[0].args(), (std::vector<std::string>{"-p", "--verbose", "--output-format", "stream-json",
                                                       "--permission-mode", "auto", "summarise the README"}));
    EXPECT_EQ(inv[0].cwd, session.worktree_path.string());
}

TEST_F(SpawnAgent, HeadlessRunWithoutResultFailsAndWritesNoFile) {
    auto ws = workspace_with_session();
    // The tag at the front of the prompt selects how the fake behaves. No session is named, so the
    // workspace's only active one is used.
    auto run = run_headless(ws, config_of(ws), headless("[scenario:no_result] look around"), true);
    // The call itself succeeds, since the id is returned before the run is over; the failure shows
    // only in the agent's record.
    ASSERT_TRUE(run.id.ok()) << run.id.error().text();
    EXPECT_TRUE(run.ended);

    auto a = agent_of(ws.state(), *run.id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, AgentStatus::failed("Claude CLI error: Claude stream ended without a result event"));
    EXPECT_FALSE(a->result);
    EXPECT_TRUE(a->completed_at);
    EXPECT_FALSE(a->pid);
    // Not even the agent's own directory exists after a run without a result.
    EXPECT_FALSE(fs::exists(ws.store().agents_dir() / *run.id));
}

TEST_F(SpawnAgent, HeadlessRunWithoutProgressChannelRecordsPidWhileRunning) {
    auto ws = workspace_with_session();
    // Set before the run so that the fake inherits it, and long enough for the polling below,
    // every 10 ms, to find the process alive.
    ScopedEnv delay("FAKE_CLAUDE_DELAY_MS", "150");
    const MergedConfig cfg = config_of(ws);

    asio::io_context io;
    Result<std::string> id;
    std::optional<std::uint32_t> pid_seen;
    std::string cmdline_seen;
    std::string environ_seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // After this returns the run goes on as another task on the same io_context, which is
            // what makes it possible to watch it from here.
            id = co_await execute(cfg, ws.root(), headless("[scenario:slow] take your time"));
            if (!id) co_return;
            // Up to 500 tries with 10 ms between them, so about five seconds before the pid counts
            // as never recorded.
            for (int i = 0; i < 500 && !pid_seen; ++i) {
                if (auto a = agent_of(ws.state(), *id); a && a->pid) {
                    pid_seen = a->pid;
                    // Read at once, in the same step as the pid, because these files vanish with
                    // the process.
                    cmdline_seen = read_file("/proc/" + std::to_string(*a->pid) + "/cmdline");
                    environ_seen = read_file("/proc/" + std::to_string(*a->pid) + "/environ");
                    break;
                }
                // Suspends instead of sleeping: the run shares this thread, and a blocking wait
                // would stop the very progress being waited for.
                co_await pause_for(std::chrono::milliseconds(10));
            }
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();

    ASSERT_TRUE(id.ok()) << id.error().text();
    ASSERT_TRUE(pid_seen) << "the running agent's pid was never recorded";
    EXPECT_NE(cmdline_seen.find("take your time"), std::string::npos) << cmdline_seen;
    // The run names its agent in its environment: what a kill checks before signalling it.
    const std::string entry = std::string(1, '\0') + "SKIV_AGENT_ID=" + *id + '\0';
    EXPECT_NE((std::string(1, '\0') + environ_seen).find(entry), std::string::npos);
    auto a = agent_of(ws.state(), *id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, AgentStatus(AgentStatus::Completed));
    EXPECT_EQ(a->result->summary, "done: [scenario:slow] take your time");
    EXPECT_FALSE(a->pid);
    EXPECT_TRUE(fs::exists(a->output_file));
}

TEST_F(SpawnAgent, WithoutNameTheNewestActiveSessionIsChosen) {
    struct Case {
        const char* label;
        std::vector<std::tuple<const char*, SessionStatus::Kind, std::int64_t>> sessions;  // name, status, created
        const char* chosen;
    };
    // With a and b both created at 5 and c at 4, b wins as the later of the two in the list. In
    // the last case d is the newest at 3 but completed, so n, still being created at 2, is chosen.
    const std::vector<Case> cases = {
        {"newest", {{"a", SessionStatus::Active, 1}, {"b", SessionStatus::Active, 3}, {"c", SessionStatus::Active, 2}}, "b"},
        {"tie goes to the later one", {{"a", SessionStatus::Active, 5}, {"b", SessionStatus::Active, 5}, {"c", SessionStatus::Active, 4}}, "b"},
        {"paused ignored", {{"a", SessionStatus::Active, 1}, {"p", SessionStatus::Paused, 9}}, "a"},
        {"creating counts", {{"a", SessionStatus::Active, 1}, {"n", SessionStatus::Creating, 2}, {"d", SessionStatus::Completed, 3}}, "n"},
    };
    auto ws = single("app");
    const WorkspaceState empty = ws.state();
    const MergedConfig cfg = config_of(ws);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case starts again from the empty state, so neither sessions nor agents of the case
        // before can be picked or counted.
        WorkspaceState st = empty;
        for (const auto& [name, status, created] : c.sessions)
            st.sessions.push_back(record(name, status, created, ws.root()));
        ws.save(st);
        auto run = run_headless(ws, cfg, headless("pick one"), false);
        ASSERT_TRUE(run.id.ok()) << run.id.error().text();
        auto after = ws.state();
        auto a = agent_of(after, *run.id);
        ASSERT_TRUE(a);
        const Session* chosen = after.find_session_by_id(a->parent_session);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->name, c.chosen);
        // The agent is entered in the chosen session's list as well as pointing to it, and both
        // directions have to agree.
        EXPECT_EQ(chosen->agents, std::vector<Uuid>{a->id});
    }
}

TEST_F(SpawnAgent, NoSessionToSpawnInLeavesTheStateFileAlone) {
    auto ws = single("app");
    auto st = ws.state();
    // Sessions do exist, but neither completed nor paused ones qualify, so the refusal is about
    // their status and not about an empty list.
    st.sessions.push_back(record("done", SessionStatus::Completed, 1, ws.root()));
    st.sessions.push_back(record("paused", SessionStatus::Paused, 2, ws.root()));
    ws.save(st);
    const std::string before = ws.state_text();
    const MergedConfig cfg = config_of(ws);

    // Progress is asked for, so the refusal also has to end the channel: the consumer would
    // otherwise wait on and io.run would not return.
    auto none = run_headless(ws, cfg, headless("anything"), true);
    ASSERT_FALSE(none.id.ok());
    EXPECT_EQ(none.id.error().text(), "No active sessions found");
    EXPECT_EQ(none.id.error().refusal(), SkivError::Refusal::NotFound);
    EXPECT_TRUE(none.progress.empty());

    auto unknown = run_headless(ws, cfg, headless("anything", "x"), true);
    ASSERT_FALSE(unknown.id.ok());
    EXPECT_EQ(unknown.id.error().text(), "Session not found: x");
    EXPECT_EQ(unknown.id.error().refusal(), SkivError::Refusal::NotFound);

    EXPECT_EQ(ws.state_text(), before);
    // The request is refused before a directory for the agent's output is made.
    EXPECT_FALSE(fs::exists(ws.store().agents_dir()));
    EXPECT_TRUE(agent_.records().empty());
}

// Adds nothing to the headless fixture; it sets the tests that need a live tmux window apart by
// name.
class SpawnInteractive : public SpawnAgent {};

TEST_F(SpawnInteractive, PaneGetsTheAgentAndThenThePrompt) {
    auto ws = single("app");
    const MergedConfig cfg = config_of(ws);
    // Starting this session already runs the agent program once, in the window's first pane.
    Session s = live_session(ws, cfg, "feat");

    SpawnParams p;
    p.prompt = "fix the flaky test";
    p.session_name = "feat";
    p.name = "helper";
    p.interactive = true;
    auto id = run_sync(execute(cfg, ws.root(), p));
    ASSERT_TRUE(id.ok()) << id.error().text();

    auto st = ws.state();
    auto a = agent_of(st, *id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, AgentStatus(AgentStatus::Running));
    EXPECT_EQ(a->mode, AgentMode::Interactive);
    EXPECT_EQ(a->name, "helper");
    EXPECT_EQ(a->prompt, "fix the flaky test");
    // An interactive agent is followed by its pane, so no pid is recorded for it.
    EXPECT_FALSE(a->pid);
    ASSERT_TRUE(a->tmux_pane);
    ASSERT_TRUE(a->claude_session_id);
    EXPECT_TRUE(Uuid::parse_hyphenated(*a->claude_session_id)) << *a->claude_session_id;
    EXPECT_EQ(st.find_session_by_id(s.id)->agents, std::vector<Uuid>{a->id});

    // The pane was split off the session's window and runs the agent program.
    auto window_panes = panes(s.tmux_window);
    // The session's own pane and the new one.
    EXPECT_EQ(window_panes.size(), 2u);
    EXPECT_NE(std::find(window_panes.begin(), window_panes.end(), *a->tmux_pane), window_panes.end());
    EXPECT_EQ(server_.tmux({"display-message", "-p", "-t", *a->tmux_pane, "#{pane_current_command}"}), "claude");

    // The prompt reached the agent program itself, not the shell before it.
    ASSERT_TRUE(eventually([&] { return !agent_.typed().empty(); }));
    EXPECT_EQ(agent_.typed(), std::vector<std::string>{"fix the flaky test"});
    EXPECT_TRUE(wait_for_pane_text(*a->tmux_pane, "received: fix the flaky test"));
    auto inv = agent_.invocations();
    // The first invocation belongs to the session's start, the second to the spawned agent.
    ASSERT_EQ(inv.size(), 2u);
    // The id is passed to the program at its start, so the recorded one is known without reading
    // any of its output.
    EXPECT_EQ(inv[1].args(), (std::vector<std::string>{"--session-id", *a->claude_session_id}));
    EXPECT_EQ(inv[1].cwd, s.worktree_path.string());
}

// A wrapper script around the agent program shows under the shell's own
// name in tmux: the start is told by the pane's foreground job instead.
TEST_F(SpawnInteractive, AgentProgramBehindAWrapperScriptGetsThePrompt) {
    auto ws = single("app");
    MergedConfig cfg = config_of(ws);
    live_session(ws, cfg, "feat");

    // Set only after the session is live, so the session's own agent starts the usual way and just
    // the spawned one goes through the wrapper.
    cfg.workspace.session_command = write_agent_wrapper(scratch_.path() / "agent-wrapper").string();
    SpawnParams p;
    p.prompt = "through the wrapper";
    p.session_name = "feat";
    p.interactive = true;
    auto id = run_sync(execute(cfg, ws.root(), p));
    ASSERT_TRUE(id.ok()) << id.error().text();

    auto a = agent_of(ws.state(), *id);
    ASSERT_TRUE(a && a->tmux_pane);
    ASSERT_TRUE(eventually([&] { return !agent_.typed().empty(); }));
    EXPECT_EQ(agent_.typed(), std::vector<std::string>{"through the wrapper"});
    EXPECT_TRUE(wait_for_pane_text(*a->tmux_pane, "received: through the wrapper"));
    EXPECT_EQ(agent_.invocations().size(), 2u);
}

// Plain, and with a shell whose not-found handler takes a while (as
// Debian's command-not-found does): the shell's fork running the handler is
// a foreground job of its own, but no program ever started.
class SpawnNeverStarts : public SpawnInteractive, public ::testing::WithParamInterface<bool> {};

TEST_P(SpawnNeverStarts, AgentProgramThatNeverStartsFailsAndLeavesNothing) {
    auto ws = single("app");
    MergedConfig cfg = config_of(ws);
    Session s = live_session(ws, cfg, "feat");
    // The shell is changed after the live session has started, so it applies to the pane still to
    // be split off. tmux starts its default shell as a login shell, and bash then reads
    // .bash_profile, which defines the handler. Its one second of sleep keeps a foreground job in
    // the pane while the start is being watched.
    if (GetParam()) {
        write_file(server_.home() / ".bash_profile",
                   "command_not_found_handle() { sleep 1; echo \"not found: $1\"; return 127; }\n");
        server_.tmux({"set-option", "-g", "default-shell", "/bin/bash"});
    }
    // Both snapshots are taken with the live session in place, so what is compared is the effect
    // of the failed spawn alone.
    const std::string before = ws.state_text();
    const auto panes_before = panes(s.tmux_window);

    cfg.workspace.session_command = "skiv-no-such-agent-program";
    SpawnParams p;
    p.prompt = "never typed";
    p.session_name = "feat";
    p.interactive = true;
    auto id = run_sync(execute(cfg, ws.root(), p));
    ASSERT_FALSE(id.ok());
    // The pane's number depends on how many were opened before, so any is accepted. The wait of
    // ten seconds is part of the message, and each of the two variants sits through it.
    EXPECT_TRUE(std::regex_match(id.error().text(),
                                 std::regex("The agent program did not start in pane %[0-9]+ within 10 seconds")))
        << id.error().text();

    // The pane split off for the agent has to be closed again once the start is given up.
    EXPECT_EQ(panes(s.tmux_window), panes_before);
    EXPECT_EQ(all_panes().size(), panes_before.size() + 1);  // the tmux session's first window
    EXPECT_EQ(ws.state_text(), before);
    EXPECT_TRUE(agent_.typed().empty());
}

// Runs the test with false and then true. The generator replaces the default suffixes 0 and 1, and
// its names have to be plain alphanumeric text, as test names require.
INSTANTIATE_TEST_SUITE_P(Shells, SpawnNeverStarts, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SlowNotFoundHandler" : "Plain"; });

}  // namespace
}  // namespace skiv::commands::spawn
