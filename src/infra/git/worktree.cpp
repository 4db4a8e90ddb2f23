/*
 * Creates and removes session worktrees by running git and turning its exit status and output into
 * results. Both ways of creating one validate the names, fetch origin, settle the base and then
 * meet in add_worktree; the fetch comes before the default base is chosen so that the choice sees
 * fresh remote branches. Removal checks the path first, reads the branch while the worktree still
 * exists, removes the worktree and only then considers deleting the branch. No state is held in
 * memory between calls.
 */
#include "infra/git/worktree.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <system_error>
#include <utility>
#include <vector>

#include "infra/git/git_command.hpp"
#include "infra/git/repo.hpp"
#include "util/log.hpp"
#include "util/path.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace skiv::git {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The strings are taken by value so that they live in the coroutine frame across the await; `what`
// only names the kind of input in the error.
asio::awaitable<Result<void>> validate_ref_text(std::string value, std::string what) {
    auto refuse = [&] { return SkivError::git("Invalid " + what + " '" + value + "'"); };
    // Anything starting with '-' would reach git as an option.
    if (value.empty() || value.front() == '-') co_return refuse();
    // Run outside any repository so "@{-1}" and the like are never expanded;
    // git must also hand the name back unchanged.
    std::vector<std::string> args{"check-ref-format", "--branch", value};
    SKIV_CO_TRY(GitOutput out, co_await run_git(fs::path("/"), std::move(args)));
    // trim drops the newline git prints. It also means a name with white space around it can never
    // equal the output. A timed-out check counts as a refusal.
    if (!out.success() || text::trim(out.out) != value) co_return refuse();
    co_return ok();
}

// The last normal component of a path, ignoring trailing separators and ".";
// empty for a root or a path ending in "..".
std::string final_component(const fs::path& p) {
    // "/srv/app/" iterates as "/", "srv", "app" and an empty part, giving "app". A ".." clears
    // what was found, but a later name sets it again: "/srv/../app" also gives "app".
    std::string last;
    for (const auto& part : p) {
        const std::string& s = part.native();
        if (s.empty() || s == ".") continue;
        if (part == p.root_name() || part == p.root_directory()) {
            last.clear();
            continue;
        }
        last = (s == "..") ? std::string() : s;
    }
    return text::lossy_utf8(last);
}

// The base a session branches from, and whether the caller chose it.
struct Base {
    std::string ref;
    // When true, a failure is reported in git's own words, without the hint about origin.
    bool chosen = false;
};

// Without a remote named origin (or never fetched) the default base is not
// there, and git's own complaint names only the branch: say what is missing
// and how to get it.
asio::awaitable<Result<std::string>> missing_base_text(const fs::path& repo_root, const Base& base) {
    if (base.chosen) co_return std::string();
    // The ^{commit} suffix makes git resolve the name to a commit, not merely find some object,
    // since a branch can only start at a commit.
    std::vector<std::string> args{"rev-parse", "--verify", "--quiet", "--end-of-options", base.ref + "^{commit}"};
    SKIV_CO_TRY(GitOutput found, co_await run_git(repo_root, std::move(args)));
    // An empty string means there is nothing to add and the caller falls back to git's message. A
    // timeout proves nothing about the base, so it is treated the same way.
    if (found.success() || found.timed_out) co_return std::string();
    co_return "the base " + base.ref + " does not exist in " + repo_root.string() +
        ": new sessions branch from origin/<default branch>. Add a remote named origin and fetch it "
        "(git remote add origin URL && git fetch origin), or give a base.";
}

// Shared by both ways of creating a worktree once the path is known.
asio::awaitable<Result<WorktreeInfo>> add_worktree(const fs::path& repo_root, const std::string& branch,
                                                   const fs::path& worktree_path, const Base& from) {
    const std::string& base = from.ref;
    const std::string path_text = worktree_path.string();
    // The branch is the value of -b and so stands before "--"; the path and base after it can't be
    // read as options.
    std::vector<std::string> add_new{"worktree", "add", "-b", branch, "--", path_text, base};
    SKIV_CO_TRY(GitOutput first, co_await run_git(repo_root, std::move(add_new)));
    if (first.success()) co_return WorktreeInfo{worktree_path, branch};
    // No second attempt after a timeout, which would risk waiting out the full limit again. The
    // text already ends with the time limit notice.
    if (first.timed_out) co_return SkivError::git(first.err);
    // The branch may already exist: check it out instead.
    std::vector<std::string> add_existing{"worktree", "add", "--", path_text, branch};
    // Tried after any other failure of the first command, since its cause is not examined. The
    // base is not passed here: an existing branch keeps the commit it already points to.
    SKIV_CO_TRY(GitOutput second, co_await run_git(repo_root, std::move(add_existing)));
    if (second.success()) co_return WorktreeInfo{worktree_path, branch};
    // Asked only once both attempts have failed, so the extra git call costs nothing on success.
    SKIV_CO_TRY(std::string missing, co_await missing_base_text(repo_root, from));
    if (!missing.empty()) co_return SkivError::git(std::move(missing));
    co_return SkivError::git(second.err);
}

// Fetch failures (offline, no origin, an origin that never answers) are not
// fatal: work from local state.
asio::awaitable<Result<void>> fetch_origin(const fs::path& repo_root, bool with_repo_field,
                                           std::chrono::milliseconds limit) {
    std::vector<std::string> args{"fetch", "origin"};
    // Failing to start or wait for git still ends the creation with an error; only a fetch that
    // ran and failed, or ran out of time, is tolerated below.
    SKIV_CO_TRY(GitOutput fetch, co_await run_git(repo_root, std::move(args), limit));
    if (!fetch.success()) {
        std::vector<log::Field> fields;
        if (with_repo_field) fields.push_back({"repo", repo_root.string()});
        fields.push_back({"stderr", fetch.err});
        log::warn(kLogTarget, "git fetch origin failed, continuing with local state", std::move(fields));
    }
    co_return ok();
}

// With no base given, a default branch of "master" becomes "origin/master". That remote branch may
// not exist, because default_branch falls back to "main" unchecked; missing_base_text explains
// that case later.
asio::awaitable<Result<Base>> resolve_base(const fs::path& repo_root, const std::optional<std::string>& base) {
    if (base) co_return Base{*base, true};
    SKIV_CO_TRY(std::string def, default_branch(repo_root));
    co_return Base{"origin/" + def, false};
}

asio::awaitable<Result<void>> validate_inputs(const std::string& branch, const std::optional<std::string>& base) {
    SKIV_CO_TRY_VOID(co_await validate_branch_name(branch));
    // An omitted base needs no check, as resolve_base builds it from a fixed set of names.
    if (base) SKIV_CO_TRY_VOID(co_await validate_base(*base));
    co_return ok();
}

// Canonical where the path exists, lexically normalised beyond that.
fs::path comparable(const fs::path& p, const fs::path& base) {
    std::error_code ec;
    // A relative path is joined to `base` when there is one, otherwise to the current directory:
    // "wt" with base "/srv/app" becomes "/srv/app/wt".
    fs::path abs = p.is_absolute() ? p : (base.empty() ? fs::absolute(p, ec) : base / p);
    if (ec) abs = p;
    // Resolves links in the part that exists, so a link to the repository root compares equal to
    // the root itself. If that fails, only "." and ".." are tidied by text.
    fs::path c = fs::weakly_canonical(abs, ec);
    if (ec) c = abs.lexically_normal();
    // Without a trailing separator, so "/a/b/" and "/a/b" compare equal.
    return paths::without_dots(c);
}

// True when `a` is `b` or one of its parent directories.
bool same_or_ancestor(const fs::path& a, const fs::path& b) {
    // Compares whole components, so "/a/b" is not an ancestor of "/a/bc". "/a" against "/a/b" is
    // true; "/a/b/c" against "/a/b" runs out of `b` and is false. An empty `a` matches everything.
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end(); ++ai, ++bi)
        if (bi == b.end() || *ai != *bi) return false;
    return true;
}

// HOME wins when set and not empty, then the user's password entry. An empty result makes
// check_removable skip the home directory test.
fs::path home_dir() {
    if (const char* h = ::getenv("HOME"); h && *h) return h;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // A zero return with `found` still null means the user has no entry. pw_dir points into `buf`,
    // so it is copied into the returned path before the buffer goes.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

Result<void> check_removable(const fs::path& repo_root, const fs::path& worktree_path,
                             const fs::path& workspace_root) {
    const fs::path root = comparable(repo_root, {});
    // Relative to the repository root because git also runs there, so the check and the removal
    // mean the same directory.
    const fs::path target = comparable(worktree_path, root);
    auto refuse = [&](std::string_view what) {
        return SkivError::git("Refusing to remove '" + worktree_path.string() + "': it is or contains the " +
                              std::string(what));
    };
    // Only the path itself or a parent is refused. With root "/srv/app", both "/srv/app" and
    // "/srv" are turned away, while a worktree inside it at "/srv/app/wt" passes.
    if (same_or_ancestor(target, root)) return refuse("repository root");
    if (!workspace_root.empty() && same_or_ancestor(target, comparable(workspace_root, {})))
        return refuse("workspace root");
    if (fs::path home = home_dir(); !home.empty() && same_or_ancestor(target, comparable(home, {})))
        return refuse("home directory");
    return ok();
}

// Only the session's own branch goes: never a detached HEAD, a branch the
// user switched to in the worktree, or the default branch. Failures of
// `git branch -D` are not reported.
asio::awaitable<void> delete_session_branch(fs::path repo_root, std::string branch, std::string recorded_branch) {
    const char* reason = nullptr;
    auto def = default_branch(repo_root);
    // The first matching reason is the one logged. An unreadable default branch also keeps the
    // branch, since it could then be the default one.
    if (branch.empty() || branch == "HEAD") reason = "no branch is checked out";
    else if (branch != recorded_branch) reason = "it is not the session's branch";
    else if (!def) reason = "the default branch cannot be read";
    else if (branch == *def) reason = "it is the default branch";
    if (reason) {
        log::warn(kLogTarget, "branch not deleted", {{"branch", branch}, {"recorded", recorded_branch}, {"reason", reason}});
        co_return;
    }
    // -D deletes even a branch with unmerged commits, which is why every test above must pass
    // first.
    std::vector<std::string> args{"branch", "-D", "--", branch};
    (void)co_await run_git(repo_root, std::move(args));
}

}  // namespace

asio::awaitable<Result<void>> validate_branch_name(std::string name) {
    co_return co_await validate_ref_text(std::move(name), "branch name");
}

// The branch name rule makes this narrower than what git accepts as a revision: "origin/main"
// passes, but "HEAD~1" is refused because a branch name can't hold "~".
asio::awaitable<Result<void>> validate_base(std::string base) {
    co_return co_await validate_ref_text(std::move(base), "base");
}

asio::awaitable<Result<WorktreeInfo>> create_worktree(fs::path repo_root, std::string branch,
                                                      std::optional<std::string> base, fs::path worktree_base_dir,
                                                      std::chrono::milliseconds fetch_limit) {
    // Comes first so that a bad name is refused before any network access or change to the
    // repository.
    SKIV_CO_TRY_VOID(co_await validate_inputs(branch, base));
    SKIV_CO_TRY_VOID(co_await fetch_origin(repo_root, false, fetch_limit));
    SKIV_CO_TRY(Base from, co_await resolve_base(repo_root, base));
    const std::string id = Uuid::new_v4().to_string().substr(0, 8);
    // The first eight characters of a UUID are hex digits, ahead of its first dash. "/srv/app"
    // gives a name such as "app-skiv-1a2b3c4d", so repeated sessions on one repository get
    // separate directories.
    const fs::path worktree_path = worktree_base_dir / (final_component(repo_root) + "-skiv-" + id);
    co_return co_await add_worktree(repo_root, branch, worktree_path, from);
}

asio::awaitable<Result<WorktreeInfo>> create_worktree_at(fs::path repo_root, std::string branch,
                                                         fs::path worktree_path, std::optional<std::string> base,
                                                         std::chrono::milliseconds fetch_limit) {
    SKIV_CO_TRY_VOID(co_await validate_inputs(branch, base));
    // Passing true adds the repository to the warning, which tells apart the fetch failures of a
    // session that spans several.
    SKIV_CO_TRY_VOID(co_await fetch_origin(repo_root, true, fetch_limit));
    SKIV_CO_TRY(Base from, co_await resolve_base(repo_root, base));
    co_return co_await add_worktree(repo_root, branch, worktree_path, from);
}

asio::awaitable<RepoWorktreeOutcome> repo_worktree_task(fs::path repo_root, std::string branch,
                                                        fs::path worktree_path, std::string repo_name,
                                                        std::optional<std::string> base,
                                                        std::chrono::milliseconds fetch_limit) {
    // A failure is stored in the outcome, not returned as an error, so the caller can still tell
    // which repository it belongs to. The path is passed as a copy because it is moved into the
    // result afterwards.
    auto outcome = co_await create_worktree_at(repo_root, branch, worktree_path, base, fetch_limit);
    co_return RepoWorktreeOutcome{std::move(repo_name), std::move(worktree_path), std::move(outcome)};
}

asio::awaitable<Result<std::string>> worktree_branch(fs::path worktree_path) {
    std::vector<std::string> args{"rev-parse", "--abbrev-ref", "HEAD"};
    // The exit status is not looked at: the result is whatever git wrote to standard output, and
    // only failing to run git is an error.
    SKIV_CO_TRY(GitOutput out, co_await run_git(worktree_path, std::move(args)));
    co_return std::string(text::trim(out.out));
}

asio::awaitable<Result<void>> remove_worktree(fs::path repo_root, fs::path worktree_path, bool delete_branch,
                                              std::string recorded_branch, fs::path workspace_root) {
    SKIV_CO_TRY_VOID(check_removable(repo_root, worktree_path, workspace_root));

    // Stays unset when deletion was not asked for or the branch could not be read; the worktree is
    // then removed and no branch is touched.
    std::optional<std::string> branch;
    if (delete_branch) {
        auto learned = co_await worktree_branch(worktree_path);
        if (learned) branch = std::move(*learned);
    }

    // --force lets git remove a worktree that has modified or untracked files, and those changes
    // are lost with it.
    std::vector<std::string> remove_args{"worktree", "remove", "--force", "--", worktree_path.string()};
    SKIV_CO_TRY(GitOutput removed, co_await run_git(repo_root, std::move(remove_args)));
    if (!removed.success()) co_return SkivError::git(removed.err);

    // Must follow the removal, because git refuses to delete a branch that is still checked out in
    // a worktree. Whatever happens to the branch, the removal is reported as a success.
    if (branch) co_await delete_session_branch(repo_root, std::move(*branch), std::move(recorded_branch));
    co_return ok();
}

}  // namespace skiv::git
