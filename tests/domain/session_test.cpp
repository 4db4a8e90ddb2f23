/*
 * Checks how a session is created, written as JSON and read back, including the wording of errors.
 * Most JSON tests take the valid line built by session_text, change one piece and hand it to
 * read_text, which first confirms that the text is still valid JSON. A failure after that comes
 * from the session reader, not from broken syntax. As the texts stay on one line, expected error
 * columns can be worked out from string lengths.
 */
#include "domain/session.hpp"

#include <string>

#include <gtest/gtest.h>

#include "read_text.hpp"
#include "util/json_pull.hpp"
#include "util/json_write.hpp"

namespace skiv {
namespace {

// Accepts write_json overloads that return nothing as well as those that return a result. The
// branch is chosen at compile time, since calling ok() on void would not compile.
template <class T>
std::string compact(const T& value) {
    json::Writer w(false);
    if constexpr (std::is_void_v<decltype(write_json(w, value))>) write_json(w, value);
    else EXPECT_TRUE(write_json(w, value).ok());
    return w.take();
}

// A session object on one line with `extra` spliced in before the closing brace.
std::string session_text(const std::string& extra = "") {
    // `extra` must bring its own leading comma, because the text before it ends with the metadata
    // object. Optional and defaulted keys are left out so that tests can see what absence gives.
    return R"({"id":"0f8e2d4c-1b3a-4c5d-8e7f-9a0b1c2d3e4f","name":"s","branch":"feat/s","worktree_path":"/w/s",)"
           R"("tmux_window":"@1","status":"Active","created_at":"2024-05-01T12:00:00Z",)"
           R"("updated_at":"2024-05-01T12:00:00Z","agents":[],"metadata":{})" +
           extra + "}";
}

TEST(SessionCreate, StartsCreatingWithEqualTimesAndEmptyExtras) {
    // The two readings bracket the call, so created_at can be checked without knowing the exact
    // time.
    Instant before = Instant::now();
    Session s = Session::create("feature", "feat/feature", "/w/.worktrees/feature", "@7");
    Instant after = Instant::now();
    // A UUID keeps its version in the upper four bits of byte 6: 0x4B >> 4 gives 4.
    EXPECT_EQ(s.id.bytes()[6] >> 4, 4) << "version-4 id";
    EXPECT_EQ(s.name, "feature");
    EXPECT_EQ(s.branch, "feat/feature");
    EXPECT_EQ(s.worktree_path, "/w/.worktrees/feature");
    EXPECT_EQ(s.tmux_window, "@7");
    EXPECT_EQ(s.status, SessionStatus(SessionStatus::Creating));
    EXPECT_FALSE(s.claude_session_id || s.template_name || s.system_prompt_override);
    EXPECT_EQ(s.created_at, s.updated_at);
    EXPECT_LE(before, s.created_at);
    EXPECT_LE(s.created_at, after);
    EXPECT_TRUE(s.agents.empty());
    EXPECT_EQ(s.metadata, SessionMetadata{});
    EXPECT_FALSE(s.is_main);
    EXPECT_TRUE(s.repo_worktrees.empty());
    EXPECT_NE(Session::create("a", "b", "c", "d").id, s.id);
}

// Each status is written and then read back, so a reader and writer that drift apart fail here. A
// failure carries a reason, which makes its JSON an object instead of a plain string; an empty
// reason keeps that form.
TEST(SessionStatusForms, TextAndJson) {
    struct Case {
        SessionStatus status;
        std::string text;
        std::string json;
    } cases[] = {
        {SessionStatus::Creating, "Creating", R"("Creating")"},
        {SessionStatus::Active, "Active", R"("Active")"},
        {SessionStatus::Paused, "Paused", R"("Paused")"},
        {SessionStatus::Completed, "Completed", R"("Completed")"},
        {SessionStatus::failed("Killed via MCP"), "Failed: Killed via MCP", R"({"Failed":"Killed via MCP"})"},
        {SessionStatus::failed(""), "Failed: ", R"({"Failed":""})"},
        {SessionStatus::Archived, "Archived", R"("Archived")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_text(c.status), c.text);
        EXPECT_EQ(compact(c.status), c.json);
        auto back = read_text(c.json, read_session_status);
        ASSERT_TRUE(back.ok()) << c.json << ": " << back.error().message();
        EXPECT_EQ(*back, c.status);
    }
    auto bare = read_text(R"("Failed")", read_session_status);
    ASSERT_FALSE(bare.ok());
    // The column is that of the closing quote: the input is 8 characters long, quotes included.
    EXPECT_EQ(bare.error().message(), "invalid type: unit variant, expected newtype variant at line 1 column 8");
    auto lower = read_text(R"("active")", read_session_status);
    ASSERT_FALSE(lower.ok());
    EXPECT_EQ(lower.error().message(),
              "unknown variant `active`, expected one of `Creating`, `Active`, `Paused`, `Completed`, `Failed`, "
              "`Archived` at line 1 column 8");
}

TEST(SessionJson, DefaultsAndRequiredKeys) {
    auto s = read_text(session_text(), read_session);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_FALSE(s->is_main);
    EXPECT_TRUE(s->repo_worktrees.empty());
    EXPECT_EQ(s->metadata, SessionMetadata{});
    // The output is fuller than the input: absent optionals appear as null and defaulted members
    // are spelled out.
    EXPECT_EQ(compact(*s),
              R"({"id":"0f8e2d4c-1b3a-4c5d-8e7f-9a0b1c2d3e4f","name":"s","branch":"feat/s","worktree_path":"/w/s",)"
              R"("tmux_window":"@1","status":"Active","claude_session_id":null,"template":null,)"
              R"("system_prompt_override":null,"created_at":"2024-05-01T12:00:00Z",)"
              R"("updated_at":"2024-05-01T12:00:00Z","agents":[],)"
              R"("metadata":{"description":null,"pr_number":null,"parent_session":null,"turns":null},)"
              R"("is_main":false,"repo_worktrees":{}})");

    struct Case {
        std::string drop;  // key whose member is removed
        std::string message;
    } cases[] = {
        {R"(,"metadata":{})", "missing field `metadata`"},
        {R"(,"agents":[])", "missing field `agents`"},
        {R"("id":"0f8e2d4c-1b3a-4c5d-8e7f-9a0b1c2d3e4f",)", "missing field `id`"},
        {R"(,"tmux_window":"@1")", "missing field `tmux_window`"},
    };
    for (const auto& c : cases) {
        std::string text = session_text();
        // Each `drop` takes one comma along so the rest stays valid JSON. It must match the base
        // text exactly, since erase throws when find returns npos.
        text.erase(text.find(c.drop), c.drop.size());
        auto r = read_text(text, read_session);
        ASSERT_FALSE(r.ok()) << c.drop;
        // A missing key is known only once the object closes, so the error sits on the last brace,
        // whose column equals the text length.
        EXPECT_EQ(r.error().message(), c.message + " at line 1 column " + std::to_string(text.size()));
    }
}

// Defaults apply to absent keys alone; an explicit null is a type error.
TEST(SessionJson, NullForDefaultedOrRequiredFieldFails) {
    struct Case {
        std::string extra;
        std::string message;
    } cases[] = {
        {R"(,"is_main":null)", "invalid type: null, expected a boolean"},
        {R"(,"repo_worktrees":null)", "invalid type: null, expected a map"},
        {R"(,"repo_worktrees":{"api":1})", "invalid type: integer `1`, expected path string"},
        {R"(,"is_main":"yes")", "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases) {
        auto r = read_text(session_text(c.extra), read_session);
        ASSERT_FALSE(r.ok()) << c.extra;
        EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message) << r.error().message();
    }
    std::string text = session_text();
    // 13 is the length of `"metadata":{}`, so just that member is swapped.
    text.replace(text.find(R"("metadata":{})"), 13, R"("metadata":null)");
    auto r = read_text(text, read_session);
    ASSERT_FALSE(r.ok());
    // The null ends right before the session's closing brace, one column short of the text length.
    EXPECT_EQ(r.error().message(),
              "invalid type: null, expected struct SessionMetadata at line 1 column " + std::to_string(text.size() - 1));
}

TEST(SessionJson, MetadataAndRepoWorktrees) {
    std::string text = session_text();
    // Uses the largest u64 and u32 values, plus an unknown key `x` whose array value the reader
    // has to skip.
    text.replace(text.find(R"("metadata":{})"), 13,
                 R"("metadata":{"description":"d","pr_number":18446744073709551615,)"
                 R"("parent_session":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","turns":4294967295,"x":[1]},)"
                 R"("is_main":true,"repo_worktrees":{"web":"/s/web","API":"/s/API","api":"/s/api","é":"/s/e"})");
    auto ok = read_text(text, read_session);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->metadata.pr_number, 18446744073709551615ull);
    EXPECT_EQ(ok->metadata.turns, 4294967295u);
    EXPECT_TRUE(ok->is_main);
    // Upper-case ids read; they are written lower-case. Map keys go out in byte order.
    std::string out = compact(*ok);
    // `x` is not written back. Byte order puts A (0x41) before a (0x61) and w (0x77); é comes last
    // because its UTF-8 form starts with 0xC3.
    EXPECT_NE(out.find(R"("metadata":{"description":"d","pr_number":18446744073709551615,)"
                       R"("parent_session":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","turns":4294967295},)"
                       R"("is_main":true,"repo_worktrees":{"API":"/s/API","api":"/s/api","web":"/s/web","é":"/s/e"}})"),
              std::string::npos)
        << out;

    struct Case {
        std::string metadata;
        std::string message;
    } cases[] = {
        {R"({"turns":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"pr_number":-5})", "invalid value: integer `-5`, expected u64"},
        {R"({"parent_session":"nope"})", "invalid value: string \"nope\", expected a UUID string"},
        {R"({"description":"a","description":"b"})", "duplicate field `description`"},
        {R"([])", "invalid type: sequence, expected struct SessionMetadata"},
    };
    for (const auto& c : cases) {
        std::string t = session_text();
        // Finds the metadata value, as the base text holds no other `{}`.
        t.replace(t.find("{}"), 2, c.metadata);
        auto r = read_text(t, read_session);
        ASSERT_FALSE(r.ok()) << c.metadata;
        EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message) << r.error().message();
    }

    auto dup = read_text(session_text(R"(,"repo_worktrees":{"api":"/a","api":"/b"})"), read_session);
    ASSERT_FALSE(dup.ok());
    // The 22 characters run through the blank after the name. A repeated map key is an error, so
    // neither path silently wins.
    EXPECT_EQ(dup.error().message().substr(0, 22), "duplicate field `api` ");
}

// The ids are given in descending order, so a reader that sorted them would fail.
TEST(SessionJson, AgentIdsKeepOrder) {
    std::string text = session_text();
    text.replace(text.find(R"("agents":[])"), 11,
                 R"("agents":["22222222-2222-4222-8222-222222222222","11111111-1111-4111-8111-111111111111"])");
    auto s = read_text(text, read_session);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_EQ(s->agents.size(), 2u);
    EXPECT_EQ(s->agents[0].to_string(), "22222222-2222-4222-8222-222222222222");
    EXPECT_EQ(s->agents[1].to_string(), "11111111-1111-4111-8111-111111111111");

    text = session_text();
    text.replace(text.find(R"("agents":[])"), 11, R"("agents":"none")");
    auto bad = read_text(text, read_session);
    ASSERT_FALSE(bad.ok());
    // find gives the zero-based index of the opening quote; adding the 6 characters of `"none"`
    // gives the one-based column of the closing quote.
    EXPECT_EQ(bad.error().message(), "invalid type: string \"none\", expected a sequence at line 1 column " +
                                         std::to_string(text.find("\"none\"") + 6));
}

}  // namespace
}  // namespace skiv
