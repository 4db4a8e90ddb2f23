/*
 * Feeds single lines of agent output to parse_stream_event and checks either the event it builds
 * or the error it reports. The two tables together mark the border between what is tolerated and
 * what is refused: absent optional keys, unnamed keys and unknown content blocks pass, while wrong
 * types, out-of-range numbers, duplicate keys and unknown event types do not. Each line is parsed
 * by itself, so the order of the rows does not matter.
 */
#include "infra/claude/stream_event.hpp"

#include <gtest/gtest.h>

namespace skiv::claude {
namespace {

using Event = ClaudeStreamEvent;
using Block = ContentBlock;

// Absent keys fall back to defaults: a missing session id becomes an empty string, a missing
// message an empty one, and a missing tool input or tool result content a JSON null. A bare
// `{"type":"result"}` is therefore a valid event, and `type` may come last. The largest numbers
// are the limits of 64 and 32 unsigned bits and must survive without rounding.
TEST(StreamEvent, ReadsEachVariant) {
    struct Case {
        std::string line;
        Event expected;
    } cases[] = {
        {R"({"type":"system","subtype":"init","session_id":"s-1","tools":["Read"]})", {Event::System{"init", "s-1"}}},
        {R"({"type":"system","subtype":"init"})", {Event::System{"init", ""}}},
        {R"({"session_id":"s-2","subtype":"compact","type":"system"})", {Event::System{"compact", "s-2"}}},
        {R"({"type":"assistant"})", {Event::Assistant{}}},
        {R"({"type":"assistant","message":{}})", {Event::Assistant{}}},
        {R"({"type":"assistant","message":{"id":"m","content":[
             {"type":"text","text":"hi"},
             {"type":"tool_use","id":"t","name":"Read","input":{"file_path":"a.txt","n":[1,2]}},
             {"type":"tool_use","name":"Bash"},
             {"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"ok"}]},
             {"type":"tool_result"},
             {"type":"thinking","thinking":"hmm","signature":5}]}})",
         {Event::Assistant{AssistantMessage{{
             Block{Block::Text{"hi"}},
             Block{Block::ToolUse{"Read", nlohmann::json{{"file_path", "a.txt"}, {"n", {1, 2}}}}},
             Block{Block::ToolUse{"Bash", nullptr}},
             Block{Block::ToolResult{nlohmann::json::array({{{"type", "text"}, {"text", "ok"}}})}},
             Block{Block::ToolResult{nullptr}},
             Block{Block::Unknown{}},
         }}}}},
        {R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1234,"num_turns":2,"result":"done","session_id":"s-3","total_cost_usd":0.5})",
         {Event::Result{"s-3", 1234, 2, false, "done", "success"}}},
        {R"({"type":"result"})", {Event::Result{}}},
        {R"({"type":"result","duration_ms":18446744073709551615,"num_turns":4294967295,"is_error":true})",
         {Event::Result{"", 18446744073709551615ull, 4294967295u, true, "", ""}}},
        // Keys a variant does not name are ignored.
        {R"({"type":"system","subtype":"init","extra":1,"more":[2]})", {Event::System{"init", ""}}},
        // White space around the object is fine.
        {"  {\"type\":\"system\",\"subtype\":\"init\"} \t\n", {Event::System{"init", ""}}},
    };
    for (const auto& c : cases) {
        auto r = parse_stream_event(c.line);
        // Fatal, because the next line dereferences the parsed value.
        ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().text();
        EXPECT_EQ(*r, c.expected) << c.line;
    }
}

// A key that is present but null is an error, even where leaving it out is allowed, as with
// `message`. Repeated keys are refused, including ones that are otherwise ignored, such as
// `extra`. One bad content block rejects the whole event: the last text block in the list holds 1,
// and the good block before it is not returned. 4294967296 is one more than 32 bits can hold.
TEST(StreamEvent, RefusesUnreadableLines) {
    struct Case {
        std::string line;
        // Column 18 in the first row is the closing brace: `{"subtype":"init"}` is 18 characters
        // long, and only at its end is it certain that `type` is absent.
        std::string message;  // the reader's message, place included
    } cases[] = {
        {R"({"subtype":"init"})", "missing field `type` at line 1 column 18"},
        {R"({"type":"mystery"})", "unknown variant `mystery`, expected one of `system`, `assistant`, `result`"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"type":"system"})", "missing field `subtype`"},
        {R"({"type":"system","subtype":null})", "invalid type: null, expected a string"},
        {R"({"type":"system","subtype":"init","session_id":7})", "invalid type: integer `7`, expected a string"},
        {R"({"type":"system","type":"system","subtype":"x"})", "duplicate field `type`"},
        {R"({"type":"result","num_turns":1,"num_turns":2})", "duplicate field `num_turns`"},
        {R"({"type":"system","subtype":"init","extra":1,"extra":2})", "duplicate field `extra`"},
        {R"({"type":"result","num_turns":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"type":"result","num_turns":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"result","duration_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"type":"result","is_error":"false"})", "invalid type: string \"false\", expected a boolean"},
        {R"({"type":"result","result":null})", "invalid type: null, expected a string"},
        {R"({"type":"assistant","message":null})", "invalid type: null, expected struct AssistantMessage"},
        {R"({"type":"assistant","message":{"content":{}}})", "invalid type: map, expected a sequence"},
        {R"({"type":"assistant","message":{"content":[{"type":"text"}]}})", "missing field `text`"},
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{}}]}})", "missing field `name`"},
        {R"({"type":"assistant","message":{"content":[{"text":"no tag"}]}})", "missing field `type`"},
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":1}]}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"type":"system","subtype":"init"} trailing)", "at line 1 column"},
        {R"({"type":"system","subtype":"init"}{})", "at line 1 column"},
        {R"({"type":"system")", "at line 1 column"},
        {"[1,2]", "invalid type: sequence, expected internally tagged enum ClaudeStreamEvent"},
    };
    for (const auto& c : cases) {
        auto r = parse_stream_event(c.line);
        ASSERT_FALSE(r.ok()) << c.line;
        EXPECT_EQ(r.error().kind(), SkivError::Kind::Json) << c.line;
        // Searches for a part of the message, so most rows can leave out the position. The rows
        // with trailing or cut-off text do the opposite and ask only that a position is given, not
        // which wording precedes it.
        EXPECT_NE(r.error().message().find(c.message), std::string::npos)
            << c.line << "\n  got: " << r.error().message();
    }
}

}  // namespace
}  // namespace skiv::claude
