#pragma once
// The global settings record, kept in config.toml of the global settings directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace skiv {

struct GlobalConfig {
    std::string tmux_session_prefix = "skiv-";
    std::string worktree_suffix = "-skiv-";
    // Also read under its older name `claude_command`.
    std::optional<std::string> session_command;
    // Also read under its older name `claude_extra_args`.
    std::vector<std::string> session_command_args;
    std::vector<std::filesystem::path> template_dirs;
    bool clipboard_on_complete = true;
    bool notify_on_complete = true;
    std::optional<std::uint64_t> max_concurrent_agents;
    std::string dashboard_key = "[29~";
    std::string overview_key = "[33~";
    std::uint32_t escape_time_ms = 100;

    bool operator==(const GlobalConfig&) const = default;
};

}  // namespace skiv
