// Agent tools through the binary: list_agents, get_agent_status,
// get_agent_output, wait_for_agent and kill_agent (the last against a
// private tmux server and a real process).

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "mcp/tools/agents.hpp"
#include "mcp/tools/dispatch.hpp"
#include "mcp/tools_state_fixture.hpp"
#include "support/async.hpp"
#include "support/tmux_server.hpp"
#include "util/file_io.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Checks the agent tools by saving a known workspace state, calling a tool and comparing the
// reply, and for kill_agent also the state, processes and panes left behind. The sample state
// feeds the tests and the expected texts, so a change to it has to be carried into the kList texts
// and the local JSON texts. Waiting is tested with several servers at once while the test changes
// the state file under them. KillAgentTest adds a private tmux server and sleeping processes,
// whose ending signals show whom the server touched.
const std::string kA1 = "00000000-0000-4000-8000-000000000011";
const std::string kA2 = "00000000-0000-4000-8000-000000000012";
const std::string kA3 = "00000000-0000-4000-8000-000000000013";
const std::string kA4 = "00000000-0000-4000-8000-000000000014";
// Well formed, but no agent of the sample has it, so lookups get past the UUID check and fail on
// the search. Its letters make upper() change it.
const std::string kUnknown = "00000000-0000-4000-8000-0000000000ff";

std::string upper(std::string s) {
    // The parameter is unsigned char because toupper is undefined for negative values, which a
    // plain char may hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// The id is not escaped, so it must hold no quote or backslash. Braces, blanks and a urn prefix
// are fine.
std::string args_with_id(const std::string& id) { return R"({"agent_id":")" + id + R"("})"; }

// Builds on ToolsFixture for saving state and comparing replies, and adds the sample state and the
// path of an agent's output file. KillAgentTest derives from it to reuse both.
class AgentToolsTest : public ToolsFixture {
protected:
    // Sessions feat (a1 Running interactive, a2 Completed headless with a
    // result) and empty (no agents); a3 Failed shell of feat without result,
    // a4 Queued headless of main.
    WorkspaceState sample() const {
        // Tests reach into this state by position: sessions[1] is feat, and agents[0] to agents[3]
        // are a1 to a4. New entries belong at the end.
        WorkspaceState st = base_state();
        Session main = session(1, "main", SessionStatus::Active);
        main.is_main = true;
        Session feat = session(2, "feat", SessionStatus::Active);
        Session empty = session(3, "empty", SessionStatus::Paused);
        // The first number becomes the tail of the id, so 0x11 is kA1. The last is the creation
        // time in seconds after 12:00:00, so 5 shows up as 12:00:05 in the expected text.
        Agent a1 = agent(0x11, feat, "a1", AgentMode::Interactive, AgentStatus::Running, 5);
        Agent a2 = agent(0x12, feat, "a2", AgentMode::Headless, AgentStatus::Completed, 6);
        // The second argument is in nanoseconds: 250000000 is a quarter of a second and is printed
        // as 12:00:07.250.
        a2.completed_at = at(7, 250000000);
        // The summary holds a quote and a line feed so that escaping is tested. Of the other
        // fields, "sid-1" appears in the get_agent_status reply alone, and "raw text" in none of
        // the expected replies.
        a2.result = AgentResult{true, "all \"done\"\nok", 1234, "sid-1", "raw text"};
        Agent a3 = agent(0x13, feat, "a3", AgentMode::Shell, AgentStatus::failed("Killed via MCP"), 8);
        // A failed agent has an end time but no result, so replies must cope with one being set
        // without the other.
        a3.completed_at = at(9);
        Agent a4 = agent(0x14, main, "a4", AgentMode::Headless, AgentStatus::Queued, 10);
        st.sessions = {main, feat, empty};
        st.agents = {a1, a2, a3, a4};
        return st;
    }

    // Only builds the path. The directory is not created, so each test decides whether the file
    // exists and what kind of file it is. The id must be in the lower-case, dashed form.
    fs::path output_of(const std::string& id) const {
        return StateManager(workspace()).agents_dir() / id / "output.json";
    }
};

// Indented by two blanks as an element of a pretty-printed array, without a comma or line feed at
// the end, so that tests can join the pieces. Missing values are written as null, not left out.
const std::string kList_a1 = R"(  {
    "completed_at": null,
    "created_at": "2024-03-01T12:00:05+00:00",
    "id": "00000000-0000-4000-8000-000000000011",
    "mode": "interactive",
    "name": "a1",
    "parent_session": "00000000-0000-4000-8000-000000000002",
    "prompt": "do the thing",
    "result": null,
    "status": "Running"
  })";
// In the list, result has three keys. The session id that get_agent_status shows is left out here.
const std::string kList_a2 = R"(  {
    "completed_at": "2024-03-01T12:00:07.250+00:00",
    "created_at": "2024-03-01T12:00:06+00:00",
    "id": "00000000-0000-4000-8000-000000000012",
    "mode": "headless",
    "name": "a2",
    "parent_session": "00000000-0000-4000-8000-000000000002",
    "prompt": "do the thing",
    "result": {
      "duration_ms": 1234,
      "success": true,
      "summary": "all \"done\"\nok"
    },
    "status": "Completed"
  })";
const std::string kList_a3 = R"(  {
    "completed_at": "2024-03-01T12:00:09+00:00",
    "created_at": "2024-03-01T12:00:08+00:00",
    "id": "00000000-0000-4000-8000-000000000013",
    "mode": "shell",
    "name": "a3",
    "parent_session": "00000000-0000-4000-8000-000000000002",
    "prompt": "do the thing",
    "result": null,
    "status": "Failed: Killed via MCP"
  })";
// The one sample agent whose parent is main, which is why a filter on feat drops it.
const std::string kList_a4 = R"(  {
    "completed_at": null,
    "created_at": "2024-03-01T12:00:10+00:00",
    "id": "00000000-0000-4000-8000-000000000014",
    "mode": "headless",
    "name": "a4",
    "parent_session": "00000000-0000-4000-8000-000000000001",
    "prompt": "do the thing",
    "result": null,
    "status": "Queued"
  })";

TEST_F(AgentToolsTest, ListAgents) {
    save(sample());
    // Agents come in the order they are stored in the state, not grouped by session or sorted by
    // name.
    const std::string all = "[\n" + kList_a1 + ",\n" + kList_a2 + ",\n" + kList_a3 + ",\n" + kList_a4 + "\n]";
    const std::string feat = "[\n" + kList_a1 + ",\n" + kList_a2 + ",\n" + kList_a3 + "\n]";
    // A session_name that is not text counts as no filter, and so do arguments given as an array:
    // ["feat"] lists all agents. An empty text is a real filter, though, and fails because no
    // session has that name. A session without agents gives [] on one line.
    expect_replies({
        {"list_agents", "{}", ok_reply(all)},
        {"list_agents", R"({"session_name":5})", ok_reply(all)},
        {"list_agents", R"({"session_name":null})", ok_reply(all)},
        {"list_agents", R"(["feat"])", ok_reply(all)},
        {"list_agents", R"({"session_name":"feat"})", ok_reply(feat)},
        {"list_agents", R"({"session_name":"empty"})", ok_reply("[]")},
        {"list_agents", R"({"session_name":"nope"})", error_reply("Session not found: \"nope\"")},
        {"list_agents", R"({"session_name":""})", error_reply("Session not found: \"\"")},
    });
}

// list_agents writes its reply straight out; the text stays what rendering
// the agents' JSON objects pretty gives, also for texts that need escapes.
TEST_F(AgentToolsTest, ListAgentsWritesTheTextOfItsJsonObjects) {
    // Texts that a hand-written JSON writer can get wrong: empty, quotes and backslashes, control
    // characters, multi-byte characters with U+2028 and U+2029, and a very long one. The s suffix
    // keeps the third text whole; as a plain literal it would end at its zero byte.
    const std::string hostile[] = {
        "",
        "quote \" backslash \\ slash / apostrophe '",
        "nul \x00 bell \x07 esc \x1b[0m del \x7f \r\n\t\b\f"s,
        "grüße 😀 \xE2\x80\xA8 \xE2\x80\xA9 </script><!--",
        std::string(70000, 'x'),
    };
    struct Case {
        const char* what;
        std::function<void(WorkspaceState&)> change;
    };
    const Case cases[] = {
        {"no agents", [](WorkspaceState& st) { st.agents.clear(); }},
        {"the sample", [](WorkspaceState&) {}},
        {"hostile names, prompts, summaries and failure messages",
         [&](WorkspaceState& st) {
             // The offsets spread five texts over three fields of four agents. Agent 0 gets text 0
             // as name, 1 as prompt and 2 as summary; agent 3 gets texts 3, 4 and 0. The prompts
             // and summaries are what bring in the long text, number 4.
             for (std::size_t i = 0; i < st.agents.size(); ++i) {
                 Agent& a = st.agents[i];
                 a.name = hostile[i % std::size(hostile)];
                 a.prompt = hostile[(i + 1) % std::size(hostile)];
                 // Success alternates, and the durations are the two ends of the unsigned 64-bit
                 // range. UINT64_MAX would come out wrong from a writer that goes through a signed
                 // or floating-point number.
                 a.result = AgentResult{i % 2 == 0, hostile[(i + 2) % std::size(hostile)],
                                        i == 0 ? 0 : UINT64_MAX, "sid", std::nullopt};
             }
             // The failure message becomes part of the status text, so it needs the same escaping
             // as the other fields.
             st.agents[2].status = AgentStatus::failed(hostile[1] + hostile[2]);
             // This is 12:00:00 on the sample's day plus 7 nanoseconds, a fraction far finer than
             // the milliseconds used elsewhere. The LL suffixes keep the product in 64 bits, where
             // it fits.
             st.agents[3].completed_at = Instant::from_unix_nanos(1709294400LL * 1000000000LL + 7);
         }},
    };
    for (const Case& c : cases) {
        // Each case starts from a new sample, so changes made by one do not leak into the next.
        WorkspaceState st = sample();
        c.change(st);
        save(st);
        mcp::ServerContext ctx{workspace(), {}};
        for (const char* args : {"{}", R"({"session_name":"feat"})"}) {
            // The expected list is built from the state as read back, so both sides start from the
            // same stored values and a difference can only come from the rendering.
            const WorkspaceState loaded = load();
            mcp::Json list = mcp::Json::array();
            for (const Agent& a : loaded.agents) {
                // sessions[1] is feat. Going by the parent's id here repeats the tool's filter
                // without using its code.
                if (std::string(args) != "{}" && a.parent_session != loaded.sessions[1].id) continue;
                // The object must match the list form, whose result has no session_id. The parent
                // is added separately because the get_agent_status form does not carry it.
                mcp::Json item = mcp::tools::agents::agent_object(a, false);
                item["parent_session"] = a.parent_session.to_string();
                list.push_back(std::move(item));
            }
            // Calls the dispatcher in this process instead of going through a server, so the
            // tool's text can be compared without the JSON-RPC reply around it.
            auto r = run_sync(mcp::tools::dispatch(ctx, "list_agents", mcp::Json::parse(args)));
            ASSERT_TRUE(r.ok()) << c.what;
            ASSERT_FALSE(r->is_error) << c.what << ": " << r->content.at(0).text;
            EXPECT_EQ(r->content.at(0).text, mcp::dump_pretty(list)) << c.what << " " << args;
        }
    }
}

TEST_F(AgentToolsTest, GetAgentStatus) {
    save(sample());
    // Compared with the list form, this one has session_id inside result and no parent_session,
    // and it is not indented.
    const std::string a2 = R"({
  "completed_at": "2024-03-01T12:00:07.250+00:00",
  "created_at": "2024-03-01T12:00:06+00:00",
  "id": "00000000-0000-4000-8000-000000000012",
  "mode": "headless",
  "name": "a2",
  "prompt": "do the thing",
  "result": {
    "duration_ms": 1234,
    "session_id": "sid-1",
    "success": true,
    "summary": "all \"done\"\nok"
  },
  "status": "Completed"
})";
    const std::string a4 = R"({
  "completed_at": null,
  "created_at": "2024-03-01T12:00:10+00:00",
  "id": "00000000-0000-4000-8000-000000000014",
  "mode": "headless",
  "name": "a4",
  "prompt": "do the thing",
  "result": null,
  "status": "Queued"
})";
    const Reply missing = error_reply("Missing required parameter: \"agent_id\"");
    // Removing the four dashes leaves the plain form of 32 hex digits, which must find the same
    // agent.
    std::string hex = kA2;
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    // An id may be written with dashes, in braces, with a urn:uuid: prefix or as bare digits, and
    // the reply shows the stored id in the dashed form. Blanks are not trimmed, so a leading one
    // makes the id invalid. An id that is not text, or arguments given as an array, count as
    // missing.
    expect_replies({
        {"get_agent_status", args_with_id(kA2), ok_reply(a2)},
        {"get_agent_status", args_with_id(upper(kA2)), ok_reply(a2)},
        {"get_agent_status", args_with_id("{" + kA2 + "}"), ok_reply(a2)},
        {"get_agent_status", args_with_id("urn:uuid:" + kA2), ok_reply(a2)},
        {"get_agent_status", args_with_id(hex), ok_reply(a2)},
        {"get_agent_status", args_with_id(kA4), ok_reply(a4)},
        {"get_agent_status", "{}", missing},
        {"get_agent_status", R"({"agent_id":12})", missing},
        {"get_agent_status", R"([")" + kA2 + R"("])", missing},
        {"get_agent_status", args_with_id("nope"), error_reply("Invalid agent_id (not a valid UUID): \"nope\"")},
        {"get_agent_status", args_with_id(" " + kA2), error_reply("Invalid agent_id (not a valid UUID): \" " + kA2 + "\"")},
        // The caller's text comes back as sent.
        {"get_agent_status", args_with_id(upper(kUnknown)), error_reply("Agent not found: \"" + upper(kUnknown) + "\"")},
        {"get_agent_status", args_with_id("{" + kUnknown + "}"), error_reply("Agent not found: \"{" + kUnknown + "}\"")},
    });
}

TEST_F(AgentToolsTest, GetAgentOutput) {
    WorkspaceState st = sample();
    // a4's output file is a FIFO: answered at once, never opened for reading.
    // a3's is a directory, a1's holds bytes that are not UTF-8.
    save(st);
    fs::create_directories(output_of(kA2).parent_path());
    // Starts like JSON but is not a JSON document as a whole. The tool must return the file's text
    // unparsed, with its CRLF and both line feeds at the end.
    const std::string content = "{\"result\": \"x\"}\r\nline two \xc3\xa9\n\n";
    std::ofstream(output_of(kA2), std::ios::binary) << content;
    fs::create_directories(output_of(kA1).parent_path());
    std::ofstream(output_of(kA1), std::ios::binary) << "ok \xff\xfe";
    // Makes the path of output.json itself a directory, not just its parent.
    fs::create_directories(output_of(kA3));
    fs::create_directories(output_of(kA4).parent_path());
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A server that opened it that way would hang instead of replying.
    ASSERT_EQ(::mkfifo(output_of(kA4).c_str(), 0600), 0);

    // Read failures carry the prefix "Internal error", while a wrong or unknown id is reported in
    // the same words as by get_agent_status.
    expect_replies({
        {"get_agent_output", args_with_id(upper(kA2)), ok_reply(content)},
        {"get_agent_output", args_with_id(kA1),
         error_reply("Internal error: IO error: stream did not contain valid UTF-8")},
        {"get_agent_output", args_with_id(kA3), error_reply("Internal error: IO error: Is a directory (os error 21)")},
        {"get_agent_output", args_with_id(kA4),
         error_reply("Internal error: IO error: Not a regular file: \"" + output_of(kA4).string() + "\"")},
        {"get_agent_output", "{}", error_reply("Missing required parameter: \"agent_id\"")},
        {"get_agent_output", args_with_id("x"), error_reply("Invalid agent_id (not a valid UUID): \"x\"")},
        {"get_agent_output", args_with_id(kUnknown), error_reply("Agent not found: \"" + kUnknown + "\"")},
    });

    // With the whole directory gone, the reply must be the hint that there may be no output yet,
    // with the expected path, and not a bare I/O error.
    fs::remove_all(StateManager(workspace()).agents_dir());
    expect_replies({{"get_agent_output", args_with_id(kA1),
                     error_reply("Output file not found (agent may not have produced output yet): " +
                                 output_of(kA1).string())}});
}

// The output file is read like read_file reads: refused above the limit.
TEST_F(AgentToolsTest, GetAgentOutputRefusesFilesAboveTheLimit) {
    save(sample());
    // The limit in the message follows the constant, but the size 10485761 below is written out,
    // so it stands for a limit of 10485760 bytes. Changing the constant means changing that text.
    const auto limit = file_io::kMaxTextFileBytes;
    fs::create_directories(output_of(kA1).parent_path());
    // One byte over the limit, the smallest size that must be refused.
    std::ofstream(output_of(kA1), std::ios::binary) << std::string(limit + 1, 'a');
    fs::create_directories(output_of(kA2).parent_path());
    std::ofstream(output_of(kA2), std::ios::binary) << "";
    // Growing an empty file to 1073741824 bytes sets its size without writing the content, so the
    // test stays quick on file systems with sparse files.
    fs::resize_file(output_of(kA2), std::uintmax_t{1} << 30);
    const std::string tail = " bytes (limit " + std::to_string(limit) + " bytes)";
    expect_replies({
        {"get_agent_output", args_with_id(kA1),
         error_reply("Internal error: IO error: File too large: \"" + output_of(kA1).string() + "\" is 10485761" +
                     tail)},
        {"get_agent_output", args_with_id(kA2),
         error_reply("Internal error: IO error: File too large: \"" + output_of(kA2).string() + "\" is 1073741824" +
                     tail)},
    });
}

TEST_F(AgentToolsTest, WaitForAgentAnswersWithoutWaiting) {
    save(sample());
    // The reply of wait_for_agent is a shorter object of its own: the key is agent_id instead of
    // id, and mode, prompt, created_at and the result's session_id are absent.
    const std::string a2 = R"({
  "agent_id": "00000000-0000-4000-8000-000000000012",
  "completed_at": "2024-03-01T12:00:07.250+00:00",
  "name": "a2",
  "result": {
    "duration_ms": 1234,
    "success": true,
    "summary": "all \"done\"\nok"
  },
  "status": "Completed"
})";
    const std::string a3 = R"({
  "agent_id": "00000000-0000-4000-8000-000000000013",
  "completed_at": "2024-03-01T12:00:09+00:00",
  "name": "a3",
  "result": null,
  "status": "Failed: Killed via MCP"
})";
    // The status is looked at before the time-out, so a finished agent is returned even with a
    // time-out of 0, while a running or queued one times out at once. Unlike the other agent
    // tools, this one puts the id in its messages in the normal form: braces and upper case do not
    // come back. Its texts for a missing, malformed or unknown id differ from theirs as well.
    expect_replies({
        // Finished agents reply after the first load, whatever the time-out.
        {"wait_for_agent", args_with_id(kA2), ok_reply(a2)},
        {"wait_for_agent", R"({"agent_id":")" + upper(kA2) + R"(","timeout_secs":0})", ok_reply(a2)},
        {"wait_for_agent", args_with_id(kA3), ok_reply(a3)},
        {"wait_for_agent", R"({"agent_id":")" + kA1 + R"(","timeout_secs":0})",
         error_reply("Timed out after 0s waiting for agent " + kA1 + " (current status: Running)")},
        {"wait_for_agent", R"({"agent_id":"{)" + upper(kA4) + R"(}","timeout_secs":0})",
         error_reply("Timed out after 0s waiting for agent " + kA4 + " (current status: Queued)")},
        {"wait_for_agent", "{}", error_reply("agent_id is required")},
        {"wait_for_agent", R"({"agent_id":7})", error_reply("agent_id is required")},
        {"wait_for_agent", args_with_id("nope"), error_reply("invalid UUID: nope")},
        {"wait_for_agent", args_with_id(upper(kUnknown)), error_reply("agent not found: " + kUnknown)},
    });
}

TEST_F(AgentToolsTest, WaitForAgentPollsUntilTheAgentFinishes) {
    // Time-outs that must not end the wait at once: a text, a negative
    // number (both mean the default) and the largest count (clamped). Each
    // server waits on its own running agent; then the agents finish, one is
    // removed, and every wait ends with what the state says.
    WorkspaceState st = sample();
    // The reference stays valid while agents are added, because the sessions vector does not
    // change.
    const Session& feat = st.sessions[1];
    // The name uses the number in decimal and the id uses it in hex: 0x21 gives an agent named w33
    // whose id ends in 21.
    for (unsigned id : {0x21u, 0x22u, 0x23u, 0x24u})
        st.agents.push_back(agent(id, feat, "w" + std::to_string(id), AgentMode::Headless, AgentStatus::Running));
    save(st);

    // These are JSON source texts, so the first is the string "60", not a number. The fraction 1.5
    // must not end the wait at once either.
    const std::vector<std::pair<unsigned, std::string>> waits = {
        {0x21, R"("60")"}, {0x22, "-1"}, {0x23, "18446744073709551615"}, {0x24, "1.5"}};
    // A server answers its requests in order, so four waits on one server would not show four
    // independent ones. With one server each, they all run at the same time.
    std::vector<std::unique_ptr<ToolServer>> servers;
    for (const auto& [id, timeout] : waits) {
        servers.push_back(std::make_unique<ToolServer>(server_spec()));
        servers.back()->process().send(call_line(
            1, "wait_for_agent", R"({"agent_id":")" + fixed_id_text(id) + R"(","timeout_secs":)" + timeout + "}"));
    }
    // Give every server time for its first load, then change the state.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The change goes through StateManager as one update, so the servers see all four outcomes
    // appear together. Completed, Ingested and Failed each end a wait.
    auto changed = StateManager(workspace()).update([](WorkspaceState& s) -> Result<void> {
        for (Agent& a : s.agents) {
            if (a.id == fixed_id(0x21)) a.status = AgentStatus::Completed;
            if (a.id == fixed_id(0x22)) a.status = AgentStatus::Ingested;
            if (a.id == fixed_id(0x23)) a.status = AgentStatus::failed("gone");
        }
        // Done after the loop, since erasing from the vector while walking over it would
        // invalidate the loop's iterators.
        std::erase_if(s.agents, [](const Agent& a) { return a.id == fixed_id(0x24); });
        return {};
    });
    ASSERT_TRUE(changed.ok()) << changed.error().text();

    // completed_at stays null because the update sets only the status. The wait must therefore go
    // by the status and not by the end time.
    auto body = [](unsigned id, const std::string& status) {
        return "{\n  \"agent_id\": \"" + fixed_id_text(id) + "\",\n  \"completed_at\": null,\n  \"name\": \"w" +
               std::to_string(id) + "\",\n  \"result\": null,\n  \"status\": \"" + status + "\"\n}";
    };
    // Same order as waits, as the loop below pairs them by index. The agent removed during its
    // wait gives an error, not a time-out.
    const std::vector<Reply> expected = {ok_reply(body(0x21, "Completed")), ok_reply(body(0x22, "Ingested")),
                                         ok_reply(body(0x23, "Failed: gone")),
                                         error_reply("agent not found: " + fixed_id_text(0x24))};
    for (std::size_t i = 0; i < servers.size(); ++i) {
        // Blocks until this server replies. Each request was sent with id 1, so each reply is
        // parsed with that id.
        auto line = servers[i]->process().read_line();
        ASSERT_TRUE(line) << "no reply from wait " << i;
        EXPECT_EQ(parse_reply(*line, 1), expected[i]) << waits[i].second;
    }
}

// kill_agent runs tmux for agents with a pane: a private server for all.
class KillAgentTest : public AgentToolsTest {
protected:
    // Gives the server the home directory of the private tmux server instead of that of the user
    // who runs the tests.
    SpawnSpec server_spec() override {
        SpawnSpec s = spec(serve_args());
        s.env["HOME"] = tmux_.home().string();
        return s;
    }
    // Being a member, it is made anew for each test, so panes and sessions do not carry over.
    TmuxServer tmux_;
};

TEST_F(KillAgentTest, StopsPaneAndProcessAndMarksTheAgent) {
    // The session name is the one the workspace state stores for a workspace named w. It starts
    // detached, so the size is given explicitly.
    tmux_.tmux({"new-session", "-d", "-s", "skiv-w", "-n", "feat", "-x", "120", "-y", "40"});
    // The leading = asks tmux for an exact session name instead of a prefix match. With -P and -F
    // the command prints the new pane's id. After both splits the window has three panes, and the
    // first belongs to no agent.
    const std::string pane = tmux_.tmux({"split-window", "-d", "-t", "=skiv-w:feat", "-P", "-F", "#{pane_id}"});
    const std::string shell_pane = tmux_.tmux({"split-window", "-d", "-t", "=skiv-w:feat", "-P", "-F", "#{pane_id}"});
    // a1's recorded process is its run; a2's and a4's are unrelated processes
    // (a stale id reused), one leading its own group, one in the server's group.
    const pid_t sleeper = start_sleeper(agent_marker(kA1));
    const pid_t stranger = start_sleeper();
    const pid_t neighbour = start_sleeper(std::nullopt, /*own_group=*/false);
    // A pid of 0 or below must not get into the state: to kill() such numbers mean process groups,
    // not one process.
    ASSERT_GT(sleeper, 0);
    ASSERT_GT(stranger, 0);
    ASSERT_GT(neighbour, 0);

    WorkspaceState st = sample();
    // a1 is the full case, with both a pane and a process of its own. a2 and a4 record pids whose
    // processes lack the agent's marker, so the server must leave them alone although the numbers
    // match.
    st.agents[0].tmux_pane = pane;
    st.agents[0].pid = static_cast<std::uint32_t>(sleeper);
    st.agents[1].pid = static_cast<std::uint32_t>(stranger);
    st.agents[3].pid = static_cast<std::uint32_t>(neighbour);
    st.agents[2].tmux_pane = shell_pane;  // a shell agent loses its pane, not the window
    st.agents[3].tmux_pane = "bogus";     // never handed to tmux
    save(st);
    // Taken before and after the calls, the two times bracket the completed_at values that the
    // server writes.
    const Instant before = Instant::now();

    // Repeats the id as the caller wrote it, so a3's reply has the braces in it.
    auto killed = [](const std::string& id) {
        return ok_reply("{\n  \"agent_id\": \"" + id + "\",\n  \"status\": \"killed\"\n}");
    };
    const Reply missing = error_reply("Missing required parameter: \"agent_id\"");
    // The first four calls fail on their arguments or the lookup and must change nothing. The
    // other four go through each kind of agent, including the finished a2 and a4 with its unusable
    // pane, and all must report success.
    expect_replies({
        {"kill_agent", "{}", missing},
        {"kill_agent", R"({"agent_id":false})", missing},
        {"kill_agent", args_with_id("nope"), error_reply("Invalid agent_id (not a valid UUID): \"nope\"")},
        {"kill_agent", args_with_id(kUnknown), error_reply("Agent not found: \"" + kUnknown + "\"")},
        {"kill_agent", args_with_id(upper(kA1)), killed(upper(kA1))},
        {"kill_agent", args_with_id(kA2), killed(kA2)},
        {"kill_agent", args_with_id("{" + kA3 + "}"), killed("{" + kA3 + "}")},
        {"kill_agent", args_with_id(kA4), killed(kA4)},
    });
    const Instant after = Instant::now();

    // The marked process was ended by the server with SIGTERM. The two below must still be alive
    // until the test ends them itself, which SIGKILL as the ending signal shows.
    EXPECT_EQ(ended_by(sleeper), SIGTERM);
    EXPECT_EQ(kill_sleeper(stranger), SIGKILL) << "an unrelated process got a signal";
    EXPECT_EQ(kill_sleeper(neighbour), SIGKILL) << "an unrelated process got a signal";
    // Both agents' panes must be gone, while the first pane keeps the window open. Killing the
    // window instead would make the window check below fail.
    const std::string panes = tmux_.tmux({"list-panes", "-t", "=skiv-w:feat", "-F", "#{pane_id}"});
    EXPECT_EQ(panes.find(pane), std::string::npos) << panes;
    EXPECT_EQ(panes.find(shell_pane), std::string::npos) << panes;
    EXPECT_EQ(tmux_.tmux({"list-windows", "-t", "=skiv-w:", "-F", "#{window_name}"}), "feat");

    // Every agent stays, marked Failed whatever it was (a Completed one
    // included), its result untouched.
    WorkspaceState now = load();
    ASSERT_EQ(now.agents.size(), st.agents.size());
    for (std::size_t i = 0; i < now.agents.size(); ++i) {
        const Agent& a = now.agents[i];
        EXPECT_EQ(a.status, AgentStatus::failed("Killed via MCP")) << a.name;
        ASSERT_TRUE(a.completed_at) << a.name;
        EXPECT_GE(*a.completed_at, before);
        EXPECT_LE(*a.completed_at, after);
        // Puts the old status and end time back into a copy and compares whole agents. This covers
        // the remaining fields at once: the result, and also the pid and pane, which stay recorded
        // after the kill.
        Agent unchanged = a;
        unchanged.status = st.agents[i].status;
        unchanged.completed_at = st.agents[i].completed_at;
        EXPECT_EQ(unchanged, st.agents[i]) << a.name;
    }
    EXPECT_EQ(now.sessions, st.sessions);
}

TEST_F(KillAgentTest, StateFailuresAreInternalErrors) {
    // A missing state: nothing to stop, nothing written.
    fs::remove(workspace() / ".skiv" / "workspace.json");
    // The id is checked before the state is loaded, so a malformed one gives its usual message
    // even here, and only a valid one gets as far as the missing state.
    expect_replies({
        {"kill_agent", args_with_id(kA1), error_reply("Internal error: Skiv not initialized. Run `skiv init` first.")},
        {"kill_agent", args_with_id("nope"), error_reply("Invalid agent_id (not a valid UUID): \"nope\"")},
    });
    EXPECT_FALSE(fs::exists(workspace() / ".skiv" / "workspace.json"));
}

}  // namespace
}  // namespace skiv::test
