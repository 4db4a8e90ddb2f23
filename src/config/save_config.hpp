#pragma once
// Writing the settings files whole, rebuilt from the records. Each file is
// replaced through a temporary file renamed over it, keeping its permission
// bits: a crash or a full disk during a save leaves the old file whole.

#include <filesystem>

#include "config/global_config.hpp"
#include "config/workspace_config.hpp"
#include "error/result.hpp"

namespace skiv {

// Creates the global settings directory when missing, then replaces its
// config.toml. SkivError::io for directory or file failures,
// SkivError::config ("Failed to serialize global config: ...") when the
// record cannot be rendered.
Result<void> save_global_config(const GlobalConfig& config);

// Replaces <root>/.skiv/config.toml; creates no directory, so a workspace
// without .skiv fails with SkivError::io.
Result<void> save_workspace_config(const std::filesystem::path& workspace_root, const WorkspaceConfig& config);

}  // namespace skiv
