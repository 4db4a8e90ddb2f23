/*
 * Checks JSON reading at three levels: parse() building a Node tree, Reader turning nodes into
 * typed fields and numbers, and Pull walking the text item by item. Messages are mostly compared
 * whole, so a change of wording or position fails here. syntax_error() runs beside parse() on the
 * same texts and must reach the same verdict with the same message.
 */
#include "util/json_read.hpp"

#include "util/json_pull.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skiv::json {
namespace {

TEST(JsonParse, ErrorsCarryLineAndColumn) {
    // Columns count from 1 and point at the offending character: the closing brace of the first
    // text is its ninth. Empty text has no character to point at and gives column 0.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"{\"a\": 1,}", "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 9"},
        {"{\"a\": 1}\nx", "syntax error while parsing value - invalid literal; expected end of input at line 2 column 1"},
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

TEST(JsonParse, LeadingByteOrderMarkIsRefused) {
    // The third text also has a trailing comma, yet the mark is what gets reported, since it comes
    // first.
    for (std::string text : {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF", "\xEF\xBB\xBF{\"a\": 1,}"}) {
        auto r = parse(text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "expected value at line 1 column 1");
        EXPECT_EQ(syntax_error(text)->message(), "expected value at line 1 column 1");
    }
    // Anywhere else it is a character like any other.
    EXPECT_TRUE(parse("[\"\xEF\xBB\xBF\"]").ok());
    EXPECT_FALSE(parse(" \xEF\xBB\xBF{}").ok());
}

TEST(JsonParse, SyntaxCheckAgreesWithTheParse) {
    // Includes both sides of the nesting cap (129 open brackets against 128 closed ones), a number
    // too large for a double and a lone surrogate. The test asks only that both functions agree,
    // not which verdict they give.
    const std::string texts[] = {"{\"a\": [1, {\"b\": null}]}", "{\"a\": 1,}", "[1] x", "",
                                 std::string(129, '[') + "1", std::string(128, '[') + std::string(128, ']'),
                                 "1e400", "\"\\ud800\""};
    for (const auto& text : texts) {
        auto tree = parse(text);
        auto check = syntax_error(text);
        ASSERT_EQ(tree.ok(), !check.has_value()) << text;
        if (check) {
            EXPECT_EQ(check->message(), tree.error().message()) << text;
        }
    }
}

TEST(JsonParse, InvalidUtf8InsideStringIsRefused) {
    auto r = parse("\"a\xff\"");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("at line 1"), std::string::npos);
}

TEST(JsonParse, NestingIsCapped) {
    std::string deep(200000, '[');
    auto r = parse(deep);
    ASSERT_FALSE(r.ok());
    // The error points at the 129th bracket, so parsing stops there instead of recursing through
    // all 200000.
    EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 129");
    std::string ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(parse(ok).ok());
}

TEST(JsonParse, NumbersKeepTheirForm) {
    auto r = parse("[0, -3, 18446744073709551615, 1.0, 2.5e3]");
    ASSERT_TRUE(r.ok());
    const auto& items = r->items;
    EXPECT_EQ(items[0].kind, Node::Kind::UInt);
    EXPECT_EQ(items[1].kind, Node::Kind::Int);
    // The largest unsigned 64-bit value, which neither a signed 64-bit integer nor a double can
    // hold exactly.
    EXPECT_EQ(items[2].u, 18446744073709551615ull);
    EXPECT_EQ(items[3].kind, Node::Kind::Float);
    EXPECT_EQ(to_value(items[3]).dump(), "1.0");
}

TEST(JsonParse, UntypedValueKeepsLastDuplicateAndSortsKeys) {
    auto v = parse_value(R"({"b": 1, "a": {"z": 1, "y": 2}, "b": 3})");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->dump(), R"({"a":{"y":2,"z":1},"b":3})");
}

TEST(JsonReader, FieldsRefuseDuplicatesAndReportMissing) {
    constexpr std::array<std::string_view, 2> names{"name", "count"};
    std::string text = "{\n  \"name\": \"x\",\n  \"name\": \"y\"\n}";
    auto node = parse(text);
    ASSERT_TRUE(node.ok());
    Reader rd{Source(text)};
    // Slots follow the order of `names`: got[0] is for name and got[1] for count. A field that is
    // absent leaves its slot null, and the caller reports it with missing().
    std::array<const Node*, 2> got{};
    auto r = rd.fields(*node, "struct Thing", names, got);
    ASSERT_FALSE(r.ok());
    // The position is the closing quote of the second key: two spaces and six characters reach
    // column 8.
    EXPECT_EQ(r.error().message(), "duplicate field `name` at line 3 column 8");

    std::string text2 = "{\"name\": \"x\"}";
    auto node2 = parse(text2);
    Reader rd2{Source(text2)};
    ASSERT_TRUE(rd2.fields(*node2, "struct Thing", names, got).ok());
    EXPECT_EQ(got[1], nullptr);
    // A missing field has no place of its own, so the position is the end of the object, its
    // closing brace at column 13.
    EXPECT_EQ(rd2.missing(*node2, "count").message(), "missing field `count` at line 1 column 13");

    auto arr = parse("[1]");
    // This Reader has no Source to locate the node in, so the message ends without line and
    // column.
    auto bad = Reader{}.fields(*arr, "struct Thing", names, got);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "invalid type: sequence, expected struct Thing");
}

TEST(JsonReader, ScalarTypesAndRanges) {
    struct Case {
        std::string text;
        std::string u32_error;  // empty: reads fine
    } cases[] = {
        {"4294967295", ""},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"1.5", "invalid type: floating point `1.5`, expected u32"},
        {"\"7\"", "invalid type: string \"7\", expected u32"},
        {"null", "invalid type: null, expected u32"},
    };
    for (const auto& c : cases) {
        auto n = parse(c.text);
        ASSERT_TRUE(n.ok()) << c.text;
        auto r = Reader{}.u32(*n);
        if (c.u32_error.empty()) EXPECT_TRUE(r.ok()) << c.text;
        else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error().message(), c.u32_error);
        }
    }
}

// The count that sizes a list before its items are read: exact for valid
// text, whatever the strings inside hold, and never above the cap.
TEST(JsonPull, ItemsAheadCountsTheOpenArrayOnly) {
    struct Case {
        std::string text;
        std::size_t most;
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {"[]", 100, 0},
        {"[ \n\t ]", 100, 0},
        {"[null]", 100, 1},
        {"[1, 2.5e3, -7, true, false, null]", 100, 6},
        {R"([[1,2],{"a":[3,4],"b":{"c":5}},[]])", 100, 3},
        {R"(["a,b", "c]d", "e}f{", "[", "{"])", 100, 5},
        {R"(["q\"],[", "back\\", "\\\"", "\\\\"])", 100, 4},
        {R"([{"k":"v\\"},{"k":"w\"}\""}], 9, 9])", 100, 2},
        {"[1,2,3,4,5,6]", 4, 4},
        {"[1,2,3", 100, 3},        // no closing bracket: what was seen
        {R"(["open)", 100, 1},    // nor a closing quote
    };
    for (const Case& c : cases) {
        Pull p(c.text);
        ASSERT_TRUE(p.begin_array("a sequence").ok()) << c.text;
        // Brackets, braces and commas inside strings or nested values do not count, nor does
        // anything past the array's own closing bracket. Six items under a cap of 4 give 4.
        EXPECT_EQ(p.items_ahead(c.most), c.count) << c.text;
        // Texts that are not valid JSON stop here, as next_item() and skip() are expected to
        // succeed below.
        if (!json::parse(c.text).ok()) continue;
        // The scan moves nothing: the items read afterwards are the ones counted.
        std::size_t read = 0;
        for (;;) {
            auto more = p.next_item();
            ASSERT_TRUE(more.ok()) << c.text;
            if (!*more) break;
            ASSERT_TRUE(p.skip().ok()) << c.text;
            ++read;
        }
        EXPECT_EQ(std::min(read, c.most), c.count) << c.text;
    }
}

}  // namespace
}  // namespace skiv::json
