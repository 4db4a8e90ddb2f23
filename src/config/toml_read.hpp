#pragma once
// Reading the settings records from TOML text.
//
// Keys are matched by exact name; unknown keys are skipped whatever their
// value; a missing key keeps the record's default. A field given under both
// its name and its older alias is refused, naming the main name.

#include <string_view>

#include "config/global_config.hpp"
#include "config/workspace_config.hpp"
#include "error/result.hpp"

namespace skiv {

// Failures are SkivError::toml carrying the reader's text (syntax, type,
// range or duplicate field, with the place where it has one).
Result<GlobalConfig> global_config_from_toml(std::string_view text);
Result<WorkspaceConfig> workspace_config_from_toml(std::string_view text);

}  // namespace skiv
