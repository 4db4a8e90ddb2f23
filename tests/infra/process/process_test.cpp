#include "infra/process/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>
#include <system_error>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/child_process.hpp"
#include "support/poll.hpp"

namespace skiv::proc {
namespace {

using test::run_sync;

Output run_ok(Command cmd, std::optional<std::chrono::milliseconds> limit = {}) {
    auto r = run_sync(run(std::move(cmd), limit));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : Output{};
}

Command sh(std::string script) { return Command{"sh", {"-c", std::move(script)}}; }

TEST(Process, ExitStatusTexts) {
    struct Case {
        std::string script;
        std::string text;
        bool success;
    } cases[] = {
        {"exit 0", "exit status: 0", true},
        {"exit 3", "exit status: 3", false},
        {"kill -KILL $$", "signal: 9 (SIGKILL)", false},
        {"kill -TERM $$", "signal: 15 (SIGTERM)", false},
    };
    for (const auto& c : cases) {
        Output out = run_ok(sh(c.script));
        EXPECT_EQ(out.status.to_string(), c.text) << c.script;
        EXPECT_EQ(out.status.success(), c.success) << c.script;
    }
    ExitStatus core;
    core.signal = SIGABRT;
    core.core_dumped = true;
    EXPECT_EQ(core.to_string(), "signal: 6 (SIGABRT) (core dumped)");
}

TEST(Process, BothStreamsReadTogetherWithoutHanging) {
    // Each stream gets far more than a pipe holds; reading one after the other would block.
    Output out = run_ok(sh("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; echo done >&2"));
    EXPECT_EQ(out.out.size(), 1048576u);
    EXPECT_EQ(out.err.size(), 1048576u + 5);
    EXPECT_TRUE(out.status.success());
}

TEST(Process, StandardInputIsEmptyAndDescriptorsAreNotInherited) {
    Output cat = run_ok(Command{"cat", {}});
    EXPECT_EQ(cat.out, "");
    // Only 0, 1, 2 and the directory ls itself opens may show up.
    Output fds = run_ok(sh("ls /proc/self/fd | wc -l"));
    EXPECT_EQ(fds.out, "4\n");
}

TEST(Process, WorkingDirectoryAndEnvironment) {
    auto dir = std::filesystem::temp_directory_path();
    Command cmd = sh("pwd; echo \"$SKIV_PROBE\"");
    cmd.cwd = dir;
    cmd.env = {{"SKIV_PROBE", "a b"}};
    Output out = run_ok(cmd);
    EXPECT_EQ(out.out, std::filesystem::canonical(dir).string() + "\na b\n");
}

TEST(Process, BrokenPipeSignalIsDefaultInChild) {
    ::signal(SIGPIPE, SIG_IGN);
    // With the signal left ignored, yes would see EPIPE and complain on stderr.
    Output out = run_ok(sh("yes | head -n1 >/dev/null"));
    EXPECT_EQ(out.err, "");
    EXPECT_TRUE(out.status.success());
}

TEST(Process, AMissingProgramIsNamed) {
    const std::string missing_dir = "/nonexistent-skiv-dir";
    struct Case {
        const char* label;
        Command cmd;
        std::string text;
    } cases[] = {
        {"not on PATH", Command{"skiv-no-such-program-xyz", {}},
         "IO error: \"skiv-no-such-program-xyz\" was not found on PATH"},
        {"not on PATH, in a working directory", Command{.program = "skiv-no-such-program-xyz", .cwd = "/"},
         "IO error: \"skiv-no-such-program-xyz\" was not found on PATH"},
        // The program is there; the working directory is not.
        {"a missing working directory", Command{.program = "true", .cwd = missing_dir},
         "IO error: No such file or directory (os error 2)"},
        {"a full path", Command{"/nonexistent-skiv-dir/prog", {}}, "IO error: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        auto r = run_sync(run(c.cmd));
        ASSERT_FALSE(r.ok()) << c.label;
        EXPECT_EQ(r.error().kind(), SkivError::Kind::Io) << c.label;
        EXPECT_EQ(r.error().text(), c.text) << c.label;
        // Callers still tell a missing program by its code.
        EXPECT_EQ(r.error().os_error(), std::error_code(ENOENT, std::generic_category())) << c.label;
    }
}

TEST(Process, TimeLimitStopsTheWholeGroup) {
    auto marker = std::filesystem::temp_directory_path() / ("skiv-proc-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    // The background child would create the marker after 3 s if it survived.
    Output out = run_ok(sh("(sleep 3; touch " + marker.string() + ") & sleep 30"), std::chrono::milliseconds(300));
    EXPECT_TRUE(out.timed_out);
    ::sleep(4);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

const std::string kEntry = "SKIV_AGENT_ID=agent-1";

// A spawn returns while exec is still setting the new program up: its
// environment shows in /proc only once its arguments do.
void wait_for_exec(pid_t pid, const std::string& cmdline) {
    const bool shown = test::eventually(
        [&] {
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
            return std::string((std::istreambuf_iterator<char>(in)), {}) == cmdline;
        },
        std::chrono::seconds(1));
    if (!shown) ADD_FAILURE() << "process " << pid << " never showed its arguments";
}

// Spawns `script` under sh and waits for its first line, returned in `line`.
boost::asio::awaitable<Result<Child>> start_ready(std::string script, std::vector<std::pair<std::string, std::string>> env,
                                                  bool own_group, std::string& line) {
    auto ex = co_await boost::asio::this_coro::executor;
    Command cmd = sh(std::move(script));
    cmd.env = std::move(env);
    cmd.own_process_group = own_group;
    auto child = Child::spawn(ex, cmd, Stdio::Pipe, Stdio::Null);
    if (!child) co_return child;
    co_await boost::asio::async_read_until(child->out(), boost::asio::dynamic_buffer(line), '\n',
                                           boost::asio::use_awaitable);
    co_return child;
}


TEST(Process, SignalMarkedNeverReachesImpossibleIdsOrOurselves) {
    for (std::int64_t pid : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{4294967295},
                             static_cast<std::int64_t>(::getpid()), static_cast<std::int64_t>(::getpgrp()),
                             std::int64_t{INT32_MAX} + 1}) {
        EXPECT_FALSE(signal_marked(pid, kEntry, 0)) << pid;
    }
}

// Real children, each asked to be stopped as if its id were an agent's
// record: only the exact entry in its environment lets the signal through.
TEST(Process, SignalMarkedNeedsTheExactEntry) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> env;
        bool own_group;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"exact entry, own group", {{"SKIV_AGENT_ID", "agent-1"}}, true, true},
        {"exact entry, our group", {{"SKIV_AGENT_ID", "agent-1"}}, false, true},
        {"no entry, own group", {}, true, false},
        {"no entry, our group", {}, false, false},
        {"another agent", {{"SKIV_AGENT_ID", "agent-10"}}, true, false},
        {"empty value", {{"SKIV_AGENT_ID", ""}}, true, false},
        {"inside another value", {{"OTHER", kEntry}}, true, false},
        {"another name", {{"XSKIV_AGENT_ID", "agent-1"}}, true, false},
    };
    for (const auto& c : cases) {
        auto signal = run_sync([&]() -> boost::asio::awaitable<int> {
            auto ex = co_await boost::asio::this_coro::executor;
            Command cmd{"sleep", {"30"}};
            cmd.env = c.env;
            cmd.own_process_group = c.own_group;
            auto child = Child::spawn(ex, cmd, Stdio::Null, Stdio::Null);
            if (!child) co_return -1;
            wait_for_exec(child->pid(), std::string("sleep\0" "30\0", 9));
            bool sent = signal_marked(child->pid(), kEntry, SIGTERM);
            EXPECT_EQ(sent, c.sent) << c.label;
            // A TERM that did arrive is what the status shows even after this KILL.
            ::kill(child->pid(), SIGKILL);
            auto st = co_await child->wait();
            co_return st ? st->signal : -1;
        }());
        EXPECT_EQ(signal, c.sent ? SIGTERM : SIGKILL) << c.label;
    }
}

// A group is signalled only through its leader: a marked process at the
// head of its own group takes the whole group with it, a marked one in our
// group goes alone.
TEST(Process, SignalMarkedReachesTheGroupOnlyWhenTheProcessLeadsIt) {
    for (bool own_group : {true, false}) {
        SCOPED_TRACE(own_group ? "own group" : "our group");
        pid_t background = -1;
        auto signal = run_sync([&]() -> boost::asio::awaitable<int> {
            std::string line;
            std::vector<std::pair<std::string, std::string>> env{{"SKIV_AGENT_ID", "agent-1"}};
            auto child = co_await start_ready("sleep 30 & echo $!; wait", env, own_group, line);
            if (!child) co_return -1;
            background = std::stoi(line);
            EXPECT_TRUE(signal_marked(child->pid(), kEntry, SIGTERM));
            auto st = co_await child->wait();
            co_return st ? st->signal : -1;
        }());
        EXPECT_EQ(signal, SIGTERM);
        ASSERT_GT(background, 0);
        if (own_group) {
            EXPECT_TRUE(test::eventually([&] { return test::process_ended(background); }, std::chrono::seconds(5)));
        } else {
            // Not our child: its id stays its own while it runs, so checking first is enough.
            EXPECT_FALSE(test::process_ended(background));
            ::kill(background, SIGKILL);
        }
    }
}

TEST(Process, SignalMarkedLeavesAProcessThatHasEnded) {
    auto r = run_sync([]() -> boost::asio::awaitable<bool> {
        auto ex = co_await boost::asio::this_coro::executor;
        Command cmd{"true", {}};
        cmd.env = {{"SKIV_AGENT_ID", "agent-1"}};
        cmd.own_process_group = true;
        auto child = Child::spawn(ex, cmd, Stdio::Null, Stdio::Null);
        if (!child) co_return false;
        // Unreaped, it keeps its id but shows no environment any more.
        while (!test::process_ended(child->pid())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bool sent = signal_marked(child->pid(), kEntry, SIGTERM);
        auto st = co_await child->wait();
        co_return !sent && st && st->success();
    }());
    EXPECT_TRUE(r);
}

TEST(Process, ReadStatParsesAfterTheLastParenthesis) {
    auto self = read_stat(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->ppid, ::getppid());
    EXPECT_EQ(self->pgrp, ::getpgrp());

    // A program name holding blanks and parentheses shows in the stat line's comm field.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("skiv-stat-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path odd = dir / "a) 1 2 (b";
    std::filesystem::copy_file("/bin/sleep", odd, std::filesystem::copy_options::overwrite_existing);
    auto r = run_sync([&]() -> boost::asio::awaitable<bool> {
        auto ex = co_await boost::asio::this_coro::executor;
        Command cmd{odd.string(), {"30"}};
        cmd.own_process_group = true;
        auto child = Child::spawn(ex, cmd, Stdio::Null, Stdio::Null);
        if (!child) co_return false;
        wait_for_exec(child->pid(), odd.string() + std::string("\0" "30\0", 4));
        std::ifstream in("/proc/" + std::to_string(child->pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(text.find("(a) 1 2 (b)"), std::string::npos) << text;
        auto st = read_stat(child->pid());
        ::kill(child->pid(), SIGKILL);
        (void)co_await child->wait();
        co_return st && st->ppid == ::getpid() && st->pgrp == child->pid() && st->tpgid == self->tpgid &&
            !st->forked_not_execed;
    }());
    EXPECT_TRUE(r);
    std::filesystem::remove_all(dir);

    // A fork that has not run a program yet is told apart from one that has.
    EXPECT_FALSE(self->forked_not_execed);
    pid_t fork_only = ::fork();
    ASSERT_GE(fork_only, 0);
    if (fork_only == 0) {
        ::pause();
        ::_exit(0);
    }
    auto forked = read_stat(fork_only);
    ::kill(fork_only, SIGKILL);
    ::waitpid(fork_only, nullptr, 0);
    ASSERT_TRUE(forked);
    EXPECT_TRUE(forked->forked_not_execed);

    for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{INT32_MAX} + 1})
        EXPECT_FALSE(read_stat(pid)) << pid;
}

}  // namespace
}  // namespace skiv::proc

namespace skiv::proc {
namespace {

TEST(Process, NulByteInAnArgumentIsRefused) {
    // It would silently cut the argument short: "echo a" instead of "echo a; echo b".
    auto r = test::run_sync(run(Command{"sh", {"-c", std::string("echo a\0; echo b", 15)}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "IO error: nul byte found in provided data");
}

}  // namespace
}  // namespace skiv::proc

namespace skiv::proc {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// A child whose standard input we write, with its output read back.
Child spawn_with_input(asio::any_io_executor ex, Command cmd) {
    auto child = Child::spawn(ex, cmd, Stdio::Pipe, Stdio::Null, Stdio::Pipe);
    if (!child) throw std::runtime_error(child.error().text());
    return std::move(child).value();
}

// The child's status, or a failure when it has not ended within a few seconds.
asio::awaitable<Result<ExitStatus>> wait_briefly(Child& child) {
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(10));
    auto first = co_await (child.wait() || limit.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return SkivError::other("the child did not end");
    co_return std::get<0>(std::move(first));
}

// SIGPIPE at its default for the test's length: a write that raised it would
// end the test program.
class DefaultBrokenPipe {
public:
    DefaultBrokenPipe() { previous_ = ::signal(SIGPIPE, SIG_DFL); }
    ~DefaultBrokenPipe() { ::signal(SIGPIPE, previous_); }

private:
    sighandler_t previous_;
};

TEST(ProcessInput, WritesArriveInOrder) {
    // Far more than a pipe holds, so writes wait for the child to read.
    std::string expected;
    for (int i = 0; i < 20000; ++i) expected += "line " + std::to_string(i) + "\n";
    auto got = run_sync([&]() -> asio::awaitable<Result<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        Child child = spawn_with_input(ex, sh("while read l; do echo \"$l\"; done"));
        auto writer = [&]() -> asio::awaitable<Result<void>> {
            for (std::size_t at = 0; at < expected.size(); at += 4096) {
                // (A named local: g++ 12 mishandles temporaries inside co_await.)
                std::string part = expected.substr(at, 4096);
                SKIV_CO_TRY_VOID(co_await child.write_in(std::move(part)));
            }
            child.close_in();
            co_return ok();
        };
        // (Named first: g++ 12 cannot take a lambda coroutine called inside co_await.)
        auto writing = writer();
        auto reading = read_to_end(child.out());
        auto both = co_await (std::move(writing) && std::move(reading));
        auto& [written, out] = both;
        if (!written) co_return written.error();
        auto status = co_await wait_briefly(child);
        if (!status) co_return status.error();
        EXPECT_TRUE(status->success()) << status->to_string();
        co_return out;
    }());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, expected);
}

TEST(ProcessInput, ClosingInputEndsTheChild) {
    run_sync([]() -> asio::awaitable<void> {
        // (The executor first: g++ 12 mishandles a braced temporary beside co_await.)
        auto ex = co_await asio::this_coro::executor;
        Child child = spawn_with_input(ex, Command{"cat", {}});
        EXPECT_TRUE(child.has_in());
        std::string ping = "ping\n";
        auto written = co_await child.write_in(std::move(ping));
        EXPECT_TRUE(written.ok());
        std::string line;
        auto n = co_await asio::async_read_until(child.out(), asio::dynamic_buffer(line), '\n', asio::use_awaitable);
        EXPECT_EQ(line.substr(0, n), "ping\n");

        child.close_in();
        EXPECT_FALSE(child.has_in());
        auto status = co_await wait_briefly(child);
        EXPECT_TRUE(status.ok() && status->success());
        std::string late = "late\n";
        auto after = co_await child.write_in(std::move(late));
        EXPECT_FALSE(after.ok());
        if (!after) {
            EXPECT_EQ(after.error().text(), "IO error: standard input is not open");
        }
    }());
}

TEST(ProcessInput, WritesToAChildThatEndedFailWithoutSignal) {
    DefaultBrokenPipe guard;
    struct Case {
        const char* name;
        Command cmd;
        std::size_t bytes;
    } cases[] = {
        // Gone before the write starts.
        {"exited", Command{"true", {}}, 10},
        // Reads a little and goes while a large write waits for room.
        {"gone midway", sh("head -c 10 >/dev/null"), 4 << 20},
    };
    for (auto& c : cases) {
        run_sync([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            Child child = spawn_with_input(ex, c.cmd);
            if (c.bytes < 100) {
                auto status = co_await wait_briefly(child);
                EXPECT_TRUE(status.ok()) << c.name;
                std::string bytes(c.bytes, 'x');
                auto written = co_await child.write_in(std::move(bytes));
                EXPECT_FALSE(written.ok()) << c.name;
                if (written) co_return;
                EXPECT_EQ(written.error().os_error(), std::make_error_code(std::errc::broken_pipe)) << c.name;
                EXPECT_EQ(written.error().text(), "IO error: Broken pipe (os error 32)") << c.name;
                co_return;
            }
            std::string bytes(c.bytes, 'x');
            auto written = co_await child.write_in(std::move(bytes));
            EXPECT_FALSE(written.ok()) << c.name;
            if (!written) {
                EXPECT_EQ(written.error().os_error(), std::make_error_code(std::errc::broken_pipe)) << c.name;
            }
            auto status = co_await wait_briefly(child);
            EXPECT_TRUE(status.ok() && status->success()) << c.name;
        }());
    }
    // A SIGPIPE raised and left pending (blocked) would show here.
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace skiv::proc
