#pragma once
// Both settings files read together, and the two rules they answer.

#include <filesystem>
#include <vector>

#include "config/global_config.hpp"
#include "config/workspace_config.hpp"

namespace skiv {

struct MergedConfig {
    GlobalConfig global;
    // As global_config_dir() returned it; its `templates` sub-directory is searched.
    std::filesystem::path global_dir;
    // All absent without a workspace root or a workspace settings file.
    WorkspaceConfig workspace;

    // The template directories that exist, in search order: the workspace's
    // .skiv/templates, its `template_dir`, the global templates, then the
    // global `template_dirs`. Nothing is de-duplicated. Never fails.
    std::vector<std::filesystem::path> template_dirs(const std::filesystem::path& workspace_root) const;

    // The workspace's `worktree_base_dir` as written, else the root's parent
    // directory (the root itself when it has none). Never fails.
    std::filesystem::path worktree_base_dir(const std::filesystem::path& workspace_root) const;

    bool operator==(const MergedConfig&) const = default;
};

}  // namespace skiv
