#pragma once
// The JSON form of the settings records at the interface boundary.
//
// Written: every key in the record's order, null for an absent optional value,
// never the alias names. Read: keys by exact name, unknown keys ignored, the
// alias names accepted but a field given under both names refused, missing
// keys defaulted, null only for optional keys; a JSON array is read
// positionally in key order (missing trailing elements defaulted, extra
// elements refused).

#include <string>
#include <string_view>

#include "config/global_config.hpp"
#include "config/workspace_config.hpp"
#include "error/result.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace skiv {

// Writing fails (SkivError::json) only for a path or text that is not valid UTF-8;
// the writer is left untouched then.
Result<void> write_json(json::Writer& w, const GlobalConfig& config);
Result<void> write_json(json::Writer& w, const WorkspaceConfig& config);
Result<std::string> global_config_to_json(const GlobalConfig& config, bool pretty = false);
Result<std::string> workspace_config_to_json(const WorkspaceConfig& config, bool pretty = false);

// Failures are SkivError::json with the reader's text (and place, for text input).
Result<GlobalConfig> read_global_config_json(const json::Node& node, const json::Reader& reader = json::Reader{});
Result<WorkspaceConfig> read_workspace_config_json(const json::Node& node,
                                                   const json::Reader& reader = json::Reader{});
Result<GlobalConfig> global_config_from_json(std::string_view text);
Result<WorkspaceConfig> workspace_config_from_json(std::string_view text);

}  // namespace skiv
