#pragma once
// Reading the global and workspace settings files into one MergedConfig.

#include <filesystem>
#include <optional>

#include "config/merged_config.hpp"
#include "error/result.hpp"

namespace skiv {

// Reads the global config.toml and, given a root, the workspace's
// .skiv/config.toml. A missing file gives defaults; an unreadable or bad one
// fails with SkivError::config ("Failed to read/parse global/workspace config: ...").
Result<MergedConfig> load_config(const std::optional<std::filesystem::path>& workspace_root = std::nullopt);

}  // namespace skiv
