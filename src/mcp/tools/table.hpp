#pragma once
// The twenty tools the server offers: names, descriptions and input schemas.

#include <vector>

#include "mcp/protocol.hpp"

namespace skiv::mcp::tools {

// A fresh list in table order (create_session first, read_file last).
std::vector<ToolDefinition> all_tools();

}  // namespace skiv::mcp::tools
