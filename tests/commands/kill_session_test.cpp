/*
 * Tests the kill of a session against a real tmux server, real git repositories and running
 * processes. A typical test starts sessions through live_session, edits the stored state by hand
 * where its case needs it, runs execute and then looks at tmux windows, git worktrees and
 * branches, the state file and the log. Window ids and paths come from the Session copy returned
 * before the kill, as its record is gone afterwards. Where a headless agent must be alive during
 * the kill, its run and the kill share one io_context.
 */
#include "commands/kill/kill_session.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "commands/new/new_session.hpp"
#include "commands/spawn/spawn_agent.hpp"
#include "engine_fixture.hpp"
#include "support/log_capture.hpp"

namespace skiv::commands::kill {
namespace {

namespace asio = boost::asio;
using namespace skiv::test;

// At file scope because the handler gets no context pointer. A lock-free atomic is one of the few
// things a signal handler may touch.
std::atomic<int> g_terms_received{0};
extern "C" void count_term(int) { g_terms_received.fetch_add(1); }

// Catches TERM sent to this process while it lives, so a stray signal is
// counted instead of ending the test program.
class TermCatcher {
public:
    // The count is cleared before the handler goes in, so signals of an earlier instance do not
    // carry over. The counter and the signal's disposition belong to the whole process, hence one
    // instance at a time.
    TermCatcher() {
        g_terms_received = 0;
        struct sigaction sa {};
        sa.sa_handler = count_term;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(SIGTERM, &sa, &old_);
    }
    ~TermCatcher() { ::sigaction(SIGTERM, &old_, nullptr); }
    int received() const { return g_terms_received.load(); }

private:
    struct sigaction old_ {};
};

class KillSession : public EngineTest {
protected:
    void set_status(const TestWorkspace& ws, const std::string& name, SessionStatus status) {
        auto st = ws.state();
        st.find_session_by_name_mut(name)->status = status;
        ws.save(st);
    }
    // Compares ids, which tmux does not reuse while the server lives. When the whole tmux session
    // has gone, the list is empty and the answer is false as well.
    static bool has_window(const std::string& session, const std::string& id) {
        for (const auto& w : windows(session))
            if (w.id == id) return true;
        return false;
    }
};

TEST_F(KillSession, ForcedKillStopsAgentsAndRemovesWindowWorktreeAndRecords) {
    auto ws = single("app");
    const MergedConfig cfg = config_of(ws);
    Session doomed = live_session(ws, cfg, "doomed");
    Session other = live_session(ws, cfg, "other");

    // This agent sits in a tmux pane, so its end is checked by looking for the pane id; the
    // headless one below is checked by its pid.
    spawn::SpawnParams interactive;
    interactive.prompt = "keep busy";
    interactive.session_name = "doomed";
    interactive.interactive = true;
    const std::string pane_agent = must(run_sync(spawn::execute(cfg, ws.root(), interactive)), "spawn");
    const std::string pane = *ws.state().find_agent_by_id(*Uuid::parse(pane_agent))->tmux_pane;
    // An agent of the other session, which must survive.
    {
        auto st = ws.state();
        Agent keep = Agent::create(other.id, "keeper", AgentMode::Headless, "stay", other.worktree_path,
                                   ws.store().agents_dir());
        keep.status = AgentStatus::Completed;
        st.agents.push_back(keep);
        st.find_session_by_name_mut("other")->agents.push_back(keep.id);
        ws.save(st);
    }

    // A headless agent that would run for a long time.
    ScopedEnv delay("FAKE_CLAUDE_DELAY_MS", "30000");
    LogCapture log;
    // The run of a headless agent goes on after spawn returns, so it needs a loop that outlives
    // that call; here the spawn, the run and the kill share one.
    asio::io_context io;
    std::optional<std::uint32_t> pid;
    Result<void> killed = ok();
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            spawn::SpawnParams slow;
            slow.prompt = "[scenario:slow] wait";
            slow.session_name = "doomed";
            auto id = co_await spawn::execute(cfg, ws.root(), slow);
            if (!id) co_return;
            auto uuid = *Uuid::parse(*id);
            // Each round reads the state anew, because the pid is recorded there, and the pause
            // hands the thread to the run. 500 rounds of 10 ms here and 500 of 20 ms after the
            // kill make about 15 s, well under the agent's 30 s delay, so it cannot end by itself
            // in that time and pass for killed.
            for (int i = 0; i < 500 && !pid; ++i) {
                auto st = ws.state();
                if (const Agent* a = st.find_agent_by_id(uuid)) pid = a->pid;
                if (!pid) co_await pause_for(std::chrono::milliseconds(10));
            }
            // No ASSERT in here: it expands to a plain return, which a coroutine may not contain.
            // The outcome is left in the captured variables and checked after the loop has ended.
            if (!pid) co_return;
            killed = co_await execute("doomed", /*force=*/true, /*delete_branch=*/false, ws.root());
            for (int i = 0; i < 500 && !ended; ++i) {
                ended = process_ended(static_cast<pid_t>(*pid));
                if (!ended) co_await pause_for(std::chrono::milliseconds(20));
            }
            // Our own child: no risk of hitting another process. Lets the run end either way.
            if (!ended) ::kill(static_cast<pid_t>(*pid), SIGKILL);
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    // Returns when no work is left, which includes the agent's run, so the log is complete from
    // here on.
    io.run();

    ASSERT_TRUE(pid) << "the headless agent's pid was never recorded";
    ASSERT_TRUE(killed.ok()) << killed.error().text();
    EXPECT_TRUE(ended) << "the headless agent was still running after the kill";
    // The run ended on the signal (its record was already gone, so only the log tells).
    auto failed = log.with_message("agent failed");
    // Looking for SIGTERM also tells the kill's signal from the SIGKILL sent above as a last
    // resort.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].field("error").find("SIGTERM"), std::string::npos) << failed[0].field("error");

    // tmux: the agent's pane and the session's window are gone, the other session's window is not.
    auto panes_left = all_panes();
    EXPECT_EQ(std::find(panes_left.begin(), panes_left.end(), pane), panes_left.end());
    EXPECT_FALSE(has_window(ws.tmux_session(), doomed.tmux_window));
    EXPECT_TRUE(has_window(ws.tmux_session(), other.tmux_window));

    // git: the worktree is gone, its branch kept.
    EXPECT_FALSE(fs::exists(doomed.worktree_path));
    // git would still list doomed if just its directory had been deleted, so this shows that the
    // worktree was taken out of git's records too.
    EXPECT_EQ(worktrees(ws.root()), (std::vector<fs::path>{ws.root(), other.worktree_path}));
    EXPECT_EQ(branches(ws.root()), (std::set<std::string>{"main", "feat/doomed", "feat/other"}));

    // The records: the session and its agents gone, the rest kept in order.
    auto st = ws.state();
    ASSERT_EQ(st.sessions.size(), 1u);
    EXPECT_EQ(st.sessions[0].name, "other");
    ASSERT_EQ(st.agents.size(), 1u);
    EXPECT_EQ(st.agents[0].name, "keeper");
}

TEST_F(KillSession, CompletedSessionIsKilledWithoutForceAndItsBranchDeletedOnRequest) {
    auto ws = single("app");
    const MergedConfig cfg = config_of(ws);
    Session s = live_session(ws, cfg, "finished");
    // A session just started is refused without force, as the busy case below shows; changing the
    // stored status is enough to get past that.
    set_status(ws, "finished", SessionStatus::Completed);

    auto r = run_sync(execute("finished", /*force=*/false, /*delete_branch=*/true, ws.root()));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(has_window(ws.tmux_session(), s.tmux_window));
    EXPECT_FALSE(fs::exists(s.worktree_path));
    EXPECT_EQ(worktrees(ws.root()), std::vector<fs::path>{ws.root()});
    // git refuses to delete a branch that a worktree has checked out, so the worktree has to go
    // before the branch.
    EXPECT_EQ(branches(ws.root()), std::set<std::string>{"main"});
    EXPECT_TRUE(ws.state().sessions.empty());
}

TEST_F(KillSession, RefusalsChangeNothing) {
    auto ws = single("app");
    const MergedConfig cfg = config_of(ws);
    Session busy = live_session(ws, cfg, "busy");
    {
        auto st = ws.state();
        // The record is made by hand and marked Completed so that the refusal can come from
        // is_main alone: an active session could be refused for its status.
        Session main = Session::create("main", "main", ws.root(), "@0");
        main.is_main = true;
        main.status = SessionStatus::Completed;
        st.sessions.insert(st.sessions.begin(), main);
        ws.save(st);
    }
    using Refusal = SkivError::Refusal;
    struct Case {
        const char* name;
        bool force;
        std::string text;
        Refusal refusal;
    };
    // The main session appears with and without force, since force overrides the active status but
    // not is_main. The unknown name is tried with force, which does not get past the lookup.
    const std::vector<Case> cases = {
        {"main", false, "Cannot kill the main session", Refusal::MainSession},
        {"main", true, "Cannot kill the main session", Refusal::MainSession},
        {"busy", false, "Session 'busy' is active. Use force to kill an active session.", Refusal::Active},
        {"nope", true, "Session not found: nope", Refusal::NotFound},
    };
    const std::string before = ws.state_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.force ? " forced" : ""));
        // Branch deletion is asked for in each case, so a refusal that came after the git work
        // would show as a missing branch.
        auto r = run_sync(execute(c.name, c.force, /*delete_branch=*/true, ws.root()));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(r.error().refusal(), c.refusal);
        EXPECT_EQ(ws.state_text(), before);
        EXPECT_TRUE(has_window(ws.tmux_session(), busy.tmux_window));
        EXPECT_TRUE(fs::is_directory(busy.worktree_path));
        EXPECT_EQ(branches(ws.root()), (std::set<std::string>{"main", "feat/busy"}));
    }
}

TEST_F(KillSession, RecordsGoEvenWhenTheWorktreeWasDeletedByHand) {
    auto ws = single("app");
    const MergedConfig cfg = config_of(ws);
    Session s = live_session(ws, cfg, "gone");
    fs::remove_all(s.worktree_path);
    // A shell agent with its own window, and headless agents whose recorded
    // pids must never be signalled: this process and impossible numbers.
    const std::string shell_window =
        server_.tmux({"new-window", "-d", "-t", "=" + ws.tmux_session() + ":", "-n", "gone~sh", "-P", "-F",
                      "#{window_id}"});
    {
        auto st = ws.state();
        // The recorded pane matches none on the server, so the window cannot be reached through
        // it; its name, gone~sh, made of session and agent name, still ties it to this record.
        Agent sh = Agent::create(s.id, "sh", AgentMode::Shell, "", s.worktree_path, ws.store().agents_dir());
        sh.tmux_pane = "%999";
        sh.status = AgentStatus::Running;
        st.agents.push_back(sh);
        // Read as a signed 32-bit pid, 0x80000000 becomes -2147483648, and kill() takes such
        // negative numbers as process groups. A TERM to the test's own pid would arrive right
        // here, where TermCatcher counts it.
        for (std::uint32_t pid : {static_cast<std::uint32_t>(::getpid()), 0x80000000u}) {
            Agent a = Agent::create(s.id, "h", AgentMode::Headless, "", s.worktree_path, ws.store().agents_dir());
            a.pid = pid;
            a.status = AgentStatus::Completed;
            // The agents go into the state's list but not into the session's own, so their removal
            // depends on the session id they carry.
            st.agents.push_back(a);
        }
        // Failed lets the kill go ahead without force, although the sh agent is still marked
        // Running: the session's status is what counts.
        st.find_session_by_name_mut("gone")->status = SessionStatus::Failed;
        ws.save(st);
    }

    TermCatcher term;
    auto r = run_sync(execute("gone", /*force=*/false, /*delete_branch=*/true, ws.root()));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(term.received(), 0);
    EXPECT_FALSE(has_window(ws.tmux_session(), shell_window));
    EXPECT_FALSE(has_window(ws.tmux_session(), s.tmux_window));
    auto st = ws.state();
    EXPECT_TRUE(st.sessions.empty());
    EXPECT_TRUE(st.agents.empty());
    // git was not asked to remove anything, so the branch is still there.
    EXPECT_EQ(branches(ws.root()), (std::set<std::string>{"main", "feat/gone"}));
}

// A command holding a blank runs through sh, which does not exec the agent
// program: the kill must reach the program through the run's process group.
TEST_F(KillSession, StopsAHeadlessAgentStartedThroughTheShell) {
    auto ws = single("app");
    MergedConfig cfg = config_of(ws);
    cfg.workspace.session_command = "env " + fake_agent_path().string();
    live_session(ws, cfg, "doomed");

    ScopedEnv delay("FAKE_CLAUDE_DELAY_MS", "30000");
    LogCapture log;
    asio::io_context io;
    bool recorded = false;
    Result<void> killed = ok();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            spawn::SpawnParams slow;
            slow.prompt = "[scenario:slow] wait";
            slow.session_name = "doomed";
            auto id = co_await spawn::execute(cfg, ws.root(), slow);
            if (!id) co_return;
            auto uuid = *Uuid::parse(*id);
            for (int i = 0; i < 500 && !recorded; ++i) {
                auto st = ws.state();
                const Agent* a = st.find_agent_by_id(uuid);
                // A recorded pid is enough to go on. Its value is not kept, because the outcome of
                // the kill is read from the log.
                recorded = a && a->pid;
                if (!recorded) co_await pause_for(std::chrono::milliseconds(10));
            }
            if (recorded) killed = co_await execute("doomed", /*force=*/true, /*delete_branch=*/false, ws.root());
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();  // returns once the run task has ended

    ASSERT_TRUE(recorded) << "the headless agent's pid was never recorded";
    ASSERT_TRUE(killed.ok()) << killed.error().text();
    // Had only sh been stopped, the program would have run on and completed.
    EXPECT_TRUE(log.with_message("agent completed").empty());
    auto failed = log.with_message("agent failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].field("error").find("SIGTERM"), std::string::npos) << failed[0].field("error");
}

// A multi-repository session whose workspace no longer lists one of its
// repositories.
TEST_F(KillSession, MultiRepoSessionLosesEveryWorktreeAndTheSessionRoot) {
    // Both rounds share one sandbox and tmux server, so the number gives each its own workspace:
    // shop1, then shop2.
    int n = 0;
    for (bool delete_branch : {true, false}) {
        SCOPED_TRACE(delete_branch ? "branches deleted" : "branches kept");
        auto ws = multi("shop" + std::to_string(++n), {"api", "old", "web"});
        const MergedConfig cfg = config_of(ws);
        Session s = live_session(ws, cfg, "cart");
        ASSERT_EQ(s.repo_worktrees.size(), 3u);
        const fs::path old_repo = ws.root() / "old";
        const fs::path old_worktree = s.repo_worktrees.at("old");
        // An untracked file keeps the directory from being empty, so clearing the session root
        // takes a recursive removal.
        std::ofstream(old_worktree / "scratch.txt") << "left over\n";
        // The workspace no longer lists "old", though the session still maps it.
        {
            auto st = ws.state();
            // Just the stored list changes; the repository on disk and the session's map stay, so
            // the kill meets a worktree whose repository it cannot look up.
            std::erase_if(st.workspace.repos, [](const RepoInfo& r) { return r.name == "old"; });
            ws.save(st);
        }

        LogCapture log;
        auto r = run_sync(kill::execute("cart", /*force=*/true, delete_branch, ws.root()));
        ASSERT_TRUE(r.ok()) << r.error().text();

        EXPECT_FALSE(fs::exists(s.worktree_path));
        EXPECT_FALSE(fs::exists(old_worktree));
        for (const char* name : {"api", "web"}) {
            const fs::path repo = ws.root() / name;
            EXPECT_EQ(worktrees(repo), std::vector<fs::path>{repo}) << name;
            const std::set<std::string> expected =
                delete_branch ? std::set<std::string>{"main"} : std::set<std::string>{"main", "feat/cart"};
            EXPECT_EQ(branches(repo), expected) << name;
        }
        // git in the unlisted repository was not told: its branch and stale entry stay.
        EXPECT_EQ(branches(old_repo), (std::set<std::string>{"main", "feat/cart"}));
        // git keeps listing a worktree whose directory has vanished until the entry is pruned, so
        // the old path is still expected here.
        EXPECT_EQ(worktrees(old_repo), (std::vector<fs::path>{old_repo, old_worktree}));

        auto skipped = log.with_message("repo not found in workspace, skipping worktree removal");
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0].level, log::Level::Warn);
        EXPECT_EQ(skipped[0].target, "skiv::commands::kill");
        EXPECT_EQ(skipped[0].field("repo"), "old");
        std::set<std::string> removed;
        // Collected in a set, as the order in which the repositories are handled is not part of
        // the check.
        for (const auto& e : log.with_message("repo worktree removed")) removed.insert(e.field("repo"));
        EXPECT_EQ(removed, (std::set<std::string>{"api", "web"}));
        auto root_removed = log.with_message("session root removed");
        ASSERT_EQ(root_removed.size(), 1u);
        EXPECT_EQ(root_removed[0].field("path"), s.worktree_path.string());

        const auto names = window_names(ws.tmux_session());
        EXPECT_EQ(std::find(names.begin(), names.end(), "cart"), names.end());
        EXPECT_TRUE(ws.state().sessions.empty());
    }
}

}  // namespace
}  // namespace skiv::commands::kill
