/*
 * Checks how a ClaudeJsonOutput is built from a stream result event, printed as JSON, and turned
 * into an AgentResult. The tests are independent and share only the output() helper, which fills
 * in fixed values so that a case states just what it varies. The exact text, the success rule and
 * the summary length are all pinned down here.
 */
#include "infra/claude/json_output.hpp"

#include <gtest/gtest.h>

namespace skiv::claude {
namespace {

ClaudeJsonOutput output(std::string result, std::string subtype = "success", bool is_error = false) {
    ClaudeJsonOutput o;
    o.subtype = std::move(subtype);
    o.is_error = is_error;
    o.duration_ms = 1234;
    o.num_turns = 3;
    o.result = std::move(result);
    o.session_id = "s-1";
    return o;
}

TEST(ClaudeJsonOutput, FromResultEvent) {
    // The values are given by position: session id, duration, turns, error flag, result, subtype.
    // They all differ, so two swapped fields would be noticed.
    ClaudeStreamEvent::Result e{"sid", 77, 4, true, "answer", "error_max_turns"};
    ClaudeJsonOutput o = ClaudeJsonOutput::from_event(e);
    EXPECT_EQ(o.type, "result");
    EXPECT_EQ(o.subtype, "error_max_turns");
    EXPECT_TRUE(o.is_error);
    EXPECT_EQ(o.duration_ms, 77u);
    EXPECT_EQ(o.num_turns, 4u);
    EXPECT_EQ(o.result, "answer");
    EXPECT_EQ(o.session_id, "sid");
}

TEST(ClaudeJsonOutput, PrettyFormIsExact) {
    // The slash and the multi-byte UTF-8 characters must come out unchanged, while quotes, the
    // newline and the control byte 0x01 are escaped.
    ClaudeJsonOutput o = output("path a/b \"quoted\"\nnext line \xC3\xA9\xE2\x9D\xAF \x01");
    EXPECT_EQ(to_pretty_json(o),
              "{\n"
              "  \"type\": \"result\",\n"
              "  \"subtype\": \"success\",\n"
              "  \"is_error\": false,\n"
              "  \"duration_ms\": 1234,\n"
              "  \"num_turns\": 3,\n"
              "  \"result\": \"path a/b \\\"quoted\\\"\\nnext line \xC3\xA9\xE2\x9D\xAF \\u0001\",\n"
              "  \"session_id\": \"s-1\"\n"
              "}");
    EXPECT_EQ(to_pretty_json(ClaudeJsonOutput{}),
              "{\n  \"type\": \"result\",\n  \"subtype\": \"\",\n  \"is_error\": false,\n  \"duration_ms\": 0,\n"
              "  \"num_turns\": 0,\n  \"result\": \"\",\n  \"session_id\": \"\"\n}");
}

// Success needs both the exact, case-sensitive subtype `success` and a clear error flag.
TEST(ToAgentResult, SuccessRule) {
    struct Case {
        std::string subtype;
        bool is_error;
        bool success;
    } cases[] = {
        {"success", false, true},
        {"Success", false, false},
        {"success", true, false},
        {"error_during_execution", false, false},
        {"", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_agent_result(output("x", c.subtype, c.is_error)).success, c.success) << c.subtype << c.is_error;
}

// The limit is 500 bytes, not characters, and the dots come on top of it. A cut never splits a
// character: after 499 letters the euro sign fills bytes 499 to 501, so the cut moves back to 499;
// after 497 letters it ends at byte 499 and is kept.
TEST(ToAgentResult, SummaryCut) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Case {
        const char* name;
        std::string result;
        std::string summary;
    } cases[] = {
        {"empty", "", ""},
        {"exactly 500", std::string(500, 'a'), std::string(500, 'a')},
        {"501 ascii", std::string(501, 'a'), std::string(500, 'a') + "..."},
        {"char over 499..501", std::string(499, 'a') + euro + "tail", std::string(499, 'a') + "..."},
        {"char ending at 499", std::string(497, 'a') + euro + "tail", std::string(497, 'a') + euro + "..."},
        {"char starting at 500", std::string(500, 'a') + euro, std::string(500, 'a') + "..."},
    };
    for (const auto& c : cases) {
        AgentResult r = to_agent_result(output(c.result));
        EXPECT_EQ(r.summary, c.summary) << c.name;
        EXPECT_EQ(r.raw_result, c.result) << c.name;
    }
}

TEST(ToAgentResult, CopiesTheRest) {
    AgentResult r = to_agent_result(output("", "success"));
    EXPECT_EQ(r.duration_ms, 1234u);
    EXPECT_EQ(r.session_id, "s-1");
    // An empty result is still a present value, not a missing one.
    ASSERT_TRUE(r.raw_result.has_value());
    EXPECT_EQ(*r.raw_result, "");
}

}  // namespace
}  // namespace skiv::claude
