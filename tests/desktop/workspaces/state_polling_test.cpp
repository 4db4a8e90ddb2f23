// State polling against a private tmux server and real state files: what a
// pass loads, repairs, saves and sends, and the tmux command lines it runs.

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "attention/monitor.hpp"
#include "commands/init/init_workspace.hpp"
#include "desktop/desktop_fixture.hpp"
#include "domain/session.hpp"
#include "infra/tmux/target.hpp"
#include "support/async.hpp"
#include "support/git_repo.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_server.hpp"
#include "terminals/scratch_panes.hpp"
#include "util/stop_signal.hpp"
#include "workspaces/state_polling.hpp"

namespace skiv::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Lines = std::vector<std::vector<std::string>>;

// The real tmux behind a script on PATH that writes each command line to a
// file first, so a test sees exactly what a pass ran.
class TmuxTrace {
public:
    TmuxTrace() {
        fs::path real;
        std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        for (std::string dir; std::getline(path, dir, ':');)
            if (!dir.empty() && ::access((fs::path(dir) / "tmux").c_str(), X_OK) == 0) {
                real = fs::path(dir) / "tmux";
                break;
            }
        EXPECT_FALSE(real.empty()) << "no tmux on PATH";
        fs::path script = dir_.path() / "tmux";
        std::ofstream(script) << "#!/bin/sh\n"
                              << "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >> '" << log().string() << "'\n"
                              << "printf '\\n' >> '" << log().string() << "'\n"
                              << "exec '" << real.string() << "' \"$@\"\n";
        fs::permissions(script, fs::perms::owner_all);
        env_.set("PATH", dir_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
    }
    // Each command line run since the last clear(), words in order.
    Lines lines() const {
        Lines out;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> words;
            std::size_t start = 0;
            for (std::size_t end; (end = line.find('\037', start)) != std::string::npos; start = end + 1)
                words.push_back(line.substr(start, end - start));
            out.push_back(std::move(words));
        }
        return out;
    }
    // The lines without the retries of one command (the same line again at once).
    Lines distinct() const {
        Lines out;
        for (auto& l : lines())
            if (out.empty() || out.back() != l) out.push_back(l);
        return out;
    }
    void clear() { fs::remove(log()); }

private:
    fs::path log() const { return dir_.path() / "calls"; }
    test::TempDir dir_{"skiv-tmux-trace"};
    test::ScopedEnv env_;
};

class StatePolling : public ::testing::Test {
protected:
    StatePolling() : handle_(app_.handle()), holders_(make_holders(handle_)) {
        root_ = dir_.path() / "shop";
        fs::create_directories(root_);
        state_ = test::write_workspace(root_, "skiv-shop");
        auto registry = holders_->workspaces->lock_blocking();
        auto added = registry->add_workspace(root_.string());
        EXPECT_TRUE(added.ok());
        id_ = *added;
    }

    // One pass, run to its end; how many states it loaded.
    std::size_t pass(tmux::TimeLimit tmux_limit = {}) {
        return test::run_sync(poll_state_once(handle_, *holders_->workspaces, tmux_limit));
    }
    void save(const WorkspaceState& st) { ASSERT_TRUE(StateManager(root_).save(st).ok()); }
    WorkspaceState file_state() const {
        auto st = StateManager(root_).load_snapshot();
        EXPECT_TRUE(st.ok());
        return st.ok() ? *st : WorkspaceState{};
    }
    // The state file's identity: a save replaces it by a new file.
    ino_t file_inode() const {
        struct stat st{};
        ::stat((root_ / ".skiv" / "workspace.json").c_str(), &st);
        return st.st_ino;
    }
    // The tmux session "skiv-shop" with a first window `name`; its id.
    std::string start_session(const std::string& name = "main") {
        return tmux_.tmux({"new-session", "-d", "-s", "skiv-shop", "-n", name, "-c", root_.string(), "-P", "-F",
                           "#{window_id}"});
    }
    std::string add_window(const std::string& name, const fs::path& dir) {
        return tmux_.tmux({"new-window", "-d", "-t", "=skiv-shop:", "-n", name, "-c", dir.string(), "-P", "-F",
                           "#{window_id}"});
    }
    // "id name path" per window of skiv-shop.
    std::vector<std::string> windows() const {
        std::string listing = tmux_.tmux(
            {"list-windows", "-t", "=skiv-shop:", "-F", "#{window_id} #{window_name} #{pane_current_path}"});
        std::vector<std::string> out;
        std::stringstream in(listing);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    Session main_session(std::string window) const {
        Session s = Session::create("main", "main", root_, std::move(window));
        s.is_main = true;
        s.status = SessionStatus::Active;
        return s;
    }
    // The state carried by the only event so far.
    Json only_event_state() const {
        auto events = app_.events();
        EXPECT_EQ(events.size(), 1u);
        if (events.empty()) return Json();
        EXPECT_EQ(events[0].name, "workspace-state-changed");
        EXPECT_EQ(events[0].payload["workspace_id"], id_);
        return events[0].payload["state"];
    }

    test::TmuxServer tmux_;  // first: it sets HOME
    TmuxTrace trace_;
    test::TempDir dir_{"skiv-polling"};
    test::RecordingApp app_;
    AppHandle handle_;
    std::shared_ptr<Holders> holders_;
    fs::path root_;
    WorkspaceState state_;
    std::string id_;
};

// Before it opens a window "main", a repair looks for the workspace's
// scratch shell to promote instead.
std::vector<std::string> scratch_lookup(const std::string& id) {
    return {"list-panes", "-t", "=skiv-scratch:=" + scratch_window_name(id), "-F", "#{pane_id}"};
}

Lines main_window_lines(const std::string& id, const std::string& dead, const std::string& root,
                        const std::string& made) {
    return {
        {"list-panes", "-t", "=skiv-shop:" + dead, "-F", "#{pane_id}"},
        scratch_lookup(id),
        {"has-session", "-t", "=skiv-shop:"},
        {"new-window", "-t", "=skiv-shop:", "-n", "main", "-c", root, "-P", "-F", "#{window_id}"},
        {"set-option", "-w", "-t", "=skiv-shop:" + made, "automatic-rename", "off"},
        {"set-option", "-w", "-t", "=skiv-shop:" + made, "allow-rename", "off"},
    };
}

TEST_F(StatePolling, AnUnchangedFileCostsNoTmuxAndNoEvent) {
    std::string window = start_session();
    state_.sessions.push_back(main_session(window));
    save(state_);

    trace_.clear();
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(trace_.lines(), (Lines{{"list-panes", "-t", "=skiv-shop:" + window, "-F", "#{pane_id}"}}));
    EXPECT_EQ(only_event_state(), Json::parse(test::read_text(root_ / ".skiv" / "workspace.json")));

    // The main window dies, but nothing saves the file: nothing looks.
    add_window("other", root_);
    tmux_.tmux({"kill-window", "-t", window});
    trace_.clear();
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(trace_.lines().empty());
    EXPECT_EQ(app_.events().size(), 1u);
    EXPECT_EQ(windows().size(), 1u);
}

TEST_F(StatePolling, AChangedFileIsRepairedSavedAndSentThenSentOnceMore) {
    std::string window = start_session();
    add_window("keep", root_);
    state_.sessions.push_back(main_session(window));
    save(state_);
    pass();
    tmux_.tmux({"kill-window", "-t", window});
    save(state_);  // another writer saves the file
    trace_.clear();
    auto before = app_.events().size();

    EXPECT_EQ(pass(), 1u);
    WorkspaceState repaired = file_state();
    std::string made = repaired.sessions.at(0).tmux_window;
    EXPECT_NE(made, window);
    EXPECT_EQ(repaired.sessions[0].status, SessionStatus::Active);
    EXPECT_EQ(trace_.lines(), main_window_lines(id_, window, root_.string(), made));
    auto listed = windows();
    EXPECT_NE(std::find(listed.begin(), listed.end(), made + " main " + root_.string()), listed.end());
    auto events = app_.events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().payload["state"]["sessions"][0]["tmux_window"], made);

    // The save was not recorded as loaded: the next pass sends the file again,
    // finding nothing to repair; then the file is quiet.
    trace_.clear();
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(trace_.lines(), (Lines{{"list-panes", "-t", "=skiv-shop:" + made, "-F", "#{pane_id}"}}));
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(app_.events().size(), before + 2);
}

TEST_F(StatePolling, AMissingOrBrokenFileSendsNothingUntilItParses) {
    std::string window = start_session();
    state_.sessions.push_back(main_session(window));
    fs::remove(root_ / ".skiv" / "workspace.json");
    EXPECT_EQ(pass(), 0u);
    test::write_text(root_ / ".skiv" / "workspace.json", "{\"workspace\": ");
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(app_.events().empty());
    save(state_);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(only_event_state()["sessions"][0]["tmux_window"], window);
}

TEST_F(StatePolling, TheSessionNameGetsTheWorkspacesOwn) {
    // The name `skiv init` gives: unique per root, never "skiv-" and the
    // workspace's name alone, which a clone of the same name would share.
    const std::string own = tmux::workspace_session_name("shop", root_);
    EXPECT_TRUE(own.starts_with("skiv-shop-")) << own;
    std::string window = tmux_.tmux({"new-session", "-d", "-s", own, "-n", "main", "-c", root_.string(), "-P", "-F",
                                     "#{window_id}"});
    state_.sessions.push_back(main_session(window));
    state_.tmux_session_name = "dev-shop";
    save(state_);
    trace_.clear();
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(file_state().tmux_session_name, own);
    EXPECT_EQ(only_event_state()["tmux_session_name"], own);
    // The main window was looked for in the corrected session.
    EXPECT_EQ(trace_.lines(), (Lines{{"list-panes", "-t", "=" + own + ":" + window, "-F", "#{pane_id}"}}));

    // Any name with the prefix stays, and nothing is saved.
    std::string other = tmux_.tmux({"new-session", "-d", "-s", "skiv-other", "-P", "-F", "#{window_id}"});
    state_.tmux_session_name = "skiv-other";
    state_.sessions[0].tmux_window = other;
    save(state_);
    ino_t saved = file_inode();
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(file_inode(), saved);
    EXPECT_EQ(file_state().tmux_session_name, "skiv-other");
}

TEST_F(StatePolling, WithoutAServerTheMainRepairStartsTheSession) {
    state_.sessions.push_back(main_session("@5"));
    save(state_);
    trace_.clear();
    EXPECT_EQ(pass(), 1u);
    WorkspaceState repaired = file_state();
    std::string made = repaired.sessions.at(0).tmux_window;
    EXPECT_EQ(repaired.sessions[0].status, SessionStatus::Active);
    Lines want = {
        {"list-panes", "-t", "=skiv-shop:@5", "-F", "#{pane_id}"},
        scratch_lookup(id_),
        {"has-session", "-t", "=skiv-shop:"},
        {"new-session", "-d", "-s", "skiv-shop", "-n", "main", "-c", root_.string(), "-x", "200", "-y", "50", "-P",
         "-F", "#{window_id}"},
        {"set-option", "-w", "-t", "=skiv-shop:" + made, "automatic-rename", "off"},
        {"set-option", "-w", "-t", "=skiv-shop:" + made, "allow-rename", "off"},
    };
    EXPECT_EQ(trace_.distinct(), want);
    EXPECT_EQ(windows(), std::vector<std::string>{made + " main " + root_.string()});
}

TEST_F(StatePolling, ASessionWhoseNameOnlyBeginsAlikeIsNotTheWorkspaces) {
    // tmux would take "skiv-shop" for "skiv-shop2" when asked by prefix.
    tmux_.tmux({"new-session", "-d", "-s", "skiv-shop2", "-n", "main"});
    state_.sessions.push_back(main_session("@0"));  // the window of skiv-shop2
    save(state_);
    EXPECT_EQ(pass(), 1u);
    std::string made = file_state().sessions.at(0).tmux_window;
    EXPECT_NE(made, "@0");
    EXPECT_EQ(windows(), std::vector<std::string>{made + " main " + root_.string()});
    EXPECT_EQ(tmux_.tmux({"list-windows", "-t", "=skiv-shop2:", "-F", "#{window_id}"}), "@0");
}

TEST_F(StatePolling, AWindowNamedMainIsAdoptedAsTheMainSession) {
    std::string feature_window = start_session("feature");
    std::string main_window = add_window("main", root_);
    state_.sessions.push_back(Session::create("feature", "feat/feature", root_, feature_window));
    save(state_);
    EXPECT_EQ(pass(), 1u);

    WorkspaceState repaired = file_state();
    ASSERT_EQ(repaired.sessions.size(), 2u);
    const Session& adopted = repaired.sessions[0];
    EXPECT_TRUE(adopted.is_main);
    EXPECT_EQ(adopted.name, "main");
    EXPECT_EQ(adopted.tmux_window, main_window);
    EXPECT_EQ(adopted.branch, "main");
    EXPECT_EQ(adopted.worktree_path, root_);
    EXPECT_EQ(adopted.status, SessionStatus::Active);
    EXPECT_EQ(repaired.sessions[1].name, "feature");
    EXPECT_FALSE(repaired.sessions[1].is_main);
    EXPECT_EQ(windows().size(), 2u);  // no window made
}

TEST_F(StatePolling, WithoutAWindowMainTheFirstSessionBecomesMain) {
    std::string a = start_session("a");
    std::string b = add_window("b", root_);
    state_.sessions.push_back(Session::create("a", "feat/a", root_, a));
    state_.sessions.push_back(Session::create("b", "feat/b", root_, b));
    save(state_);
    trace_.clear();
    EXPECT_EQ(pass(), 1u);

    WorkspaceState repaired = file_state();
    ASSERT_EQ(repaired.sessions.size(), 2u);
    EXPECT_TRUE(repaired.sessions[0].is_main);
    EXPECT_EQ(repaired.sessions[0].name, "a");
    EXPECT_EQ(repaired.sessions[0].tmux_window, a);
    EXPECT_EQ(repaired.sessions[0].status, SessionStatus::Creating);
    EXPECT_FALSE(repaired.sessions[1].is_main);
    // Only the search for a window "main" and the liveness of b's window.
    EXPECT_EQ(trace_.lines(), (Lines{{"list-panes", "-t", "=skiv-shop:=main", "-F", "#{pane_id}"},
                                     {"list-panes", "-t", "=skiv-shop:" + b, "-F", "#{pane_id}"}}));
}

TEST_F(StatePolling, WithoutSessionsTheMainWindowIsCreated) {
    start_session("other");
    save(state_);
    trace_.clear();
    EXPECT_EQ(pass(), 1u);
    WorkspaceState repaired = file_state();
    ASSERT_EQ(repaired.sessions.size(), 1u);
    EXPECT_TRUE(repaired.sessions[0].is_main);
    EXPECT_EQ(repaired.sessions[0].status, SessionStatus::Active);
    std::string made = repaired.sessions[0].tmux_window;
    Lines want = {{"list-panes", "-t", "=skiv-shop:=main", "-F", "#{pane_id}"}};
    Lines made_lines = main_window_lines(id_, "", root_.string(), made);
    want.insert(want.end(), made_lines.begin() + 1, made_lines.end());
    EXPECT_EQ(trace_.lines(), want);
    EXPECT_EQ(windows().at(1), made + " main " + root_.string());
}

TEST_F(StatePolling, WhenTheMainWindowCannotBeMadeNothingIsSaved) {
    // tmux cannot reach any server: its socket directory cannot exist.
    test::write_text(dir_.path() / "not-a-dir", "");
    test::ScopedEnv env;
    env.set("TMUX_TMPDIR", (dir_.path() / "not-a-dir").string());
    state_.tmux_session_name = "dev-shop";
    save(state_);
    ino_t saved = file_inode();
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(file_inode(), saved);
    EXPECT_TRUE(file_state().sessions.empty());
    // The corrected name goes out with the event all the same.
    Json sent = only_event_state();
    EXPECT_EQ(sent["tmux_session_name"], tmux::workspace_session_name("shop", root_));
    EXPECT_TRUE(sent["sessions"].empty());
}

TEST_F(StatePolling, DeadSessionsAreRevivedExceptArchivedOnes) {
    std::string main_window = start_session();
    std::string other_session = tmux_.tmux({"new-session", "-d", "-s", "skiv-elsewhere", "-P", "-F", "#{window_id}"});
    struct Case {
        std::string name;
        SessionStatus status;
        std::string window;  // recorded window id
        bool revived;
    };
    const std::vector<Case> cases = {
        {"completed", SessionStatus::Completed, "@90", true},
        {"failed", SessionStatus::failed("boom"), "@91", true},
        {"paused", SessionStatus::Paused, "@92", true},
        {"creating", SessionStatus::Creating, "@93", true},
        {"active", SessionStatus::Active, "@94", true},
        {"archived", SessionStatus::Archived, "@95", false},
        // A window of another tmux session is not this session's window.
        {"elsewhere", SessionStatus::Active, other_session, true},
        {"no-window", SessionStatus::Active, "", true},
    };
    state_.sessions.push_back(main_session(main_window));
    for (const Case& c : cases) {
        fs::path tree = dir_.path() / ("tree-" + c.name);
        fs::create_directories(tree);
        Session s = Session::create(c.name, "feat/" + c.name, tree, c.window);
        s.status = c.status;
        state_.sessions.push_back(s);
    }
    save(state_);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(pass(), 1u);
    std::string errors = ::testing::internal::GetCapturedStderr();

    WorkspaceState repaired = file_state();
    auto listed = windows();
    EXPECT_EQ(repaired.sessions.at(0).tmux_window, main_window);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Session& s = repaired.sessions.at(i + 1);
        if (!c.revived) {
            EXPECT_EQ(s.tmux_window, c.window);
            EXPECT_EQ(s.status, c.status);
            EXPECT_EQ(errors.find("'" + c.name + "'"), std::string::npos);
            continue;
        }
        EXPECT_NE(s.tmux_window, c.window);
        EXPECT_EQ(s.status, SessionStatus::Active);
        fs::path tree = dir_.path() / ("tree-" + c.name);
        EXPECT_NE(std::find(listed.begin(), listed.end(), s.tmux_window + " " + c.name + " " + tree.string()),
                  listed.end());
        EXPECT_NE(errors.find("[skiv-app] revived dead session '" + c.name + "' with window " + s.tmux_window + "\n"),
                  std::string::npos)
            << errors;
        // Revived, its window's name is kept.
        EXPECT_EQ(tmux_.tmux({"show-options", "-w", "-v", "-t", "=skiv-shop:" + s.tmux_window, "automatic-rename"}),
                  "off");
    }
    EXPECT_EQ(listed.size(), 1u + 7u);
}

TEST_F(StatePolling, WindowsRecordedByNameAreLookedUpByTheirExactName) {
    start_session();
    struct Case {
        std::string name;
        std::string recorded;     // the session's tmux_window: a window's name
        std::string window_name;  // a window of the tmux session with this name, when not empty
        bool revived;
    };
    const std::vector<Case> cases = {
        {"by-name", "by-name", "by-name", false},
        // tmux's own "=name" target would split this one at the dot.
        {"feat.x", "feat.x", "feat.x", false},
        {"spaced", "two words", "two words", false},
        // Only whole names count: "by" is no window's name, though "by-name" begins with it.
        {"prefix", "by", "", true},
        {"gone", "gone", "", true},
    };
    state_.sessions.push_back(main_session("main"));
    for (const Case& c : cases) {
        if (!c.window_name.empty()) add_window(c.window_name, root_);
        Session s = Session::create(c.name, "feat/" + c.name, root_, c.recorded);
        s.status = SessionStatus::Active;
        state_.sessions.push_back(s);
    }
    save(state_);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(pass(), 1u);
    std::string errors = ::testing::internal::GetCapturedStderr();

    WorkspaceState repaired = file_state();
    EXPECT_EQ(repaired.sessions.at(0).tmux_window, "main");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Session& s = repaired.sessions.at(i + 1);
        if (c.revived) {
            EXPECT_TRUE(tmux::is_window_id(s.tmux_window)) << s.tmux_window;
            EXPECT_NE(errors.find("[skiv-app] revived dead session '" + c.name + "'"), std::string::npos) << errors;
        } else {
            EXPECT_EQ(s.tmux_window, c.recorded);
            EXPECT_EQ(errors.find("'" + c.name + "'"), std::string::npos) << errors;
        }
    }
    // The live windows were not opened again: main, three live ones, two revived.
    EXPECT_EQ(windows().size(), 1u + 3u + 2u);
}

TEST_F(StatePolling, LiveSessionsCostOneListingBetweenThem) {
    std::string main_window = start_session();
    state_.sessions.push_back(main_session(main_window));
    std::vector<std::string> live;
    for (const std::string name : {"a", "b", "c"}) {
        live.push_back(add_window(name, root_));
        state_.sessions.push_back(Session::create(name, "feat/" + name, root_, live.back()));
        state_.sessions.back().status = SessionStatus::Active;
    }
    state_.sessions.push_back(Session::create("dead", "feat/dead", root_, "@97"));
    save(state_);

    trace_.clear();
    EXPECT_EQ(pass(), 1u);
    Lines lines = trace_.distinct();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], (std::vector<std::string>{"list-panes", "-t", "=skiv-shop:" + main_window, "-F", "#{pane_id}"}));
    EXPECT_EQ(lines[1], (std::vector<std::string>{"list-windows", "-t", "=skiv-shop:", "-F", "#{window_id}"}));
    // Only the window the listing did not show is asked about, then made anew.
    EXPECT_EQ(lines[2], (std::vector<std::string>{"list-panes", "-t", "=skiv-shop:@97", "-F", "#{pane_id}"}));
    EXPECT_EQ(lines[3].at(0), "new-window");
    WorkspaceState repaired = file_state();
    for (std::size_t i = 0; i < live.size(); ++i) EXPECT_EQ(repaired.sessions.at(i + 1).tmux_window, live[i]);
    EXPECT_NE(repaired.sessions.at(4).tmux_window, "@97");
}

TEST_F(StatePolling, TheMainSessionIsNeverRevivedAndFailuresArePrinted) {
    start_session("keep");
    WorkspaceState st = state_;
    st.sessions.push_back(main_session("@70"));

    // The main session is ensure_main_session's: reviving leaves it alone.
    TmuxController tmux;
    EXPECT_FALSE(test::run_sync(revive_dead_sessions(st, tmux)));
    EXPECT_EQ(st.sessions[0].tmux_window, "@70");
    EXPECT_EQ(windows().size(), 1u);

    // A window that cannot be made: the session keeps its old id.
    st.sessions.push_back(Session::create("lost", "feat/lost", root_, "@71"));
    st.tmux_session_name = "skiv-gone";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(test::run_sync(revive_dead_sessions(st, tmux)));
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(st.sessions[1].tmux_window, "@71");
    EXPECT_EQ(errors.rfind("[skiv-app] failed to revive session 'lost': tmux error: ", 0), 0u) << errors;
    EXPECT_NE(errors.find("skiv-gone"), std::string::npos) << errors;
}

TEST_F(StatePolling, ASessionSavedByAnotherWriterDuringAPassSurvivesItsSave) {
    start_session("keep");
    state_.sessions.push_back(main_session("@9"));  // dead: the pass makes a new window
    save(state_);

    // Another writer holds the state's lock, having loaded before the pass.
    std::promise<void> locked, go;
    std::thread writer([&] {
        auto written = StateManager(root_).update([&](WorkspaceState& st) -> Result<void> {
            locked.set_value();
            go.get_future().wait();
            st.sessions.push_back(Session::create("added", "feat/added", root_, "@1"));
            return ok();
        });
        EXPECT_TRUE(written.ok());
    });
    locked.get_future().wait();
    std::thread poller([&] { pass(); });

    // The pass has loaded once its window appears; the writer saves now.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (windows().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    go.set_value();
    writer.join();
    poller.join();

    WorkspaceState final_state = file_state();
    ASSERT_EQ(final_state.sessions.size(), 2u);
    EXPECT_EQ(final_state.sessions[1].name, "added");
    EXPECT_NE(final_state.sessions[0].tmux_window, "@9");  // the repair is there too
    EXPECT_EQ(final_state.sessions[0].status, SessionStatus::Active);
    EXPECT_EQ(only_event_state()["sessions"].size(), 2u);
}

TEST_F(StatePolling, AStuckTmuxServerDoesNotHoldTheRegistry) {
    std::string window = start_session();
    state_.sessions.push_back(main_session(window));
    for (int i = 0; i < 20; ++i) state_.sessions.push_back(Session::create("s" + std::to_string(i), "b", root_, "@1"));
    save(state_);
    pid_t server = std::stoi(tmux_.tmux({"display-message", "-p", "#{pid}"}));

    // A stopped server accepts clients and never answers them.
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    ::testing::internal::CaptureStderr();
    std::size_t loaded = pass(std::chrono::milliseconds(300));
    std::string errors = ::testing::internal::GetCapturedStderr();
    ::kill(server, SIGCONT);

    EXPECT_EQ(loaded, 1u);
    EXPECT_TRUE(holders_->workspaces->try_lock().has_value());
    // Every command failed: nothing was recorded, and the state went out as loaded.
    EXPECT_EQ(file_state(), state_);
    EXPECT_EQ(app_.events().size(), 1u);
    // After the first command ran out of time, the rest failed without
    // starting tmux.
    EXPECT_NE(errors.find("[skiv-app] failed to revive session 's19': tmux error: timed out after 0 ms: new-window"),
              std::string::npos)
        << errors;
}

// While a pass waits for tmux, the registry is free for every command.
TEST_F(StatePolling, APassWaitingForTmuxLeavesTheRegistryFree) {
    std::string window = start_session();
    state_.sessions.push_back(main_session(window));
    save(state_);
    pid_t server = std::stoi(tmux_.tmux({"display-message", "-p", "#{pid}"}));

    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    ::testing::internal::CaptureStderr();
    std::atomic<bool> done{false};
    std::thread poller([&] {
        pass(std::chrono::milliseconds(3000));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const bool free_meanwhile = holders_->workspaces->try_lock().has_value();
    const bool pass_still_waiting = !done.load();
    poller.join();
    (void)::testing::internal::GetCapturedStderr();
    ::kill(server, SIGCONT);
    EXPECT_TRUE(pass_still_waiting);
    EXPECT_TRUE(free_meanwhile) << "the pass held the registry while it waited for tmux";
}

TEST_F(StatePolling, ClonesOfOneNameKeepTheirOwnMainWindows) {
    // Two clones named like this workspace, made workspaces by `skiv init`,
    // beside it (whose session is the old-style "skiv-shop"). Sharing a
    // session, a repair would adopt another clone's window "main", and
    // typing in one workspace would run in the other's directory.
    test::GitSandbox git;
    std::vector<fs::path> roots{root_};
    for (const char* parent : {"a", "b"}) {
        fs::path clone = git.repo("shop", test::Origin::Main, git.root() / parent);
        auto made = test::run_sync(commands::init::init_workspace(clone));
        ASSERT_TRUE(made.ok()) << made.error().text();
        ASSERT_TRUE(holders_->workspaces->lock_blocking()->add_workspace(clone.string()).ok());
        roots.push_back(clone);
    }
    EXPECT_EQ(pass(), 3u);

    std::set<std::string> sessions;
    for (const fs::path& root : roots) {
        SCOPED_TRACE(root.string());
        auto state = StateManager(root).load_snapshot();
        ASSERT_TRUE(state.ok());
        sessions.insert(state->tmux_session_name);
        ASSERT_FALSE(state->sessions.empty());
        const Session& main = state->sessions.front();
        ASSERT_TRUE(main.is_main);
        const std::string target = "=" + state->tmux_session_name + ":" + main.tmux_window;
        std::string path;
        EXPECT_TRUE(test::eventually([&] {
            path = tmux_.tmux({"display-message", "-p", "-t", target, "#{pane_current_path}"});
            return !path.empty();
        }));
        EXPECT_EQ(path, fs::canonical(root).string());
    }
    EXPECT_EQ(sessions.size(), 3u);
}

TEST_F(StatePolling, TheTaskRunsAPassAtOnce) {
    std::string window = start_session();
    state_.sessions.push_back(main_session(window));
    save(state_);
    boost::asio::io_context io;
    start_state_polling(io.get_executor(), app_.handle(), holders_->workspaces);
    std::thread runner([&] { io.run(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (app_.events().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io.stop();
    runner.join();
    EXPECT_EQ(app_.events().size(), 1u);
}

// Asked to stop (the window's end), the polling task and the attention
// monitor end at their next wait, which the stop cuts short: their runtime
// runs out of work by itself.
TEST_F(StatePolling, TheBackgroundTasksEndWhenAskedToStop) {
    std::string window = start_session();
    state_.sessions.push_back(main_session(window));
    save(state_);
    boost::asio::io_context io;
    auto stop = std::make_shared<StopSignal>();
    start_state_polling(io.get_executor(), app_.handle(), holders_->workspaces, stop);
    attention::start(io.get_executor(), app_.handle(), holders_->workspaces, holders_->attention, stop);
    std::thread runner([&] { io.run_for(std::chrono::seconds(20)); });
    EXPECT_TRUE(test::eventually([&] { return !app_.events().empty(); }));
    stop->set();
    runner.join();
    EXPECT_TRUE(io.stopped());  // out of work, not out of time
}

}  // namespace
}  // namespace skiv::desktop

namespace skiv::desktop {
namespace {

// Repairs made again on a state another writer changed after the pass loaded.
TEST(StateRepairsReplay, WhatAnotherWriterChangedMeanwhileWins) {
    WorkspaceState loaded;
    loaded.tmux_session_name = "dev-shop";
    loaded.sessions.push_back(Session::create("a", "feat/a", "/w/a", "@1"));
    loaded.sessions.push_back(Session::create("b", "feat/b", "/w/b", "@2"));
    const Uuid a = loaded.sessions[0].id, b = loaded.sessions[1].id;
    StateRepairs repairs;
    repairs.renamed.emplace("dev-shop", "skiv-shop");
    repairs.promoted = a;
    repairs.revived.push_back({b, "@2", "@9"});

    struct Case {
        const char* label;
        void (*change)(WorkspaceState&);
        const char* name;
        bool a_main;
        const char* b_window;  // nullptr: b is gone
    };
    const Case cases[] = {
        {"nothing changed", [](WorkspaceState&) {}, "skiv-shop", true, "@9"},
        {"renamed", [](WorkspaceState& s) { s.tmux_session_name = "skiv-mine"; }, "skiv-mine", true, "@9"},
        {"main added",
         [](WorkspaceState& s) {
             Session m = Session::create("main", "main", "/w", "@7");
             m.is_main = true;
             s.sessions.insert(s.sessions.begin(), m);
         },
         "skiv-shop", false, "@9"},
        {"b archived", [](WorkspaceState& s) { s.sessions[1].status = SessionStatus::Archived; }, "skiv-shop", true,
         "@2"},
        {"b given a window", [](WorkspaceState& s) { s.sessions[1].tmux_window = "@5"; }, "skiv-shop", true, "@5"},
        {"b removed", [](WorkspaceState& s) { s.sessions.erase(s.sessions.begin() + 1); }, "skiv-shop", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WorkspaceState fresh = loaded;
        fresh.sessions.push_back(Session::create("added", "feat/added", "/w/added", "@3"));
        c.change(fresh);
        repairs.apply_to(fresh);
        EXPECT_EQ(fresh.tmux_session_name, c.name);
        EXPECT_EQ(fresh.find_session_by_id(a)->is_main, c.a_main);
        const Session* sb = fresh.find_session_by_id(b);
        if (c.b_window) {
            ASSERT_NE(sb, nullptr);
            EXPECT_EQ(sb->tmux_window, c.b_window);
        } else {
            EXPECT_EQ(sb, nullptr);
        }
        EXPECT_NE(fresh.find_session_by_name("added"), nullptr);
    }
}

}  // namespace
}  // namespace skiv::desktop
