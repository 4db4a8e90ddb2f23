/*
 * Builds the first state of a workspace from what git says about a directory and writes it to
 * disk. init_workspace chooses between one enclosing repository and a folder of repositories,
 * fills in the settings both share, and runs the checks that write nothing before it makes .skiv
 * and creates the state file. Each failure ends the run with an error for the caller. report only
 * formats the finished result.
 */
#include "commands/init/init_workspace.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "config/merged_config.hpp"
#include "infra/git/git_command.hpp"
#include "infra/git/repo.hpp"
#include "infra/state/state_manager.hpp"
#include "infra/tmux/target.hpp"
#include "util/text.hpp"
#include "util/workspace_id.hpp"

namespace skiv::commands::init {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

SkivError refuse(std::string sentence) { return SkivError::other(std::move(sentence)); }

// The path of the directory `p` names, all links resolved.
Result<fs::path> canonical_dir(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    // A regular file has a canonical path as well, hence the separate directory test that follows.
    if (ec) return refuse("cannot make a workspace of " + p.string() + ": " + SkivError::describe(ec));
    if (!fs::is_directory(c, ec)) return refuse("cannot make a workspace of " + p.string() + ": not a directory");
    return c;
}

// The work directory when `dir` is the root of a repository of its own.
std::optional<fs::path> repository_at(const fs::path& dir) {
    auto root = git::find_repo_root(dir);
    if (!root.ok()) return std::nullopt;
    std::error_code ec;
    fs::path c = fs::canonical(*root, ec);
    // The root found may lie above `dir`; equality keeps only a repository that starts at `dir`
    // itself. The comparison works only when `dir` is canonical already.
    if (ec || c != dir) return std::nullopt;
    return c;
}

// The repositories among the directory's own entries (real directories, not
// links), by name.
std::vector<fs::path> repositories_in(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code forms nothing is thrown here: a directory that cannot be read, or an
    // error midway, ends the scan with what was found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->symlink_status(kind).type() != fs::file_type::directory) continue;
        if (it->path().filename() == ".skiv") continue;
        if (auto repo = repository_at(it->path())) found.push_back(*repo);
    }
    // Directory iteration has no defined order; sorting makes the stored list the same from run to
    // run.
    std::sort(found.begin(), found.end());
    return found;
}

asio::awaitable<std::optional<std::string>> origin_url(fs::path repo) {
    std::vector<std::string> args{"config", "--get", "remote.origin.url"};
    auto out = co_await git::run_git(repo, std::move(args));
    // git exits non-zero when the key is unset. Every failure here means "no remote", so a
    // repository without an origin does not stop the init.
    if (!out.ok() || !out->success()) co_return std::nullopt;
    std::string url(text::trim(out->out));
    if (url.empty()) co_return std::nullopt;
    co_return url;
}

asio::awaitable<Result<RepoInfo>> describe_repo(fs::path repo) {
    RepoInfo info;
    info.root = repo;
    info.name = workspace_name(repo);
    SKIV_CO_TRY(info.default_branch, git::default_branch(repo));
    info.remote_url = co_await origin_url(repo);
    co_return info;
}

bool utf8_path(const fs::path& p) { return text::is_valid_utf8(p.native()); }

// .skiv as a directory of its own: made when missing, never a link.
Result<void> ensure_state_dir(const fs::path& root) {
    const fs::path dir = root / ".skiv";
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link and report the directory behind
    // it.
    if (::lstat(dir.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return refuse(dir.string() + " is a symbolic link; nothing was written");
        if (!S_ISDIR(st.st_mode)) return refuse(dir.string() + " exists and is not a directory; nothing was written");
        return ok();
    }
    // Only a missing entry leads on to mkdir; another error, such as a denied permission, is
    // returned as it is.
    if (errno != ENOENT) return SkivError::io_errno(errno);
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return SkivError::io_errno(errno);
    return ok();
}

SkivError already_a_workspace(const fs::path& state_file) {
    // The first parent_path strips the file name and the second the .skiv directory, which leaves
    // the workspace root.
    return refuse(state_file.parent_path().parent_path().string() + " is a workspace already: " +
                  state_file.string() + " exists and was left as it is");
}

}  // namespace

asio::awaitable<Result<Made>> init_workspace(fs::path dir) {
    SKIV_CO_TRY(fs::path given, canonical_dir(dir));

    WorkspaceState state;
    // `ws` refers into `state`, so filling it in below fills in the state that gets written.
    Workspace& ws = state.workspace;
    auto enclosing = git::find_repo_root(given);
    if (enclosing.ok()) {
        std::error_code ec;
        fs::path root = fs::canonical(*enclosing, ec);
        if (ec) co_return refuse("cannot make a workspace of " + enclosing->string() + ": " + SkivError::describe(ec));
        SKIV_CO_TRY(RepoInfo repo, co_await describe_repo(root));
        ws.root = root;
        ws.name = repo.name;
        ws.default_branch = repo.default_branch;
        ws.remote_url = repo.remote_url;
        ws.kind = WorkspaceKind::SingleRepo;
    } else if (enclosing.error().kind() != SkivError::Kind::NotAGitRepo) {
        co_return std::move(enclosing).error();
    } else {
        std::vector<fs::path> found = repositories_in(given);
        if (found.empty())
            co_return refuse(given.string() +
                             " is in no git repository and holds none among its own directories: run `skiv init` "
                             "in a repository, or in a folder of repositories");
        ws.root = given;
        ws.name = workspace_name(given);
        ws.kind = WorkspaceKind::MultiRepo;
        for (const fs::path& repo : found) {
            // One repository that cannot be described fails the whole init, before anything is
            // written.
            SKIV_CO_TRY(RepoInfo info, co_await describe_repo(repo));
            ws.repos.push_back(std::move(info));
        }
        // The repositories' own default branch when they agree on one.
        const std::string& first = ws.repos.front().default_branch;
        bool same = std::all_of(ws.repos.begin(), ws.repos.end(),
                                [&](const RepoInfo& r) { return r.default_branch == first; });
        // Two repositories on "develop" give "develop"; one on "develop" and one on "master" give
        // "main", though neither uses it.
        ws.default_branch = same ? first : "main";
    }
    // Where new worktrees go while the workspace has no settings of its own.
    ws.worktree_base_dir = MergedConfig().worktree_base_dir(ws.root);
    ws.worktree_prefix = "";
    // Derived from the name and root, so both branches above must have set them by now.
    state.tmux_session_name = tmux::workspace_session_name(ws.name, ws.root);

    StateManager store(ws.root);
    // Takes a copy of the state, so every field must be final here; a later change would be
    // written to disk but missing from the result.
    Made made{state, store.state_file()};
    // Refused before anything is made: a state file that exists, or paths
    // the state file cannot hold.
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link in the state file's place also
    // counts as existing.
    if (fs::symlink_status(store.state_file(), ec).type() != fs::file_type::not_found)
        co_return already_a_workspace(store.state_file());
    bool writable = utf8_path(ws.root);
    for (const RepoInfo& r : ws.repos) writable = writable && utf8_path(r.root);
    if (!writable) co_return refuse("cannot make a workspace of " + ws.root.string() + ": its path is not UTF-8");

    SKIV_CO_TRY_VOID(ensure_state_dir(ws.root));
    SKIV_CO_TRY(bool created, store.create(state));
    // Catches a state file that appeared after the check above; create leaves it alone and answers
    // false.
    if (!created) co_return already_a_workspace(store.state_file());
    co_return made;
}

std::string report(const Made& made) {
    const Workspace& ws = made.state.workspace;
    const std::string root = ws.root.string();
    std::string out;
    if (ws.kind == WorkspaceKind::SingleRepo) {
        out += "Made a workspace of the git repository " + root + "\n";
    } else {
        out += "Made a workspace of the folder " + root + " with " + std::to_string(ws.repos.size()) +
               (ws.repos.size() == 1 ? " git repository: " : " git repositories: ");
        // The separator goes before each name but the first: three repositories read "a, b, c".
        for (std::size_t i = 0; i < ws.repos.size(); ++i) out += (i ? ", " : "") + ws.repos[i].name;
        out += "\n";
    }
    out += "  state file:     " + made.state_file.string() + "\n";
    out += "  default branch: " + ws.default_branch + "\n";
    out += "  tmux session:   " + made.state.tmux_session_name + "\n";
    out += "  new sessions:   a branch feat/<name> each, with " +
           std::string(ws.kind == WorkspaceKind::SingleRepo ? "a worktree" : "a folder of worktrees") + " in " +
           ws.worktree_base_dir.string() + "\n";
    out += "Next: open it in the window: `skiv` started in " + root +
           ", or ⌘T in a running window (a tab already open on it shows its dashboard within a second).\n";
    return out;
}

}  // namespace skiv::commands::init
