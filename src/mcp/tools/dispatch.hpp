#pragma once
// The frame every tool handler runs in: lookup by exact name, the shared
// argument rules, the reply renderers and the value forms of replies.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "util/instant.hpp"
#include "util/uuid.hpp"

namespace skiv::mcp::tools {

// A tool's handler. Invalid input and names that match nothing are answered
// with ToolResult::error; a SkivError is an internal failure, which the server
// reports as "Internal error: ...".
using Handler = boost::asio::awaitable<Result<ToolResult>> (*)(const ServerContext& ctx, const Json& args);

struct HandlerEntry {
    std::string_view name;
    Handler handler;
    // The tool changes the state file (through StateManager::update).
    bool writes_state = false;
};

// The registered handlers, one row per tool.
std::span<const HandlerEntry> handlers();

// Runs the handler whose name equals `name` exactly; "Unknown tool: {}" otherwise.
boost::asio::awaitable<Result<ToolResult>> dispatch(const ServerContext& ctx, std::string_view name, Json args);

// --- Argument rules (a key is looked up only when `args` is an object) ---

// Present only when the key holds a JSON string; used unchanged.
std::optional<std::string> text_arg(const Json& args, std::string_view key);
// "Missing required parameter: \"{key}\"".
ToolResult missing_parameter(std::string_view key);
// True only for the JSON value true.
bool strict_flag(const Json& args, std::string_view key);
// True for the JSON value true and the string "true" exactly.
bool lenient_flag(const Json& args, std::string_view key);
// A JSON integer from 0 to the largest u64; anything else is nullopt (the tool's default).
std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key);
// Hyphenated, 32 hex digits, {hyphenated} or urn:uuid:hyphenated, any case.
std::optional<Uuid> parse_agent_id(std::string_view text);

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
