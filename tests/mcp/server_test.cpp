// The request loop and the protocol as a client sees them over pipes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp/mcp_fixture.hpp"

namespace skiv::test {
namespace {

using nlohmann::json;

// Feeds request lines to a server process and compares its reply lines as exact text, so key
// order, escapes and number forms are all part of the contract checked here. Tests either hand
// over a whole input through run_lines or run_raw and then look at the collected lines, exit
// status and error text, or hold a live child from start() and read replies while its input stays
// open. The unsupported method ping serves as a probe: its error reply carries the id of the
// request it answers. Where silence is the expected result, a ping follows the silent line, since
// a reply that should not exist would show up ahead of the ping's own.
constexpr const char* kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
// The id is fixed at 1, so this text fits only requests that use that id. A change of the server's
// version or protocol version has to be made here too.
constexpr const char* kInitializeReply =
    R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"skiv","version":"0.1.7"}}})";

// Gives one request without a line feed, so callers choose how the line ends. The id goes in as a
// bare number: ping(3) asks with "id":3, and the reply must show the same number.
std::string ping(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
}
// The reply ping(id) must get. An unknown method is a protocol error with code -32601, and the
// message repeats the method's name.
std::string ping_reply(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"error":{"code":-32601,"message":"Method not found: ping"}})";
}

using ServerTest = McpFixture;

// An end of input before the first request is a normal shutdown: status 0, with nothing on either
// output stream.
TEST_F(ServerTest, InputThatEndsAtOnceWritesNothing) {
    Exchange ex = run_raw(spec(serve_args()), "");
    EXPECT_EQ(ex.raw, "");
    EXPECT_EQ(ex.status, 0);
    EXPECT_EQ(ex.err, "");
}

TEST_F(ServerTest, InitializeReplyIsExact) {
    // Whatever version the client asks for, and any number of times.
    Exchange ex = run_lines({kInitialize,
                             R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})"});
    // Stops the test before the indexed reads below, which would run past the end if a reply were
    // missing.
    ASSERT_EQ(ex.lines.size(), 2u);
    EXPECT_EQ(ex.lines[0], kInitializeReply);
    // The second request asks for 1999-01-01 and still gets 2024-11-05. It also carries id 1,
    // which is why the same constant fits both replies.
    EXPECT_EQ(ex.lines[1], kInitializeReply);
    EXPECT_EQ(ex.status, 0);
}

TEST_F(ServerTest, BlankCrlfAndUnterminatedLines) {
    // Blank lines (spaces, CR, a no-break space) are skipped; CRLF reads like LF;
    // the last request needs no line feed.
    std::string input = std::string("\n   \n\r\n\xc2\xa0\n") + ping(1) + "\r\n\t" + ping(2) + " \n" + ping(3);
    // The exact bytes matter here, so the input goes through run_raw. The first ping ends in CRLF,
    // the second has a tab before it and a blank after it, and the third ends with the input;
    // blanks around a request must not make it unreadable.
    Exchange ex = run_raw(spec(serve_args()), input);
    // Exactly three replies: an answer to one of the blank lines would add a fourth entry and fail
    // the comparison.
    EXPECT_EQ(ex.lines, (std::vector<std::string>{ping_reply(1), ping_reply(2), ping_reply(3)}));
    EXPECT_EQ(ex.status, 0);
}

TEST_F(ServerTest, IdsAreEchoedAsRead) {
    struct Case {
        std::string id;
        std::string echoed;
    };
    const std::vector<Case> cases = {
        {"0", "0"},
        {"\"a\"", "\"a\""},
        {"1.0", "1.0"},
        {"-7", "-7"},
        {"18446744073709551615", "18446744073709551615"},
        {R"({"b":1,"a":{"d":2,"c":3}})", R"({"a":{"c":3,"d":2},"b":1})"},
        {R"([3,"x",null])", R"([3,"x",null])"},
        {"\"\\u00e9\\\"\\n\"", "\"\xc3\xa9\\\"\\n\""},
    };
    std::vector<std::string> lines;
    // The id is spliced in as JSON source, so a text id in the table must bring its own quotes.
    for (const auto& c : cases) lines.push_back(R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":"ping"})");
    Exchange ex = run_lines(lines);
    ASSERT_EQ(ex.lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(ex.lines[i], R"({"jsonrpc":"2.0","id":)" + cases[i].echoed +
                                   R"(,"error":{"code":-32601,"message":"Method not found: ping"}})")
            << cases[i].id;
}

// An id of null counts as no id, also in the positional form. notifications/initialized stays
// silent even when it carries an id, as the case with id 5 shows.
TEST_F(ServerTest, NotificationsAreNeverAnswered) {
    // Each of these is handled but answered with nothing; the ping after each
    // shows that its own reply is the next line.
    const std::vector<std::string> silent = {
        R"({"jsonrpc":"2.0","method":"initialize"})",
        R"({"jsonrpc":"2.0","id":null,"method":"initialize"})",
        R"({"jsonrpc":"2.0","method":"tools/list"})",
        R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x"}})",
        R"({"jsonrpc":"2.0","method":"tools/call"})",
        R"({"jsonrpc":"2.0","id":5,"method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","method":"resources/list"})",
        R"(["2.0",null,"ping"])",
    };
    std::vector<std::string> lines;
    std::vector<std::string> expected;
    // Case i is followed by a ping with id i, so the nine cases expect replies 0 to 8 and nothing
    // else. A stray answer shifts the list, and the first entry that differs points at the case
    // that spoke.
    for (std::size_t i = 0; i < silent.size(); ++i) {
        lines.push_back(silent[i]);
        lines.push_back(ping(static_cast<int>(i)));
        expected.push_back(ping_reply(static_cast<int>(i)));
    }
    Exchange ex = run_lines(lines);
    EXPECT_EQ(ex.lines, expected);
    EXPECT_EQ(ex.status, 0);
}

// A line that is not a valid request gets no parse error back, not even when an id could be read
// from it. It also leaves no trace on the error stream and does not end the loop.
TEST_F(ServerTest, UnreadableLinesAreSkipped) {
    const std::vector<std::string> unreadable = {
        "not json",
        R"({"jsonrpc":"2.0","id":1})",                                    // no method
        R"({"id":1,"method":"ping"})",                                    // no jsonrpc
        R"({"jsonrpc":2,"id":1,"method":"ping"})",                        // jsonrpc not text
        R"({"jsonrpc":"2.0","id":1,"method":7})",                         // method not text
        R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})",             // key twice
        R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})",                 // two values
        R"({"jsonrpc":"2.0","id":1,"method":"ping"}x)",                   // trailing garbage
        R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",                  // batch
        R"(["2.0",1])",                                                   // too short
        R"(["2.0",1,"ping",{},5])",                                       // fifth element
        R"("just text")",
        "\xff\xfe{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}",     // not UTF-8
        R"({"jsonrpc":"2.0","id":1,"method":"ping")",                     // cut short
        std::string(100000, '[') + std::string(100000, ']'),              // nested too deep
        "\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}",     // byte-order mark
    };
    std::vector<std::string> lines;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < unreadable.size(); ++i) {
        lines.push_back(unreadable[i]);
        // Ids start at 100 because many of the bad lines carry id 1: a reply to one of them cannot
        // be taken for a ping's reply.
        lines.push_back(ping(100 + static_cast<int>(i)));
        expected.push_back(ping_reply(100 + static_cast<int>(i)));
    }
    Exchange ex = run_lines(lines);
    EXPECT_EQ(ex.lines, expected);
    EXPECT_EQ(ex.status, 0);
    EXPECT_EQ(ex.err, "");
}

TEST_F(ServerTest, LenientRequestShapes) {
    // The version must be present as text, but its value is free, even empty. A key given twice is
    // refused at the top level, as the test above shows, while inside params the last value wins,
    // so case 4 looks for tool b.
    Exchange ex = run_lines({
        R"({"jsonrpc":"1.0","id":1,"method":"ping","extra":[1,2]})",  // version not looked at, unknown key
        R"({"jsonrpc":"","id":2,"method":"ping"})",
        R"(["2.0",3,"tools/call",{"name":"x"}])",  // positional
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"a","name":"b"}})",  // params keep the last
        R"({"jsonrpc":"2.0","id":5,"method":"Initialize"})",  // methods are case-sensitive
    });
    ASSERT_EQ(ex.lines.size(), 5u);
    EXPECT_EQ(ex.lines[0], ping_reply(1));
    EXPECT_EQ(ex.lines[1], ping_reply(2));
    // The positional form is version, id, method, params, and it is answered with an ordinary
    // object.
    EXPECT_EQ(ex.lines[2],
              R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"Unknown tool: x","type":"text"}],"isError":true}})");
    EXPECT_EQ(ex.lines[3],
              R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"text":"Unknown tool: b","type":"text"}],"isError":true}})");
    EXPECT_EQ(ex.lines[4], R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found: Initialize"}})");
}

// Three elements are enough, as params may be left out of the positional form. The count of 20
// goes with the name list in ToolTable; adding a tool changes both.
TEST_F(ServerTest, PositionalToolsList) {
    Exchange ex = run_lines({R"(["2.0",3,"tools/list"])"});
    ASSERT_EQ(ex.lines.size(), 1u);
    json reply = json::parse(ex.lines[0]);
    EXPECT_EQ(reply["id"], 3);
    EXPECT_EQ(reply["result"]["tools"].size(), 20u);
}

TEST_F(ServerTest, ToolsCallParamErrors) {
    struct Case {
        std::string params;  // empty: no params key
        // Spliced unparsed into the expected JSON, so quotes inside a message must already be
        // escaped, as in the case for the string "x".
        std::string message;
    };
    // Absent and null params give the same message. Other values must be an object with a text
    // name or an array of two elements, name and arguments, so arrays of 0 and 3 elements are
    // refused by their length.
    const std::vector<Case> cases = {
        {"", "Missing params for tools/call"},
        {"null", "Missing params for tools/call"},
        {"{}", "Invalid tools/call params: missing field `name`"},
        {R"({"arguments":{}})", "Invalid tools/call params: missing field `name`"},
        {R"("x")", R"(Invalid tools/call params: invalid type: string \"x\", expected struct ToolCallParams)"},
        {"5", "Invalid tools/call params: invalid type: integer `5`, expected struct ToolCallParams"},
        {"true", "Invalid tools/call params: invalid type: boolean `true`, expected struct ToolCallParams"},
        {R"({"name":5})", "Invalid tools/call params: invalid type: integer `5`, expected a string"},
        {R"({"name":null})", "Invalid tools/call params: invalid type: null, expected a string"},
        {"[]", "Invalid tools/call params: invalid length 0, expected struct ToolCallParams with 2 elements"},
        {R"(["a",{},3])", "Invalid tools/call params: invalid length 3, expected struct ToolCallParams with 2 elements"},
    };
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // With params "5" the line ends in ,"params":5} and with an empty text the key is left
        // out, which is a different input from an explicit null. The case's index serves as the
        // id.
        std::string p = cases[i].params.empty() ? "" : R"(,"params":)" + cases[i].params;
        lines.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/call")" + p + "}");
    }
    Exchange ex = run_lines(lines);
    ASSERT_EQ(ex.lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(ex.lines[i], R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                   R"(,"error":{"code":-32602,"message":")" + cases[i].message + R"("}})")
            << cases[i].params;
}

// A call that is well formed but names no known tool is answered with a result marked isError, not
// with a JSON-RPC error. Create_Session fails because tool names are case-sensitive, and null
// arguments are no error in themselves.
TEST_F(ServerTest, UnknownToolIsAnErrorResult) {
    Exchange ex = run_lines({
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x"}})",
        R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":["Create_Session",null]})",
        R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"t\u00e9\"\n","arguments":null}})",
    });
    ASSERT_EQ(ex.lines.size(), 3u);
    EXPECT_EQ(ex.lines[0],
              R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"Unknown tool: x","type":"text"}],"isError":true}})");
    EXPECT_EQ(ex.lines[1],
              R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"text":"Unknown tool: Create_Session","type":"text"}],"isError":true}})");
    // Escapes stay on the one line; non-ASCII is written as UTF-8.
    EXPECT_EQ(ex.lines[2], "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{\"content\":[{\"text\":\"Unknown tool: t\xc3\xa9\\\"\\n\","
                           "\"type\":\"text\"}],\"isError\":true}}");
}

TEST_F(ServerTest, ToolTable) {
    Exchange ex = run_lines({R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"});
    ASSERT_EQ(ex.lines.size(), 1u);
    const std::string& line = ex.lines[0];
    // The first definition as written, keys and properties in sorted order.
    EXPECT_NE(
        line.find(
            R"js({"jsonrpc":"2.0","id":2,"result":{"tools":[{"description":"Create a new skiv session (worktree + tmux window + claude agent)","inputSchema":{"properties":{"base":{"description":"Base ref to create branch from (defaults to default branch)","type":"string"},"branch":{"description":"Branch name (defaults to feat/{name})","type":"string"},"headless":{"description":"Start in headless mode","type":"boolean"},"name":{"description":"Session name (used for branch + tmux window)","type":"string"},"prompt":{"description":"Initial prompt for headless mode","type":"string"},"system_prompt":{"description":"System prompt override","type":"string"},"template":{"description":"Agent template to use","type":"string"}},"required":["name"],"type":"object"},"name":"create_session"},)js"),
        std::string::npos)
        << line;

    // From here on the reply is compared as parsed values, so a failure names the tool or field
    // instead of printing the whole line.
    json tools = json::parse(line)["result"]["tools"];
    ASSERT_EQ(tools.size(), 20u);
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t["name"]);
    // Pins the order of the table as well as its content: a new tool needs its place in this list.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "create_session", "list_sessions", "get_session_detail", "kill_session", "spawn_agent",
                         "list_agents", "get_agent_status", "get_agent_output", "kill_agent", "run_shell_command",
                         "send_prompt", "open_shell", "read_session_output", "get_workspace_status", "wait_for_agent",
                         "get_attention_events", "list_open_files", "open_file", "close_file", "read_file"}));

    // A name that is not in the table gives a null value, so the comparisons below fail cleanly
    // instead of reading a missing schema.
    auto schema = [&](const std::string& name) {
        for (const auto& t : tools)
            if (t["name"] == name) return t["inputSchema"];
        return json();
    };
    // Tools without parameters still have an empty properties object, but no required key.
    for (const char* bare : {"list_sessions", "get_workspace_status", "get_attention_events", "list_open_files"})
        EXPECT_EQ(schema(bare).dump(), R"({"properties":{},"type":"object"})") << bare;
    // With optional parameters alone, required is left out too, not written as an empty array.
    EXPECT_EQ(schema("list_agents").dump(),
              R"({"properties":{"session_name":{"description":"Filter by session name","type":"string"}},"type":"object"})");
    // Two plain strings in braces make a JSON array here, not an object, so the order of the
    // required names is compared as well.
    EXPECT_EQ(schema("run_shell_command")["required"], json({"session_name", "command"}));
    EXPECT_EQ(schema("send_prompt")["required"], json({"session_name", "prompt"}));
    EXPECT_EQ(schema("kill_session").dump(),
              R"({"properties":{"delete_branch":{"description":"Also delete the git branch","type":"boolean"},)"
              R"("force":{"description":"Force kill without confirmation","type":"boolean"},)"
              R"("name":{"description":"Session name to kill","type":"string"}},"required":["name"],"type":"object"})");
    EXPECT_EQ(schema("read_session_output")["properties"]["lines"]["type"], "integer");
    EXPECT_EQ(schema("wait_for_agent")["properties"]["timeout_secs"]["description"], "Timeout in seconds (default: 300)");
    EXPECT_EQ(schema("spawn_agent")["properties"]["interactive"]["type"], "boolean");
    EXPECT_EQ(schema("read_file")["required"], json({"relative_path"}));
}

TEST_F(ServerTest, RequestsSentTogetherAreAnsweredInOrder) {
    auto child = start();
    // All three requests go out before the first reply is read, so the server has to find several
    // lines in what it reads and keep the rest for later.
    ASSERT_TRUE(child->send(ping(1) + "\n" + kInitialize + "\n" + ping(2)));
    EXPECT_EQ(child->read_line(), ping_reply(1));
    EXPECT_EQ(child->read_line(), kInitializeReply);
    EXPECT_EQ(child->read_line(), ping_reply(2));
    // The server keeps serving while its input stays open.
    ASSERT_TRUE(child->send(ping(3)));
    EXPECT_EQ(child->read_line(), ping_reply(3));
    // End of input is what ends the server. Without this, reading the rest and waiting for the
    // exit would not return, as the server would still be waiting for requests.
    child->close_stdin();
    EXPECT_EQ(child->read_rest(), "");
    EXPECT_EQ(child->wait(), 0);
}

TEST_F(ServerTest, LongLinesCrossTheReadBuffer) {
    // Requests far larger than the read buffer, and one split across writes.
    std::string big(300000, 'x');
    // The large text is the id, so it has to be echoed: the reply is as long as the request and
    // tests the way out too.
    std::string req = R"({"jsonrpc":"2.0","id":")" + big + R"(","method":"ping"})";
    auto child = start();
    ASSERT_TRUE(child->send(req));
    EXPECT_EQ(child->read_line(), R"({"jsonrpc":"2.0","id":")" + big +
                                      R"(","error":{"code":-32601,"message":"Method not found: ping"}})");
    // The first write ends after {"jsonrpc" (10 bytes), in the middle of a key and without a line
    // feed. The server must keep that piece until the remainder arrives.
    std::string p = ping(4);
    ASSERT_TRUE(child->send_raw(p.substr(0, 10)));
    ASSERT_TRUE(child->send_raw(p.substr(10) + "\n"));
    EXPECT_EQ(child->read_line(), ping_reply(4));
    child->close_stdin();
    EXPECT_EQ(child->wait(), 0);
}

TEST_F(ServerTest, OverlongLinesAreAnsweredAndSkipped) {
    constexpr std::size_t kLimit = 16777216;
    const std::string too_long =
        R"j({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request line too long (limit 16777216 bytes)"}})j";
    // Padded with blanks to a length; the line feed does not count.
    auto padded = [](std::string line, std::size_t size) {
        // Growing the line adds trailing blanks, which leave the request valid. A size below the
        // line's own length would cut it instead, so sizes must be larger than a ping.
        line.resize(size, ' ');
        return line;
    };
    std::string input;
    // A line of exactly 16777216 bytes is still served. One byte more, in the next line, gives the
    // error with id null, although a ping with id 2 stands at its start.
    input += padded(ping(1), kLimit) + "\n";
    input += padded(ping(2), kLimit + 1) + "\n";
    // This line is 25165824 bytes long, one and a half times the limit, and gets one error, not
    // one for each part. The ping after it shows that reading picks up at the next line.
    input += std::string(kLimit + kLimit / 2, 'x') + "\n";
    input += ping(3) + "\n";
    // Cut off by the end of input.
    input += padded(ping(4), kLimit + 100);
    Exchange ex = run_raw(spec(serve_args()), input);
    // The last entry belongs to the unterminated line: end of input finishes an overlong line just
    // as a line feed does, so it is answered too.
    EXPECT_EQ(ex.lines, (std::vector<std::string>{ping_reply(1), too_long, too_long, ping_reply(3), too_long}));
    EXPECT_EQ(ex.status, 0);
    EXPECT_EQ(ex.err, "");
}

}  // namespace
}  // namespace skiv::test
