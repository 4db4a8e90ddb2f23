/*
 * Drives a real tmux server through TmuxController and compares the answers with what the server
 * itself reports. GoogleTest builds a new fixture, and with it a new TmuxServer, for each test.
 * run_sync blocks until a controller coroutine has its result, and must unwraps results the rest
 * of a test depends on. Changes go in through the controller and are mostly read back with plain
 * tmux commands, so a wrong controller query does not hide a wrong change. Where a test captures
 * what a program printed, it first waits for the text that comes last.
 */
#include "infra/tmux/controller.hpp"

#include <stdlib.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "infra/tmux/target.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_server.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace skiv::tmux {
namespace {

using test::run_sync;

// Unwraps a result the test cannot go on without. The exception ends the test with the error's
// text as its failure message, and unlike ASSERT_* it works inside helpers and expressions that
// return a value.
template <class T>
T must(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().text());
    return std::move(r).value();
}

// Members are initialised in the order they are declared: dir_ is taken from server_, so server_
// must stay above it.
class Controller : public ::testing::Test {
protected:
    test::TmuxServer server_;
    TmuxController tmux_;
    std::string dir_ = server_.home().string();

    // A window of session "skiv-t" whose only pane runs `command`.
    std::string window_running(const std::string& command) {
        // A new session brings a window of its own, so on the first call the window made below is
        // the session's second one. The "=" in the target asks tmux for an exact name instead of a
        // prefix match.
        if (!*run_sync(tmux_.session_exists("skiv-t"))) server_.tmux({"new-session", "-d", "-s", "skiv-t"});
        return server_.tmux({"new-window", "-t", "=skiv-t:", "-P", "-F", "#{window_id}", command});
    }
    // tmux expands the format once, on the server, for the given target. A pane, window or session
    // target will do; for the last two tmux answers for the active pane.
    std::string pane_value(const std::string& target, const std::string& format) {
        return server_.tmux({"display-message", "-p", "-t", target, format});
    }
};

TEST_F(Controller, EnsureSessionCreatesOnceAt200By50) {
    std::vector<std::string> messages;
    std::mutex m;
    // The callback refers to the locals above, so it has to be uninstalled before they go out of
    // scope. It reads the first field of every message, so a message logged here without fields
    // would throw.
    log::install(
        [&](log::Level, std::string_view, std::string_view message, const std::vector<log::Field>& fields) {
            std::lock_guard lock(m);
            messages.push_back(std::string(message) + " " + fields.at(0).key + "=" + fields.at(0).value);
        },
        *log::Filter::parse("skiv=debug"));
    auto first = run_sync(tmux_.ensure_session("skiv-main"));
    auto second = run_sync(tmux_.ensure_session("skiv-main"));
    // Comes before the ASSERTs, because a failing ASSERT returns from the test at once and would
    // leave the callback installed with dangling references.
    log::uninstall();
    ASSERT_TRUE(first.ok()) << first.error().text();
    ASSERT_TRUE(second.ok()) << second.error().text();
    // The whole list is compared: one message for the creation, one for the session found, in that
    // order, and nothing else at this log level.
    EXPECT_EQ(messages, (std::vector<std::string>{"creating tmux session session=skiv-main",
                                                   "tmux session already exists session=skiv-main"}));
    EXPECT_EQ(pane_value("=skiv-main:", "#{window_width}x#{window_height}"), "200x50");
    EXPECT_EQ(server_.tmux({"list-sessions", "-F", "#{session_name}"}), "skiv-main");
}

TEST_F(Controller, EnsureSessionWithoutTmuxIsAnIoError) {
    test::TempDir empty("skiv-empty-path");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    // PATH is put back before the first ASSERT, since an early return would leave the whole
    // process without tmux.
    std::string old_path = std::getenv("PATH");
    ::setenv("PATH", empty.path().c_str(), 1);
    auto r = run_sync(tmux_.ensure_session("skiv-none"));
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().os_error(), std::error_code(ENOENT, std::generic_category()));
    EXPECT_EQ(r.error().text(), "IO error: \"tmux\" was not found on PATH");
    // With PATH restored, tmux runs again. The missing session is a plain false and not an error,
    // and the failed call above created nothing.
    EXPECT_FALSE(*run_sync(tmux_.session_exists("skiv-none")));
}

TEST_F(Controller, CreatedObjectsComeBackAsIds) {
    auto first = must(run_sync(tmux_.create_session_with_window("skiv-c", "main", dir_)));
    auto second = must(run_sync(tmux_.create_window("skiv-c", "feat", dir_)));
    EXPECT_TRUE(is_window_id(first)) << first;
    EXPECT_TRUE(is_window_id(second)) << second;
    // Both windows are in one session, so equal ids would mean the second call returned the
    // existing window.
    EXPECT_NE(first, second);
    EXPECT_EQ(pane_value(first, "#{window_name} #{pane_current_path} #{window_width}x#{window_height}"),
              "main " + dir_ + " 200x50");
    EXPECT_EQ(pane_value(second, "#{session_name} #{window_name} #{pane_current_path}"), "skiv-c feat " + dir_);

    // A duplicate session is tmux's failure, reported as such.
    auto dup = run_sync(tmux_.create_session_with_window("skiv-c", "x", dir_));
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().kind(), SkivError::Kind::Tmux);
    EXPECT_NE(dup.error().message().find("duplicate session"), std::string::npos) << dup.error().message();
}

// tmux expands formats in names and start directories: "#{...}" is replaced
// and "#(cmd)" runs cmd. What the caller names must come out as given.
TEST_F(Controller, NamesAndDirectoriesAreNeverFormats) {
    test::TempDir scratch("skiv-fmt");
    // The directory name holds a variable, the escape "##" and a command. A single expansion of
    // the start directory would change it, and the path reported by the pane would no longer
    // match.
    const std::filesystem::path dir = scratch / "tree #{pane_id} ## #(true)";
    std::filesystem::create_directories(dir);
    const std::string pwned = (scratch / "pwned").string();
    // Serves as a window name below. If tmux ran it as a format, the file pwned would appear,
    // which the end of the test checks.
    const std::string run_it = "#(touch " + pwned + ")";

    ASSERT_TRUE(run_sync(tmux_.ensure_session("skiv-#{pane_id}")).ok());
    EXPECT_TRUE(*run_sync(tmux_.session_exists("skiv-#{pane_id}")));
    EXPECT_EQ(server_.tmux({"list-sessions", "-F", "#{session_name}"}), "skiv-#{pane_id}");

    struct Made {
        std::string window;
        std::string session, name;
    };
    // A braced list is evaluated from left to right. The first entry creates its own session; the
    // others add windows to the session made by ensure_session above, so that call must come
    // first.
    std::vector<Made> made = {
        {must(run_sync(tmux_.create_session_with_window("skiv-#S##", run_it, dir.string()))), "skiv-#S##", run_it},
        {must(run_sync(tmux_.create_window("skiv-#{pane_id}", "#{pane_id}", dir.string()))), "skiv-#{pane_id}",
         "#{pane_id}"},
        {must(run_sync(tmux_.create_window("skiv-#{pane_id}", "#W #", dir.string()))), "skiv-#{pane_id}", "#W #"},
        // A final ';' would end tmux's command there and cut it from the name.
        {must(run_sync(tmux_.create_window("skiv-#{pane_id}", "semi;", dir.string()))), "skiv-#{pane_id}", "semi;"},
        {must(run_sync(tmux_.create_window("skiv-#{pane_id}", "back\\;", dir.string()))), "skiv-#{pane_id}",
         "back\\;"},
    };
    for (const auto& m : made) {
        // Names stored as given come back with their "#" parts intact, because tmux does not
        // expand the value of a variable again. Had "#{pane_id}" been expanded on creation,
        // something like %3 would stand here.
        EXPECT_EQ(pane_value(m.window, "#{session_name}|#{window_name}|#{pane_current_path}"),
                  m.session + "|" + m.name + "|" + dir.string());
        // The lookup must also take session and window names literally, or it would miss these
        // windows or find the wrong one.
        EXPECT_EQ(must(run_sync(tmux_.window_id_by_name(m.session, m.name))), m.window) << m.name;
    }
    // A window id is accepted as the target of a split as well as a pane id.
    std::string side = must(run_sync(tmux_.split_pane(made[0].window, true, dir.string())));
    EXPECT_EQ(pane_value(side, "#{pane_current_path}"), dir.string());

    // A command tmux started would run in the background: give it time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(std::filesystem::exists(pwned));
}

TEST_F(Controller, SplitsAndFirstPane) {
    std::string win = must(run_sync(tmux_.create_session_with_window("skiv-s", "w", dir_)));
    std::string original = must(run_sync(tmux_.first_pane_id(win)));
    ASSERT_TRUE(is_pane_id(original)) << original;

    test::TempDir sub("skiv-split");
    std::string side = must(run_sync(tmux_.split_pane(original, true, sub.path().string())));
    ASSERT_TRUE(is_pane_id(side)) << side;
    // With true the new pane stands beside the old one: same top, larger left. With false, further
    // down, it stands below: same left, larger top.
    EXPECT_EQ(pane_value(side, "#{pane_top}"), pane_value(original, "#{pane_top}"));
    EXPECT_GT(std::stoi(pane_value(side, "#{pane_left}")), std::stoi(pane_value(original, "#{pane_left}")));
    EXPECT_EQ(pane_value(side, "#{pane_current_path}"), sub.path().string());

    std::string below = must(run_sync(tmux_.split_pane(original, false, dir_)));
    EXPECT_EQ(pane_value(below, "#{pane_left}"), pane_value(original, "#{pane_left}"));
    EXPECT_GT(std::stoi(pane_value(below, "#{pane_top}")), std::stoi(pane_value(original, "#{pane_top}")));

    // Three panes now; the first of the listing only, and the new panes belong to the window.
    const std::string listed = server_.tmux({"list-panes", "-t", win, "-F", "#{pane_id}"});
    // The splits have added panes, so the answer must be a single id, the first line of tmux's own
    // listing, and not the whole listing.
    EXPECT_EQ(must(run_sync(tmux_.first_pane_id(win))), text::lines(listed).front());
    EXPECT_EQ(must(run_sync(tmux_.window_id_for_pane(side))), win);
    EXPECT_EQ(must(run_sync(tmux_.window_id_for_pane(below))), win);

    auto missing = run_sync(tmux_.first_pane_id("@999"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), SkivError::Kind::Tmux);
}

TEST_F(Controller, PaneQueriesRefuseMissingPanes) {
    // display-message answers a missing target with an empty line and exit 0;
    // that must not pass for an answer.
    window_running("cat");
    // The pane started above keeps a server running, so these failures are about the pane and not
    // about a missing server.
    for (auto r : {run_sync(tmux_.window_id_for_pane("%999")), run_sync(tmux_.pane_current_command("%999"))}) {
        ASSERT_FALSE(r.ok()) << *r;
        // The error carries tmux's message whole, with its final newline. The pid query is checked
        // apart because its result has another type.
        EXPECT_EQ(r.error(), SkivError::tmux("can't find pane: %999\n"));
    }
    auto pid = run_sync(tmux_.pane_pid("%999"));
    ASSERT_FALSE(pid.ok()) << *pid;
    EXPECT_EQ(pid.error(), SkivError::tmux("can't find pane: %999\n"));
}

TEST_F(Controller, PaneInfoAndCurrentCommand) {
    std::string win = window_running("cat");
    std::string pane = must(run_sync(tmux_.first_pane_id(win)));
    EXPECT_EQ(must(run_sync(tmux_.pane_current_command(pane))), "cat");

    auto panes = must(run_sync(tmux_.list_panes("skiv-t")));
    // One pane belongs to the window the session was created with, the other to the window running
    // cat. Index 1 is the later window.
    ASSERT_EQ(panes.size(), 2u);
    const PaneInfo& p = panes[1];
    EXPECT_EQ(p.pane_id, pane);
    EXPECT_EQ(p.window_name, pane_value(win, "#{window_name}"));
    EXPECT_EQ(p.current_command, "cat");
    EXPECT_EQ(must(run_sync(tmux_.pane_pid(pane))), static_cast<std::int64_t>(p.pane_pid));
    EXPECT_EQ(std::to_string(p.pane_pid), pane_value(pane, "#{pane_pid}"));
    EXPECT_NE(p.pane_pid, 0u);
    EXPECT_FALSE(p.current_path.empty());
}

TEST_F(Controller, CaptureCountsHistoryLinesAboveTheScreen) {
    std::string win = window_running("seq 1 300; exec cat");
    ASSERT_TRUE(test::wait_for_pane_text(win, "300"));
    auto first_number = [&](std::uint32_t count) {
        // Returns the number on the first captured line, which shows how far up the capture
        // reached. The text must already be trimmed, so trimming it again changes nothing.
        std::string text = must(run_sync(tmux_.capture_pane(win, count)));
        EXPECT_EQ(text, std::string(text::trim(text))) << "trimmed";
        return std::stoi(std::string(text::lines(text).front()));
    };
    // A count of 0 captures the screen alone. cat prints nothing more, so the screen stays put
    // between captures: if it starts at 270, a count of 50 must start at 220 and a count of 1 at
    // 269.
    int screen = first_number(0);
    EXPECT_GT(screen, 200);  // the screen holds about 50 of the 300 lines
    EXPECT_EQ(first_number(50), screen - 50);
    EXPECT_EQ(first_number(1), screen - 1);
    auto gone = run_sync(tmux_.capture_pane("%999", 10));
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind(), SkivError::Kind::Tmux);
}

TEST_F(Controller, TypesTextLiterally) {
    std::string pane = must(run_sync(tmux_.first_pane_id(window_running("cat"))));
    // Each would be an option, a key name, a command separator or a quoting
    // problem if tmux read it as anything but characters.
    std::vector<std::string> texts = {"-R", "Escape", "C-c", "'quoted' \"double\"", "a;b", "ends;",
                                      "a\\;", ";", "--", "-l", "$HOME `x` \\n", "caf\xc3\xa9 \xe2\x82\xac",
                                      // A format or a command if tmux expanded it.
                                      "#{session_name} #(echo ran) ##"};
    // Each call also ends the line, otherwise cat would not print the text again.
    for (const auto& t : texts) ASSERT_TRUE(run_sync(tmux_.send_keys(pane, t)).ok()) << t;
    ASSERT_TRUE(run_sync(tmux_.send_keys(pane, "THE-END")).ok());
    // The marker is sent last, so once its echo and cat's copy are both there, the output for the
    // earlier texts is complete.
    ASSERT_TRUE(test::wait_for_pane_text(pane, "THE-END\nTHE-END"));

    // Thirteen texts and the marker, each shown twice, make 28 lines. The history lines asked for
    // cover those that scrolled off a shorter screen.
    std::string screen = must(run_sync(tmux_.capture_pane(pane, 100)));
    auto lines = text::lines(screen);
    std::size_t at = 0;
    for (const auto& t : texts) {
        // The terminal echoes the line, then cat prints it again.
        ASSERT_LT(at + 1, lines.size()) << "missing: " << t << "\n" << screen;
        EXPECT_EQ(lines[at], t) << screen;
        EXPECT_EQ(lines[at + 1], t) << screen;
        at += 2;
    }
    // Had "C-c" been sent as a key, it would have interrupted cat.
    EXPECT_EQ(must(run_sync(tmux_.pane_current_command(pane))), "cat") << "nothing interrupted cat";
}

TEST_F(Controller, TypingIntoSomethingGoneFails) {
    std::string win = must(run_sync(tmux_.create_session_with_window("skiv-g", "w", dir_)));
    std::string pane = must(run_sync(tmux_.first_pane_id(win)));
    server_.tmux({"new-session", "-d", "-s", "keep"});  // the server outlives the session
    server_.tmux({"kill-session", "-t", "=skiv-g:"});
    auto gone_pane = run_sync(tmux_.send_keys(pane, "echo hi"));
    ASSERT_FALSE(gone_pane.ok());
    EXPECT_EQ(gone_pane.error().kind(), SkivError::Kind::Tmux);
    // The session is gone while the server still runs, so creating a window must fail and not
    // bring the session back.
    EXPECT_FALSE(run_sync(tmux_.create_window("skiv-g", "w", dir_)).ok());

    server_.tmux({"kill-server"});
    auto no_server = run_sync(tmux_.send_keys(pane, "echo hi"));
    ASSERT_FALSE(no_server.ok());
    // Typing needs its target, so a missing server is an error here, unlike for the kill calls in
    // the next test.
    EXPECT_NE(no_server.error().message().find("no server running"), std::string::npos);
}

TEST_F(Controller, KillsAndTheirGoneTargetRule) {
    std::string win = must(run_sync(tmux_.create_session_with_window("skiv-k", "w", dir_)));
    std::string extra = must(run_sync(tmux_.create_window("skiv-k", "x", dir_)));
    std::string first = must(run_sync(tmux_.first_pane_id(win)));
    std::string split = must(run_sync(tmux_.split_pane(first, true, dir_)));

    ASSERT_TRUE(run_sync(tmux_.kill_pane(split)).ok());
    // The listing is a single id, so the split pane is gone and the pane it came from is
    // untouched.
    EXPECT_EQ(server_.tmux({"list-panes", "-t", win, "-F", "#{pane_id}"}), first);
    ASSERT_TRUE(run_sync(tmux_.kill_window(extra)).ok());
    EXPECT_EQ(server_.tmux({"list-windows", "-t", "=skiv-k:", "-F", "#{window_id}"}), win);

    // A missing window on a running server is an error...
    auto missing = run_sync(tmux_.kill_window("@999"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), SkivError::tmux("can't find window: @999\n"));
    EXPECT_FALSE(run_sync(tmux_.kill_pane("%999")).ok());
    // ...but with no server at all there is nothing left to remove.
    server_.tmux({"kill-server"});
    EXPECT_TRUE(run_sync(tmux_.kill_window(win)).ok());
    EXPECT_TRUE(run_sync(tmux_.kill_pane(first)).ok());
}

TEST_F(Controller, AutoRenameOff) {
    std::string win = must(run_sync(tmux_.create_session_with_window("skiv-r", "named", dir_)));
    ASSERT_TRUE(run_sync(tmux_.disable_auto_rename_for(win)).ok());
    // Two options are needed: automatic-rename follows the running command, and allow-rename lets
    // a program set the name with an escape sequence.
    EXPECT_EQ(server_.tmux({"show-options", "-w", "-v", "-t", win, "automatic-rename"}), "off");
    EXPECT_EQ(server_.tmux({"show-options", "-w", "-v", "-t", win, "allow-rename"}), "off");
    // A program asking for a new title leaves the name alone.
    ASSERT_TRUE(run_sync(tmux_.send_keys(win, "printf '\\033kRENAMED\\033\\\\'; exec cat")).ok());
    ASSERT_TRUE(run_sync(tmux_.send_keys(win, "probe")).ok());
    // The probe is typed after the printf, so seeing it echoed and repeated by cat means tmux has
    // already processed the rename sequence. Checking the name earlier could pass merely because
    // the sequence had not arrived.
    ASSERT_TRUE(test::wait_for_pane_text(win, "probe\nprobe"));
    EXPECT_EQ(pane_value(win, "#{window_name}"), "named");

    auto missing = run_sync(tmux_.disable_auto_rename_for("@999"));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message().find("@999"), std::string::npos) << missing.error().message();
}

// Eight coroutines share one controller on four threads, so commands overlap.
TEST_F(Controller, WorksOnAThreadPool) {
    must(run_sync(tmux_.create_session_with_window("skiv-p", "w", dir_)));
    boost::asio::thread_pool pool(4);
    std::vector<std::future<Result<std::string>>> futures;
    for (int i = 0; i < 8; ++i) {
        futures.push_back(boost::asio::co_spawn(
            pool,
            [this, i]() -> boost::asio::awaitable<Result<std::string>> {
                co_return co_await tmux_.create_window("skiv-p", "w" + std::to_string(i), dir_);
            },
            boost::asio::use_future));
    }
    std::set<std::string> ids;
    // get waits for the coroutine to finish and brings its result to the test's thread, where must
    // can throw. The set drops duplicates, so eight entries mean eight different windows.
    for (auto& f : futures) ids.insert(must(f.get()));
    pool.join();
    EXPECT_EQ(ids.size(), 8u);
    auto panes = must(run_sync(tmux_.list_panes("skiv-p")));
    // Eight new windows plus the one the session was created with, each with one pane.
    EXPECT_EQ(panes.size(), 9u);
}

}  // namespace
}  // namespace skiv::tmux
