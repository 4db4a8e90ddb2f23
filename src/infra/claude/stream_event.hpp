#pragma once
// One line of the agent program's stream-json output, read strictly: a JSON
// object tagged by its "type" key. Keys a variant does not name are ignored;
// a wrong type, a key twice, a missing required key or trailing text make the
// whole line unreadable. Content blocks of an unknown type are kept as Unknown.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"

namespace skiv::json {
struct Node;
class Reader;
}  // namespace skiv::json

namespace skiv::claude {

struct ContentBlock {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct ToolUse {
        std::string name;
        nlohmann::json input;  // null when missing
        bool operator==(const ToolUse&) const = default;
    };
    struct ToolResult {
        nlohmann::json content;  // null when missing
        bool operator==(const ToolResult&) const = default;
    };
    struct Unknown {
        bool operator==(const Unknown&) const = default;
    };

    std::variant<Text, ToolUse, ToolResult, Unknown> value;

    bool operator==(const ContentBlock&) const = default;
};

struct AssistantMessage {
    std::vector<ContentBlock> content;
    bool operator==(const AssistantMessage&) const = default;
};

struct ClaudeStreamEvent {
    struct System {
        std::string subtype;
        std::string session_id;
        bool operator==(const System&) const = default;
    };
    struct Assistant {
        AssistantMessage message;
        bool operator==(const Assistant&) const = default;
    };
    struct Result {
        std::string session_id;
        std::uint64_t duration_ms = 0;
        std::uint32_t num_turns = 0;
        bool is_error = false;
        std::string result;
        std::string subtype;
        bool operator==(const Result&) const = default;
    };

    std::variant<System, Assistant, Result> value;

    const System* system() const { return std::get_if<System>(&value); }
    const Assistant* assistant() const { return std::get_if<Assistant>(&value); }
    const Result* result() const { return std::get_if<Result>(&value); }

    bool operator==(const ClaudeStreamEvent&) const = default;
};

// Reads a whole line (only white space may follow the object). The error is
// SkivError::Json with the reader's message and place.
skiv::Result<ClaudeStreamEvent> parse_stream_event(std::string_view line);

skiv::Result<ClaudeStreamEvent> read_stream_event(const json::Reader& r, const json::Node& n);
skiv::Result<AssistantMessage> read_assistant_message(const json::Reader& r, const json::Node& n);
skiv::Result<ContentBlock> read_content_block(const json::Reader& r, const json::Node& n);

}  // namespace skiv::claude
