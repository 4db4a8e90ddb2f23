// Scratch terminals, split terminals and the pane queries against a private
// tmux server.

#include <sys/stat.h>

#include <thread>

#include "desktop/terminal_fixture.hpp"
#include "infra/state/state_manager.hpp"
#include "support/poll.hpp"
#include "support/scoped_env.hpp"
#include "workspaces/state_polling.hpp"

namespace skiv::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Sends terminal commands by name with JSON arguments and compares each answer with what tmux, the
// workspace's state file and the emitted events then show. A scratch terminal starts as a window
// in the session skiv-scratch with an entry in the shared scratch_panes; destroying or promoting
// it removes the entry, and promotion also moves the window into the workspace's own session and
// makes sure the state has a main session. Split terminals live in a session of their own,
// skiv-splits, and the pane queries only read. Promotion needs open_workspace first, since the
// state file names the target session.
class TerminalCommands : public TerminalTest {
protected:
    // An open workspace with a state file naming `tmux_session`.
    std::string open_workspace(const std::string& name, const std::string& tmux_session) {
        // The state file is written before the workspace is added. The tmux session it names is
        // not started here, so a test that needs it to exist creates it itself. The id returned is
        // what the commands take as workspaceId.
        fs::path root = dir.path() / name;
        write_workspace(root, tmux_session);
        return *holders->workspaces->lock_blocking()->add_workspace(root.string());
    }
    // fs::canonical fails on a path that does not exist, so this works only after open_workspace
    // has made the directory.
    fs::path root_of(const std::string& name) const { return fs::canonical(dir.path() / name); }
    // Goes through a new StateManager on each call, so a test sees what was saved by then and not
    // an earlier snapshot.
    WorkspaceState state_of(const std::string& name) const { return *StateManager(root_of(name)).load_snapshot(); }
    std::vector<std::string> lines_of(const std::vector<std::string>& args) const {
        std::vector<std::string> out;
        std::string all = server.tmux(args);
        // Empty lines are dropped: "a\n\nb" gives "a" at 0, nothing at 2 and "b" at 3. A last line
        // without a newline ends at the text's size, which also sets `at` past the end and stops
        // the loop. Empty text gives an empty list, so calling back() on the result needs at least
        // one line.
        for (std::size_t at = 0; at <= all.size();) {
            std::size_t nl = all.find('\n', at);
            if (nl == std::string::npos) nl = all.size();
            if (nl > at) out.push_back(all.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }
    // Payloads stay in the order the app recorded them, and events of other names are left out, so
    // the size of the result counts state changes alone.
    std::vector<Json> state_events() const {
        std::vector<Json> out;
        for (const auto& e : app.events())
            if (e.name == "workspace-state-changed") out.push_back(e.payload);
        return out;
    }

    TempDir dir{"skiv-terminals"};
};

TEST_F(TerminalCommands, ScratchCreateReuseAndTeardown) {
    std::string id = open_workspace("a", "skiv-a");
    // The space in the name shows that the directory reaches tmux as one argument.
    fs::path work = dir.path() / "work dir";
    fs::create_directories(work);
    CallAnswer made = run_call("create_scratch_terminal", {{"workspaceId", id}, {"workingDir", work.string()}});
    ASSERT_TRUE(made.ok) << made;
    // The window is named after the first twelve characters of the workspace id. In the target,
    // "=" asks tmux for an exact session name instead of a prefix match, and the colon ends the
    // session part.
    std::string pane = made.value;
    // The session's own first window, then the scratch window.
    EXPECT_EQ(lines_of({"list-windows", "-t", "=skiv-scratch:", "-F", "#{window_name}"}).back(), id.substr(0, 12));
    // tmux reads the path from the pane's process, which may not have started yet.
    std::string path;
    // The lambda writes to the outer `path`, so the value that ended the wait is the one compared
    // below.
    EXPECT_TRUE(test::eventually([&] {
        path = server.tmux({"display-message", "-p", "-t", pane, "#{pane_current_path}"});
        return !path.empty();
    }));
    // tmux reports the resolved directory of the process, so the expected path has its symbolic
    // links resolved too.
    EXPECT_EQ(path, fs::canonical(work).string());

    // Registered: the same pane at once, even when its window went away.
    server.tmux({"new-window", "-d", "-t", "=skiv-scratch:", "-n", "keep"});
    // Only the window goes; the entry in scratch_panes stays. The window "keep" makes sure the
    // session does not end with it.
    server.tmux({"kill-window", "-t", "=skiv-scratch:=" + id.substr(0, 12)});
    // The answer comes from the entry, so the different workingDir has no effect and the old pane
    // id is returned although its window is gone.
    EXPECT_EQ(run_call("create_scratch_terminal", {{"workspaceId", id}, {"workingDir", "/"}}).value, pane);

    // Torn down: entry gone, no relay, window killed (already gone: still null).
    CallAnswer gone = run_call("destroy_scratch_terminal", {{"workspaceId", id}});
    ASSERT_TRUE(gone.ok) << gone;
    EXPECT_EQ(gone.text, "null");
    EXPECT_TRUE(holders->scratch_panes->lock_blocking()->panes.empty());
    // With no entry left the command still answers null, so destroying twice is no error.
    EXPECT_EQ(run_call("destroy_scratch_terminal", {{"workspaceId", id}}).text, "null");
}

// tmux starts a window whose directory is missing or relative in this
// program's own working directory: such a directory is refused and no
// window is made.
TEST_F(TerminalCommands, ScratchRefusesAWorkingDirThatIsNoExistingAbsoluteDirectory) {
    std::string id = open_workspace("a", "skiv-a");
    fs::create_directories(dir.path() / "sub");
    write_text(dir.path() / "file", "x");
    // Starts the server with one known session, so the listing at the end has something to answer
    // and a session made by a refused call would stand out.
    server.tmux({"new-session", "-d", "-s", "keep"});
    // The length 5 is given because a constructor from the literal alone would stop at its leading
    // NUL. The part before the NUL is an existing absolute directory, so a check that read the
    // path as a C string would accept it.
    const std::string nul_inside = dir.path().string() + std::string("\0/etc", 5);
    struct Case {
        std::string working_dir;
        std::string error;
    };
    // Each message ends with the path as it was passed, so the empty path leaves nothing after the
    // last colon and space. A missing path and a plain file share one message.
    const Case cases[] = {
        {"", "Invalid working directory: not an absolute path: "},
        {"sub", "Invalid working directory: not an absolute path: sub"},
        {"./sub", "Invalid working directory: not an absolute path: ./sub"},
        {(dir.path() / "missing").string(),
         "Invalid working directory: not a directory: " + (dir.path() / "missing").string()},
        {(dir.path() / "file").string(),
         "Invalid working directory: not a directory: " + (dir.path() / "file").string()},
        {nul_inside, "Invalid path: contains a NUL byte"},
    };
    for (const Case& c : cases) {
        CallAnswer a = run_call("create_scratch_terminal", {{"workspaceId", id}, {"workingDir", c.working_dir}});
        EXPECT_FALSE(a.ok) << c.working_dir << ": " << a;
        EXPECT_EQ(a.error, c.error);
    }
    EXPECT_TRUE(holders->scratch_panes->lock_blocking()->panes.empty());
    // Exactly "keep" means that not even the session skiv-scratch was made for a refused
    // directory.
    EXPECT_EQ(lines_of({"list-sessions", "-F", "#{session_name}"}), std::vector<std::string>{"keep"});
}

TEST_F(TerminalCommands, ScratchWindowLeftByAnEarlierRunIsFoundAgain) {
    // No workspace with this id is opened and nothing is registered: the existing window is found
    // by its name alone.
    std::string id = "abc";  // shorter than twelve characters: its own window name
    server.tmux({"new-session", "-d", "-s", "skiv-scratch", "-n", "abc"});
    std::string left = server.tmux({"list-panes", "-t", "=skiv-scratch:=abc", "-F", "#{pane_id}"});
    // Any existing directory: the window that is there already is taken as it is.
    CallAnswer found = run_call("create_scratch_terminal", {{"workspaceId", id}, {"workingDir", "/"}});
    ASSERT_TRUE(found.ok) << found;
    EXPECT_EQ(found.value, left);
    // Still one window, so the call adopted the old one and did not add a second of the same name.
    EXPECT_EQ(lines_of({"list-windows", "-t", "=skiv-scratch:", "-F", "#{window_name}"}).size(), 1u);
}

TEST_F(TerminalCommands, PromotionIntoANewSessionAddsTheMainSession) {
    std::string id = open_workspace("a", "skiv-a");
    server.tmux({"new-session", "-d", "-s", "keep"});
    std::string pane =
        run_call("create_scratch_terminal", {{"workspaceId", id}, {"workingDir", dir.path().string()}}).value;
    EXPECT_EQ(run_call("promote_scratch_terminal", {{"workspaceId", "nope"}}).error,
              "No scratch terminal for this workspace");

    CallAnswer promoted = run_call("promote_scratch_terminal", {{"workspaceId", id}});
    ASSERT_TRUE(promoted.ok) << promoted;
    EXPECT_EQ(promoted.text, "null");
    // A pane keeps its id when its window moves to another session, so the pane id from before the
    // promotion still leads to the window.
    std::string window = server.tmux({"display-message", "-p", "-t", pane, "#{window_id}"});
    // The list must be exactly this one window, for example "@3 main": the session was made for
    // the promotion, and no starter window of its own may remain beside the shell.
    EXPECT_EQ(lines_of({"list-windows", "-t", "=skiv-a:", "-F", "#{window_id} #{window_name}"}),
              std::vector<std::string>{window + " main"});
    WorkspaceState st = state_of("a");
    ASSERT_EQ(st.sessions.size(), 1u);
    EXPECT_EQ(st.sessions[0].name, "main");
    EXPECT_TRUE(st.sessions[0].is_main);
    // A main session added by promotion starts as Creating and takes the workspace root as its
    // worktree.
    EXPECT_EQ(st.sessions[0].status.kind, SessionStatus::Creating);
    EXPECT_EQ(st.sessions[0].branch, "main");
    EXPECT_EQ(st.sessions[0].worktree_path, st.workspace.root);
    EXPECT_EQ(st.sessions[0].tmux_window, window);
    auto events = state_events();
    // One promotion sends one event, and its payload carries the whole new state, so a listener
    // need not read the file.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("workspace_id"), id);
    EXPECT_EQ(events[0].at("state").at("sessions").size(), 1u);
    EXPECT_TRUE(holders->scratch_panes->lock_blocking()->panes.empty());
}

TEST_F(TerminalCommands, PromotionIntoAnExistingSessionKeepsItsWindowsAndMainSession) {
    std::string id = open_workspace("b", "skiv-b");
    server.tmux({"new-session", "-d", "-s", "skiv-b", "-n", "main"});
    server.tmux({"new-window", "-t", "=skiv-b:", "-n", "work"});
    // Read while only one window is called "main". After the promotion there are two, and the name
    // would no longer pick out this one.
    std::string old_main = server.tmux({"display-message", "-p", "-t", "=skiv-b:=main", "#{window_id}"});
    // The change is made inside update, and the empty result reports success. The main session
    // recorded here is what the promotion must find and leave alone.
    auto added = StateManager(root_of("b")).update([&](WorkspaceState& s) -> Result<void> {
        Session main = Session::create("main", "main", s.workspace.root, old_main);
        main.is_main = true;
        s.sessions.push_back(main);
        return {};
    });
    ASSERT_TRUE(added.ok());
    // The word struct is needed because stat is also the name of a function. The time stamp is
    // kept beside the text because a rewrite with the same bytes would leave the text equal.
    struct stat before {};
    ::stat((root_of("b") / ".skiv" / "workspace.json").c_str(), &before);
    std::string text_before = read_text(root_of("b") / ".skiv" / "workspace.json");

    std::string pane = run_call("create_scratch_terminal", {{"workspaceId", id}, {"workingDir", "/"}}).value;
    CallAnswer promoted = run_call("promote_scratch_terminal", {{"workspaceId", id}});
    ASSERT_TRUE(promoted.ok) << promoted;
    std::string window = server.tmux({"display-message", "-p", "-t", pane, "#{window_id}"});
    // tmux allows two windows of one name, and the moved window comes last. The extra parentheses
    // keep the macro from splitting its argument at the commas in the braces.
    EXPECT_EQ(lines_of({"list-windows", "-t", "=skiv-b:", "-F", "#{window_name}"}),
              (std::vector<std::string>{"main", "work", "main"}));
    // Addressed by window id, since "main" now fits two windows of this session.
    EXPECT_EQ(server.tmux({"display-message", "-p", "-t", "=skiv-b:" + window, "#{window_name}"}), "main");
    // The state had its main session: not written, the old window kept.
    struct stat after {};
    ::stat((root_of("b") / ".skiv" / "workspace.json").c_str(), &after);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(read_text(root_of("b") / ".skiv" / "workspace.json"), text_before);
    EXPECT_EQ(state_of("b").sessions.at(0).tmux_window, old_main);
    // The event is sent even though nothing was written, and it carries the old main window's id.
    ASSERT_EQ(state_events().size(), 1u);
    EXPECT_EQ(state_events()[0].at("state").at("sessions").at(0).at("tmux_window"), old_main);
}

TEST_F(TerminalCommands, PromotionKeepsAConcurrentWritersChangeAndAddsOneMain) {
    std::string id = open_workspace("c", "skiv-c");
    std::string pane = run_call("create_scratch_terminal", {{"workspaceId", id}, {"workingDir", "/"}}).value;
    // Another writer keeps adding sessions while the promotion runs.
    std::atomic<bool> stop{false};
    // Counts only updates that succeeded, so it can be compared with the saved sessions. It also
    // numbers the names: w0, then w1 once w0 is saved.
    std::atomic<int> written{0};
    // The thread has a StateManager of its own, so its changes meet the promotion's through the
    // workspace's stored state and not through a shared object.
    std::thread writer([&] {
        StateManager store(root_of("c"));
        while (!stop) {
            auto ok = store.update([&](WorkspaceState& s) -> Result<void> {
                s.sessions.push_back(Session::create("w" + std::to_string(written.load()), "b", "/", "@9"));
                return {};
            });
            if (ok.ok()) ++written;
        }
    });
    // Two promotions of one scratch terminal: one moves it, the other finds
    // it gone; never two main sessions.
    auto first = start_call("promote_scratch_terminal", {{"workspaceId", id}});
    auto second = start_call("promote_scratch_terminal", {{"workspaceId", id}});
    // Both answers are awaited before the writer is told to stop, so it competes for the whole
    // length of both promotions.
    desktop::Answer a = first.get(), b = second.get();
    // Until the join below, only EXPECT checks are used: an ASSERT would return from the test, and
    // destroying a thread that is still joinable ends the program.
    EXPECT_TRUE(a.ok || b.ok) << a.error << " / " << b.error;
    stop = true;
    // The state is read only after the join. Otherwise the writer could save another session
    // between that read and the read of `written`, and the counts would differ.
    writer.join();
    WorkspaceState st = state_of("c");
    int mains = 0, others = 0;
    // The conditional picks which counter to raise. After 40 saved writes the state should hold 41
    // sessions, giving mains 1 and others 40; a lost update would make others smaller.
    for (const Session& s : st.sessions) (s.is_main ? mains : others) += 1;
    EXPECT_EQ(mains, 1);
    EXPECT_EQ(others, written.load());
    // The main session goes to the front, though the writer appends its own at the back.
    EXPECT_TRUE(st.sessions.front().is_main);
    (void)pane;
}

// The interface promotes a scratch shell once its tab's state arrives, and
// the state polling's pass that sends that state repairs the main window
// first. In either order, and racing, one window "main" is left: the shell.
TEST_F(TerminalCommands, ScratchPromotionAndTheMainRepairLeaveOneMainWindow) {
    const desktop::AppHandle handle = app.handle();
    auto start_pass = [&] {
        // The promise is shared with the completion handler because start_pass returns while the
        // pass may still be running on the pool.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        boost::asio::co_spawn(pool, desktop::poll_state_once(handle, *holders->workspaces),
                              [done](std::exception_ptr e, std::size_t) {
                                  // An exception from the pass is handed to the future, so get()
                                  // throws it in the test instead of losing it on a pool thread.
                                  if (e) done->set_exception(e);
                                  else done->set_value();
                              });
        return future;
    };
    enum class Order { RepairFirst, PromotionFirst, Racing };
    for (Order order : {Order::RepairFirst, Order::PromotionFirst, Order::Racing}) {
        // Each round needs its own name, p0 to p2, because the earlier rounds' workspaces,
        // sessions and state files are still there.
        const std::string name = "p" + std::to_string(static_cast<int>(order));
        SCOPED_TRACE(name);
        std::string id = open_workspace(name, "skiv-" + name);  // a state without sessions: `skiv init`
        std::string pane = run_call("create_scratch_terminal", {{"workspaceId", id}, {"workingDir", "/"}}).value;
        if (order == Order::RepairFirst) {
            // get() waits until the pass has ended, which is what fixes the order. The repair has
            // then acted on a workspace whose shell is still in the scratch session.
            start_pass().get();
            EXPECT_TRUE(run_call("promote_scratch_terminal", {{"workspaceId", id}}).ok);
        } else if (order == Order::PromotionFirst) {
            EXPECT_TRUE(run_call("promote_scratch_terminal", {{"workspaceId", id}}).ok);
            start_pass().get();
        } else {
            // Both are started before either is awaited, so their steps can interleave either way.
            auto promoted = start_call("promote_scratch_terminal", {{"workspaceId", id}});
            auto passed = start_pass();
            EXPECT_TRUE(promoted.get().ok);
            passed.get();
        }
        start_pass().get();  // the saved repairs, loaded once more

        // Looked up from the shell's pane, so a "main" window made by the repair cannot pass for
        // the promoted one.
        std::string window = server.tmux({"display-message", "-p", "-t", pane, "#{window_id}"});
        EXPECT_EQ(lines_of({"list-windows", "-t", "=skiv-" + name + ":", "-F", "#{window_id} #{window_name}"}),
                  std::vector<std::string>{window + " main"});
        WorkspaceState st = state_of(name);
        // Both the repair and the promotion deal with the main session, so one entry shows that
        // neither added a second. The ASSERT also guards the index below.
        ASSERT_EQ(st.sessions.size(), 1u);
        EXPECT_TRUE(st.sessions[0].is_main);
        EXPECT_EQ(st.sessions[0].tmux_window, window);
        EXPECT_TRUE(holders->scratch_panes->lock_blocking()->panes.empty());
    }
}

TEST_F(TerminalCommands, SplitCreateAndClose) {
    fs::path work = dir.path() / "src";
    fs::create_directories(work);
    std::string source = server.tmux({"new-session", "-d", "-s", "s", "-c", "/", "-P", "-F", "#{pane_id}"});
    // The source's directory now, not the one it was opened in.
    server.tmux({"send-keys", "-t", source, "-l", "cd '" + work.string() + "'\r"});
    // The shell handles the typed cd in its own time. Without this wait the split could be made
    // while the source is still in "/".
    ASSERT_TRUE(eventually([&] {
        return server.tmux({"display-message", "-p", "-t", source, "#{pane_current_path}"}) ==
               fs::canonical(work).string();
    }));

    CallAnswer first = run_call("create_terminal_split", {{"sourcePaneId", source}});
    ASSERT_TRUE(first.ok) << first;
    std::string p1 = first.value;
    // The first split's pane is the only one listed, so the session was started with the split
    // itself and has no extra window.
    EXPECT_EQ(p1, server.tmux({"list-panes", "-t", "=skiv-splits:", "-F", "#{pane_id}"}));
    EXPECT_EQ(server.tmux({"display-message", "-p", "-t", p1, "#{pane_current_path}"}), fs::canonical(work).string());
    CallAnswer second = run_call("create_terminal_split", {{"sourcePaneId", source}});
    ASSERT_TRUE(second.ok) << second;
    std::string p2 = second.value;
    EXPECT_EQ(server.tmux({"display-message", "-p", "-t", p2, "#{window_active}"}), "0");  // made with -d
    // Each split is a window of its own in skiv-splits, not a division of the source's window.
    EXPECT_EQ(lines_of({"list-windows", "-t", "=skiv-splits:"}).size(), 2u);

    // Not a split pane, or gone: null, nothing killed.
    EXPECT_EQ(run_call("close_terminal_split", {{"paneId", source}}).text, "null");
    EXPECT_EQ(run_call("close_terminal_split", {{"paneId", "%4242"}}).text, "null");
    // The source pane was passed to close above; its session still has its window, so closing acts
    // only on panes made as splits.
    EXPECT_EQ(lines_of({"list-windows", "-t", "=s:"}).size(), 1u);
    EXPECT_EQ(run_call("close_terminal_split", {{"paneId", p2}}).text, "null");
    EXPECT_EQ(lines_of({"list-panes", "-t", "=skiv-splits:", "-F", "#{pane_id}"}),
              std::vector<std::string>{p1});
    // "s" names a running session and tmux would take it as a target, but the command accepts only
    // a pane id such as "%1".
    EXPECT_NE(run_call("create_terminal_split", {{"sourcePaneId", "s"}}).error.find("Invalid pane id"),
              std::string::npos);
}

TEST_F(TerminalCommands, TheWindowsOwnTerminalsKeepItsSearchPath) {
    // A login profile that sets PATH anew, as Debian's /etc/profile does: the
    // window's own terminals start no login shell, so `skiv` (whose directory
    // the window puts first on its PATH) stays found there.
    write_text(server.home() / ".profile", "PATH=/usr/bin:/bin\nexport PATH\n");
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    // Set before the first terminal is made, because a shell gets its PATH when it starts and
    // would not notice a later change here.
    ScopedEnv env("PATH", bin.string() + ":" + std::getenv("PATH"));

    std::string id = open_workspace("a", "skiv-a");
    CallAnswer scratch = run_call("create_scratch_terminal", {{"workspaceId", id}, {"workingDir", "/"}});
    ASSERT_TRUE(scratch.ok) << scratch;
    // The source is a scratch pane this time, so one test covers both kinds of terminal.
    CallAnswer split = run_call("create_terminal_split", {{"sourcePaneId", scratch.value}});
    ASSERT_TRUE(split.ok) << split;
    for (const std::string& pane : {scratch.value, split.value}) {
        // The echoed command line shows "P=$PATH" unexpanded, so the text waited for can only come
        // from the command's output. Starting right after "P=", it also proves that `bin` is the
        // first entry; a login shell would print "P=/usr/bin:/bin".
        server.tmux({"send-keys", "-t", pane, "-l", "echo \"P=$PATH\"\r"});
        EXPECT_TRUE(wait_for_pane_text(pane, "P=" + bin.string() + ":")) << pane;
    }
}

TEST_F(TerminalCommands, PaneQueries) {
    // No server: an empty list and the listing's failure.
    EXPECT_EQ(run_call("verify_panes", {{"paneIds", {"%1"}}}).value, Json::array());
    CallAnswer none = run_call("get_default_pane");
    ASSERT_FALSE(none.ok);
    // Only the beginning is compared, since the listing's own failure text follows it.
    EXPECT_TRUE(none.error.starts_with("No tmux sessions found: ")) << none.error;

    std::string id = open_workspace("q", "skiv-q");
    std::string p1 = server.tmux({"new-session", "-d", "-s", "skiv-q", "-n", "one", "-P", "-F", "#{pane_id}"});
    std::string w1 = server.tmux({"display-message", "-p", "-t", p1, "#{window_id}"});
    // Made without -d, so p2 becomes the active pane of w1. The queries below still answer p1,
    // which shows that they take a window's first pane and not its active one.
    std::string p2 = server.tmux({"split-window", "-t", p1, "-P", "-F", "#{pane_id}"});
    auto added = StateManager(root_of("q")).update([&](WorkspaceState& s) -> Result<void> {
        s.sessions.push_back(Session::create("one", "b", "/", w1));
        s.sessions.push_back(Session::create("dead", "b", "/", "@999"));
        return {};
    });
    ASSERT_TRUE(added.ok());

    // The answer keeps the caller's order and repeats and drops only what is not alive: p2, %4242,
    // p1, p2 becomes p2, p1, p2.
    EXPECT_EQ(run_call("verify_panes", {{"paneIds", {p2, "%4242", p1, p2}}}).value, (Json{p2, p1, p2}));
    EXPECT_EQ(run_call("verify_panes", {{"paneIds", Json::array()}}).value, Json::array());
    EXPECT_EQ(run_call("get_default_pane").value, p1);
    EXPECT_EQ(run_call("get_session_pane", {{"workspaceId", id}, {"sessionName", "one"}}).value, p1);
    // The session is in the state, but its window @999 does not exist. That gives null, as does a
    // session name the state lacks; only an unknown workspace is an error.
    EXPECT_EQ(run_call("get_session_pane", {{"workspaceId", id}, {"sessionName", "dead"}}).text, "null");
    EXPECT_EQ(run_call("get_session_pane", {{"workspaceId", id}, {"sessionName", "nobody"}}).text, "null");
    EXPECT_EQ(run_call("get_session_pane", {{"workspaceId", "0000"}, {"sessionName", "one"}}).error,
              "Unknown workspace: 0000");
}

// Listings longer than a string's inline buffer (15 bytes): six panes take
// 18 bytes, sixteen 58. Every pane sits in one window of the workspace's
// session, so each query reads the whole listing.
class PaneQueriesOfManyPanes : public TerminalCommands, public ::testing::WithParamInterface<int> {};

TEST_P(PaneQueriesOfManyPanes, AnswerExactListsAndIds) {
    const int count = GetParam();
    std::string id = open_workspace("many", "skiv-many");
    // The size is given because a detached session is otherwise small, and sixteen panes need
    // room.
    std::string first =
        server.tmux({"new-session", "-d", "-s", "skiv-many", "-n", "grid", "-x", "240", "-y", "120", "-P", "-F",
                     "#{pane_id}"});
    // Splitting the same pane again and again would halve it until tmux refuses for lack of space.
    // The tiled layout after each split evens the sizes out so the next one fits.
    for (int i = 1; i < count; ++i) {
        server.tmux({"split-window", "-d", "-t", first});
        server.tmux({"select-layout", "-t", first, "tiled"});
    }
    // The order is taken from tmux and not from the order of creation, because each split is
    // inserted next to `first`. The count check shows that no pane of another session is in the
    // list.
    std::vector<std::string> panes = lines_of({"list-panes", "-a", "-F", "#{pane_id}"});
    ASSERT_EQ(panes.size(), static_cast<std::size_t>(count));
    std::string window = server.tmux({"display-message", "-p", "-t", first, "#{window_id}"});
    auto added = StateManager(root_of("many")).update([&](WorkspaceState& s) -> Result<void> {
        s.sessions.push_back(Session::create("grid", "b", "/", window));
        return {};
    });
    ASSERT_TRUE(added.ok());

    // All live ids, a dead one among them, in an order of the caller's own.
    Json asked = Json::array({"%9999"}), alive = Json::array();
    // Asked in reverse of tmux's order, so an answer that merely copied the listing would fail.
    // With panes %0, %1, %2 the question is %9999, %2, %1, %0 and the answer %2, %1, %0.
    for (auto it = panes.rbegin(); it != panes.rend(); ++it) {
        asked.push_back(*it);
        alive.push_back(*it);
    }
    EXPECT_EQ(run_call("verify_panes", {{"paneIds", asked}}).value, alive);
    EXPECT_EQ(run_call("get_default_pane").value, panes.front());
    // The state holds only a window id, so the pane must be found by matching that id in the
    // listing; the first match is the answer.
    EXPECT_EQ(run_call("get_session_pane", {{"workspaceId", id}, {"sessionName", "grid"}}).value, panes.front());
}

// The test runs once for each count, and each run builds its own grid.
INSTANTIATE_TEST_SUITE_P(PaneCounts, PaneQueriesOfManyPanes, ::testing::Values(6, 16));

}  // namespace
}  // namespace skiv::test
