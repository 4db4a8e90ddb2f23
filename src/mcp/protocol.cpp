/*
 * Turns JSON text and values into request and tool-call records, and response records back into
 * JSON text. Both kinds of input are first made into nodes, which may be an object with named keys
 * or an array in fixed order, and absent and null optional values end up the same. Replies go
 * through one line builder: serialize takes its text whole, while serialize_parts leaves large
 * strings where they are in the response and points to them. Tool results become JSON values first
 * and then travel as a response's result.
 */
#include "mcp/protocol.hpp"

#include <array>
#include <cstdint>
#include <exception>

#include "util/json_read.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace skiv::mcp {
namespace {

constexpr std::string_view kRequestStruct = "struct JsonRpcRequest";
constexpr std::string_view kRequestSeq = "struct JsonRpcRequest with 4 elements";
constexpr std::string_view kParamsStruct = "struct ToolCallParams";
constexpr std::string_view kParamsSeq = "struct ToolCallParams with 2 elements";

// Any JSON value; null reads as absent.
std::optional<Json> optional_value(const json::Node* n) {
    if (!n || n->is_null()) return std::nullopt;
    return json::to_value(*n);
}

// Used for arrays of the wrong size: a request array of 2 gives "invalid length 2, expected struct
// JsonRpcRequest with 4 elements". The text names the full count, although the last element may be
// left out.
SkivError invalid_length(const json::Reader& r, const json::Node& seq, std::string_view expected) {
    return r.error(seq, "invalid length " + std::to_string(seq.items.size()) + ", expected " +
                            std::string(expected));
}

Result<JsonRpcRequest> request_from_node(const json::Reader& r, const json::Node& node) {
    JsonRpcRequest req;
    if (node.is_array()) {
        const auto& items = node.items;
        // Only params can be left out of the array form. The id keeps its place even when there is
        // none, so ["2.0", null, "x"] is a notification without params.
        if (items.size() < 3 || items.size() > 4) return invalid_length(r, node, kRequestSeq);
        SKIV_TRY(req.jsonrpc, r.string(items[0]));
        req.id = optional_value(&items[1]);
        SKIV_TRY(req.method, r.string(items[2]));
        req.params = optional_value(items.size() == 4 ? &items[3] : nullptr);
        return req;
    }
    static constexpr std::array<std::string_view, 4> names{"jsonrpc", "id", "method", "params"};
    // found[i] belongs to names[i], so the indices used below depend on the order of the names. An
    // entry that stays null is a key that was not there, and optional_value turns it into nullopt.
    std::array<const json::Node*, 4> found{};
    SKIV_TRY_VOID(r.fields(node, kRequestStruct, names, found));
    SKIV_TRY(req.jsonrpc, r.req_string(node, found[0], "jsonrpc"));
    req.id = optional_value(found[1]);
    SKIV_TRY(req.method, r.req_string(node, found[2], "method"));
    req.params = optional_value(found[3]);
    return req;
}

std::string repaired(std::string_view s) {
    return text::is_valid_utf8(s) ? std::string(s) : text::lossy_utf8(s);
}

// An indent of -1 gives one line without whitespace. With the replace handler, invalid UTF-8
// becomes U+FFFD; nlohmann's default handler would throw.
std::string dump_nlohmann(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Where compact text goes: the last part's text. With `defer`, a large
// string that is valid UTF-8 ends its part instead of being copied in, and
// is escaped as the line is written.
struct Parts {
    // One empty part from the start, so that out() has a last element to return.
    std::vector<JsonRpcResponse::Part> list{1};
    bool defer = false;
    std::string& out() { return list.back().text; }
};

// A string this long is left to be escaped as it is written.
constexpr std::size_t kDeferredString = 64 * 1024;

// Appends one quoted and escaped string, or leaves it for later. The UTF-8 check comes before the
// deferring, so a deferred string is valid and its escaping needs no repair.
void string_into(Parts& parts, const std::string& s) {
    if (!text::is_valid_utf8(s)) {
        parts.out() += dump_nlohmann(Json(s));
        return;
    }
    if (parts.defer && s.size() > kDeferredString) {
        // Only the address is kept, so the string must outlive the parts. The new part takes the
        // text that follows: {"text":<large>} becomes a part with {"text": and the pointer, then a
        // part with the closing brace.
        parts.list.back().string = &s;
        parts.list.emplace_back();
        return;
    }
    json::escape_into(parts.out(), s);
}

// nlohmann's compact dump, its strings escaped by our own escaper: a tool
// reply of megabytes is one string, and escaping it byte by byte cost more
// than everything else the call did.
void compact_into(Parts& parts, const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            // out() is asked for again at each step instead of being held in a reference: a nested
            // string may have started a new part, and growing the list can move the older ones.
            parts.out().push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) parts.out().push_back(',');
                first = false;
                string_into(parts, it.key());
                parts.out().push_back(':');
                compact_into(parts, it.value());
            }
            parts.out().push_back('}');
            return;
        }
        case Json::value_t::array: {
            parts.out().push_back('[');
            bool first = true;
            for (const Json& item : v) {
                if (!first) parts.out().push_back(',');
                first = false;
                compact_into(parts, item);
            }
            parts.out().push_back(']');
            return;
        }
        case Json::value_t::string: string_into(parts, v.get_ref<const std::string&>()); return;
        case Json::value_t::boolean: parts.out() += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::null: parts.out() += "null"; return;
        // Signed and unsigned integers are read by their own types, so both -1 and
        // 18446744073709551615 keep their exact value.
        case Json::value_t::number_integer: parts.out() += std::to_string(v.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: parts.out() += std::to_string(v.get<std::uint64_t>()); return;
        default: parts.out() += dump_nlohmann(v); return;  // floating point and the rest: nlohmann's forms
    }
}

// Never defers, so the text ends up in a single part, whatever its size.
std::string compact_text(const Json& value) {
    Parts parts;
    compact_into(parts, value);
    return std::move(parts.out());
}

// The response's line; with `defer` its large strings are left out of it.
Result<std::vector<JsonRpcResponse::Part>> line_parts(const JsonRpcResponse& r, bool defer) {
    try {
        Parts parts;
        parts.defer = defer;
        // The object is left open here. Each later member brings its own leading comma, and the
        // brace at the end closes it; an absent id leaves out the key instead of writing null.
        parts.out() += R"({"jsonrpc":"2.0")";
        if (r.id) {
            parts.out() += R"(,"id":)";
            parts.out() += compact_text(*r.id);
        }
        if (r.result) {
            parts.out() += R"(,"result":)";
            compact_into(parts, *r.result);  // in place: a reply may be tens of megabytes
        }
        if (r.error) {
            // This reference stays good through the block because compact_text builds its text in
            // Parts of its own and adds nothing to this list.
            std::string& out = parts.out();
            out += R"(,"error":{"code":)";
            out += std::to_string(r.error->code);
            out += R"(,"message":)";
            out += compact_text(Json(r.error->message));
            if (r.error->data) {
                out += R"(,"data":)";
                out += compact_text(*r.error->data);
            }
            out += '}';
        }
        parts.out() += '}';
        // The list is a member of a local, which is not moved by itself on return; without the
        // move every part's text would be copied.
        return std::move(parts.list);
    } catch (const std::exception& e) {
        // Running out of memory lands here too, since std::bad_alloc is a std::exception, and the
        // caller gets a failed Result instead of a throw.
        return SkivError::json(e.what());
    }
}

}  // namespace

std::string dump_compact(const Json& value) { return compact_text(value); }

std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Text that is not JSON and JSON of the wrong shape both come back as a failed Result.
Result<JsonRpcRequest> JsonRpcRequest::parse(std::string_view text) {
    SKIV_TRY(json::Node node, json::parse(text));
    json::Reader r{json::Source(text)};
    return request_from_node(r, node);
}

Result<ToolCallParams> ToolCallParams::from_value(const Json& params) {
    // The value is turned into the same node form that parsed text has, so the reader's checks
    // serve here as well.
    json::Node node = json::from_value(params);
    json::Reader r;
    ToolCallParams out;
    if (node.is_array()) {
        const auto& items = node.items;
        // ["x"] is a call of x without arguments, and ["x", {}] one with an empty object; an empty
        // array has no name and is refused.
        if (items.empty() || items.size() > 2) return invalid_length(r, node, kParamsSeq);
        SKIV_TRY(out.name, r.string(items[0]));
        out.arguments = optional_value(items.size() == 2 ? &items[1] : nullptr);
        return out;
    }
    static constexpr std::array<std::string_view, 2> names{"name", "arguments"};
    std::array<const json::Node*, 2> found{};
    SKIV_TRY_VOID(r.fields(node, kParamsStruct, names, found));
    SKIV_TRY(out.name, r.req_string(node, found[0], "name"));
    out.arguments = optional_value(found[1]);
    return out;
}

// Like the other makers below, leaves data empty, so the written error has no data key.
JsonRpcError JsonRpcError::invalid_request(std::string message) {
    return {kInvalidRequest, std::move(message), std::nullopt};
}

JsonRpcError JsonRpcError::method_not_found(std::string_view method) {
    return {kMethodNotFound, "Method not found: " + std::string(method), std::nullopt};
}

JsonRpcError JsonRpcError::invalid_params(std::string message) {
    return {kInvalidParams, std::move(message), std::nullopt};
}

JsonRpcError JsonRpcError::internal_error(std::string message) {
    return {kInternalError, std::move(message), std::nullopt};
}

// Sets the result and leaves the error empty; failure does the reverse. A response made by either
// of them therefore carries just one of the two keys.
JsonRpcResponse JsonRpcResponse::success(std::optional<Json> id, Json result) {
    return {std::move(id), std::move(result), std::nullopt};
}

JsonRpcResponse JsonRpcResponse::failure(std::optional<Json> id, JsonRpcError error) {
    return {std::move(id), std::nullopt, std::move(error)};
}

// The parts point into this response, so it must stay alive and unchanged until they have been
// written.
Result<std::vector<JsonRpcResponse::Part>> JsonRpcResponse::serialize_parts() const { return line_parts(*this, true); }

Result<std::string> JsonRpcResponse::serialize() const {
    SKIV_TRY(std::vector<Part> parts, line_parts(*this, false));
    // Without deferring there is exactly one part, and it holds the whole line.
    return std::move(parts.front().text);
}

Json ToolContent::to_value() const {
    // nlohmann makes an object of a braced list whose elements are all pairs starting with a
    // string; otherwise it would be an array.
    return Json{{"type", type}, {"text", text}};
}

ToolResult ToolResult::text(std::string_view message) {
    return {{ToolContent{"text", repaired(message)}}, false};
}

ToolResult ToolResult::text(std::string&& message) {
    // Only invalid text gets a new buffer; valid text keeps the caller's, which is then moved on
    // into the result.
    if (!text::is_valid_utf8(message)) message = text::lossy_utf8(message);
    // Not a braced list: its elements would be copied, text and all.
    ToolResult result;
    result.content.push_back(ToolContent{"text", std::move(message)});
    return result;
}

ToolResult ToolResult::error(std::string_view message) {
    return {{ToolContent{"text", repaired(message)}}, true};
}

// Copies the texts and leaves this result usable; the overload below empties them instead.
Json ToolResult::to_value() const& {
    Json items = Json::array();
    for (const auto& c : content) items.push_back(c.to_value());
    return Json{{"content", std::move(items)}, {"isError", is_error}};
}

Json ToolResult::to_value() && {
    Json items = Json::array();
    for (auto& c : content) {
        // Gives the same keys as ToolContent::to_value, so a change to one form has to be made in
        // the other too.
        Json item = Json::object();
        item["text"] = std::move(c.text);
        item["type"] = std::move(c.type);
        items.push_back(std::move(item));
    }
    return Json{{"content", std::move(items)}, {"isError", is_error}};
}

// Comes out as {"tools":{}}, the tools capability being an empty object.
Json ServerCapabilities::to_value() const {
    return Json{{"tools", tools.to_value()}};
}

Json ServerInfo::to_value() const {
    return Json{{"name", name}, {"version", version}};
}

InitializeResult InitializeResult::current() {
    return {std::string(kProtocolVersion), ServerCapabilities{},
            ServerInfo{std::string(kServerName), std::string(kServerVersion)}};
}

Json InitializeResult::to_value() const {
    return Json{{"protocolVersion", protocol_version},
                {"capabilities", capabilities.to_value()},
                {"serverInfo", server_info.to_value()}};
}

// The schema is already a JSON value and is nested as it is, not as a string.
Json ToolDefinition::to_value() const {
    return Json{{"name", name}, {"description", description}, {"inputSchema", input_schema}};
}

}  // namespace skiv::mcp
