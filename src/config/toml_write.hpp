#pragma once
// Rendering the settings records as the TOML text written to disk.
//
// One `key = value` line per key in the record's order, no tables, no
// comments; absent optional values are left out; lists of two or more
// elements spread over several lines with a four-blank indent.

#include <string>

#include "config/global_config.hpp"
#include "config/workspace_config.hpp"
#include "error/result.hpp"

namespace skiv {

// Failures (a path or text that is not valid UTF-8, a `max_concurrent_agents`
// beyond the largest TOML integer) are SkivError::config with the writer's text.
Result<std::string> global_config_to_toml(const GlobalConfig& config);
Result<std::string> workspace_config_to_toml(const WorkspaceConfig& config);

// Append `s` as a TOML basic string with the escapes TOML requires.
void append_toml_string(std::string& out, std::string_view s);

}  // namespace skiv
