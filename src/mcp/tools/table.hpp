#pragma once
// The twenty tools the server offers, one row each (the shared table shape):
// name, description, arguments with their types and descriptions, which are
// required, the handler, and what the frame needs to know of it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "mcp/protocol.hpp"
#include "util/command_table.hpp"

namespace skiv::mcp {
struct ServerContext;
}

namespace skiv::mcp::tools {

// How an argument is read. The tools are lenient: a value of another JSON
// type counts as absent, never as an error.
enum class ArgKind {
    Text,         // "string": present only when a JSON string
    StrictFlag,   // "boolean": true only for the JSON value true
    LenientFlag,  // "boolean": true for true and for the string "true"
    Count,        // "integer": a JSON integer from 0 to the largest u64, else absent
};

// Decoded arguments: texts (opt_text; text for a required one), flags (flag,
// always there) and counts (opt_number).
using ToolArgs = table::Args<std::string, bool, std::uint64_t>;

// A tool's handler, given arguments whose required texts are there. Invalid
// input and names that match nothing are answered with ToolResult::error; a
// SkivError is an internal failure, which the server reports as
// "Internal error: ...".
using Handler = boost::asio::awaitable<Result<ToolResult>> (*)(const ServerContext& ctx, const ToolArgs& args);

// How a tool words a required argument that is missing (or not a string).
enum class Missing {
    Parameter,  // Missing required parameter: "<key>"
    IsRequired,  // <key> is required
};

struct ToolTraits {
    // The tool changes the state file (through StateManager::update).
    bool writes_state = false;
    Missing missing = Missing::Parameter;
};

using ToolParam = table::Param<ArgKind>;
using ToolRow = table::Row<ArgKind, Handler, ToolTraits>;

// Every tool, in table order (create_session first, read_file last).
std::span<const ToolRow> tool_rows();
// The row named exactly `name`, or nullptr.
const ToolRow* find_tool(std::string_view name);

// The tools/list entries: a fresh list in table order.
std::vector<ToolDefinition> all_tools();

}  // namespace skiv::mcp::tools
