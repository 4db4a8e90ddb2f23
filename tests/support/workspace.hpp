#pragma once
// A workspace for engine tests: sandbox repositories with a valid
// .skiv/workspace.json, and the settings the operations are handed.
//
// Settings come only from a temporary home directory: the global settings
// file is read from HOME, which must be the home given at construction (the
// TmuxServer fixture's, normally) whenever config() is called, so the
// user's own configuration is never read.

#include <filesystem>
#include <string>
#include <vector>

#include "config/global_config.hpp"
#include "config/merged_config.hpp"
#include "config/workspace_config.hpp"
#include "domain/workspace.hpp"
#include "infra/state/state_manager.hpp"
#include "support/git_repo.hpp"

namespace skiv::test {

class TestWorkspace {
public:
    // The sandbox repository `name` (origin with "main") is the workspace root.
    static TestWorkspace single(GitSandbox& sandbox, const std::string& name, const std::filesystem::path& home);
    // A sandbox folder `name` holding one repository per entry of `repos`.
    static TestWorkspace multi(GitSandbox& sandbox, const std::string& name, const std::vector<std::string>& repos,
                               const std::filesystem::path& home);

    const std::filesystem::path& root() const { return root_; }
    const std::string& name() const { return name_; }
    // "skiv-<name>", as recorded in the state.
    std::string tmux_session() const { return "skiv-" + name_; }
    // The repository roots: the root itself, or each repository of the folder.
    const std::vector<std::filesystem::path>& repos() const { return repos_; }

    StateManager store() const { return StateManager(root_); }
    // The state as saved now; a failing load fails the test (and gives an empty state).
    WorkspaceState state() const;
    // The state file's bytes.
    std::string state_text() const;
    // Replaces the state file; a failure fails the test.
    void save(const WorkspaceState& state) const;

    // load_config for the root: the global file from the temporary home, the
    // workspace file from .skiv/config.toml.
    MergedConfig config() const;
    void write_global_config(const GlobalConfig& config) const;
    void write_workspace_config(const WorkspaceConfig& config) const;

private:
    TestWorkspace(std::filesystem::path root, std::string name, std::vector<std::filesystem::path> repos,
                  std::filesystem::path home)
        : root_(std::move(root)), name_(std::move(name)), repos_(std::move(repos)), home_(std::move(home)) {}
    void require_home() const;

    std::filesystem::path root_;
    std::string name_;
    std::vector<std::filesystem::path> repos_;
    std::filesystem::path home_;
};

}  // namespace skiv::test
