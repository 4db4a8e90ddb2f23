/*
 * Creates a session as a series of steps that can be undone. create checks the input, build makes
 * the worktrees, the tmux window and the Session value, and the record is then added through the
 * store's update. Each step notes what it made in one shared Made value, which create hands to
 * take_down when build or the update fails. The workspace kind decides whether
 * single_repo_worktree or multi_repo_worktrees does the git work.
 */
#include "commands/new/new_session.hpp"

#include <map>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/common/agent_program.hpp"
#include "domain/template.hpp"
#include "infra/claude/command_line.hpp"
#include "infra/git/env_files.hpp"
#include "infra/git/git_command.hpp"
#include "infra/git/worktree.hpp"
#include "infra/state/state_manager.hpp"
#include "infra/tmux/controller.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace skiv::commands::new_session {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "skiv::commands::new";

// One text for both checks of the name, the early one and the one inside the store update, so the
// caller reads the same message from either.
std::string already_exists(const std::string& name) {
    return "Session '" + name + "' already exists. Use a different name.";
}

// A worktree with what is needed to undo it: the repository git must run against, and whether the
// branch may be deleted as well.
struct MadeWorktree {
    fs::path repo_root;
    fs::path path;
    // Has to be determined before the worktree is made; afterwards the branch exists in either
    // case.
    bool branch_existed = false;
};

// What this call has made so far, to be taken down when a later step fails.
struct Made {
    std::string branch;
    // Gains an entry only once a worktree's creation has succeeded, so failed ones are not taken
    // down.
    std::vector<MadeWorktree> worktrees;
    // Set only for a workspace of several repositories, and cleared again when none of them got a
    // worktree.
    std::optional<fs::path> session_root;
    // Empty until create_window succeeds; a failure before that kills no window.
    std::optional<std::string> window;
};

// Undoes the steps in the reverse of their order: window, worktrees, then the directory holding
// them. Results are dropped so that one failed removal does not keep the others from being tried,
// and the caller still returns the error that led here.
asio::awaitable<void> take_down(const Made& made, fs::path root) {
    TmuxController tmux;
    // First, because the window's shell was started in the directory that is removed next.
    if (made.window) (void)co_await tmux.kill_window(*made.window);
    for (const auto& wt : made.worktrees) {
        // A branch that was there before this call is left alone.
        (void)co_await git::remove_worktree(wt.repo_root, wt.path, !wt.branch_existed, made.branch, root);
    }
    if (made.session_root) {
        // Also clears whatever the git removals left under the root; with ec a failure does not
        // throw.
        std::error_code ec;
        fs::remove_all(*made.session_root, ec);
    }
}

// The refs/heads/ prefix limits the question to local branches, so a tag or a remote branch of the
// same name does not count.
asio::awaitable<bool> branch_exists(fs::path repo, std::string branch) {
    // (GCC 12 cannot take a braced list inside a co_await expression.)
    std::vector<std::string> args{"rev-parse", "--verify", "--quiet", "refs/heads/" + branch};
    auto out = co_await git::run_git(repo, std::move(args));
    co_return out.ok() && out->success();
}

// The separator goes only between items: "a: x" and "b: y" joined with "; " give "a: x; b: y", and
// an empty list gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// Single repository: one worktree of the root.
asio::awaitable<Result<fs::path>> single_repo_worktree(const fs::path& root, const MergedConfig& config,
                                                       const Params& p, Made& made) {
    // Asked before create_worktree, which may itself create the branch; the answer decides whether
    // take_down deletes it.
    bool existed = co_await branch_exists(root, made.branch);
    SKIV_CO_TRY(git::WorktreeInfo info,
                co_await git::create_worktree(root, made.branch, p.base, config.worktree_base_dir(root),
                                              p.fetch_time_limit));
    // Noted at once, so that a failure in any later step finds this worktree.
    made.worktrees.push_back({root, info.path, existed});
    log::info(kTarget, "worktree created", {{"worktree", info.path.string()}});
    // A failed copy is only logged; the session goes on without those files.
    auto copied = co_await git::copy_env_files(root, info.path);
    if (!copied) log::warn(kTarget, "failed to scan for env files", {{"error", copied.error().text()}});
    else if (!copied->empty()) log::info(kTarget, "copied env files to worktree", {{"files", log::list(*copied)}});
    co_return info.path;
}

// Several repositories: one worktree each under a session root, made
// concurrently; the session goes on with those that succeeded.
asio::awaitable<Result<fs::path>> multi_repo_worktrees(const fs::path& root, const MergedConfig& config,
                                                       const WorkspaceState& state, const Params& p, Made& made,
                                                       std::map<std::string, fs::path>& repo_map) {
    // The first eight characters of a new UUID keep the roots of different sessions apart; a
    // workspace named app gets a directory such as app-skiv-1a2b3c4d.
    std::string id8 = Uuid::new_v4().to_string().substr(0, 8);
    fs::path session_root = config.worktree_base_dir(root) / (state.workspace.name + "-skiv-" + id8);
    std::error_code ec;
    fs::create_directories(session_root, ec);
    if (ec) co_return SkivError::io(ec);
    // Noted before any worktree is tried, so the directory is removed even if a later step fails.
    made.session_root = session_root;

    const auto& repos = state.workspace.repos;
    std::vector<bool> existed;
    // Filled in the order of repos and before any task starts, so existed[i] describes repos[i] as
    // it was before this call.
    for (const auto& repo : repos) existed.push_back(co_await branch_exists(repo.root, made.branch));

    std::vector<std::string> failures;
    std::size_t succeeded = 0;
    // Without repositories the group is skipped, and the succeeded == 0 branch below returns the
    // error.
    if (!repos.empty()) {
        auto ex = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<git::RepoWorktreeOutcome>>(),
                                           asio::deferred));
        // With asio::deferred, co_spawn only packages the launch; the tasks start when the group's
        // async_wait runs. They can therefore be collected in a vector first.
        std::vector<Op> ops;
        for (const auto& repo : repos)
            ops.push_back(asio::co_spawn(
                ex,
                git::repo_worktree_task(repo.root, made.branch, session_root / repo.name, repo.name, p.base,
                                        p.fetch_time_limit),
                asio::deferred));
        // wait_for_all lets each task finish even when another fails, so every worktree that was
        // made is known and can be undone. order lists the positions by completion, while errors
        // and outcomes are indexed by launch position, which is the index in repos.
        auto [order, errors, outcomes] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        for (std::size_t i : order) {
            // Set when the task threw; a git failure that was returned normally arrives in
            // o.outcome instead.
            if (errors[i]) {
                std::string what = "task failed";
                // The message inside an exception_ptr can only be read by rethrowing it. Anything
                // not derived from std::exception keeps the text "task failed".
                try {
                    std::rethrow_exception(errors[i]);
                } catch (const std::exception& e) {
                    what = e.what();
                } catch (...) {
                }
                log::warn(kTarget, "worktree task panicked", {{"error", what}});
                failures.push_back("task panic: " + what);
                continue;
            }
            auto& o = outcomes[i];
            if (o.outcome.ok()) {
                log::info(kTarget, "repo worktree created",
                          {{"repo", o.repo_name}, {"path", o.worktree_path.string()}});
                repo_map[o.repo_name] = o.worktree_path;
                // i is the launch position, so the three lookups belong together: with order {2,
                // 0, 1} the first one handled is repos[2] with existed[2].
                made.worktrees.push_back({repos[i].root, o.worktree_path, existed[i]});
                ++succeeded;
            } else {
                log::warn(kTarget, "failed to create worktree",
                          {{"repo", o.repo_name}, {"error", o.outcome.error().text()}});
                failures.push_back(o.repo_name + ": " + o.outcome.error().text());
            }
        }
    }
    if (succeeded == 0) {
        // Cleaned up here because nothing in the directory is worth keeping; the reset below tells
        // take_down there is no root left to remove.
        fs::remove_all(session_root, ec);
        made.session_root.reset();
        co_return SkivError::git("Failed to create worktrees in any repo: " + join(failures, "; "));
    }
    if (!failures.empty())
        log::warn(kTarget, "some repo worktrees failed",
                  {{"succeeded", std::to_string(succeeded)}, {"failed", std::to_string(failures.size())}});
    // repo_map holds only the repositories that succeeded, so env files are copied just for those.
    // The source root is found by name, and a failed copy is only logged.
    for (const auto& [name, path] : repo_map) {
        const RepoInfo* repo = nullptr;
        for (const auto& r : repos)
            if (r.name == name) {
                repo = &r;
                break;
            }
        if (!repo) continue;
        auto copied = co_await git::copy_env_files(repo->root, path);
        if (!copied) log::warn(kTarget, "failed to copy env files", {{"repo", name}, {"error", copied.error().text()}});
        else if (!copied->empty())
            log::info(kTarget, "copied env files", {{"repo", name}, {"files", log::list(*copied)}});
    }
    co_return session_root;
}

// The line typed into the new window's shell; free texts as typed words.
std::string startup_line(const fs::path& root, const MergedConfig& config, const Params& p) {
    std::string command = agent_command(config);
    if (!p.headless) return claude::session_startup_command(command, config.global.session_command_args);
    // An explicit system prompt wins; the template is read only when there is none.
    std::optional<std::string> system_prompt = p.system_prompt;
    if (!system_prompt && p.template_name) {
        auto dirs = config.template_dirs(root);
        auto tpl = AgentTemplate::load(*p.template_name, dirs);
        if (tpl) system_prompt = tpl->system_prompt;
    }
    // Dereferencing the prompt relies on create having refused a headless request without one.
    return claude::headless_session_command(command, system_prompt, *p.prompt);
}

// Everything after the checks; on failure the caller takes down what was made.
asio::awaitable<Result<Session>> build(const fs::path& root, const MergedConfig& config, const Params& p,
                                       const WorkspaceState& state, Made& made) {
    // Stays empty for a single repository, which is how killing the session later tells the two
    // layouts apart.
    std::map<std::string, fs::path> repo_map;
    fs::path worktree;
    // For several repositories, worktree becomes the session root, so the window opens above the
    // individual worktrees.
    if (state.workspace.kind == WorkspaceKind::MultiRepo) {
        SKIV_CO_TRY(worktree, co_await multi_repo_worktrees(root, config, state, p, made, repo_map));
    } else {
        SKIV_CO_TRY(worktree, co_await single_repo_worktree(root, config, p, made));
    }

    TmuxController tmux;
    // The window is created inside this tmux session, so the session has to exist first.
    SKIV_CO_TRY_VOID(co_await tmux.ensure_session(state.tmux_session_name));
    SKIV_CO_TRY(std::string window, co_await tmux.create_window(state.tmux_session_name, p.name, dir_arg(worktree)));
    // Noted before anything else can fail, so that an error from send_keys below also closes the
    // window.
    made.window = window;
    log::info(kTarget, "tmux window created", {{"window", p.name}});
    (void)co_await tmux.disable_auto_rename_for(window);

    Session session = Session::create(p.name, made.branch, worktree, window);
    session.repo_worktrees = std::move(repo_map);
    session.template_name = p.template_name;
    session.system_prompt_override = p.system_prompt;

    // Typed last, when the worktree and window are ready. An error here returns no Session, and
    // the caller undoes the rest.
    SKIV_CO_TRY_VOID(co_await tmux.send_keys(window, startup_line(root, config, p)));
    session.status = SessionStatus::Active;
    log::info(kTarget, p.headless ? "started headless session" : "started interactive session");
    co_return session;
}

}  // namespace

asio::awaitable<Result<Session>> create(fs::path root, const MergedConfig& config, Params p) {
    using Refusal = SkivError::Refusal;
    // Keeps the check's own text and only marks the error as InvalidInput.
    auto invalid = [](SkivError e) { return std::move(e).refused(Refusal::InvalidInput); };
    if (auto v = validate_session_name(p.name); !v) co_return invalid(v.error());
    Made made;
    // A session named login gets the branch feat/login. The default goes through the same
    // validation as a given branch.
    made.branch = p.branch.value_or("feat/" + p.name);
    if (auto v = co_await git::validate_branch_name(made.branch); !v) co_return invalid(v.error());
    if (p.base)
        if (auto v = co_await git::validate_base(*p.base); !v) co_return invalid(v.error());
    if (p.headless && !p.prompt) co_return invalid(SkivError::other("--prompt is required in headless mode"));

    StateManager store(root);
    SKIV_CO_TRY(WorkspaceState state, store.load());
    // Catches a name in use before any worktree or window is made for it.
    if (state.find_session_by_name(p.name))
        co_return SkivError::other(already_exists(p.name)).refused(Refusal::NameInUse);
    log::info(kTarget, "creating session", {{"session", p.name}});

    // made is filled through a reference, so it lists the finished steps even when build returns
    // an error.
    auto built = co_await build(root, config, p, state, made);
    if (!built) {
        co_await take_down(made, root);
        co_return std::move(built).error();
    }
    Session session = std::move(*built);

    // Record it on the freshest state; another writer may have taken the name meanwhile.
    auto record = [&](WorkspaceState& fresh) -> Result<void> {
        if (fresh.find_session_by_name(session.name))
            return SkivError::other(already_exists(session.name)).refused(Refusal::NameInUse);
        fresh.sessions.push_back(session);
        return {};
    };
    auto saved = co_await store.update_async(record);
    // Covers a failed write as well as a name taken meanwhile: without a record nothing would lead
    // back to the window and worktrees, so they are removed.
    if (!saved) {
        co_await take_down(made, root);
        co_return std::move(saved).error();
    }
    log::info(kTarget, "session is ready", {{"session", session.name}});
    co_return session;
}

// config is held by reference and must outlive the awaited call.
asio::awaitable<Result<void>> execute(std::string name, std::optional<std::string> branch,
                                      std::optional<std::string> base, std::optional<std::string> template_name,
                                      std::optional<std::string> system_prompt, std::optional<std::string> prompt,
                                      fs::path root, const MergedConfig& config, bool headless) {
    // fetch_time_limit is left out of the list and so keeps its default.
    Params p{std::move(name), std::move(branch), std::move(base), std::move(template_name),
             std::move(system_prompt), std::move(prompt), headless};
    SKIV_CO_TRY_VOID(co_await create(std::move(root), config, std::move(p)));
    co_return ok();
}

}  // namespace skiv::commands::new_session
