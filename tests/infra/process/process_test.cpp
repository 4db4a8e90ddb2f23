#include "infra/process/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/async.hpp"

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

TEST(Process, MissingProgramIsAnIoError) {
    auto r = run_sync(run(Command{"skiv-no-such-program-xyz", {}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SkivError::Kind::Io);
    EXPECT_EQ(r.error().text(), "IO error: No such file or directory (os error 2)");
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

TEST(Process, SignalOnlyRealOtherProcesses) {
    for (std::int64_t pid : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1},
                             std::int64_t{4294967295}, static_cast<std::int64_t>(::getpid()),
                             std::int64_t{INT32_MAX} + 1}) {
        EXPECT_FALSE(signal_process(pid, 0)) << pid;
    }
    auto r = run_sync([]() -> boost::asio::awaitable<bool> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto child = Child::spawn(ex, Command{"sleep", {"30"}});
        if (!child) co_return false;
        bool sent = signal_process(child->pid(), SIGTERM);
        auto st = co_await child->wait();
        co_return sent && st.ok() && st->signal == SIGTERM;
    }());
    EXPECT_TRUE(r);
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
