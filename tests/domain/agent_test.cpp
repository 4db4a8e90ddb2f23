/*
 * Checks how an agent record is created, how its mode and status are spelled, and how it passes to
 * and from JSON. Reading goes through `read_text` with the reader for the type under test; writing
 * fills a `json::Writer`, whose text `take` hands over. Faults are compared by message, and nearly
 * everywhere by line and column too, so both the wording and the point where reading stops are
 * fixed. Several record tests splice extra keys into one minimal agent object, which ties their
 * expected columns to its length.
 */
#include "domain/agent.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "read_text.hpp"
#include "util/json_pull.hpp"
#include "util/json_write.hpp"

namespace skiv {
namespace {

// Passing false to the writer gives the form without whitespace that the expected strings use.
std::string compact(const AgentStatus& status) {
    json::Writer w(false);
    write_json(w, status);
    return w.take();
}

// An agent object on one line, with `extra` spliced in before the closing brace.
std::string agent_text(const std::string& extra = "") {
    // `extra` must bring its own leading comma, or be empty. The text before it is 264 characters
    // long and error columns below count from there: `,"name"` adds 7, so that duplicate is
    // reported at column 271. Changing this base shifts those numbers.
    return R"({"id":"11111111-2222-4333-8444-555555555555","parent_session":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
           R"("name":"a1","mode":"Headless","status":"Queued","prompt":"p","worktree_path":"/w",)"
           R"("output_file":"/w/.skiv/agents/x/output.json","created_at":"2024-05-01T12:00:00Z")" +
           extra + "}";
}

TEST(AgentCreate, FillsFieldsAndPlacesOutputUnderAgentsDir) {
    test::TempDir tmp;
    auto agents_dir = tmp.path() / ".skiv" / "agents";
    Uuid parent = Uuid::new_v4();
    // The clock is read on both sides of the call so that `created_at` can be checked by range,
    // with equality allowed for a coarse clock.
    Instant before = Instant::now();
    Agent a = Agent::create(parent, "fixer", AgentMode::Interactive, "fix it", tmp.path() / "wt", agents_dir);
    Instant after = Instant::now();

    // The high four bits of byte 6 hold the version of a UUID.
    EXPECT_EQ(a.id.bytes()[6] >> 4, 4) << "version-4 id";
    EXPECT_EQ(a.parent_session, parent);
    EXPECT_EQ(a.name, "fixer");
    EXPECT_EQ(a.mode, AgentMode::Interactive);
    EXPECT_TRUE(a.status == AgentStatus::Queued);
    // A failure with an empty reason must still differ from the plain variants.
    EXPECT_FALSE(a.status == AgentStatus::failed(""));
    EXPECT_EQ(a.prompt, "fix it");
    EXPECT_EQ(a.worktree_path, tmp.path() / "wt");
    EXPECT_EQ(a.output_file, agents_dir / a.id.to_string() / "output.json");
    EXPECT_FALSE(a.template_name || a.system_prompt || a.tmux_pane || a.pid || a.claude_session_id ||
                 a.result || a.completed_at);
    EXPECT_LE(before, a.created_at);
    EXPECT_LE(a.created_at, after);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".skiv")) << "create touches no file";

    // Identical arguments must still give a new id, and the output directory is named after that
    // id, so two such agents do not share an output file.
    Agent b = Agent::create(parent, "fixer", AgentMode::Interactive, "fix it", tmp.path() / "wt", agents_dir);
    EXPECT_NE(a.id, b.id);
}

TEST(AgentCreate, OutputFileForWorkspaceAtW) {
    Agent a = Agent::create(Uuid::new_v4(), "n", AgentMode::Headless, "p", "/w", "/w/.skiv/agents");
    // Compares the native string because path equality works on components and would overlook a
    // doubled separator.
    EXPECT_EQ(a.output_file.native(), "/w/.skiv/agents/" + a.id.to_string() + "/output.json");
}

// A mode has two spellings: lower case from `to_text`, and capitalised from `debug_text`, which
// matches the JSON name. A status has its capitalised name, with the reason appended after a colon
// for a failure.
TEST(AgentTextForms, ModeAndStatus) {
    EXPECT_EQ(to_text(AgentMode::Headless), "headless");
    EXPECT_EQ(to_text(AgentMode::Interactive), "interactive");
    EXPECT_EQ(to_text(AgentMode::Shell), "shell");
    EXPECT_EQ(debug_text(AgentMode::Headless), "Headless");
    EXPECT_EQ(debug_text(AgentMode::Interactive), "Interactive");
    EXPECT_EQ(debug_text(AgentMode::Shell), "Shell");

    EXPECT_EQ(to_text(AgentStatus(AgentStatus::Queued)), "Queued");
    EXPECT_EQ(to_text(AgentStatus(AgentStatus::Running)), "Running");
    EXPECT_EQ(to_text(AgentStatus(AgentStatus::Completed)), "Completed");
    EXPECT_EQ(to_text(AgentStatus(AgentStatus::Ingested)), "Ingested");
    EXPECT_EQ(to_text(AgentStatus::failed("Killed via MCP")), "Failed: Killed via MCP");
}

TEST(AgentStatusJson, RoundTripsEveryVariant) {
    // Both arrays are walked by one index, so a new variant needs its entry at the same position
    // in each. The failed one carries a reason and is therefore an object with a single key, and
    // the quotes in that reason test escaping both ways.
    const AgentStatus all[] = {AgentStatus::Queued, AgentStatus::Running, AgentStatus::Completed,
                               AgentStatus::failed("boom \"x\""), AgentStatus::Ingested};
    const char* forms[] = {R"("Queued")", R"("Running")", R"("Completed")", R"({"Failed":"boom \"x\""})",
                           R"("Ingested")"};
    for (std::size_t i = 0; i < std::size(all); ++i) {
        EXPECT_EQ(compact(all[i]), forms[i]);
        auto back = read_text(forms[i], read_agent_status);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(*back, all[i]);
    }
}

TEST(AgentStatusJson, RefusesWrongForms) {
    // Columns count from 1 and name the last character read. `"Failed"` with its quotes is 8
    // characters, hence column 8, and in `{"Failed": 5}` the digit sits at 12. The object with two
    // entries is refused only at its closing brace, column 30.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {R"("Failed")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
        {R"("queued")",
         "unknown variant `queued`, expected one of `Queued`, `Running`, `Completed`, `Failed`, `Ingested` "
         "at line 1 column 8"},
        {R"({"Failed": 5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {R"({"Exploded": "x"})",
         "unknown variant `Exploded`, expected one of `Queued`, `Running`, `Completed`, `Failed`, `Ingested` "
         "at line 1 column 11"},
        {R"({"Running": "x"})", "invalid type: newtype variant, expected unit variant at line 1 column 15"},
        {R"({})", "invalid value: map, expected map with a single key at line 1 column 2"},
        {R"({"Failed": "a", "Failed": "b"})", "invalid value: map, expected map with a single key at line 1 column 30"},
        {R"(3)", "invalid type: integer `3`, expected enum AgentStatus at line 1 column 1"},
        {R"(null)", "invalid type: null, expected enum AgentStatus at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto r = read_text(c.text, read_agent_status);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

TEST(AgentModeJson, NamesAreCaseSensitive) {
    for (auto [text, mode] : {std::pair{R"("Headless")", AgentMode::Headless},
                              std::pair{R"("Interactive")", AgentMode::Interactive},
                              std::pair{R"("Shell")", AgentMode::Shell}}) {
        auto m = read_text(text, read_agent_mode);
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(*m, mode);
    }
    // The lower-case `to_text` spelling is not accepted as JSON, so the two forms cannot be
    // swapped.
    auto bad = read_text(R"("headless")", read_agent_mode);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(),
              "unknown variant `headless`, expected one of `Headless`, `Interactive`, `Shell` at line 1 column 10");
}

TEST(AgentJson, PidMustFitU32) {
    // The limit is 2^32 - 1: 4294967295 loads and one more is refused. A whole number written as
    // `1.0` is refused by type, and zero is a present value, distinct from null.
    struct Case {
        std::string pid;
        std::string error;  // empty: loads
    } cases[] = {
        {"4294967295", ""},
        {"0", ""},
        {"null", ""},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"1.0", "invalid type: floating point `1.0`, expected u32"},
        {"\"12\"", "invalid type: string \"12\", expected u32"},
    };
    for (const auto& c : cases) {
        auto a = read_text(agent_text(R"(,"pid":)" + c.pid), read_agent);
        if (c.error.empty()) {
            ASSERT_TRUE(a.ok()) << c.pid << ": " << a.error().message();
            // `std::stoul` would throw on "null", so that case is split off and expects an absent
            // pid.
            if (c.pid != "null") EXPECT_EQ(a->pid, std::stoul(c.pid));
            else EXPECT_FALSE(a->pid);
        } else {
            ASSERT_FALSE(a.ok()) << c.pid;
            // Only the start of the message is compared, because the column varies with the length
            // of the pid text; the next line checks that a position follows.
            EXPECT_EQ(a.error().message().substr(0, c.error.size()), c.error) << a.error().message();
            EXPECT_NE(a.error().message().find(" at line 1 column "), std::string::npos);
        }
    }
}

TEST(AgentJson, OptionalFieldsMissingOrNullReadAsAbsent) {
    auto minimal = read_text(agent_text(), read_agent);
    ASSERT_TRUE(minimal.ok()) << minimal.error().message();
    auto nulls = read_text(agent_text(R"(,"template":null,"system_prompt":null,"tmux_pane":null,"pid":null,)"
                                      R"("claude_session_id":null,"result":null,"completed_at":null)"),
                           read_agent);
    ASSERT_TRUE(nulls.ok()) << nulls.error().message();
    // Once read, a missing key and an explicit null cannot be told apart.
    EXPECT_EQ(*minimal, *nulls);
    EXPECT_FALSE(minimal->result);
    EXPECT_FALSE(minimal->completed_at);

    json::Writer w(false);
    ASSERT_TRUE(write_json(w, *minimal).ok());
    // Absent fields are written as null, not left out, and keys come in the record's fixed order:
    // `template` stands between `status` and `prompt` although the input never had it.
    EXPECT_EQ(w.take(),
              R"({"id":"11111111-2222-4333-8444-555555555555","parent_session":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
              R"("name":"a1","mode":"Headless","status":"Queued","template":null,"prompt":"p",)"
              R"("system_prompt":null,"worktree_path":"/w","tmux_pane":null,"pid":null,)"
              R"("claude_session_id":null,"output_file":"/w/.skiv/agents/x/output.json","result":null,)"
              R"("created_at":"2024-05-01T12:00:00Z","completed_at":null})");
}

TEST(AgentJson, RequiredFieldsAndRecordErrors) {
    // A repeated key is refused as soon as it is read, before its value: `"worktree_path":7`
    // reports the duplicate, not the wrong type. A value of the wrong type is reported at its end,
    // so the array in `{"worktree_path":["/w"]}` gives column 23, its closing bracket. A field
    // missing from `result` is reported at the brace of that inner object.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        // Missing keys are reported in record order at the object's closing brace.
        {R"({"name":"a"})", "missing field `id` at line 1 column 12"},
        {R"({"id":"11111111-2222-4333-8444-555555555555","prompt":"p"})",
         "missing field `parent_session` at line 1 column 58"},
        {agent_text(R"(,"result":{"success":true,"summary":"s","session_id":"x"})"),
         "missing field `duration_ms` at line 1 column 321"},
        {agent_text(R"(,"result":"done")"), "invalid type: string \"done\", expected struct AgentResult at line 1 column 280"},
        {agent_text(R"(,"name":"again")"), "duplicate field `name` at line 1 column 271"},
        {agent_text(R"(,"worktree_path":7)"), "duplicate field `worktree_path` at line 1 column 280"},
        {R"({"id":"not-a-uuid"})", "invalid value: string \"not-a-uuid\", expected a UUID string at line 1 column 18"},
        {R"({"id":5})", "invalid type: integer `5`, expected a UUID string at line 1 column 7"},
        {R"({"worktree_path":["/w"]})", "invalid type: sequence, expected path string at line 1 column 23"},
        {R"({"created_at":"yesterday"})",
         "invalid value: string \"yesterday\", expected an RFC 3339 formatted date and time string at line 1 column 25"},
        {R"("agent")", "invalid type: string \"agent\", expected struct Agent at line 1 column 7"},
        // The first fault in text order wins: the bad id comes before the duplicate.
        {R"({"id":1,"name":"a","name":"b"})", "invalid type: integer `1`, expected a UUID string at line 1 column 7"},
    };
    for (const auto& c : cases) {
        auto r = read_text(c.text, read_agent);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

TEST(AgentJson, InstantsUseShortestExactFractionAndZ) {
    // Fractions are written with 0, 3, 6 or 9 digits, the fewest that lose nothing, so `.5`
    // becomes `.500`. Offsets are converted to UTC: 14:00 at +02:00 is 12:00Z, and 00:30 at -01:00
    // is 01:30Z.
    struct Case {
        std::string read;
        std::string written;
    } cases[] = {
        {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
        {"2024-05-01T12:00:00.250Z", "2024-05-01T12:00:00.250Z"},
        {"2024-05-01T12:00:00.000001Z", "2024-05-01T12:00:00.000001Z"},
        {"2024-05-01T12:00:00.000000001Z", "2024-05-01T12:00:00.000000001Z"},
        {"2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.500Z"},
        {"2024-05-01T14:00:00+02:00", "2024-05-01T12:00:00Z"},
        {"2024-05-01T00:30:00-01:00", "2024-05-01T01:30:00Z"},
    };
    for (const auto& c : cases) {
        std::string text = agent_text(R"(,"completed_at":")" + c.read + "\"");
        auto a = read_text(text, read_agent);
        ASSERT_TRUE(a.ok()) << c.read << ": " << a.error().message();
        json::Writer w(false);
        ASSERT_TRUE(write_json(w, *a).ok());
        std::string out = w.take();
        // The closing quote and brace in the search text rule out extra digits and fix
        // `completed_at` as the last key.
        EXPECT_NE(out.find(R"("completed_at":")" + c.written + "\"}"), std::string::npos) << out;
    }
}

TEST(AgentJson, InvalidUtf8PathCannotBeWritten) {
    // The bytes FF and FE never occur in valid UTF-8. Creating the agent accepts such a path; the
    // error appears only on writing, since the path has no exact form as a JSON string.
    Agent a = Agent::create(Uuid::new_v4(), "n", AgentMode::Shell, "p", std::string("/w/\xff\xfe"), "/w/agents");
    json::Writer w;
    auto r = write_json(w, a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace skiv
