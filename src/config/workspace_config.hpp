#pragma once
// The workspace settings record, kept in .skiv/config.toml; every key optional.

#include <filesystem>
#include <optional>
#include <string>

namespace skiv {

struct WorkspaceConfig {
    std::optional<std::filesystem::path> worktree_base_dir;
    std::optional<std::string> default_branch;
    std::optional<std::filesystem::path> template_dir;
    // Also read under its older name `claude_command`.
    std::optional<std::string> session_command;
    std::optional<std::string> pre_session_hook;
    std::optional<std::string> post_session_hook;

    bool operator==(const WorkspaceConfig&) const = default;
};

}  // namespace skiv
