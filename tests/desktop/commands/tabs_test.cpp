// The workspace tab commands through the bridge, with real tmux on a
// private server where tabs end sessions.

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "desktop/desktop_fixture.hpp"
#include "infra/process/process.hpp"
#include "support/async.hpp"
#include "support/tmux_server.hpp"
#include "terminals/scratch_panes.hpp"
#include "workspaces/tabs_file.hpp"

namespace skiv::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Tabs live in three places that must agree: the registry in memory, the tabs file, and what tmux
// is running. The tests act through commands, then look at the registry by way of holders_, at the
// file by way of saved(), and at tmux by way of has_session() or a window list. Some put scratch
// panes or relays straight into the holders to set up what a close must clean away.
class TabCommands : public ::testing::Test {
protected:
    TabCommands() : holders_(make_holders(app_.handle())) {
        holders_->workspaces->lock_blocking()->tabs_path = tabs_file();  // as start-up leaves it
    }

    // Calling it again for the same name is harmless and gives the same path, so tests use it both
    // to create a directory and to name it in expectations. The path is canonical to match the
    // roots that the commands report and save.
    fs::path dir(const std::string& name) {
        fs::path p = home_.root() / "work" / name;
        fs::create_directories(p);
        return fs::canonical(p);
    }
    // Opens `name` (a workspace with state when `tmux_session` is given).
    std::string open(const std::string& name, const std::string& tmux_session = "") {
        // Without a session name no state file is written. Such a directory still opens as a tab,
        // but closing it cannot tell which tmux session belongs to it.
        fs::path p = dir(name);
        if (!tmux_session.empty()) test::write_workspace(p, tmux_session);
        test::CallAnswer a = test::call(holders_, "open_workspace_tab", Json{{"path", p.string()}});
        EXPECT_TRUE(a.ok) << a;
        return a.ok ? a.value.get<std::string>() : "";
    }
    Json tabs() {
        test::CallAnswer a = test::call(holders_, "list_workspace_tabs");
        EXPECT_TRUE(a.ok) << a;
        return a.value;
    }
    // The row list_workspace_tabs should give; a tab's name is the last part of its root path.
    static Json tab(const std::string& id, const fs::path& root, bool active) {
        return Json{{"id", id}, {"name", root.filename().string()}, {"root", root.string()}, {"is_active", active}};
    }
    // An empty result means that no file exists, which tells "nothing was saved" from a saved file
    // with no tabs.
    std::optional<TabsFile> saved() {
        if (!fs::exists(home_.tabs_file())) return std::nullopt;
        return parse_tabs_file(test::read_text(home_.tabs_file()));
    }
    // The "=" asks tmux for an exact match. Without it, "skiv-a" would also be found when only
    // "skiv-a2" is running. When no server is running, the command fails and the answer is false.
    bool has_session(const std::string& name) {
        proc::Command cmd;
        cmd.program = "tmux";
        cmd.args = {"has-session", "-t", "=" + name};
        auto r = test::run_sync(proc::run(std::move(cmd)));
        return r.ok() && r->status.success();
    }

    test::TmuxServer tmux_;  // first: it sets HOME, the desktop home then overrides it
    test::DesktopHome home_;
    test::RecordingApp app_;
    std::shared_ptr<Holders> holders_;
};

TEST_F(TabCommands, ListShowsTheOrderThenTheRestWithTheActiveFlag) {
    EXPECT_EQ(tabs(), Json::array());
    std::string a = open("a");
    std::string b = open("b");
    // Opening b made it active, so a is activated again to show that the flag does not depend on
    // position.
    ASSERT_TRUE(test::call(holders_, "set_active_workspace", Json{{"workspaceId", a}}).ok);
    EXPECT_EQ(tabs(), (Json{tab(a, dir("a"), true), tab(b, dir("b"), false)}));
    // The record's keys go out in their own order.
    EXPECT_EQ(test::call(holders_, "list_workspace_tabs").text.substr(0, 80),
              ("[{\"id\":\"" + a + "\",\"name\":\"a\",\"root\":\"" + dir("a").string() + "\",\"is_active\":true}")
                  .substr(0, 80));

    // A reorder that leaves b out: b is still listed, after the order.
    std::string c = open("c");
    // Orders c alone, although a and b are open too. Being left out does not close a tab, but it
    // does drop it from the saved file.
    ASSERT_TRUE(test::call(holders_, "reorder_workspace_tabs", Json{{"orderedIds", {c}}}).ok);
    Json listed = tabs();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["id"], c);
    // c was opened last, so it is the active tab; the reorder does not alter that.
    EXPECT_TRUE(listed[0]["is_active"].get<bool>());
    // The rest in the registry's own order (by id).
    std::vector<std::string> rest{listed[1]["id"], listed[2]["id"]};
    // Ids do not follow the order of opening, so the expected pair is sorted before it is
    // compared.
    std::vector<std::string> expected{a, b};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rest, expected);
    // Only the ordered one is written to the tabs file.
    EXPECT_EQ(saved()->tabs, std::vector<std::string>{dir("c").string()});
}

TEST_F(TabCommands, OpenMakesTheTabActiveAlsoWhenItWasOpen) {
    std::string a = open("a");
    std::string b = open("b");
    // The file keeps the tab order as root paths but the active tab as an id.
    EXPECT_EQ(saved(), (TabsFile{{dir("a").string(), dir("b").string()}, b}));

    // The link leads to a's directory under another path. The path is resolved before the tab is
    // looked up, so a's own id comes back, no third tab appears, and a keeps its place in the
    // order while becoming active.
    fs::create_directory_symlink(dir("a"), home_.root() / "link-a");
    test::CallAnswer again = test::call(holders_, "open_workspace_tab", Json{{"path", (home_.root() / "link-a").string()}});
    ASSERT_TRUE(again.ok) << again;
    EXPECT_EQ(again.value, a);
    EXPECT_EQ(tabs().size(), 2u);
    EXPECT_EQ(saved(), (TabsFile{{dir("a").string(), dir("b").string()}, a}));
}

// The error repeats the path as it was given. The file check shows that the failed call does not
// save either.
TEST_F(TabCommands, OpeningAMissingPathChangesNothing) {
    std::string missing = (home_.root() / "no" / "such").string();
    test::CallAnswer a = test::call(holders_, "open_workspace_tab", Json{{"path", missing}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "Path does not exist: " + missing);
    EXPECT_EQ(tabs(), Json::array());
    EXPECT_FALSE(fs::exists(home_.tabs_file()));
}

// The refusal must come before any clean-up. A close that first killed the session or dropped the
// pane, and then noticed that this was the last tab, would fail the checks below.
TEST_F(TabCommands, TheLastTabCannotBeClosed) {
    std::string a = open("a", "skiv-a");
    tmux_.tmux({"new-session", "-d", "-s", "skiv-a"});
    // The pane id is made up; the entry only has to be still there afterwards.
    holders_->scratch_panes->lock_blocking()->panes[a] = ScratchPane{scratch_window_name(a), "%99"};
    std::string before = test::read_text(home_.tabs_file());

    test::CallAnswer closed = test::call(holders_, "close_workspace_tab", Json{{"workspaceId", a}});
    EXPECT_FALSE(closed.ok);
    EXPECT_EQ(closed.error, "Cannot close the last workspace tab");
    EXPECT_TRUE(has_session("skiv-a"));
    EXPECT_EQ(holders_->scratch_panes->lock_blocking()->panes.count(a), 1u);
    EXPECT_EQ(test::read_text(home_.tabs_file()), before);
    EXPECT_EQ(tabs().size(), 1u);
}

TEST_F(TabCommands, ClosingTheActiveTabKillsItsSessionAndActivatesTheOther) {
    std::string a = open("a", "skiv-a");
    std::string b = open("b", "skiv-b");
    ASSERT_TRUE(test::call(holders_, "set_active_workspace", Json{{"workspaceId", a}}).ok);
    tmux_.tmux({"new-session", "-d", "-s", "skiv-a"});
    tmux_.tmux({"new-session", "-d", "-s", "skiv-a2"});  // a prefix match must not be hit
    tmux_.tmux({"new-session", "-d", "-s", "skiv-b"});
    // Closing a tab ends its session but leaves the workspace's own state file as it is, so its
    // content is compared before and after.
    std::string state_before = test::read_text(dir("a") / ".skiv" / "workspace.json");

    test::CallAnswer closed = test::call(holders_, "close_workspace_tab", Json{{"workspaceId", a}});
    ASSERT_TRUE(closed.ok) << closed;
    EXPECT_EQ(closed.value, Json());
    EXPECT_FALSE(has_session("skiv-a"));
    EXPECT_TRUE(has_session("skiv-a2"));
    EXPECT_TRUE(has_session("skiv-b"));
    EXPECT_EQ(test::read_text(dir("a") / ".skiv" / "workspace.json"), state_before);
    EXPECT_EQ(tabs(), Json{tab(b, dir("b"), true)});
    // a is gone from the order, and b, the one tab left, has become active in the file as well as
    // in the list.
    EXPECT_EQ(saved(), (TabsFile{{dir("b").string()}, b}));
}

// A scratch terminal leaves three things behind: a pane entry, a relay task and a tmux window.
// Closing the tab must deal with all of them.
TEST_F(TabCommands, ClosingStopsTheScratchTerminalsRelayAndWindow) {
    std::string a = open("a", "skiv-a");
    open("b", "skiv-b");
    std::string window = scratch_window_name(a);
    // tmux ends a session together with its last window. "keep" holds the session open, so the
    // window list can still be read after the scratch window is gone.
    tmux_.tmux({"new-session", "-d", "-s", "skiv-scratch", "-n", "keep"});
    // -P with this format prints the new pane's id. It goes into the pane entry and is also the
    // key of the relay, which ties the two together.
    std::string pane = tmux_.tmux({"new-window", "-t", "=skiv-scratch:", "-n", window, "-P", "-F", "#{pane_id}"});
    holders_->scratch_panes->lock_blocking()->panes[a] = ScratchPane{window, pane};

    // A stand-in relay task: it ends when told to.
    boost::asio::thread_pool relay_runtime(1);
    PaneRelay relay;
    relay.connection_id = 7;
    // cancel and finished are shared handles: the task, the registered relay and this test all see
    // the same two signals. The close sets the first and waits for the second.
    auto cancel = relay.cancel;
    auto finished = relay.finished;
    boost::asio::co_spawn(
        relay_runtime,
        [cancel, finished]() -> boost::asio::awaitable<void> {
            co_await cancel->wait();
            finished->set();
        },
        boost::asio::detached);
    holders_->pty_bridges->lock_blocking()->relays[pane] = relay;

    test::CallAnswer closed = test::call(holders_, "close_workspace_tab", Json{{"workspaceId", a}});
    ASSERT_TRUE(closed.ok) << closed;
    EXPECT_TRUE(finished->is_set());  // waited for, not only asked
    EXPECT_TRUE(holders_->pty_bridges->lock_blocking()->relays.empty());
    EXPECT_TRUE(holders_->scratch_panes->lock_blocking()->panes.empty());
    EXPECT_EQ(tmux_.tmux({"list-windows", "-t", "=skiv-scratch:", "-F", "#{window_name}"}), "keep");
    relay_runtime.join();
}

TEST_F(TabCommands, ClosingWithoutStateOrWithAnIdNotOpen) {
    std::string a = open("a", "skiv-a");
    std::string b = open("b");  // no state file: its session cannot be known
    // Named as b's session would be, but with no state file nothing links it to b, so the close
    // must leave it running.
    tmux_.tmux({"new-session", "-d", "-s", "skiv-b"});
    tmux_.tmux({"new-session", "-d", "-s", "skiv-a"});

    // Removed so that its presence after the next call proves a new save.
    fs::remove(home_.tabs_file());
    // Closing an id that is not open succeeds and removes nothing, in contrast to
    // set_active_workspace and reorder_workspace_tabs, which refuse unknown ids.
    test::CallAnswer not_open = test::call(holders_, "close_workspace_tab", Json{{"workspaceId", "0000feedbeef0000"}});
    ASSERT_TRUE(not_open.ok) << not_open;
    EXPECT_EQ(tabs().size(), 2u);
    EXPECT_TRUE(saved().has_value());  // saved again all the same

    test::CallAnswer closed = test::call(holders_, "close_workspace_tab", Json{{"workspaceId", b}});
    ASSERT_TRUE(closed.ok) << closed;
    EXPECT_TRUE(has_session("skiv-b"));
    EXPECT_TRUE(has_session("skiv-a"));
    EXPECT_EQ(tabs(), Json{tab(a, dir("a"), true)});
}

// No session is started here, so there is no server to ask. Failing to reach one must not keep the
// tab open.
TEST_F(TabCommands, ClosingWhenTmuxHasNoServer) {
    std::string a = open("a", "skiv-a");
    open("b", "skiv-b");
    test::CallAnswer closed = test::call(holders_, "close_workspace_tab", Json{{"workspaceId", a}});
    ASSERT_TRUE(closed.ok) << closed;
    EXPECT_EQ(tabs().size(), 1u);
}

TEST_F(TabCommands, ReorderTakesTheListAsGivenOrRefusesIt) {
    std::string a = open("a");
    std::string b = open("b");
    std::string before = test::read_text(home_.tabs_file());

    // The unknown id stands between two known ones. The list is taken whole or not at all: b must
    // not have moved to the front, neither in memory nor in the file.
    test::CallAnswer unknown = test::call(holders_, "reorder_workspace_tabs", Json{{"orderedIds", {b, "nope", a}}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, "Unknown workspace: nope");
    EXPECT_EQ(holders_->workspaces->lock_blocking()->tab_order, (std::vector<std::string>{a, b}));
    EXPECT_EQ(test::read_text(home_.tabs_file()), before);

    // A repeated id is kept and not merged: b, a, b goes into the registry and the file as three
    // entries.
    ASSERT_TRUE(test::call(holders_, "reorder_workspace_tabs", Json{{"orderedIds", {b, a, b}}}).ok);
    EXPECT_EQ(holders_->workspaces->lock_blocking()->tab_order, (std::vector<std::string>{b, a, b}));
    EXPECT_EQ(saved()->tabs, (std::vector<std::string>{dir("b").string(), dir("a").string(), dir("b").string()}));
}

TEST_F(TabCommands, SetActiveWorkspace) {
    std::string a = open("a");
    std::string b = open("b");
    // Differs from b's id in the first character only, so a near match must be refused too. The
    // saved active tab stays b, as opening it left it.
    test::CallAnswer unknown = test::call(holders_, "set_active_workspace", Json{{"workspaceId", "B" + b.substr(1)}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, "Unknown workspace: B" + b.substr(1));
    EXPECT_EQ(saved()->active, b);

    ASSERT_TRUE(test::call(holders_, "set_active_workspace", Json{{"workspaceId", a}}).ok);
    EXPECT_EQ(holders_->workspaces->lock_blocking()->active, a);
    EXPECT_EQ(saved()->active, a);
}

TEST_F(TabCommands, WindowTitleIsHandedOnUnchanged) {
    // An empty title is passed on like any other, not skipped or replaced by a default.
    test::CallAnswer empty = test::call(holders_, "set_window_title", Json{{"title", ""}});
    ASSERT_TRUE(empty.ok) << empty;
    EXPECT_EQ(empty.value, Json());
    test::call(holders_, "set_window_title", Json{{"title", "Skiv - shop (2 active)"}});
    EXPECT_EQ(app_.titles(), (std::vector<std::string>{"", "Skiv - shop (2 active)"}));

    // The window layer's own error text becomes the command's error, with no prefix added.
    app_.refuse_titles("window is gone");
    test::CallAnswer refused = test::call(holders_, "set_window_title", Json{{"title", "x"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "window is gone");

    auto windowless = make_holders();  // no window layer: nothing to do
    test::CallAnswer none = test::call(windowless, "set_window_title", Json{{"title", "x"}});
    EXPECT_TRUE(none.ok) << none;
}

// Eight rounds over five directories start 80 calls on four threads, half of them opens. Each
// directory is opened eight times but must end up as one tab. The answers are dropped; what counts
// is the final state of the registry and the file.
TEST_F(TabCommands, ConcurrentCallsKeepTheRegistryWhole) {
    std::vector<fs::path> dirs;
    // The directories are made up front, so the threads compete only inside the commands.
    for (int i = 0; i < 5; ++i) dirs.push_back(dir("w" + std::to_string(i)));
    boost::asio::thread_pool pool(4);
    for (int round = 0; round < 8; ++round) {
        for (const fs::path& d : dirs) {
            boost::asio::co_spawn(pool, call_command(holders_, "open_workspace_tab", Json{{"path", d.string()}}),
                                  boost::asio::detached);
            boost::asio::co_spawn(pool, call_command(holders_, "list_workspace_tabs", Json::object()),
                                  boost::asio::detached);
        }
    }
    // Waits for all the calls, so the counts below are final.
    pool.join();
    auto registry = holders_->workspaces->lock_blocking();
    EXPECT_EQ(registry->workspaces.size(), 5u);
    EXPECT_EQ(registry->tab_order.size(), 5u);
    EXPECT_EQ(saved()->tabs.size(), 5u);
}

// The program ended with a tab still showing its scratch shell; in the next
// run nothing registered that shell, and closing the tab still ends it.
TEST_F(TabCommands, ClosingATabEndsTheScratchWindowOfAnEarlierRun) {
    std::string a = open("a");
    open("b");
    tmux_.tmux({"new-session", "-d", "-s", "skiv-scratch", "-n", "keep"});
    // Uses the real command, so the window gets the name and place the backend gives it.
    test::CallAnswer made =
        test::call(holders_, "create_scratch_terminal", Json{{"workspaceId", a}, {"workingDir", dir("a").string()}});
    ASSERT_TRUE(made.ok) << made;

    // Fresh holders start with no registered panes, while the tmux server and its windows live on.
    // The id in a stays valid because opening the same path gives the same id again.
    holders_ = make_holders(app_.handle());  // the backend starts again
    open("a");
    open("b");
    // Makes sure that the close below cannot learn of the window from a pane entry.
    ASSERT_TRUE(holders_->scratch_panes->lock_blocking()->panes.empty());
    test::CallAnswer closed = test::call(holders_, "close_workspace_tab", Json{{"workspaceId", a}});
    ASSERT_TRUE(closed.ok) << closed;
    EXPECT_EQ(tmux_.tmux({"list-windows", "-t", "=skiv-scratch:", "-F", "#{window_name}"}), "keep");
}

// Closing a tab runs tmux commands that a stopped server leaves hanging. The call can return only
// if it gives up on them after a time, so this test takes as long as that wait.
TEST_F(TabCommands, AHungTmuxServerDoesNotHoldTheLocksForever) {
    std::string a = open("a", "skiv-a");
    std::string b = open("b", "skiv-b");
    tmux_.tmux({"new-session", "-d", "-s", "skiv-a"});
    std::string window = scratch_window_name(a);
    tmux_.tmux({"new-session", "-d", "-s", "skiv-scratch", "-n", window});
    holders_->scratch_panes->lock_blocking()->panes[a] = ScratchPane{window, "%0"};
    // The server is a process of its own, so its pid is asked for while it still answers.
    pid_t server = std::stoi(tmux_.tmux({"display-message", "-p", "#{pid}"}));

    // A stopped server accepts clients and never answers them.
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    test::CallAnswer closed = test::call(holders_, "close_workspace_tab", Json{{"workspaceId", a}});
    ::kill(server, SIGCONT);
    // The server was woken before this check, so a failure here does not leave the fixture with a
    // stopped server to clean up. The close counts as done although tmux never answered.
    ASSERT_TRUE(closed.ok) << closed;
    EXPECT_EQ(tabs(), Json{tab(b, dir("b"), true)});
    // The holders are free again.
    EXPECT_TRUE(holders_->pty_bridges->try_lock().has_value());
    EXPECT_TRUE(holders_->workspaces->try_lock().has_value());
}

}  // namespace
}  // namespace skiv::desktop
