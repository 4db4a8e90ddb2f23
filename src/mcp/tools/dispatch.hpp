#pragma once
// The frame every tool handler runs in: lookup by exact name, the tools'
// argument rules, the reply renderers and the value forms of replies.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/tools/table.hpp"
#include "util/instant.hpp"
#include "util/uuid.hpp"

namespace skiv::mcp::tools {

// Runs the tool named exactly `name`: "Unknown tool: {}" when there is none;
// the tool's own refusal when a required argument is missing; otherwise its
// handler with the decoded arguments.
boost::asio::awaitable<Result<ToolResult>> dispatch(const ServerContext& ctx, std::string_view name, Json args);

// The tools' argument rules applied to one row: the decoded arguments, or the
// error result for the first required argument that is missing (absent or not
// a string), worded as the row says.
std::variant<ToolArgs, ToolResult> decode_tool_args(const ToolRow& row, const Json& args);

// Hyphenated, 32 hex digits, {hyphenated} or urn:uuid:hyphenated, any case.
std::optional<Uuid> parse_agent_id(std::string_view text);

// --- Replies every tool words alike ---

// "Session not found: \"{name}\"".
ToolResult session_not_found(std::string_view name);
// An operation's refusal as an error result with the refusal's own text; any
// other failure stays an internal error.
Result<ToolResult> refusal_or_failure(SkivError error);

// --- Reply renderers ---

// Pretty JSON, or the compact text should pretty rendering fail.
Result<ToolResult> reply_pretty(const Json& value);
// Pretty JSON only; a failed rendering is SkivError::json.
Result<ToolResult> reply_pretty_only(const Json& value);
// Compact JSON only; a failed rendering is SkivError::json.
Result<ToolResult> reply_compact(const Json& value);

// --- Value forms ---

// RFC 3339 with "+00:00" as the offset.
std::string time_form(const Instant& t);
Json time_form(const std::optional<Instant>& t);  // null when absent
// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_form(const std::filesystem::path& p);
// Lower-case hyphenated.
std::string id_form(const Uuid& id);

}  // namespace skiv::mcp::tools
