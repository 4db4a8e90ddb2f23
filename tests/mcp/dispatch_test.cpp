// The frame tool handlers share: argument rules, reply forms, value forms,
// and the reading of protocol records whose errors only reach the log.

#include <gtest/gtest.h>

#include <set>

#include "mcp/protocol.hpp"
#include "mcp/tools/dispatch.hpp"
#include "mcp/tools/table.hpp"
#include "support/async.hpp"

namespace skiv::mcp {
namespace {

// Malformed text throws, so a typing error in a test's JSON ends that test instead of passing as
// an absent argument.
Json j(const char* text) { return Json::parse(text); }

// The tools' rules for one argument, read through a row that declares only it.
tools::ToolArgs decode_one(const Json& args, std::string_view key, tools::ArgKind kind) {
    // The last value marks the argument as optional. Without it a missing argument would be
    // refused, and the std::get below would throw because the variant would hold a ToolResult.
    const tools::ToolParam params[] = {{key, kind, true}};
    // The row has no handler; decoding the arguments does not call one.
    const tools::ToolRow row{"probe", params, nullptr};
    return std::get<tools::ToolArgs>(tools::decode_tool_args(row, args));
}
std::optional<std::string> text_arg(const Json& args, std::string_view key) {
    // An optional keeps an absent argument apart from an empty string.
    return decode_one(args, key, tools::ArgKind::Text).opt_text(key);
}
bool strict_flag(const Json& args, std::string_view key) {
    // A flag has no absent state: what is missing or not accepted reads as false.
    return decode_one(args, key, tools::ArgKind::StrictFlag).flag(key);
}
bool lenient_flag(const Json& args, std::string_view key) {
    return decode_one(args, key, tools::ArgKind::LenientFlag).flag(key);
}
std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key) {
    return decode_one(args, key, tools::ArgKind::Count).opt_number(key);
}
// The refusal of a row whose required text argument `key` is missing.
ToolResult missing_parameter(std::string_view key, tools::Missing wording = tools::Missing::Parameter) {
    // The optional mark is left out here, which makes the argument required; decoding an empty
    // object then has to end in a refusal.
    const tools::ToolParam params[] = {{key, tools::ArgKind::Text}};
    const tools::ToolRow row{"probe", params, nullptr, {}, {false, wording}};
    return std::get<ToolResult>(tools::decode_tool_args(row, Json::object()));
}

TEST(ArgumentRules, TextArguments) {
    EXPECT_EQ(text_arg(j(R"({"k":"v"})"), "k"), "v");
    EXPECT_EQ(text_arg(j(R"({"k":"  v "})"), "k"), "  v ");  // not trimmed
    EXPECT_EQ(text_arg(j(R"({"k":""})"), "k"), "");          // empty is present
    // A wrong type counts as absent, not as an error, and so do arguments that are no object at
    // all. Keys are case-sensitive, so "K" does not supply "k".
    for (const char* absent : {R"({"k":5})", R"({"k":null})", R"({"k":true})", R"({"k":["v"]})", R"({"k":{}})",
                               R"({"K":"v"})", R"(["k","v"])", R"("k")", "null"})
        EXPECT_EQ(text_arg(j(absent), "k"), std::nullopt) << absent;
    ToolResult missing = missing_parameter("name");
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.content.at(0).text, "Missing required parameter: \"name\"");
    EXPECT_EQ(missing_parameter("agent_id", tools::Missing::IsRequired).content.at(0).text, "agent_id is required");
}

TEST(ArgumentRules, Flags) {
    struct Case {
        const char* args;
        bool strict;
        bool lenient;
    };
    // The two kinds differ in one case only, the exact string "true". Other capitals and the
    // number 1 are false for both.
    const Case cases[] = {
        {R"({"f":true})", true, true},      {R"({"f":"true"})", false, true},  {R"({"f":"True"})", false, false},
        {R"({"f":"TRUE"})", false, false},  {R"({"f":1})", false, false},      {R"({"f":false})", false, false},
        {R"({"f":"false"})", false, false}, {R"({"f":null})", false, false},   {R"({})", false, false},
        {R"([true])", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strict_flag(j(c.args), "f"), c.strict) << c.args;
        EXPECT_EQ(lenient_flag(j(c.args), "f"), c.lenient) << c.args;
    }
}

TEST(ArgumentRules, Counts) {
    struct Case {
        const char* args;
        std::optional<std::uint64_t> count;
    };
    // Zero is a real count and differs from an absent one. The number must be written as an
    // integer: 1.0 is refused although it is whole, because JSON parsing stores it as a float.
    const Case cases[] = {
        {R"({"n":0})", 0},
        {R"({"n":50})", 50},
        {R"({"n":18446744073709551615})", UINT64_MAX},
        {R"({"n":-1})", std::nullopt},
        {R"({"n":1.5})", std::nullopt},
        {R"({"n":1.0})", std::nullopt},
        {R"({"n":"5"})", std::nullopt},
        {R"({"n":18446744073709551616})", std::nullopt},  // beyond u64: read as a float
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(count_arg(j(c.args), "n"), c.count) << c.args;
}

TEST(ArgumentRules, AgentIds) {
    const std::string id = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
    for (std::string form : {id, std::string("0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B"),
                             std::string("0f8e2a4c1b3d4e5f8a9b0c1d2e3f4a5b"), "{" + id + "}", "urn:uuid:" + id}) {
        auto parsed = tools::parse_agent_id(form);
        ASSERT_TRUE(parsed) << form;
        // Capitals, missing hyphens, braces and the URN prefix are accepted on input, but output
        // has one form: lower case with hyphens.
        EXPECT_EQ(tools::id_form(*parsed), id);
    }
    // One digit too few, one too many and a leading space are all refused; the text is not trimmed
    // first.
    for (std::string bad : {std::string(""), std::string("nope"), id.substr(1), id + "0", " " + id})
        EXPECT_FALSE(tools::parse_agent_id(bad)) << bad;
}

TEST(ReplyForms, PrettyAndCompact) {
    // The input has "b" before "a" and "y" before "x", while the expected texts have them sorted.
    // It also covers the escapes: control characters are escaped, but "/" and the UTF-8 letter are
    // left as they are.
    Json v = j(R"({"b":[1,{"y":null,"x":"a\"\\\n\r\t\b\f\u0001/é"}],"a":{},"c":[]})");
    auto pretty = tools::reply_pretty(v);
    ASSERT_TRUE(pretty.ok());
    EXPECT_FALSE(pretty->is_error);
    EXPECT_EQ(pretty->content.at(0).text,
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {\n"
              "      \"x\": \"a\\\"\\\\\\n\\r\\t\\b\\f\\u0001/\xc3\xa9\",\n"
              "      \"y\": null\n"
              "    }\n"
              "  ],\n"
              "  \"c\": []\n"
              "}");
    // Both pretty forms must give the same text for the same value.
    auto only = tools::reply_pretty_only(v);
    ASSERT_TRUE(only.ok());
    EXPECT_EQ(only->content.at(0).text, pretty->content.at(0).text);
    auto compact = tools::reply_compact(v);
    ASSERT_TRUE(compact.ok());
    EXPECT_EQ(compact->content.at(0).text,
              "{\"a\":{},\"b\":[1,{\"x\":\"a\\\"\\\\\\n\\r\\t\\b\\f\\u0001/\xc3\xa9\",\"y\":null}],\"c\":[]}");
}

TEST(ReplyForms, InvalidUtf8NeverReachesAReply) {
    // Text taken from outside (file names, pane captures) may hold stray bytes.
    Json v = {{"path", std::string("a\xff" "b")}};
    for (auto r : {tools::reply_pretty(v), tools::reply_pretty_only(v), tools::reply_compact(v)}) {
        ASSERT_TRUE(r.ok());
        // The stray byte is replaced by U+FFFD and its neighbours survive. A plain dump would
        // throw on such a string, so each reply form has to ask for replacement.
        EXPECT_NE(r->content.at(0).text.find("a\xef\xbf\xbd" "b"), std::string::npos);
    }
    // A lone lead byte at the end, cut off from the rest of its character, is replaced as well.
    EXPECT_EQ(ToolResult::text("x\xc3").content.at(0).text, "x\xef\xbf\xbd");
    // An empty message still produces a content entry, so at(0) can be read.
    EXPECT_EQ(ToolResult::error("").content.at(0).text, "");
    EXPECT_EQ(tools::path_form(std::filesystem::path("/tmp/a\xfe" "b")), "/tmp/a\xef\xbf\xbd" "b");
}

TEST(ValueForms, Times) {
    // 2024-03-01T12:00:00Z
    const std::int64_t base = 1709294400LL * 1000000000LL;
    // The fraction takes the shortest of zero, three, six or nine digits that loses nothing: 1.5
    // seconds gives ".500", 1000 ns gives ".000001" and 7 ns gives ".000000007".
    EXPECT_EQ(tools::time_form(Instant::from_unix_nanos(base)), "2024-03-01T12:00:00+00:00");
    EXPECT_EQ(tools::time_form(Instant::from_unix_nanos(base + 1500000000LL)), "2024-03-01T12:00:01.500+00:00");
    EXPECT_EQ(tools::time_form(Instant::from_unix_nanos(base + 1000LL)), "2024-03-01T12:00:00.000001+00:00");
    EXPECT_EQ(tools::time_form(Instant::from_unix_nanos(base + 7LL)), "2024-03-01T12:00:00.000000007+00:00");
    EXPECT_EQ(tools::time_form(std::optional<Instant>{}), Json(nullptr));
}

TEST(Dispatch, UnknownNamesAndRegisteredHandlers) {
    ServerContext ctx;
    // Names are matched exactly: capitals or a trailing space make a known name unknown.
    for (const char* name : {"x", "", "LIST_SESSIONS", "list_sessions "}) {
        auto r = test::run_sync(tools::dispatch(ctx, name, Json::object()));
        // An unknown tool is a successful call whose result is marked as an error, so the message
        // travels back as a normal tool reply.
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->is_error);
        EXPECT_EQ(r->content.at(0).text, std::string("Unknown tool: ") + name);
    }
    // Every row is found by its name, names a tool that is offered, once,
    // and has a handler.
    std::set<std::string> offered;
    for (const auto& t : tools::all_tools()) offered.insert(t.name);
    std::set<std::string> seen;
    for (const auto& row : tools::tool_rows()) {
        // Comparing addresses, not names, also shows that the lookup returns this very row and not
        // another one with the same name.
        EXPECT_EQ(tools::find_tool(row.name), &row) << row.name;
        EXPECT_TRUE(offered.count(std::string(row.name))) << row.name;
        EXPECT_TRUE(seen.insert(std::string(row.name)).second) << row.name;
        EXPECT_NE(row.body, nullptr) << row.name;
    }
    // The checks in the loop show that every row is offered; equality adds the other direction,
    // that every offered tool has a row.
    EXPECT_EQ(seen, offered);
}

TEST(Protocol, RequestErrorsNamePosition) {
    struct Case {
        const char* line;
        const char* error;
    };
    // Columns count from 1 and mark the byte where reading stopped. A missing field shows only at
    // the closing brace, column 24; a repeated "id" is noticed at the end of its second key,
    // column 28; a wrong type is noticed at the value, column 12. A byte order mark is not
    // skipped, so it fails at column 1.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1})", "JSON error: missing field `method` at line 1 column 24"},
        {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"m"})", "JSON error: duplicate field `id` at line 1 column 28"},
        {R"({"jsonrpc":2,"method":"m"})", "JSON error: invalid type: integer `2`, expected a string at line 1 column 12"},
        {R"(["2.0",1])", "JSON error: invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 9"},
        {R"(["2.0",1,"m",{},5])",
         "JSON error: invalid length 5, expected struct JsonRpcRequest with 4 elements at line 1 column 18"},
        {R"("x")", "JSON error: invalid type: string \"x\", expected struct JsonRpcRequest at line 1 column 3"},
        {"\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\"}", "JSON error: expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = JsonRpcRequest::parse(c.line);
        ASSERT_FALSE(r.ok()) << c.line;
        EXPECT_EQ(r.error().text(), c.error) << c.line;
    }
    // A request may also be an array, read by position as version, id, method and params. A null
    // id or null params counts as absent.
    auto r = JsonRpcRequest::parse(R"(["2.0",null,"m",null])");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->id);
    EXPECT_FALSE(r->params);
    EXPECT_EQ(r->method, "m");
}

TEST(Protocol, ResponseKeyOrder) {
    auto ok = JsonRpcResponse::success(Json("a"), ToolResult::text("").to_value()).serialize();
    ASSERT_TRUE(ok.ok());
    // The outer keys keep a fixed order, version first, that sorting would not give. Inside
    // "result" the keys are sorted, so "text" comes before "type".
    EXPECT_EQ(*ok, R"({"jsonrpc":"2.0","id":"a","result":{"content":[{"text":"","type":"text"}],"isError":false}})");
    JsonRpcError e = JsonRpcError::internal_error("boom");
    e.data = Json{{"k", 1}};
    auto err = JsonRpcResponse::failure(std::nullopt, e).serialize();
    ASSERT_TRUE(err.ok());
    // Without an id the key is left out, not written as null. Inside the error "data" comes last,
    // after "message", so this order is not alphabetical either.
    EXPECT_EQ(*err, R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"boom","data":{"k":1}}})");
}

TEST(Protocol, CompactTextIsNlohmannsDump) {
    // Picked for the places where two writers could differ: both ends of the 64-bit range,
    // negative zero, floats with and without a fraction, a surrogate pair in a key, invalid UTF-8
    // in a value and in a key, and a string of over 100000 bytes with escapes only at its end.
    const Json values[] = {
        Json::parse(R"({"b":[1,-2,18446744073709551615,-9223372036854775808,0.5,1.0,1e300,-0.0,true,false,null],)"
                    R"("a":{"z":"","y":{},"x":[]},"\u00e9\ud83d\ude00":"\"\\/\b\f\n\r\t\u0001\u001f\u007f"})"),
        Json(std::string("bad \xFF\xFE utf-8 \xC3")),
        Json::object({{std::string("key \xED\xA0\x80"), std::string(100000, 'x') + "\n\"\\"}}),
        Json(3.14159), Json(nullptr), Json::array(),
    };
    // The two texts must match byte for byte. The failure message is dumped as ASCII and cut to
    // 200 characters, which keeps it readable for the broken and the very long values.
    for (const Json& v : values)
        EXPECT_EQ(dump_compact(v), v.dump(-1, ' ', false, Json::error_handler_t::replace)) << v.dump(-1, ' ', true, Json::error_handler_t::replace).substr(0, 200);
}

}  // namespace
}  // namespace skiv::mcp
