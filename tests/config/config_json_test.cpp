/*
 * Pins the JSON form of the global and workspace settings: the exact text written, the texts that
 * read back, and the input that is refused. Results are checked with ok() before they are
 * dereferenced, since a refused text yields an error instead of a record. Expected records mostly
 * start from a default-constructed config with a few fields changed, so comparing whole records
 * also shows that the untouched fields kept their defaults. The last test works on the writers
 * alone and covers paths that have no valid JSON text.
 */
#include <string>

#include <gtest/gtest.h>

#include "config/config_json.hpp"

namespace skiv {
namespace {

using Kind = SkivError::Kind;

TEST(ConfigJson, DefaultsAreWrittenWithEveryKeyAndNulls) {
    auto global = global_config_to_json(GlobalConfig{});
    ASSERT_TRUE(global.ok());
    // Compared as one exact string, so key order counts too. Optional fields without a value
    // appear as null instead of being dropped.
    EXPECT_EQ(*global,
              R"({"tmux_session_prefix":"skiv-","worktree_suffix":"-skiv-","session_command":null,)"
              R"("session_command_args":[],"template_dirs":[],"clipboard_on_complete":true,)"
              R"("notify_on_complete":true,"max_concurrent_agents":null,"dashboard_key":"[29~",)"
              R"("overview_key":"[33~","escape_time_ms":100})");

    auto workspace = workspace_config_to_json(WorkspaceConfig{});
    ASSERT_TRUE(workspace.ok());
    EXPECT_EQ(*workspace,
              R"({"worktree_base_dir":null,"default_branch":null,"template_dir":null,)"
              R"("session_command":null,"pre_session_hook":null,"post_session_hook":null})");
}

TEST(ConfigJson, EmptyObjectReadsDefaults) {
    auto global = global_config_from_json("{}");
    ASSERT_TRUE(global.ok()) << global.error().text();
    EXPECT_EQ(*global, GlobalConfig{});
    auto workspace = workspace_config_from_json(" { } ");
    ASSERT_TRUE(workspace.ok()) << workspace.error().text();
    EXPECT_EQ(*workspace, WorkspaceConfig{});
}

TEST(ConfigJson, WrittenFormReadsBack) {
    // Fields not named here keep their defaults and must survive the trip as well. The values are
    // picked for their edges: quotes that need escaping, a two-byte UTF-8 character, and the
    // largest 64-bit and 32-bit unsigned numbers.
    const GlobalConfig g{
        .session_command = "agent \"quoted\"",
        .session_command_args = {"-a", "\xC3\xA9"},
        .template_dirs = {"/x", "y"},
        .clipboard_on_complete = false,
        .max_concurrent_agents = 18446744073709551615ull,  // JSON carries the full u64 range
        .escape_time_ms = 4294967295u,
    };
    // The layout may differ between the two forms, but both must parse to the same record.
    for (bool pretty : {false, true}) {
        auto text = global_config_to_json(g, pretty);
        ASSERT_TRUE(text.ok());
        auto back = global_config_from_json(*text);
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(*back, g);
    }

    // Filled by position, so the order of the six values must follow the field order of
    // WorkspaceConfig.
    WorkspaceConfig w{"/trees", "develop", "tpl", "agent", "pre", "post"};
    auto text = workspace_config_to_json(w);
    ASSERT_TRUE(text.ok());
    auto back = workspace_config_from_json(*text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, w);
}

TEST(ConfigJson, AliasesNullsAndUnknownKeys) {
    auto g = global_config_from_json(
        R"({"claude_command":"old","claude_extra_args":["-v"],"max_concurrent_agents":null,"session_command":null,)"
        R"("whatever":{"deep":[1]}})");
    // `session_command` and its alias both given: refused even though one is null.
    ASSERT_FALSE(g.ok());
    // The message uses the main name even when the alias came first in the text, as it does here.
    EXPECT_NE(g.error().message().find("duplicate field `session_command`"), std::string::npos) << g.error().message();

    auto ok = global_config_from_json(
        R"({"claude_command":"old","claude_extra_args":["-v"],"max_concurrent_agents":null,"whatever":{"deep":[1]}})");
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    // The null for max_concurrent_agents reads as no value, which equals the default, and the
    // unknown nested key is skipped. Only the two aliased fields differ.
    GlobalConfig want;
    want.session_command = "old";
    want.session_command_args = {"-v"};
    EXPECT_EQ(*ok, want);

    auto ws = workspace_config_from_json(R"({"claude_command":"ws","default_branch":null})");
    ASSERT_TRUE(ws.ok()) << ws.error().text();
    EXPECT_EQ(ws->session_command, "ws");
    EXPECT_FALSE(ws->default_branch);
}

TEST(ConfigJson, RefusesBadValues) {
    struct Case {
        const char* label;
        const char* text;
        const char* needle;
    };
    // Null is refused for fields that have a plain default, although optional fields accept it.
    // 4294967296 is one more than 32 bits can hold. The twelve-element array has valid values for
    // all eleven fields, so its length alone is at fault.
    const Case global_cases[] = {
        {"args_both_names", R"({"session_command_args":[],"claude_extra_args":[]})",
         "duplicate field `session_command_args`"},
        {"same_key_twice", R"({"dashboard_key":"a","dashboard_key":"b"})", "duplicate field `dashboard_key`"},
        {"null_for_defaulted", R"({"tmux_session_prefix":null})", "invalid type: null"},
        {"null_for_list", R"({"template_dirs":null})", "invalid type: null"},
        {"escape_negative", R"({"escape_time_ms":-1})", "-1"},
        {"escape_too_big", R"({"escape_time_ms":4294967296})", "4294967296"},
        {"escape_float", R"({"escape_time_ms":1.5})", "invalid type"},
        {"max_negative", R"({"max_concurrent_agents":-1})", "-1"},
        {"bool_as_number", R"({"notify_on_complete":1})", "invalid type"},
        {"list_of_numbers", R"({"session_command_args":[1]})", "invalid type"},
        {"string_for_record", R"("config")", "struct GlobalConfig"},
        {"too_many_elements", R"(["a","b",null,[],[],true,true,null,"d","o",1,"extra"])", "invalid length 12"},
        {"positional_wrong_type", R"(["a", 5])", "invalid type"},
        {"not_json", R"({"a":)", "line 1"},
    };
    for (const auto& c : global_cases) {
        SCOPED_TRACE(c.label);
        auto r = global_config_from_json(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), Kind::Json);
        EXPECT_NE(r.error().message().find(c.needle), std::string::npos) << r.error().message();
    }

    // Repeating the alias is reported under the main name too. Null is valid for each of the six
    // fields, so the seven nulls fail only by their count.
    const Case workspace_cases[] = {
        {"both_names", R"({"session_command":"a","claude_command":"b"})", "duplicate field `session_command`"},
        {"alias_twice", R"({"claude_command":"a","claude_command":"b"})", "duplicate field `session_command`"},
        {"path_not_string", R"({"worktree_base_dir":7})", "invalid type"},
        {"string_for_record", R"(true)", "struct WorkspaceConfig"},
        {"too_many_elements", R"([null,null,null,null,null,null,null])", "invalid length 7"},
    };
    for (const auto& c : workspace_cases) {
        SCOPED_TRACE(c.label);
        auto r = workspace_config_from_json(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find(c.needle), std::string::npos) << r.error().message();
    }
}

TEST(ConfigJson, ArrayIsReadPositionally) {
    // Elements fill fields in the order in which the keys are written. The null leaves
    // session_command, the third field, without a value, the list lands in session_command_args,
    // and the seven fields after it keep their defaults.
    auto g = global_config_from_json(R"(["p-", "-s-", null, ["--x"]])");
    ASSERT_TRUE(g.ok()) << g.error().text();
    GlobalConfig want;
    want.tmux_session_prefix = "p-";
    want.worktree_suffix = "-s-";
    want.session_command_args = {"--x"};
    EXPECT_EQ(*g, want);

    // Gives all eleven fields, so the final 5 must arrive in escape_time_ms. One skipped or
    // swapped field would shift the values after it.
    auto full = global_config_from_json(R"(["a","b","c",[],["/t"],false,false,7,"d","o",5])");
    ASSERT_TRUE(full.ok()) << full.error().text();
    EXPECT_EQ(full->session_command, "c");
    EXPECT_EQ(full->template_dirs, std::vector<std::filesystem::path>{"/t"});
    EXPECT_EQ(full->max_concurrent_agents, std::uint64_t{7});
    EXPECT_EQ(full->escape_time_ms, 5u);

    auto empty = global_config_from_json("[]");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, GlobalConfig{});

    auto ws = workspace_config_from_json(R"(["/trees", null, "tpl"])");
    ASSERT_TRUE(ws.ok()) << ws.error().text();
    EXPECT_EQ(ws->worktree_base_dir, std::filesystem::path("/trees"));
    EXPECT_FALSE(ws->default_branch);
    EXPECT_EQ(ws->template_dir, std::filesystem::path("tpl"));
}

TEST(ConfigJson, NonUtf8PathCannotBeWritten) {
    GlobalConfig g;
    // The byte FF cannot occur in UTF-8, so this path has no JSON string form.
    g.template_dirs = {std::filesystem::path("/bad\xFF")};
    json::Writer w(false);
    auto r = write_json(w, g);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::Json);
    // A refusal must leave no half-written object in the writer's output.
    EXPECT_TRUE(w.out().empty());

    WorkspaceConfig ws;
    ws.template_dir = std::filesystem::path("\xC0");
    EXPECT_FALSE(workspace_config_to_json(ws).ok());
}

}  // namespace
}  // namespace skiv
