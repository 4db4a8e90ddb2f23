// The runner's retry and success rules, against a scripted stand-in for
// tmux (a real server cannot be made to go away on demand), and its output
// handling against real tmux.

#include "infra/tmux/runner.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_server.hpp"
#include "util/log.hpp"

namespace skiv::tmux {
namespace {

using test::run_sync;

struct Reply {
    int code = 0;
    std::string out;
    std::string err;
};

// A shell script named `tmux`, first on PATH while it lives. Call n gets the
// n-th reply (the last one repeats); every call's arguments are recorded.
class FakeTmux {
public:
    // Needs at least one reply: with none, "last" would hold 0 and the script would look for files
    // that were not written. With one reply, call 3 finds no code.3 and falls back to code.1,
    // which is how a failure is made to last.
    explicit FakeTmux(const std::vector<Reply>& replies) {
        // The temporary stream is closed at the end of the statement, so each file is complete on
        // disk before the script can run.
        auto write = [](const std::filesystem::path& p, const std::string& content) {
            std::ofstream(p, std::ios::binary) << content;
        };
        // Files are numbered from 1 because the script adds one to the count before it picks a
        // reply.
        for (std::size_t i = 0; i < replies.size(); ++i) {
            std::string n = std::to_string(i + 1);
            write(dir_ / ("out." + n), replies[i].out);
            write(dir_ / ("err." + n), replies[i].err);
            write(dir_ / ("code." + n), std::to_string(replies[i].code));
        }
        write(dir_ / "last", std::to_string(replies.size()));
        write(dir_ / "count", "0");
        std::string d = dir_.path().string();
        // The directory is pasted between single quotes, so its path must not contain one. The
        // counter is read and written back without a lock, so calls have to come one after
        // another. "$*" joins the arguments with spaces, so a recorded line does not show where
        // one argument ends and the next begins.
        write(dir_ / "tmux",
              "#!/bin/sh\n"
              "d='" + d + "'\n"
              "n=$(( $(cat \"$d/count\") + 1 ))\n"
              "echo \"$n\" > \"$d/count\"\n"
              "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
              "i=$n; [ -e \"$d/code.$i\" ] || i=$(cat \"$d/last\")\n"
              "cat \"$d/out.$i\"; cat \"$d/err.$i\" >&2\n"
              "exit $(cat \"$d/code.$i\")\n");
        ::chmod((dir_ / "tmux").c_str(), 0755);
        const char* path = std::getenv("PATH");
        if (path) old_path_ = path;
        ::setenv("PATH", (d + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
    }
    // An unset PATH is put back as unset, not as empty. This body runs before dir_ is destroyed,
    // so PATH stops naming the directory first. Instances that overlap must end in reverse order,
    // or an outdated PATH comes back.
    ~FakeTmux() {
        if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
        else ::unsetenv("PATH");
    }

    // Before the first call there is no "calls" file; the stream then fails to open and the result
    // is empty.
    std::vector<std::string> calls() const {
        std::ifstream in(dir_ / "calls");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    test::TempDir dir_{"skiv-fake-tmux"};
    std::optional<std::string> old_path_;
};

using test::LogCapture;

// Even with a stand-in on PATH, any slip reaches only a private server.
class RunnerRules : public ::testing::Test {
protected:
    test::TmuxServer server_;
    LogCapture logs_;
};

TEST_F(RunnerRules, TransientTextsAreRetriedThreeAttemptsAtMost) {
    for (std::string text : {"server exited unexpectedly\n", "lost server\n", "no server running on /tmp/x\n"}) {
        FakeTmux fake({{1, "", text}});
        auto r = run_sync(run_tmux_output({"list-panes", "-F", "#{pane_id}"}));
        ASSERT_FALSE(r.ok()) << text;
        // The error carries stderr as tmux printed it, final line feed included.
        EXPECT_EQ(r.error(), SkivError::tmux(text));
        EXPECT_EQ(fake.calls().size(), 3u) << text;
        EXPECT_EQ(fake.calls()[2], "list-panes -F #{pane_id}");
    }
    std::vector<std::string> debug_attempts;
    for (const auto& e : logs_.events()) {
        EXPECT_EQ(e.target, "skiv::infra::tmux");
        EXPECT_EQ(e.level, log::Level::Debug) << e.message;
        EXPECT_EQ(e.message, "tmux transient failure, retrying");
        EXPECT_EQ(e.field("args"), R"(["list-panes", "-F", "#{pane_id}"])");
        debug_attempts.push_back(e.field("attempt"));
    }
    // Only a failure that is followed by another try is logged here: attempts 0 and 1, not 2.
    // Three texts with two events each make six, and run_tmux_output adds no warning of its own at
    // the end.
    EXPECT_EQ(debug_attempts, (std::vector<std::string>{"0", "1", "0", "1", "0", "1"}));
}

TEST_F(RunnerRules, RecoversWhenALaterAttemptSucceeds) {
    // The last reply has blanks in front and "\r\n\n" behind, so it also shows that output is
    // trimmed on both sides, down to "%7".
    FakeTmux fake({{1, "", "server exited unexpectedly\n"}, {1, "", "lost server\n"}, {0, "  %7\r\n\n", ""}});
    auto r = run_sync(run_tmux_output({"split-window", "-P"}));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, "%7");
    EXPECT_EQ(fake.calls().size(), 3u);
}

TEST_F(RunnerRules, LostServerOnTheLastAttemptIsFinal) {
    // The fourth reply would succeed, so a fourth attempt would show up both as an ok result and
    // as a call count of 4.
    FakeTmux fake({{1, "", "server exited\n"}, {1, "", "server exited\n"}, {1, "", "lost server\n"}, {0, "", ""}});
    auto r = run_sync(run_tmux({"set-option", "-w", "-t", "@1", "allow-rename", "off"}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), SkivError::tmux("lost server\n"));
    EXPECT_EQ(r.error().text(), "tmux error: lost server\n");
    EXPECT_EQ(fake.calls().size(), 3u);
    auto events = logs_.events();
    // Two retry notices and then one warning: unlike run_tmux_output, run_tmux logs its final
    // failure.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].level, log::Level::Warn);
    EXPECT_EQ(events[2].message, "tmux command failed");
    EXPECT_EQ(events[2].field("stderr"), "lost server\n");
}

TEST_F(RunnerRules, OtherFailuresAreNotRetriedAndKeepTheirLineFeed) {
    // The second reply is a success, so a wrong retry would turn the result into ok.
    FakeTmux fake({{1, "", "can't find window: @9\n"}, {0, "", ""}});
    auto quiet = run_sync(run_tmux({"kill-window", "-t", "@9"}));
    ASSERT_FALSE(quiet.ok());
    EXPECT_EQ(quiet.error(), SkivError::tmux("can't find window: @9\n"));
    EXPECT_EQ(fake.calls().size(), 1u);
    auto events = logs_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].field("args"), R"(["kill-window", "-t", "@9"])");
}

TEST_F(RunnerRules, GoneTargetCountsAsSuccessOnlyForCommandsThatRemove) {
    // The first three commands remove something, so a target that is already gone is as good as
    // removed. The other three need the target to exist, and the same texts remain errors for
    // them.
    struct Case {
        std::vector<std::string> args;
        std::string err;
        bool succeeds;
    } cases[] = {
        {{"kill-window", "-t", "@3"}, "no server running on /tmp/tmux-0/default\n", true},
        {{"kill-pane", "-t", "%3"}, "no server running on /tmp/tmux-0/default\n", true},
        {{"kill-session", "-t", "=skiv-x:"}, "session not found: skiv-x\n", true},
        {{"send-keys", "-t", "%3", "-l", "--", "hi"}, "session not found: skiv-x\n", false},
        {{"new-window", "-t", "=skiv-x:"}, "session not found: skiv-x\n", false},
        {{"send-keys", "-t", "%3", "Enter"}, "no server running on /tmp/tmux-0/default\n", false},
    };
    for (const auto& c : cases) {
        FakeTmux fake({{1, "", c.err}});
        auto r = run_sync(run_tmux(c.args));
        // The success rule has to be applied before the retry rule: "kill-window" with "no server
        // running" ends after one call, while "send-keys" with the same text takes all three.
        EXPECT_EQ(r.ok(), c.succeeds) << c.args[0] << ": " << c.err;
        // "no server running" is also transient: it is retried when it does not count as success.
        std::size_t expected_calls = c.succeeds || c.err.find("no server") == std::string::npos ? 1 : 3;
        EXPECT_EQ(fake.calls().size(), expected_calls) << c.args[0] << ": " << c.err;
    }
    // run_tmux_output has no success rule at all.
    FakeTmux fake({{1, "", "no server running on /tmp/tmux-0/default\n"}});
    // This is the command and text of the first case above, so only the choice of function makes
    // the difference.
    EXPECT_FALSE(run_sync(run_tmux_output({"kill-window", "-t", "@3"})).ok());
}

TEST_F(RunnerRules, OutputAndErrorBytesAreDecodedLossily) {
    {
        // The literal is split because "b" is a hex digit and would otherwise become part of the
        // \xff escape. The stray byte comes back as U+FFFD, bytes EF BF BD.
        FakeTmux fake({{0, "a\xff" "b\n", ""}});
        auto r = run_sync(run_tmux_output({"display-message", "-p", "x"}));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, "a\xEF\xBF\xBD" "b");
    }
    {
        // Error text gets the same replacement but is not trimmed, so its line feed is still
        // there.
        FakeTmux fake({{1, "", "bad \xfe\n"}});
        auto r = run_sync(run_tmux_output({"display-message", "-p", "x"}));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "bad \xEF\xBF\xBD\n");
    }
}

TEST_F(RunnerRules, MissingTmuxIsAnIoErrorAtOnce) {
    test::TempDir empty("skiv-empty-path");
    // Copied into a string because the setenv below may invalidate what getenv returned.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", empty.path().c_str(), 1);
    // Both calls run while PATH names only the empty directory. The assertions wait until PATH is
    // restored, since a failing ASSERT leaves the function at once and later tests would then run
    // without a usable PATH.
    auto quiet = run_sync(run_tmux({"kill-window", "-t", "@1"}));
    auto output = run_sync(run_tmux_output({"list-panes"}));
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(quiet.ok());
    ASSERT_FALSE(output.ok());
    const SkivError missing = SkivError::io(std::error_code(ENOENT, std::generic_category()),
                                            "\"tmux\" was not found on PATH");
    EXPECT_EQ(quiet.error(), missing);
    EXPECT_EQ(output.error(), missing);
    EXPECT_TRUE(logs_.events().empty()) << "no retry, no log";
}

TEST(RunnerPredicates, TransientIoKinds) {
    // make_error_code puts these values in the generic category, whereas the EPIPE check below
    // uses the system category. The predicate must therefore compare by condition, not by category
    // and number.
    for (auto e : {std::errc::interrupted, std::errc::broken_pipe, std::errc::connection_reset,
                   std::errc::connection_refused, std::errc::timed_out})
        EXPECT_TRUE(is_transient_io_error(std::make_error_code(e))) << std::make_error_code(e).message();
    // The same kinds carried as raw OS numbers.
    EXPECT_TRUE(is_transient_io_error(std::error_code(EPIPE, std::system_category())));
    for (auto e : {std::errc::no_such_file_or_directory, std::errc::permission_denied, std::errc::io_error})
        EXPECT_FALSE(is_transient_io_error(std::make_error_code(e))) << std::make_error_code(e).message();
}

TEST(RunnerPredicates, TransientTmuxTexts) {
    EXPECT_TRUE(is_transient_tmux_error("server exited unexpectedly"));
    // The text is searched for anywhere in the message, so brackets around it or a line feed after
    // it do not matter.
    EXPECT_TRUE(is_transient_tmux_error("[lost server]\n"));
    EXPECT_TRUE(is_transient_tmux_error("no server running on /tmp/tmux-501/default\n"));
    EXPECT_FALSE(is_transient_tmux_error("No server running"));  // case matters
    EXPECT_FALSE(is_transient_tmux_error("can't find session: skiv-x\n"));
    EXPECT_FALSE(is_transient_tmux_error(""));
}

// Real tmux on a private server.
class RunnerOnRealTmux : public ::testing::Test {
protected:
    test::TmuxServer server_;
};

TEST_F(RunnerOnRealTmux, ServerGone) {
    // tmux says "no server running" once a server has been there and left its
    // socket; before any server it says "error connecting to" instead.
    server_.tmux({"new-session", "-d", "-s", "s"});
    server_.tmux({"kill-server"});
    // A kill against a server that is not running succeeds on the first try...
    EXPECT_TRUE(run_sync(run_tmux({"kill-window", "-t", "@1"})).ok());
    // ...while a query is retried and ends with tmux's own message.
    auto r = run_sync(run_tmux_output({"list-sessions"}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SkivError::Kind::Tmux);
    EXPECT_NE(r.error().message().find("no server running"), std::string::npos) << r.error().message();
    // The message keeps its line feed against a real server too, as it does with the scripted
    // replies.
    EXPECT_EQ(r.error().message().back(), '\n');
}

TEST_F(RunnerOnRealTmux, OutputIsTrimmedAndEmptyOutputIsEmpty) {
    // The format itself puts two spaces on each side of the id, so a result that starts with '%'
    // and holds no space was trimmed at both ends.
    auto id = run_sync(run_tmux_output({"new-session", "-d", "-s", "s", "-P", "-F", "  #{pane_id}  "}));
    ASSERT_TRUE(id.ok()) << id.error().text();
    EXPECT_EQ(id->front(), '%');
    EXPECT_EQ(id->find(' '), std::string::npos);
    // Empty output is a success that holds an empty string, not an error.
    auto nothing = run_sync(run_tmux_output({"display-message", "-p", "-t", "=s:", ""}));
    ASSERT_TRUE(nothing.ok()) << nothing.error().text();
    EXPECT_EQ(*nothing, "");
}

TEST_F(RunnerOnRealTmux, ATimeLimitStopsAHangingClient) {
    using namespace std::chrono_literals;
    // The session keeps the server up, so that the client has something to wait on.
    server_.tmux({"new-session", "-d", "-s", "s"});
    // "wait-for" blocks until the channel is signalled, which nobody does.
    auto quiet = run_sync(run_tmux({"wait-for", "never"}, 300ms));
    ASSERT_FALSE(quiet.ok());
    // text() puts "tmux error: " in front, while message(), used for the third call below, gives
    // the bare words. Both name the limit and the command's arguments.
    EXPECT_EQ(quiet.error().text(), "tmux error: timed out after 300 ms: wait-for never");
    auto output = run_sync(run_tmux_output({"wait-for", "never"}, 300ms));
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().kind(), SkivError::Kind::Tmux);
    auto once = run_sync(run_tmux_once({"wait-for", "never"}, 300ms));
    ASSERT_FALSE(once.ok());
    EXPECT_EQ(once.error().message(), "timed out after 300 ms: wait-for never");

    // Commands that end in time are not touched by the limit.
    auto id = run_sync(run_tmux_output({"display-message", "-p", "-t", "=s:", "#{session_name}"}, 5s));
    ASSERT_TRUE(id.ok()) << id.error().text();
    EXPECT_EQ(*id, "s");
    // run_tmux_once hands back exit status and raw output together. It reports an error for the
    // timeout above, but not for a command that ran and exited with a failure, as the last call
    // here shows.
    auto raw = run_sync(run_tmux_once({"display-message", "-p", "-t", "=s:", " x "}, 5s));
    ASSERT_TRUE(raw.ok()) << raw.error().text();
    EXPECT_TRUE(raw->status.success());
    EXPECT_EQ(raw->out, " x \n");  // untrimmed
    auto failed = run_sync(run_tmux_once({"kill-window", "-t", "@999"}, 5s));
    ASSERT_TRUE(failed.ok());  // a failing exit is the caller's to judge
    EXPECT_FALSE(failed->status.success());
}

}  // namespace
}  // namespace skiv::tmux
