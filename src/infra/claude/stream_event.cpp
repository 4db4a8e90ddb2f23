/*
 * Parses one line of the agent program's stream output into a typed event. parse_stream_event
 * builds a node tree, and read_stream_event chooses the variant by the "type" member; an assistant
 * event goes on through read_assistant_message to read_content_block for each item. Members are
 * looked up through Reader::fields, where a slot in f matches the position in names and stays null
 * for an absent member. The first error stops the parse and is handed up by SKIV_TRY, so no partly
 * filled event is returned.
 */
#include "infra/claude/stream_event.hpp"

#include <array>

#include "util/json_read.hpp"

namespace skiv::claude {
namespace {

using json::Node;
using json::Reader;

// The tag of an internally tagged object: its "type" member, given once, a string.
skiv::Result<const Node*> read_tag(const Reader& r, const Node& obj, std::string_view expected) {
    static constexpr std::array<std::string_view, 1> names{"type"};
    std::array<const Node*, 1> f{};
    SKIV_TRY_VOID(r.fields(obj, expected, names, f));
    if (!f[0]) return r.missing(obj, "type");
    if (!f[0]->is_string()) return r.invalid_type(*f[0], "variant identifier");
    // Points into the node tree, so the tag is valid only while the caller's root node lives.
    return f[0];
}

// Absence gives an empty string, but a member that is present goes through r.string, whose error
// is passed on.
skiv::Result<std::string> string_or_empty(const Reader& r, const Node* n) {
    if (!n) return std::string();
    return r.string(*n);
}

}  // namespace

skiv::Result<ContentBlock> read_content_block(const Reader& r, const Node& n) {
    SKIV_TRY(const Node* tag, read_tag(r, n, "internally tagged enum ContentBlock"));
    const std::string& type = tag->s;
    if (type == "text") {
        static constexpr std::array<std::string_view, 1> names{"text"};
        std::array<const Node*, 1> f{};
        SKIV_TRY_VOID(r.fields(n, "struct variant ContentBlock::Text", names, f));
        SKIV_TRY(std::string text, r.req_string(n, f[0], "text"));
        return ContentBlock{ContentBlock::Text{std::move(text)}};
    }
    if (type == "tool_use") {
        static constexpr std::array<std::string_view, 2> names{"name", "input"};
        std::array<const Node*, 2> f{};
        SKIV_TRY_VOID(r.fields(n, "struct variant ContentBlock::ToolUse", names, f));
        SKIV_TRY(std::string name, r.req_string(n, f[0], "name"));
        // An absent input becomes JSON null, so a tool call without one is still accepted.
        nlohmann::json input = f[1] ? json::to_value(*f[1]) : nlohmann::json();
        return ContentBlock{ContentBlock::ToolUse{std::move(name), std::move(input)}};
    }
    if (type == "tool_result") {
        static constexpr std::array<std::string_view, 1> names{"content"};
        std::array<const Node*, 1> f{};
        SKIV_TRY_VOID(r.fields(n, "struct variant ContentBlock::ToolResult", names, f));
        nlohmann::json content = f[0] ? json::to_value(*f[0]) : nlohmann::json();
        return ContentBlock{ContentBlock::ToolResult{std::move(content)}};
    }
    // An unfamiliar block type is accepted, so one new kind of block does not cost the whole
    // message; read_stream_event treats an unknown event type as an error instead.
    return ContentBlock{ContentBlock::Unknown{}};
}

skiv::Result<AssistantMessage> read_assistant_message(const Reader& r, const Node& n) {
    static constexpr std::array<std::string_view, 1> names{"content"};
    std::array<const Node*, 1> f{};
    SKIV_TRY_VOID(r.fields(n, "struct AssistantMessage", names, f));
    AssistantMessage m;
    // No content member gives an empty message; a member that is not an array is an error.
    if (!f[0]) return m;
    if (!f[0]->is_array()) return r.invalid_type(*f[0], "a sequence");
    m.content.reserve(f[0]->items.size());
    for (const Node& item : f[0]->items) {
        // One bad block fails the whole message, and with it the event.
        SKIV_TRY(ContentBlock block, read_content_block(r, item));
        m.content.push_back(std::move(block));
    }
    return m;
}

skiv::Result<ClaudeStreamEvent> read_stream_event(const Reader& r, const Node& n) {
    SKIV_TRY(const Node* tag, read_tag(r, n, "internally tagged enum ClaudeStreamEvent"));
    const std::string& type = tag->s;
    if (type == "system") {
        static constexpr std::array<std::string_view, 2> names{"subtype", "session_id"};
        std::array<const Node*, 2> f{};
        SKIV_TRY_VOID(r.fields(n, "struct variant ClaudeStreamEvent::System", names, f));
        ClaudeStreamEvent::System s;
        // subtype is required here, though in a result event it may be absent.
        SKIV_TRY(s.subtype, r.req_string(n, f[0], "subtype"));
        SKIV_TRY(s.session_id, string_or_empty(r, f[1]));
        return ClaudeStreamEvent{std::move(s)};
    }
    if (type == "assistant") {
        static constexpr std::array<std::string_view, 1> names{"message"};
        std::array<const Node*, 1> f{};
        SKIV_TRY_VOID(r.fields(n, "struct variant ClaudeStreamEvent::Assistant", names, f));
        ClaudeStreamEvent::Assistant a;
        // SKIV_TRY expands to several statements, so the braces must stay.
        if (f[0]) {
            SKIV_TRY(a.message, read_assistant_message(r, *f[0]));
        }
        return ClaudeStreamEvent{std::move(a)};
    }
    if (type == "result") {
        // The order here fixes the indexes below: f[3] is is_error and f[5] is subtype. Changing
        // it means renumbering the reads.
        static constexpr std::array<std::string_view, 6> names{"session_id", "duration_ms", "num_turns",
                                                               "is_error",   "result",      "subtype"};
        std::array<const Node*, 6> f{};
        SKIV_TRY_VOID(r.fields(n, "struct variant ClaudeStreamEvent::Result", names, f));
        ClaudeStreamEvent::Result res;
        SKIV_TRY(res.session_id, string_or_empty(r, f[0]));
        if (f[1]) {
            SKIV_TRY(res.duration_ms, r.u64(*f[1]));
        }
        if (f[2]) {
            SKIV_TRY(res.num_turns, r.u32(*f[2]));
        }
        if (f[3]) {
            SKIV_TRY(res.is_error, r.boolean(*f[3]));
        }
        SKIV_TRY(res.result, string_or_empty(r, f[4]));
        SKIV_TRY(res.subtype, string_or_empty(r, f[5]));
        return ClaudeStreamEvent{std::move(res)};
    }
    // The streaming runner logs this error as a warning and goes on with the next line.
    return r.error(*tag, "unknown variant `" + type + "`, expected one of `system`, `assistant`, `result`");
}

skiv::Result<ClaudeStreamEvent> parse_stream_event(std::string_view line) {
    SKIV_TRY(Node root, json::parse(line));
    Reader r{json::Source(line)};
    return read_stream_event(r, root);
}

}  // namespace skiv::claude
