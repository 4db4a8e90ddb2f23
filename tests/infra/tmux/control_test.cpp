// The control-mode client: exact arguments, raw answers, the same failures
// as a tmux process, and a new client after the old one died.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "infra/tmux/control.hpp"
#include "infra/tmux/runner.hpp"
#include "support/async.hpp"
#include "support/poll.hpp"
#include "support/stopped_tmux.hpp"
#include "support/tmux_server.hpp"

namespace skiv::tmux {
namespace {

proc::Output run(std::vector<std::string> args) {
    auto r = test::run_sync(control::run(std::move(args)));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : proc::Output{};
}

proc::Output run_process(std::vector<std::string> args) {
    auto r = test::run_sync(run_tmux_once(std::move(args)));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : proc::Output{};
}

std::string every_byte_but_nul() {
    std::string all;
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    return all;
}

TEST(ControlQuote, Cases) {
    EXPECT_EQ(control::quote("%12"), "%12");
    EXPECT_EQ(control::quote("=skiv-a:@3"), "=skiv-a:@3");
    EXPECT_EQ(control::quote(""), "''");
    EXPECT_EQ(control::quote("a b"), "'a b'");
    EXPECT_EQ(control::quote(";"), "';'");
    EXPECT_EQ(control::quote("~/$HOME \"x\" \\"), "'~/$HOME \"x\" \\'");
    EXPECT_EQ(control::quote("it's"), "'it'\"'\"'s'");
    EXPECT_EQ(control::quote("a\n\x1b"), "'a'\"\\012\"\"\\033\"");
    EXPECT_EQ(control::quote("a\xff\xfe"), "'a'\"\\377\"'\xfe'");
    EXPECT_EQ(control::command_line({"display-message", "-p", "#{pane_id}"}), "display-message -p '#{pane_id}'");
}

TEST(ControlClient, ArgumentsReachTmuxExactly) {
    test::TmuxServer server;
    server.tmux({"new-session", "-d", "-s", "a"});
    const std::filesystem::path saved = server.home() / "buffer";
    const std::string texts[] = {";",        "x;",     "\\;",         "-R",           "#{pane_id}", "~/x",
                                 "$HOME",    "'q'",    "\"dq\"",      "{ braces }",   "tab\there",  "line\nfeed",
                                 "\x1b[31m", "h\xc3\xa9llo \xe2\x9d\xaf", "%if 1",      " lead", "trail ", "it's", "\x7f\x01",
                                 "\xff", "a\xff b", every_byte_but_nul()};
    auto saved_text = [&] {
        std::ifstream in(saved, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const std::string& t : texts) {
        proc::Output set = run({"set-buffer", "-b", "t", "--", t});
        ASSERT_TRUE(set.status.success()) << t << ": " << set.err;
        ASSERT_TRUE(run({"save-buffer", "-b", "t", saved.string()}).status.success());
        // For a control client tmux has the client process write the file,
        // which may finish after the answer came: on a loaded machine the
        // file could still hold the previous text, or be empty.
        EXPECT_TRUE(test::eventually([&] { return saved_text() == t; }, std::chrono::seconds(5)))
            << t << " saved as " << saved_text();
    }
}

TEST(ControlClient, AnswersAreTheBytesATmuxProcessPrints) {
    test::TmuxServer server;
    std::string pane = server.tmux({"new-session", "-d", "-s", "a", "-x", "30", "-y", "5", "-P", "-F", "#{pane_id}",
                                    "printf '%%end 1 2 1\\n%%begin 3 4 1\\n\\033[1mbold\\033[0m\\n'; exec sleep 100"});
    ASSERT_TRUE(test::wait_for_pane_text(pane, "bold"));
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"capture-pane", "-p", "-e", "-t", pane},
             {"capture-pane", "-p", "-e", "-S", "-", "-t", pane},
             {"display-message", "-p", "-t", pane, "#{pane_width}x#{pane_height}"},
             {"capture-pane", "-p", "-t", "%999"}}) {
        proc::Output via_client = run(args), alone = run_process(args);
        EXPECT_EQ(via_client.out, alone.out) << args[0];
        EXPECT_EQ(via_client.err, alone.err) << args[0];
        EXPECT_EQ(via_client.status.success(), alone.status.success()) << args[0];
    }
}

TEST(ControlClient, OneClientServesManyCommandsAndAnotherFollowsItsEnd) {
    test::TmuxServer server;
    // No server yet: the command runs alone and fails as tmux does.
    proc::Output none = run({"display-message", "-p", "x"});
    EXPECT_FALSE(none.status.success());
    EXPECT_FALSE(none.err.empty());

    server.tmux({"new-session", "-d", "-s", "a"});
    // Past the pause after a failed attach, a client is attached.
    ASSERT_TRUE(test::eventually([] {
        return run({"display-message", "-p", "#{session_name}"}).out == "a\n" && control::stats().current_pid != -1;
    }));
    const long started = control::stats().clients_started;
    for (int i = 0; i < 200; ++i) ASSERT_EQ(run({"display-message", "-p", "#{session_name}"}).out, "a\n");
    EXPECT_EQ(control::stats().clients_started, started);
    EXPECT_NE(control::stats().current_pid, -1);

    // Its session goes (and with it the client); the next command still works.
    server.tmux({"new-session", "-d", "-s", "b"});
    server.tmux({"kill-session", "-t", "=a:"});
    EXPECT_EQ(run({"display-message", "-p", "-t", "=b:", "#{session_name}"}).out, "b\n");
    ASSERT_TRUE(test::eventually([] { return run({"display-message", "-p", "-t", "=b:", "#{session_name}"}).out == "b\n"; }));
    EXPECT_GT(control::stats().clients_started, started);
}

// A command whose runtime ends while tmux does not answer (the window
// closing with its tmux server stopped): the command's coroutine goes with
// its runtime, and the time-out that comes later finds nobody to resume.
TEST(ControlClient, ACommandWhoseRuntimeEndsBeforeItsAnswerGoesWithIt) {
    test::TmuxServer server;
    server.tmux({"new-session", "-d", "-s", "a"});
    ASSERT_TRUE(test::eventually([] {
        return run({"display-message", "-p", "x"}).status.success() && control::stats().current_pid != -1;
    }));
    test::StoppedTmux stopped(server);
    EXPECT_TRUE(test::goes_with_its_runtime([]() -> boost::asio::awaitable<void> {
        std::vector<std::string> args{"display-message", "-p", "x"};
        auto answer = co_await control::run(std::move(args), std::chrono::milliseconds(300));
        (void)answer;
    }));
    // The limit runs out meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    stopped.resume();
    EXPECT_TRUE(test::eventually([] { return run({"display-message", "-p", "x"}).out == "x\n"; }));
}

// The shut-down at a process's end, with the tmux server stopped: the command
// waiting for it fails at once, the client the server cannot let go is
// killed, later commands fail at once, and the clients' thread is gone
// before the process exits (in a child process: the shut-down is for good).
TEST(ControlClient, ShutDownEndsClientsAndCommandsEvenWithTmuxStopped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Everything of the child's own in one scope, so its tmux server is
    // killed before it exits.
    auto shut_down_with_tmux_stopped = [] {
        test::TmuxServer server;
        server.tmux({"new-session", "-d", "-s", "a"});
        bool attached = test::eventually([] {
            return run({"display-message", "-p", "x"}).status.success() && control::stats().current_pid != -1;
        });
        const pid_t client = control::stats().current_pid;
        test::StoppedTmux stopped(server);
        auto waiting = control::submit({"display-message", "-p", "x"}, std::chrono::seconds(30));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        control::shut_down(std::chrono::milliseconds(300));
        auto failed = test::run_sync(control::result(waiting));
        auto later = test::run_sync(control::run({"display-message", "-p", "x"}));
        // Dead: gone, or ended and not yet reaped. A SIGKILL takes effect
        // when the client is next scheduled, which on a busy machine is not
        // at once.
        auto dead = [client] {
            std::ifstream stat("/proc/" + std::to_string(client) + "/stat");
            std::string line;
            std::getline(stat, line);
            return !stat || line.find(") Z ") != std::string::npos;
        };
        const bool client_gone = test::eventually(dead, std::chrono::seconds(5));
        stopped.resume();
        auto ending = [](const Result<proc::Output>& r) {
            return !r.ok() && r.error().text().find("the program is ending") != std::string::npos;
        };
        return attached && ending(failed) && ending(later) && client_gone;
    };
    EXPECT_EXIT(std::exit(shut_down_with_tmux_stopped() ? 0 : 3), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace skiv::tmux
