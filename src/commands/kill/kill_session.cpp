/*
 * Ends one session in a fixed order: the checks that can refuse run first, then its agents are
 * stopped, its window is closed, its worktrees are removed, and its records are erased last.
 * execute drives this from one loaded WorkspaceState and a copy of the Session. Failures during
 * the teardown do not stop it; an error comes back only from the load, the checks or the final
 * store update. With the records going last, a run that is cut short leaves the session findable
 * by name, so the kill can be repeated.
 */
#include "commands/kill/kill_session.hpp"

#include <system_error>

#include "commands/common/session_window.hpp"
#include "commands/kill/kill_agent.hpp"
#include "infra/git/worktree.hpp"
#include "infra/state/state_manager.hpp"
#include "infra/tmux/controller.hpp"
#include "infra/tmux/resolve.hpp"
#include "util/log.hpp"

namespace skiv::commands::kill {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "skiv::commands::kill";

// The error_code overload reports trouble without throwing; a path that cannot be examined counts
// as absent, and its removal is skipped.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// True when `p` is `guard` or one of its ancestors.
bool covers(const fs::path& p, const fs::path& guard) {
    std::error_code ec;
    // weakly_canonical resolves symlinks in the part of the path that exists, so two spellings of
    // one directory compare equal. On error the purely lexical form stands in.
    fs::path a = fs::weakly_canonical(p, ec);
    if (ec) a = p.lexically_normal();
    fs::path b = fs::weakly_canonical(guard, ec);
    if (ec) b = guard.lexically_normal();
    // Compares whole components, not characters: /w/app covers /w/app/src because it runs out
    // first, while /w/ap does not, since ap differs from app.
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end(); ++ai, ++bi) {
        if (ai->empty()) continue;  // trailing separator
        if (bi == b.end() || *ai != *bi) return false;
    }
    return true;
}

// A session root is removed whole only when it cannot take the workspace or
// the home directory with it.
bool removable_session_root(const fs::path& dir, const fs::path& root) {
    // With root /w/app, both /w and /w/app are refused, while /w/app/trees/s1 lies below the root
    // and passes.
    if (dir.empty() || covers(dir, root)) return false;
    if (const char* home = std::getenv("HOME"); home && *home && covers(dir, home)) return false;
    return true;
}

// Takes references, so it must be awaited while the caller's state and session are alive, as
// execute does.
asio::awaitable<void> stop_agent(const std::string& tmux_session, const std::string& session_name,
                                 const Agent& agent) {
    if (agent.tmux_pane) {
        if (agent.mode == AgentMode::Shell) {
            // A shell agent opened from the interface has a window of its own.
            auto id = co_await tmux::shell_window(tmux_session, session_name, agent.name);
            if (id.ok() && *id) (void)co_await TmuxController().kill_window(**id);
            log::info(kTarget, "killed agent tmux window", {{"agent", agent.name}});
        } else {
            co_await kill_agent_pane(tmux_session, session_name, agent);
            log::info(kTarget, "killed agent tmux pane", {{"agent", agent.name}});
        }
    }
    // Runs with or without a recorded pane, since a headless agent has a process but no pane.
    stop_agent_process(agent);
}

asio::awaitable<void> remove_worktrees(const fs::path& root, const WorkspaceState& state, const Session& session,
                                       bool delete_branch) {
    // An empty map marks a session of a single repository, whose one worktree belongs to the
    // workspace root itself.
    if (session.repo_worktrees.empty()) {
        if (!path_exists(session.worktree_path)) co_return;
        auto r = co_await git::remove_worktree(root, session.worktree_path, delete_branch, session.branch, root);
        if (r) log::info(kTarget, "worktree removed", {{"path", session.worktree_path.string()}});
        else log::warn(kTarget, "failed to remove worktree", {{"error", r.error().text()}});
        co_return;
    }
    for (const auto& [repo_name, path] : session.repo_worktrees) {
        const RepoInfo* repo = nullptr;
        for (const auto& r : state.workspace.repos)
            if (r.name == repo_name) {
                // The git removal needs the repository's own root, which the session does not
                // store, so it is looked up by name in the workspace.
                repo = &r;
                break;
            }
        if (!repo) {
            log::warn(kTarget, "repo not found in workspace, skipping worktree removal", {{"repo", repo_name}});
            continue;
        }
        if (!path_exists(path)) continue;
        auto r = co_await git::remove_worktree(repo->root, path, delete_branch, session.branch, root);
        if (r) log::info(kTarget, "repo worktree removed", {{"repo", repo_name}, {"path", path.string()}});
        else log::warn(kTarget, "failed to remove repo worktree", {{"repo", repo_name}, {"error", r.error().text()}});
    }
    // Several repositories: the worktrees went through git first, and this clears the directory
    // that held them with whatever is left in it.
    if (!path_exists(session.worktree_path)) co_return;
    std::error_code ec;
    // A refused root is turned into an ordinary error code, so both outcomes share the log lines
    // below and nothing is deleted.
    if (!removable_session_root(session.worktree_path, root))
        ec = std::make_error_code(std::errc::operation_not_permitted);
    else
        fs::remove_all(session.worktree_path, ec);
    if (ec) log::warn(kTarget, "failed to remove session root directory", {{"error", SkivError::io(ec).text()}});
    else log::info(kTarget, "session root removed", {{"path", session.worktree_path.string()}});
}

}  // namespace

asio::awaitable<Result<void>> execute(std::string name, bool force, bool delete_branch, fs::path root) {
    using Refusal = SkivError::Refusal;
    StateManager store(root);
    SKIV_CO_TRY(WorkspaceState state, store.load());
    SKIV_CO_TRY(const Session* found, find_session(state, name));
    // Tested before force is looked at, so force cannot end the main session.
    if (found->is_main) co_return SkivError::other("Cannot kill the main session").refused(Refusal::MainSession);
    if (!force && (found->status == SessionStatus::Creating || found->status == SessionStatus::Active)) {
        log::warn(kTarget, "session is active — use --force to kill it", {{"session", name}});
        co_return SkivError::other("Session '" + name + "' is active. Use force to kill an active session.")
            .refused(Refusal::Active);
    }

    Session session = *found;
    log::info(kTarget, "killing session", {{"session", session.name}});
    // Agents are matched by parent id over the whole state, the same rule forget uses below.
    for (const Agent& agent : state.agents)
        if (agent.parent_session == session.id) co_await stop_agent(state.tmux_session_name, session.name, agent);

    auto window = co_await window_of(state, session);
    if (window) (void)co_await TmuxController().kill_window(*window);
    log::info(kTarget, "tmux window removed", {{"session", session.name}});

    // Only now, after the panes, window and processes that may be working in these directories
    // have been told to end.
    co_await remove_worktrees(root, state, session, delete_branch);

    // Works by id on the state it is handed, not on the copy loaded above, so agents added to the
    // session meanwhile are erased too and other changes are kept. If the records are already
    // gone, nothing matches and the update still succeeds.
    auto forget = [&](WorkspaceState& fresh) -> Result<void> {
        std::erase_if(fresh.agents, [&](const Agent& a) { return a.parent_session == session.id; });
        std::erase_if(fresh.sessions, [&](const Session& s) { return s.id == session.id; });
        return {};
    };
    SKIV_CO_TRY_VOID(co_await store.update_async(forget));
    log::info(kTarget, "session killed and removed", {{"session", session.name}});
    co_return ok();
}

}  // namespace skiv::commands::kill
