/*
 * Sets up workspaces on disk and gives tests access to their state and settings. Both factories
 * first create the repositories, then build an initial state from them and save it through
 * StateManager. The resulting object keeps only paths and names, so state and settings are read
 * from disk again on each call. Failures are recorded without stopping the test, and the loading
 * methods then return a default value.
 */
#include "support/workspace.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "config/load_config.hpp"
#include "config/save_config.hpp"

namespace skiv::test {
namespace fs = std::filesystem;

namespace {

// Uses git_run rather than git_ok because a repository without an origin is an ordinary answer
// here, not a test failure. The loop strips the line ending that git_run leaves on the output.
std::optional<std::string> origin_url(const fs::path& repo) {
    GitRun r = git_run(repo, {"remote", "get-url", "origin"});
    if (r.code != 0) return std::nullopt;
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r.out;
}

// The state a workspace's first state file holds: no sessions, no agents.
WorkspaceState initial_state(const fs::path& root, const std::string& name, WorkspaceKind kind,
                             const std::vector<fs::path>& repos) {
    WorkspaceState st;
    st.workspace.root = root;
    st.workspace.name = name;
    st.workspace.default_branch = "main";
    // For a workspace "demo" the prefix is "demo-skiv-", and the base directory below is the
    // root's parent, so worktrees are placed beside the workspace and not inside it.
    st.workspace.worktree_prefix = name + "-skiv-";
    st.workspace.worktree_base_dir = root.parent_path();
    st.workspace.kind = kind;
    // With a single repository the root is itself the repository: its URL goes on the workspace
    // and the repository list stays empty. Otherwise each repository gets an entry with its own
    // URL, named after its folder.
    if (kind == WorkspaceKind::SingleRepo) {
        st.workspace.remote_url = origin_url(root);
    } else {
        for (const auto& repo : repos)
            st.workspace.repos.push_back(RepoInfo{repo, repo.filename().string(), "main", origin_url(repo)});
    }
    // Must stay in step with TestWorkspace::tmux_session(), which builds the same name separately:
    // "demo" gives "skiv-demo".
    st.tmux_session_name = "skiv-" + name;
    return st;
}

void write_initial(const fs::path& root, const WorkspaceState& st) {
    fs::create_directories(root / ".skiv");
    auto saved = StateManager(root).save(st);
    if (!saved) ADD_FAILURE() << "cannot write the workspace state: " << saved.error().text();
}

}  // namespace

TestWorkspace TestWorkspace::single(GitSandbox& sandbox, const std::string& name, const fs::path& home) {
    fs::path root = sandbox.repo(name, Origin::Main);
    // The repository has to exist by now, since the initial state asks git for its origin URL.
    write_initial(root, initial_state(root, name, WorkspaceKind::SingleRepo, {}));
    return TestWorkspace(root, name, {root}, home);
}

TestWorkspace TestWorkspace::multi(GitSandbox& sandbox, const std::string& name,
                                   const std::vector<std::string>& repos, const fs::path& home) {
    fs::path root = sandbox.workspace(name, repos, Origin::Main);
    std::vector<fs::path> roots;
    for (const auto& r : repos) roots.push_back(root / r);
    write_initial(root, initial_state(root, name, WorkspaceKind::MultiRepo, roots));
    return TestWorkspace(root, name, std::move(roots), home);
}

WorkspaceState TestWorkspace::state() const {
    auto st = store().load_snapshot();
    if (!st) {
        ADD_FAILURE() << "cannot load the workspace state: " << st.error().text();
        return {};
    }
    return std::move(*st);
}

// Read in binary so that tests can compare exact bytes. A file that cannot be opened gives an
// empty string and no test failure.
std::string TestWorkspace::state_text() const {
    std::ifstream in(store().state_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void TestWorkspace::save(const WorkspaceState& state) const {
    auto saved = store().save(state);
    if (!saved) ADD_FAILURE() << "cannot save the workspace state: " << saved.error().text();
}

// Records a failure but cannot stop its caller. The paths are compared as written, so a symbolic
// link or a trailing slash in HOME counts as a mismatch.
void TestWorkspace::require_home() const {
    const char* home = ::getenv("HOME");
    if (!home || fs::path(home) != home_)
        ADD_FAILURE() << "HOME is " << (home ? home : "(unset)") << ", not the test's home " << home_
                      << ": make the fixture that sets HOME before reading settings";
}

MergedConfig TestWorkspace::config() const {
    require_home();
    // The check is repeated because require_home() returns even on a mismatch; going on would load
    // settings from somebody's real home.
    if (::getenv("HOME") == nullptr || fs::path(::getenv("HOME")) != home_) return MergedConfig{};
    auto cfg = load_config(root_);
    if (!cfg) {
        ADD_FAILURE() << "cannot load settings: " << cfg.error().text();
        return MergedConfig{};
    }
    return std::move(*cfg);
}

void TestWorkspace::write_global_config(const GlobalConfig& config) const {
    require_home();
    // Going on with the wrong HOME would write the test's settings into that home.
    if (::getenv("HOME") == nullptr || fs::path(::getenv("HOME")) != home_) return;
    auto saved = save_global_config(config);
    if (!saved) ADD_FAILURE() << "cannot write the global settings: " << saved.error().text();
}

// Needs no check of HOME, because the save is given the workspace root.
void TestWorkspace::write_workspace_config(const WorkspaceConfig& config) const {
    auto saved = save_workspace_config(root_, config);
    if (!saved) ADD_FAILURE() << "cannot write the workspace settings: " << saved.error().text();
}

}  // namespace skiv::test
