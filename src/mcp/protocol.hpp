#pragma once
// JSON-RPC 2.0 / Model Context Protocol records as the tool server reads and
// writes them. Untyped values are nlohmann::json: its objects keep their keys
// sorted by byte value, which is the order the protocol's results come out in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"

namespace skiv::mcp {

using Json = nlohmann::json;

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "skiv";
inline constexpr std::string_view kServerVersion = "0.1.7";

// Compact JSON text: no whitespace, non-ASCII as UTF-8, invalid UTF-8 replaced.
std::string dump_compact(const Json& value);
// Pretty JSON text: two-blank indent, same string escaping as dump_compact.
std::string dump_pretty(const Json& value);

struct JsonRpcRequest {
    std::string jsonrpc;
    std::optional<Json> id;  // a null id is absent: the message is a notification
    std::string method;
    std::optional<Json> params;  // null counts as absent

    // One message from one line of text: an object, or an array holding
    // jsonrpc, id, method and optionally params in that order.
    static Result<JsonRpcRequest> parse(std::string_view text);
};

struct ToolCallParams {
    std::string name;
    std::optional<Json> arguments;  // null counts as absent

    // The params of tools/call: an object, or an array of one or two elements.
    static Result<ToolCallParams> from_value(const Json& params);
};

struct JsonRpcError {
    std::int64_t code = 0;
    std::string message;
    std::optional<Json> data;

    static constexpr std::int64_t kInvalidRequest = -32600;
    static constexpr std::int64_t kMethodNotFound = -32601;
    static constexpr std::int64_t kInvalidParams = -32602;
    static constexpr std::int64_t kInternalError = -32603;

    static JsonRpcError invalid_request(std::string message);
    static JsonRpcError method_not_found(std::string_view method);
    static JsonRpcError invalid_params(std::string message);
    static JsonRpcError internal_error(std::string message);
};

struct JsonRpcResponse {
    std::optional<Json> id;
    std::optional<Json> result;
    std::optional<JsonRpcError> error;

    static JsonRpcResponse success(std::optional<Json> id, Json result);
    static JsonRpcResponse failure(std::optional<Json> id, JsonRpcError error);

    // Compact JSON with the keys jsonrpc, id, result, error in that order
    // (no line feed). A serialising failure is SkivError::json.
    Result<std::string> serialize() const;

    // The same text in parts, for writing a reply of megabytes without
    // another copy of it: each part's text, then, when `string` is set, that
    // string quoted and escaped. The strings are this response's own.
    struct Part {
        std::string text;
        const std::string* string = nullptr;
    };
    Result<std::vector<Part>> serialize_parts() const;
};

struct ToolContent {
    std::string type = "text";
    std::string text;

    Json to_value() const;
};

struct ToolResult {
    std::vector<ToolContent> content;
    bool is_error = false;

    // One text item. Text that is not valid UTF-8 is repaired with U+FFFD.
    static ToolResult text(std::string_view message);
    // The same, keeping the text's buffer when it is valid (large replies).
    static ToolResult text(std::string&& message);
    static ToolResult text(const char* message) { return text(std::string_view(message)); }
    static ToolResult error(std::string_view message);

    Json to_value() const&;
    // Moves the texts into the value.
    Json to_value() &&;
};

struct ToolsCapability {
    Json to_value() const { return Json::object(); }
};

struct ServerCapabilities {
    ToolsCapability tools;
    Json to_value() const;
};

struct ServerInfo {
    std::string name;
    std::string version;
    Json to_value() const;
};

struct InitializeResult {
    std::string protocol_version;
    ServerCapabilities capabilities;
    ServerInfo server_info;

    // What this server answers to initialize.
    static InitializeResult current();
    Json to_value() const;
};

struct ToolDefinition {
    std::string name;
    std::string description;
    Json input_schema;

    Json to_value() const;
};

}  // namespace skiv::mcp
