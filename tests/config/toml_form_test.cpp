/*
 * Checks the TOML form of both settings records in each direction, on strings in memory and
 * without touching files. Reader tests compare whole records against expected ones, and a
 * parameterised suite runs the refused global texts through one shared check. Writer tests fix the
 * exact layout, then feed the text back to the reader, so reader and writer must agree on names,
 * escapes and absent keys. Values that TOML cannot hold must fail in the writer instead of
 * producing text that would not read back.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "config/toml_read.hpp"
#include "config/toml_write.hpp"

namespace skiv {
namespace {

using Kind = SkivError::Kind;

TEST(GlobalConfigToml, EmptyTextReadsDefaults) {
    auto c = global_config_from_toml("");
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(*c, GlobalConfig{});
    // Spelled out as literals because the comparison above would still hold if a default in
    // GlobalConfig itself changed.
    EXPECT_EQ(c->tmux_session_prefix, "skiv-");
    EXPECT_EQ(c->worktree_suffix, "-skiv-");
    EXPECT_EQ(c->dashboard_key, "[29~");
    EXPECT_EQ(c->overview_key, "[33~");
    EXPECT_EQ(c->escape_time_ms, 100u);
    EXPECT_TRUE(c->clipboard_on_complete);
    EXPECT_TRUE(c->notify_on_complete);
    EXPECT_FALSE(c->session_command);
    EXPECT_FALSE(c->max_concurrent_agents);
}

TEST(GlobalConfigToml, ReadsEveryKeyAndSkipsUnknownOnes) {
    // Key names are case-sensitive: Escape_Time_Ms is an unknown key here, and its string value
    // would be refused if it were taken for the number. The table stands last because in TOML the
    // keys after a header belong to that table.
    auto c = global_config_from_toml(R"(
tmux_session_prefix = "p-"
worktree_suffix = "-w-"
session_command = "my-agent"
session_command_args = ["--a", "--b"]
template_dirs = ["/t1", "rel/t2"]
clipboard_on_complete = false
notify_on_complete = false
max_concurrent_agents = 4
dashboard_key = "[1~"
overview_key = "[2~"
escape_time_ms = 0
Escape_Time_Ms = "not mine"
future_key = { nested = [1, 2.5, true] }

[some_table]
x = 1
)");
    ASSERT_TRUE(c.ok()) << c.error().text();
    // Every field differs from its default, so a key that the reader missed would show up in the
    // comparison.
    GlobalConfig want;
    want.tmux_session_prefix = "p-";
    want.worktree_suffix = "-w-";
    want.session_command = "my-agent";
    want.session_command_args = {"--a", "--b"};
    want.template_dirs = {"/t1", "rel/t2"};
    want.clipboard_on_complete = false;
    want.notify_on_complete = false;
    want.max_concurrent_agents = 4;
    want.dashboard_key = "[1~";
    want.overview_key = "[2~";
    want.escape_time_ms = 0;
    EXPECT_EQ(*c, want);
}

TEST(GlobalConfigToml, AliasesReadIntoMainFields) {
    // Both old names are read without an error and fill the same fields as the main names. The
    // fields not given stay at their defaults.
    auto c = global_config_from_toml("claude_command = \"old-agent\"\nclaude_extra_args = [\"-v\"]\n");
    ASSERT_TRUE(c.ok()) << c.error().text();
    GlobalConfig want;
    want.session_command = "old-agent";
    want.session_command_args = {"-v"};
    EXPECT_EQ(*c, want);

    auto w = workspace_config_from_toml("claude_command = \"ws-agent\"\n");
    ASSERT_TRUE(w.ok()) << w.error().text();
    EXPECT_EQ(w->session_command, "ws-agent");
}

// One refused text. The label becomes part of the test's name, so it must be unique and use only
// letters, digits and underscores.
struct BadCase {
    const char* label;
    const char* text;
    const char* needle;  // part of the reader's text
};

// Has no state of its own; it only carries the current case to the test body through GetParam().
class GlobalConfigTomlRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(GlobalConfigTomlRefuses, WithTomlError) {
    auto c = global_config_from_toml(GetParam().text);
    ASSERT_FALSE(c.ok());
    // Syntax errors, wrong types, numbers out of range and doubled keys all share this kind, so
    // only the message tells them apart.
    EXPECT_EQ(c.error().kind(), Kind::Toml);
    EXPECT_NE(c.error().message().find(GetParam().needle), std::string::npos) << c.error().message();
}

// -1 is a valid TOML integer but does not fit the unsigned fields, and 4294967296 is one past the
// 32-bit maximum. Numbers, strings, booleans and dates are not converted into one another: "100"
// in quotes is refused for a number, and an unquoted date for a text. List elements are checked as
// well as the list itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobalConfigTomlRefuses,
    ::testing::Values(
        BadCase{"args_under_both_names", "claude_extra_args = [\"a\"]\nsession_command_args = [\"b\"]\n",
                "duplicate field `session_command_args`"},
        BadCase{"command_under_both_names", "session_command = \"a\"\nclaude_command = \"b\"\n",
                "duplicate field `session_command`"},
        BadCase{"escape_time_negative", "escape_time_ms = -1\n", "escape_time_ms"},
        BadCase{"escape_time_too_big", "escape_time_ms = 4294967296\n", "4294967296"},
        BadCase{"escape_time_float", "escape_time_ms = 1.5\n", "invalid type"},
        BadCase{"escape_time_string", "escape_time_ms = \"100\"\n", "invalid type"},
        BadCase{"max_agents_negative", "max_concurrent_agents = -1\n", "max_concurrent_agents"},
        BadCase{"prefix_not_string", "tmux_session_prefix = 5\n", "tmux_session_prefix"},
        BadCase{"bool_as_string", "clipboard_on_complete = \"yes\"\n", "clipboard_on_complete"},
        BadCase{"list_as_string", "session_command_args = \"--x\"\n", "session_command_args"},
        BadCase{"list_of_numbers", "session_command_args = [1]\n", "session_command_args"},
        BadCase{"path_list_of_bools", "template_dirs = [true]\n", "template_dirs"},
        BadCase{"date_for_text", "dashboard_key = 1979-05-27\n", "dashboard_key"},
        BadCase{"syntax", "tmux_session_prefix = \n", "line 1"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(GlobalConfigToml, IntegerRangeEdges) {
    // Both values are the largest accepted: 2^32 - 1 for the 32-bit field and 2^63 - 1 for the
    // agent limit, since TOML integers are read as signed 64-bit numbers. JSON, by contrast,
    // carries the agent limit up to 2^64 - 1.
    auto top = global_config_from_toml("escape_time_ms = 4294967295\nmax_concurrent_agents = 9223372036854775807\n");
    ASSERT_TRUE(top.ok()) << top.error().text();
    EXPECT_EQ(top->escape_time_ms, 4294967295u);
    EXPECT_EQ(top->max_concurrent_agents, std::uint64_t{9223372036854775807ull});

    auto zero = global_config_from_toml("escape_time_ms = 0\nmax_concurrent_agents = 0\n");
    ASSERT_TRUE(zero.ok()) << zero.error().text();
    EXPECT_EQ(zero->escape_time_ms, 0u);
    // Zero is a value of its own and must not be confused with an absent limit.
    EXPECT_EQ(zero->max_concurrent_agents, std::uint64_t{0});
}

TEST(WorkspaceConfigToml, ReadsKeysAndRefusesBadOnes) {
    auto empty = workspace_config_from_toml("");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, WorkspaceConfig{});

    // tmux_session_prefix belongs to the other record, so here it is an unknown key and is skipped
    // like any other.
    auto full = workspace_config_from_toml(R"(
worktree_base_dir = "../trees"
default_branch = "develop"
template_dir = "/tpl"
session_command = "agent"
pre_session_hook = "echo pre"
post_session_hook = "echo post"
tmux_session_prefix = "belongs to the global file"
)");
    ASSERT_TRUE(full.ok()) << full.error().text();
    // Given by position in field order: base directory, branch, template directory, command, then
    // the two hooks.
    WorkspaceConfig want{"../trees", "develop", "/tpl", "agent", "echo pre", "echo post"};
    EXPECT_EQ(*full, want);

    // The alias rule is the same as for the global file, and the order of the two names does not
    // matter: here the alias comes first.
    auto both = workspace_config_from_toml("claude_command = \"a\"\nsession_command = \"b\"\n");
    ASSERT_FALSE(both.ok());
    EXPECT_NE(both.error().message().find("duplicate field `session_command`"), std::string::npos);

    auto wrong = workspace_config_from_toml("template_dir = 3\n");
    ASSERT_FALSE(wrong.ok());
    EXPECT_NE(wrong.error().message().find("template_dir"), std::string::npos);
}

TEST(GlobalConfigTomlWriter, DefaultsAreNineLinesInKeyOrder) {
    auto text = global_config_to_toml(GlobalConfig{});
    ASSERT_TRUE(text.ok()) << text.error().text();
    // Of the eleven fields, session_command and max_concurrent_agents have no value and are left
    // out, which leaves nine lines. Empty lists are still written, as [].
    EXPECT_EQ(*text,
              "tmux_session_prefix = \"skiv-\"\n"
              "worktree_suffix = \"-skiv-\"\n"
              "session_command_args = []\n"
              "template_dirs = []\n"
              "clipboard_on_complete = true\n"
              "notify_on_complete = true\n"
              "dashboard_key = \"[29~\"\n"
              "overview_key = \"[33~\"\n"
              "escape_time_ms = 100\n");
}

TEST(GlobalConfigTomlWriter, ListLayoutAndOptionalKeys) {
    GlobalConfig c;
    c.session_command = "agent";
    c.session_command_args = {"--one"};
    c.template_dirs = {"/a", "/b c"};
    c.max_concurrent_agents = 3;
    auto text = global_config_to_toml(c);
    ASSERT_TRUE(text.ok()) << text.error().text();
    // A list with one element stays on its line, while one with two is spread out, one element per
    // line with a comma after the last. The optional keys appear at their places in key order, not
    // at the end.
    EXPECT_EQ(*text,
              "tmux_session_prefix = \"skiv-\"\n"
              "worktree_suffix = \"-skiv-\"\n"
              "session_command = \"agent\"\n"
              "session_command_args = [\"--one\"]\n"
              "template_dirs = [\n"
              "    \"/a\",\n"
              "    \"/b c\",\n"
              "]\n"
              "clipboard_on_complete = true\n"
              "notify_on_complete = true\n"
              "max_concurrent_agents = 3\n"
              "dashboard_key = \"[29~\"\n"
              "overview_key = \"[33~\"\n"
              "escape_time_ms = 100\n");
    auto back = global_config_from_toml(*text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, c);
}

TEST(GlobalConfigTomlWriter, AwkwardTextsReadBackIdentically) {
    GlobalConfig c;
    // Mixes both kinds of quotes, a backslash and a run of three single quotes, so neither of
    // TOML's literal string forms could hold it as it stands.
    c.tmux_session_prefix = "quote\" back\\slash 'single' '''triple'''";
    // The NUL is appended as a single char because a literal with an embedded NUL would be cut off
    // there when converted to std::string. The text after it shows whether writer and reader carry
    // on past it.
    c.worktree_suffix = std::string("ctl\x01\x1f\x7f nul") + '\0' + "end";
    c.dashboard_key = "\x1b[29~";
    c.overview_key = "tab\tnl\ncr\rff\fbs\b";
    c.session_command = "\xC3\xA9t\xC3\xA9 \xF0\x9F\x9A\x80";  // "été 🚀"
    // These look like TOML syntax: a multi-line string delimiter, a comment and an assignment.
    // Inside quotes they must stay plain text.
    c.session_command_args = {"\"\"\"", "# not a comment", "a = b"};
    c.template_dirs = {"/with \"quotes\"/and\\back"};
    auto text = global_config_to_toml(c);
    ASSERT_TRUE(text.ok()) << text.error().text();
    auto back = global_config_from_toml(*text);
    ASSERT_TRUE(back.ok()) << back.error().text() << "\n" << *text;
    EXPECT_EQ(*back, c);
}

TEST(GlobalConfigTomlWriter, RefusesWhatTomlCannotHold) {
    GlobalConfig big;
    // 2^64 - 1 does not fit TOML's signed 64-bit integers. The writer refuses it with a Config
    // error, while the reader reports its own failures as Toml.
    big.max_concurrent_agents = std::numeric_limits<std::uint64_t>::max();
    auto t1 = global_config_to_toml(big);
    ASSERT_FALSE(t1.ok());
    EXPECT_EQ(t1.error().kind(), Kind::Config);

    // The limit is exact: 2^63 - 1, the largest value the reader accepts, can still be written.
    big.max_concurrent_agents = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(global_config_to_toml(big).ok());

    GlobalConfig bad_path;
    // FF is not a valid byte anywhere in UTF-8, and TOML text must be UTF-8, so the path has no
    // written form.
    bad_path.template_dirs = {std::filesystem::path("/bad\xFFpath")};
    EXPECT_FALSE(global_config_to_toml(bad_path).ok());

    WorkspaceConfig bad_ws;
    // C3 opens a two-byte character whose second byte never comes, so a sequence cut short at the
    // end is refused too.
    bad_ws.worktree_base_dir = std::filesystem::path("/bad\xC3");
    EXPECT_FALSE(workspace_config_to_toml(bad_ws).ok());
}

TEST(WorkspaceConfigTomlWriter, LeavesAbsentKeysOut) {
    auto empty = workspace_config_to_toml(WorkspaceConfig{});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");

    // The fields are set out of order on purpose of the check below: the text follows the key
    // order of the record, with worktree_base_dir first.
    WorkspaceConfig some;
    some.template_dir = "tpl";
    some.worktree_base_dir = "/trees";
    some.post_session_hook = "make clean";
    auto text = workspace_config_to_toml(some);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "worktree_base_dir = \"/trees\"\n"
              "template_dir = \"tpl\"\n"
              "post_session_hook = \"make clean\"\n");
    // Keys left out read back as fields without a value, so dropping them loses nothing.
    auto back = workspace_config_from_toml(*text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, some);
}

}  // namespace
}  // namespace skiv
