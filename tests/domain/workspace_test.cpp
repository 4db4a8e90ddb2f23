/*
 * Checks that a workspace state survives the trip between JSON text and memory in both directions,
 * and that lookups on a state return the right elements. The JSON tests start from two texts, a
 * full one and one that omits the keys with defaults, and derive variants by replacing a fragment,
 * so a test shows just what differs. Loading goes through parse_workspace_state, writing through
 * to_pretty_json or to_compact_json. Expected errors are compared word for word with line and
 * column, so reformatting either text shifts those places. The query tests build their state in
 * code, through a fixture.
 */
#include "domain/workspace.hpp"

#include <string>

#include <gtest/gtest.h>

#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace skiv {
namespace {

// A state file as the store writes it: every key, record order, nulls, the
// message variant spread over three lines, map keys in byte order.
const std::string kFull = R"({
  "workspace": {
    "root": "/w",
    "name": "w",
    "default_branch": "main",
    "remote_url": "git@example.com:o/w.git",
    "worktree_prefix": "w-",
    "worktree_base_dir": "/w/.worktrees",
    "kind": "MultiRepo",
    "repos": [
      {
        "root": "/w/api",
        "name": "api",
        "default_branch": "main",
        "remote_url": null
      },
      {
        "root": "/w/web",
        "name": "web",
        "default_branch": "trunk",
        "remote_url": "https://example.com/web.git"
      }
    ]
  },
  "sessions": [
    {
      "id": "0f8e2d4c-1b3a-4c5d-8e7f-9a0b1c2d3e4f",
      "name": "main",
      "branch": "feat/main",
      "worktree_path": "/w/.worktrees/main",
      "tmux_window": "@1",
      "status": {
        "Failed": "Killed via MCP"
      },
      "claude_session_id": "c-1",
      "template": "reviewer",
      "system_prompt_override": "be \"brief\"\n\\ok\u0001",
      "created_at": "2024-05-01T12:00:00Z",
      "updated_at": "2024-05-01T12:00:00.250Z",
      "agents": [
        "11111111-2222-4333-8444-555555555555",
        "66666666-7777-4888-9999-aaaaaaaaaaaa"
      ],
      "metadata": {
        "description": "résumé ✓",
        "pr_number": 18446744073709551615,
        "parent_session": "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
        "turns": 4294967295
      },
      "is_main": true,
      "repo_worktrees": {
        "Zeta": "/w/s/Zeta",
        "api": "/w/s/api",
        "é": "/w/s/e"
      }
    },
    {
      "id": "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff",
      "name": "second",
      "branch": "feat/second",
      "worktree_path": "/w/.worktrees/second",
      "tmux_window": "@2",
      "status": "Creating",
      "claude_session_id": null,
      "template": null,
      "system_prompt_override": null,
      "created_at": "2024-05-01T12:00:00.000001Z",
      "updated_at": "2024-05-01T12:00:00.000000001Z",
      "agents": [],
      "metadata": {
        "description": null,
        "pr_number": null,
        "parent_session": null,
        "turns": null
      },
      "is_main": false,
      "repo_worktrees": {}
    }
  ],
  "agents": [
    {
      "id": "11111111-2222-4333-8444-555555555555",
      "parent_session": "0f8e2d4c-1b3a-4c5d-8e7f-9a0b1c2d3e4f",
      "name": "a1",
      "mode": "Interactive",
      "status": "Running",
      "template": "fixer",
      "prompt": "fix\tit",
      "system_prompt": "sp",
      "worktree_path": "/w/s",
      "tmux_pane": "%3",
      "pid": 4294967295,
      "claude_session_id": "cs-1",
      "output_file": "/w/.skiv/agents/11111111-2222-4333-8444-555555555555/output.json",
      "result": {
        "success": true,
        "summary": "done",
        "duration_ms": 1500,
        "session_id": "cs-1",
        "raw_result": "raw"
      },
      "created_at": "2024-05-01T12:00:00Z",
      "completed_at": "2024-05-01T12:00:01Z"
    },
    {
      "id": "66666666-7777-4888-9999-aaaaaaaaaaaa",
      "parent_session": "0f8e2d4c-1b3a-4c5d-8e7f-9a0b1c2d3e4f",
      "name": "a2",
      "mode": "Shell",
      "status": {
        "Failed": "exit 1"
      },
      "template": null,
      "prompt": "",
      "system_prompt": null,
      "worktree_path": "/w/s",
      "tmux_pane": null,
      "pid": null,
      "claude_session_id": null,
      "output_file": "/w/.skiv/agents/66666666-7777-4888-9999-aaaaaaaaaaaa/output.json",
      "result": null,
      "created_at": "2024-05-01T12:00:00Z",
      "completed_at": null
    }
  ],
  "tmux_session_name": "skiv-w",
  "open_files": [
    {
      "relative_path": "src/main.rs",
      "extension": "rs"
    },
    {
      "relative_path": "Makefile",
      "extension": ""
    }
  ]
})";

// The smallest state a first state file may hold.
const std::string kMinimal = R"({
  "workspace": {
    "root": "/w",
    "name": "w",
    "default_branch": "main",
    "worktree_prefix": "w-",
    "worktree_base_dir": "/w/.worktrees"
  },
  "sessions": [],
  "agents": [],
  "tmux_session_name": "skiv-w"
})";

// Replaces the first occurrence only, so a fragment that appears several times must be made longer
// until its first hit is the intended one: "\"main\"" in kMinimal hits default_branch. If the
// fragment is absent the test is marked failed and the text comes back unchanged, which keeps a
// test from passing on a variant that was never made.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Loads the full text, writes it back and compares, then looks at single fields. The comparison
// alone would not notice a value that is misread and miswritten in the same way, so the later
// checks compare the loaded values with constants.
TEST(WorkspaceStateJson, FullStateRoundTripsByteForByte) {
    auto state = parse_workspace_state(kFull);
    ASSERT_TRUE(state.ok()) << state.error().message();
    auto text = to_pretty_json(*state);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, kFull);

    EXPECT_EQ(state->workspace.kind, WorkspaceKind::MultiRepo);
    ASSERT_EQ(state->sessions.size(), 2u);
    const Session& s = state->sessions[0];
    EXPECT_EQ(s.status, SessionStatus::failed("Killed via MCP"));
    EXPECT_EQ(s.system_prompt_override, "be \"brief\"\n\\ok\x01");
    // The three map keys are in byte order: "Zeta" starts with 0x5A, "api" with 0x61 and "é" with
    // 0xC3. A locale-aware order would place them differently.
    EXPECT_EQ(s.repo_worktrees.at("é"), "/w/s/e");
    // The stamps are 12:00:00 and 12:00:00.250, a quarter of a second apart, which is 250,000,000
    // nanoseconds. The second session goes down to a single nanosecond, so a coarser clock type
    // would break the round trip above.
    EXPECT_EQ(s.updated_at.unix_nanos() - s.created_at.unix_nanos(), 250'000'000);
    ASSERT_EQ(state->agents.size(), 2u);
    EXPECT_EQ(state->agents[0].result->duration_ms, 1500u);
    // Failed carries a message and is written as an object with one key, while the other statuses
    // are plain strings. Comparing with failed("exit 1") covers both the variant and its message.
    EXPECT_EQ(state->agents[1].status, AgentStatus::failed("exit 1"));
    EXPECT_EQ(state->open_files[1], (OpenFile{"Makefile", ""}));

    auto compact = to_compact_json(*state);
    ASSERT_TRUE(compact.ok());
    // The loaded system prompt override contains a real line feed, so this also shows that the
    // compact writer escapes line feeds inside strings and doesn't merely drop the layout.
    EXPECT_EQ(compact->find('\n'), std::string::npos);
    auto again = parse_workspace_state(*compact);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, *state);
}

// Four keys are missing from kMinimal: remote_url, kind, repos and open_files. They load as
// absent, SingleRepo and two empty lists, and the writer then spells them out, so a file that was
// loaded and saved once holds the complete set of keys.
TEST(WorkspaceStateJson, MissingDefaultedKeysTakeDefaultsAndAreWritten) {
    auto state = parse_workspace_state(kMinimal);
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(state->workspace.kind, WorkspaceKind::SingleRepo);
    EXPECT_TRUE(state->workspace.repos.empty());
    EXPECT_FALSE(state->workspace.remote_url);
    EXPECT_TRUE(state->open_files.empty());
    auto text = to_pretty_json(*state);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, R"({
  "workspace": {
    "root": "/w",
    "name": "w",
    "default_branch": "main",
    "remote_url": null,
    "worktree_prefix": "w-",
    "worktree_base_dir": "/w/.worktrees",
    "kind": "SingleRepo",
    "repos": []
  },
  "sessions": [],
  "agents": [],
  "tmux_session_name": "skiv-w",
  "open_files": []
})");
}

// Puts unknown keys at six levels: top and workspace, repo, session, agent result, open file and
// metadata. Their values include nested arrays, a fraction and a negative number, so skipping must
// step over a whole value of whatever shape. "turns_left" also shows that a key is matched as a
// whole and not by its start.
TEST(WorkspaceStateJson, UnknownKeysAnywhereAreSkippedAndDropped) {
    std::string text = kFull;
    text = replaced(text, R"("workspace": {)", R"("extra_top": {"a": [1, {"b": null}]}, "workspace": { "future": true,)");
    text = replaced(text, R"("name": "api",)", R"("name": "api", "stars": 5,)");
    text = replaced(text, R"("is_main": true,)", R"("is_main": true, "notes": ["x"],)");
    text = replaced(text, R"("duration_ms": 1500,)", R"("duration_ms": 1500, "cost": 0.25,)");
    text = replaced(text, R"("extension": "rs")", R"("extension": "rs", "pinned": false)");
    text = replaced(text, R"("turns": 4294967295)", R"("turns": 4294967295, "turns_left": -1)");
    auto state = parse_workspace_state(text);
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(*to_pretty_json(*state), kFull);
}

// The text lists the keys in the reverse of the order the writer uses, on both levels. Reading
// must therefore go by key name, and a missing key can be known only once the closing brace is
// reached.
TEST(WorkspaceStateJson, KeysInAnyOrder) {
    const std::string text = R"({"open_files":[],"tmux_session_name":"t","agents":[],"sessions":[],)"
                             R"("workspace":{"repos":[],"kind":"SingleRepo","worktree_base_dir":"/b",)"
                             R"("worktree_prefix":"p","remote_url":null,"default_branch":"d","name":"n","root":"/r"}})";
    auto state = parse_workspace_state(text);
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(state->workspace.root, "/r");
    EXPECT_EQ(state->tmux_session_name, "t");
}

// Pins the exact message and place of each kind of load error. The place of a wrong value is its
// last byte: null in the "null kind" case fills columns 51 to 54 of its line, so 54 is reported. A
// missing field is reported at the closing brace of its record, and a duplicate key at the closing
// quote of its second spelling.
TEST(WorkspaceStateJson, ErrorsNameTheProblemAndItsPlace) {
    // The name only labels a failure. The text is built from one of the two base texts or written
    // out, and the message must hold the complete wording including the place.
    struct Case {
        std::string name;
        std::string text;
        std::string message;
    } cases[] = {
        {"missing tmux_session_name",
         replaced(kMinimal, ",\n  \"tmux_session_name\": \"skiv-w\"", ""),
         "missing field `tmux_session_name` at line 11 column 1"},
        {"session without metadata",
         replaced(kFull,
                  "      \"metadata\": {\n        \"description\": null,\n        \"pr_number\": null,\n"
                  "        \"parent_session\": null,\n        \"turns\": null\n      },\n",
                  ""),
         "missing field `metadata` at line 72 column 5"},
        {"workspace without name", replaced(kMinimal, "    \"name\": \"w\",\n", ""),
         "missing field `name` at line 7 column 3"},
        {"lower-case kind",
         replaced(kMinimal, R"("worktree_base_dir": "/w/.worktrees")",
                  R"("worktree_base_dir": "/w/.worktrees", "kind": "multirepo")"),
         "unknown variant `multirepo`, expected `SingleRepo` or `MultiRepo` at line 7 column 61"},
        {"null kind",
         replaced(kMinimal, R"("worktree_base_dir": "/w/.worktrees")",
                  R"("worktree_base_dir": "/w/.worktrees", "kind": null)"),
         "invalid type: null, expected enum WorkspaceKind at line 7 column 54"},
        {"null open_files", replaced(kMinimal, R"("skiv-w")", R"("skiv-w", "open_files": null)"),
         "invalid type: null, expected a sequence at line 11 column 51"},
        {"null repos",
         replaced(kMinimal, R"("worktree_base_dir": "/w/.worktrees")",
                  R"("worktree_base_dir": "/w/.worktrees", "repos": null)"),
         "invalid type: null, expected a sequence at line 7 column 55"},
        {"null required text", replaced(kMinimal, R"("skiv-w")", "null"),
         "invalid type: null, expected a string at line 11 column 27"},
        {"duplicate sessions", replaced(kMinimal, R"("sessions": [],)", R"("sessions": [], "sessions": [],)"),
         "duplicate field `sessions` at line 9 column 28"},
        {"unknown key twice", replaced(kMinimal, R"("sessions": [],)", R"("x": 1, "x": 2, "sessions": [],)"),
         "duplicate field `x` at line 9 column 13"},
        {"workspace as text", replaced(kMinimal, "\"workspace\": {", "\"workspace\": \"w\", \"x\": {"),
         "invalid type: string \"w\", expected struct Workspace at line 2 column 18"},
        {"not an object", "[]", "invalid type: sequence, expected struct WorkspaceState at line 1 column 2"},
        {"repo as list", replaced(kFull, "\"repos\": [\n      {", "\"repos\": [\n      [], {"),
         "invalid type: sequence, expected struct RepoInfo at line 11 column 8"},
        {"open file without extension", replaced(kFull, ",\n      \"extension\": \"rs\"", ""),
         "missing field `extension` at line 130 column 5"},
        {"agent status bare Failed", replaced(kFull, R"("status": "Running")", R"("status": "Failed")"),
         "invalid type: unit variant, expected newtype variant at line 86 column 24"},
        {"agent pid too large", replaced(kFull, R"("pid": 4294967295)", R"("pid": 4294967296)"),
         "invalid value: integer `4294967296`, expected u32 at line 92 column 23"},
        {"trailing text", kMinimal + "\n{}",
         "syntax error while parsing value - unexpected '{'; expected end of input at line 13 column 1"},
        {"key spelled with an escape, twice", replaced(kMinimal, R"("sessions": [],)", R"("sessions": [], "s\u0065ssions": [],)"),
         "duplicate field `sessions` at line 9 column 33"},
        {"byte-order mark", "\xEF\xBB\xBF" + kMinimal, "expected value at line 1 column 1"},
        {"byte-order mark before a fault", "\xEF\xBB\xBF" + kMinimal + "x", "expected value at line 1 column 1"},
        // The whole text is checked before a record's first fault counts.
        {"syntax fault after a type fault", replaced(kMinimal, R"("w-")", "5") + "\n]",
         "syntax error while parsing value - unexpected ']'; expected end of input at line 13 column 1"},
        {"nesting too deep after a type fault",
         replaced(replaced(kMinimal, R"("w-")", "5"), R"("sessions": [],)",
                  R"("sessions": [], "x": )" + std::string(128, '[') + std::string(128, ']') + ","),
         "recursion limit exceeded at line 9 column 151"},
    };
    for (const auto& c : cases) {
        auto r = parse_workspace_state(c.text);
        // Asserting here ends the test at the first text that loads, because the two checks below
        // read error(), which needs a failed result.
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind(), SkivError::Kind::Json) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
}

TEST(WorkspaceStateJson, AcceptsWhatTheJsonParserAccepts) {
    // Each value sits under an unknown key, so only its syntax counts: the
    // state loads exactly when json::parse takes the text, and otherwise
    // fails with json::parse's text and place, also when a type fault
    // ("worktree_prefix": 5) comes first.
    const std::string deep = std::string(126, '[') + std::string(126, ']');  // the root object makes 127
    // The two groups are only for the reader: the loop takes its verdict from json::parse and not
    // from a value's position in this list. The single NUL needs the explicit length, since a
    // plain literal would end at it and repeat the empty value that follows.
    const std::string values[] = {
        "0", "-0", "-9223372036854775808", "-9223372036854775809", "18446744073709551616", "1e-400", "2.5E+3",
        "1.0", R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")", R"("\u0000")", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "[]",
        "{}", R"({"a":{"b":[true,false,null]},"a":1})", deep, "[" + deep + "]",
        // Refused:
        "[[" + deep + "]]", "1e400", "-1e400", "01", "1.", "1.e3", "1e", "-", ".5", "+1", "tru", "nul", "True", "[1,]",
        R"({"a":1,})", R"({"a" 1})", R"({1:2})", "[1 2]", R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")",
        R"("\x")", R"("\u12g4")", "\"a\tb\"", "\"\xFF\"", "\"\xED\xA0\x80\"", "\"\xC3\"", "\"\xF4\x90\x80\x80\"",
        "\"open", std::string("\0", 1), "",
    };
    for (const auto& v : values) {
        // Runs each value twice, with and without a wrong type earlier in the text. This covers a
        // reader that stops at the first type fault and so never sees a later syntax fault.
        for (bool type_fault : {false, true}) {
            std::string text = replaced(kMinimal, R"("sessions": [],)", R"("x": )" + v + R"(, "sessions": [],)");
            if (type_fault) text = replaced(text, R"("w-")", "5");
            auto tree = json::parse(text);
            auto state = parse_workspace_state(text);
            // Three outcomes are possible. A text json::parse refuses must fail with its message
            // in both passes; a well-formed text with the type fault must report that fault; a
            // well-formed text without it must load, as the unknown key is skipped.
            if (!tree.ok()) {
                ASSERT_FALSE(state.ok()) << v;
                EXPECT_EQ(state.error().message(), tree.error().message()) << v;
            } else if (type_fault) {
                ASSERT_FALSE(state.ok()) << v;
                // The number stands after 4 blanks, a quoted key of 17 bytes, a colon and a blank,
                // which puts it at column 24. It stays there for all values, because they are
                // inserted further down.
                EXPECT_EQ(state.error().message(), "invalid type: integer `5`, expected a string at line 6 column 24")
                    << v;
            } else {
                EXPECT_TRUE(state.ok()) << v << ": " << state.error().message();
            }
        }
    }
    // json::parse ends the text at a NUL byte after the value.
    const std::string after_nul = kMinimal + std::string("\0x", 2);
    // The length of 2 keeps the NUL and the "x" behind it. That "x" would be a syntax fault if it
    // were read, so success in both readers shows that they stop at the NUL alike.
    EXPECT_TRUE(json::parse(after_nul).ok());
    EXPECT_TRUE(parse_workspace_state(after_nul).ok());
}

TEST(WorkspaceStateJson, EscapesReadAsTheirCharacters) {
    auto state = parse_workspace_state(replaced(
        replaced(kMinimal, R"("name": "w")", R"("n\u0061me": "\u0077\n\ud83d\ude00")"),
        R"("worktree_base_dir": "/w/.worktrees")", R"("worktree_base_dir": "/w/.worktrees", "kind": "Multi\u0052epo")"));
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(state->workspace.name, "w\n\xF0\x9F\x98\x80");
    EXPECT_EQ(state->workspace.kind, WorkspaceKind::MultiRepo);

    auto quoted = parse_workspace_state(replaced(kMinimal, R"("skiv-w")", R"("a\"b")"));
    ASSERT_TRUE(quoted.ok()) << quoted.error().message();
    EXPECT_EQ(quoted->tmux_session_name, "a\"b");
    // The rejected list holds a string with an escaped quote. The reported column 30 is the
    // closing bracket, so the reader must get past that quote without taking it for the end of the
    // string.
    auto typed = parse_workspace_state(replaced(kMinimal, R"("main")", R"(["a\"b"])"));
    ASSERT_FALSE(typed.ok());
    EXPECT_EQ(typed.error().message(), "invalid type: sequence, expected a string at line 5 column 30");
    // The message quotes the decoded variant, with a real "é" and a real tab, while the column
    // counts the bytes of the source. The escaped spelling takes columns 27 to 36, hence 36.
    auto described = parse_workspace_state(replaced(kMinimal, R"("root": "/w")", R"("root": "/w", "kind": "\u00e9\t")"));
    ASSERT_FALSE(described.ok());
    EXPECT_EQ(described.error().message(),
              "unknown variant `\xC3\xA9\t`, expected `SingleRepo` or `MultiRepo` at line 3 column 36");
}

// JSON counts blank, tab, line feed and carriage return as white space, and the first text ends
// with all four of them. One other byte after the closing brace is enough to refuse the state.
TEST(WorkspaceStateJson, OnlyWhiteSpaceMayFollow) {
    EXPECT_TRUE(parse_workspace_state(kMinimal + " \n\t\r\n").ok());
    EXPECT_FALSE(parse_workspace_state(kMinimal + "x").ok());
}

// File paths may hold arbitrary bytes, but JSON text must be UTF-8, so writing has to fail rather
// than alter a path. The four cases spoil paths at different depths, including one inside a map
// and one in an agent.
TEST(WorkspaceStateJson, PathThatIsNotUtf8CannotBeWritten) {
    auto state = parse_workspace_state(kFull);
    ASSERT_TRUE(state.ok());
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; they work on the
        // copy that the loop passes in.
        void (*spoil)(WorkspaceState&);
    } cases[] = {
        {"workspace root", [](WorkspaceState& s) { s.workspace.root = std::string("/w\xc3"); }},
        {"repo root", [](WorkspaceState& s) { s.workspace.repos[1].root = std::string("/\xff"); }},
        {"repo worktree", [](WorkspaceState& s) { s.sessions[0].repo_worktrees["api"] = std::string("/\xed\xa0\x80"); }},
        {"agent output", [](WorkspaceState& s) { s.agents[1].output_file = std::string("/\x80"); }},
    };
    for (const auto& c : cases) {
        // A fresh copy leaves exactly one bad path per case. Spoiling the shared state would let
        // the first case's path cause all later failures.
        WorkspaceState copy = *state;
        c.spoil(copy);
        // Both writers must refuse the path with the same message, so neither layout can be used
        // to get round the check.
        for (auto render : {to_pretty_json, to_compact_json}) {
            auto r = render(copy);
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters") << c.name;
        }
    }
}

TEST(WorkspaceStateJson, TextThatIsNotUtf8CannotBeWritten) {
    // Written raw, such text would leave a state file that no load accepts.
    auto state = parse_workspace_state(kFull);
    ASSERT_TRUE(state.ok());
    state->tmux_session_name = "skiv-\xff";
    auto r = to_pretty_json(*state);
    ASSERT_FALSE(r.ok());
    // The wording differs from that for paths, so a caller can tell from the message which sort of
    // value was refused.
    EXPECT_EQ(r.error().message(), "text contains invalid UTF-8 characters");
}

// Gives each query test a fresh state of seven sessions and five agents, chosen so that a lookup
// that is too loose returns a wrong element or a wrong count. Tests change it freely, as the
// framework builds a new fixture for every test.
class WorkspaceStateQueries : public ::testing::Test {
protected:
    static Session session(std::string name, SessionStatus status) {
        Session s = Session::create(std::move(name), "b", "/w", "@1");
        s.status = std::move(status);
        return s;
    }
    static Agent agent(const Session& parent, AgentStatus status) {
        Agent a = Agent::create(parent.id, "a", AgentMode::Headless, "p", "/w", "/w/.skiv/agents");
        a.status = std::move(status);
        return a;
    }
    // The name "main" is given to both index 0 and index 4, for the test of the first match.
    // Sessions have to be filled before agents, since the agents take the id of session 0 through
    // a reference into that vector.
    void SetUp() override {
        state.sessions = {session("main", SessionStatus::Active),       session("b", SessionStatus::Paused),
                          session("c", SessionStatus::Creating),        session("d", SessionStatus::failed("x")),
                          session("main", SessionStatus::Archived),     session("e", SessionStatus::Completed),
                          session("f", SessionStatus::Active)};
        const Session& s = state.sessions[0];
        // The third agent has failed with the message "Running". It must not be counted as
        // running, which would happen if statuses were compared by their text.
        state.agents = {agent(s, AgentStatus::Running), agent(s, AgentStatus::Queued),
                        agent(s, AgentStatus::failed("Running")), agent(s, AgentStatus::Running),
                        agent(s, AgentStatus::Ingested)};
    }
    WorkspaceState state;
};

TEST_F(WorkspaceStateQueries, ActiveSessionsAndRunningAgentsKeepFileOrder) {
    // Active and Creating count as active, while Paused, Completed, Archived and failed do not;
    // that leaves indexes 0, 2 and 6. The results are pointers to the stored elements and not
    // copies, so they hold only as long as the vector isn't resized.
    auto active = state.active_sessions();
    ASSERT_EQ(active.size(), 3u);
    EXPECT_EQ(active[0], &state.sessions[0]);
    EXPECT_EQ(active[1], &state.sessions[2]);
    EXPECT_EQ(active[2], &state.sessions[6]);

    auto running = state.running_agents();
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0], &state.agents[0]);
    EXPECT_EQ(running[1], &state.agents[3]);
}

// Name lookup is exact: case counts, blanks are not trimmed and the empty name matches nothing
// here. Lookup by name does not filter by status, and of two equal names the one earlier in the
// vector is returned.
TEST_F(WorkspaceStateQueries, FindersReturnFirstExactMatchOrNull) {
    EXPECT_EQ(state.find_session_by_name("main"), &state.sessions[0]);
    EXPECT_EQ(state.find_session_by_name("Main"), nullptr);
    EXPECT_EQ(state.find_session_by_name(" main"), nullptr);
    EXPECT_EQ(state.find_session_by_name(""), nullptr);

    // A duplicated id: the first wins.
    state.sessions[5].id = state.sessions[2].id;
    EXPECT_EQ(state.find_session_by_id(state.sessions[2].id), &state.sessions[2]);
    EXPECT_EQ(state.find_session_by_id(Uuid::new_v4()), nullptr);
    state.agents[4].id = state.agents[1].id;
    EXPECT_EQ(state.find_agent_by_id(state.agents[1].id), &state.agents[1]);
    EXPECT_EQ(state.find_agent_by_id(Uuid::new_v4()), nullptr);

    // The _mut finders return a pointer to the element itself, so a write through it shows up in
    // the state. The three writes here check that for a session by name, a session by id and an
    // agent by id.
    state.find_session_by_name_mut("main")->status = SessionStatus::Archived;
    EXPECT_EQ(state.sessions[0].status, SessionStatus(SessionStatus::Archived));
    state.find_session_by_id_mut(state.sessions[1].id)->name = "renamed";
    EXPECT_EQ(state.sessions[1].name, "renamed");
    state.find_agent_by_id_mut(state.agents[3].id)->pid = 42;
    EXPECT_EQ(state.agents[3].pid, 42u);
    // A miss gives null in the mutable finders too, so callers must test the pointer before they
    // write through it.
    EXPECT_EQ(state.find_agent_by_id_mut(Uuid::new_v4()), nullptr);
    EXPECT_EQ(state.find_session_by_name_mut("nope"), nullptr);
}

}  // namespace
}  // namespace skiv
