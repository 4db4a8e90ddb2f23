/*
 * Checks how agent templates are parsed from text and how they are found by name in directories
 * and among the built-in ones. Parsing is tested first on literal texts, then on the built-in
 * texts, and last through files that the fixture writes to a temporary tree. The directory tests
 * set load against load_all: load stops at the first file that exists for a name, even a broken
 * one, while load_all skips what it cannot use and goes on. In both, earlier directories come
 * before later ones and built-ins come last.
 */
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/builtin_templates.hpp"
#include "domain/template.hpp"
#include "support/temp_dir.hpp"

namespace skiv {
namespace {

namespace fs = std::filesystem;
using Kind = SkivError::Kind;

std::vector<std::string> names_of(const std::vector<AgentTemplate>& templates) {
    std::vector<std::string> out;
    for (const auto& t : templates) out.push_back(t.name);
    return out;
}

// The order in which load_all returns the built-ins. It is not alphabetical, and several tests
// index by it.
const std::vector<std::string> kBuiltinOrder = {"planner", "implementer", "reviewer", "tester", "refactorer"};

TEST(TemplateParse, ReadsFrontMatterAndTrimmedBody) {
    // The raw string needs the `tpl` delimiter because `Bash(npm:*)"` contains the sequence that
    // would end a plain one. Text before the first `+++` and the unknown key must both be ignored.
    auto t = AgentTemplate::parse("custom", R"tpl(ignored preamble
+++
description = "Does things"
mode = "interactive"
permission_mode = "acceptEdits"
allowed_tools = ["Read", "Bash(npm:*)"]
disallowed_tools = ["Write"]
other_key = 42
+++

  Body line one.
Body line two.

)tpl");
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(t->name, "custom");
    EXPECT_EQ(t->description, "Does things");
    EXPECT_TRUE(t->interactive);
    EXPECT_EQ(t->permission_mode, "acceptEdits");
    EXPECT_EQ(t->allowed_tools, (std::vector<std::string>{"Read", "Bash(npm:*)"}));
    EXPECT_EQ(t->disallowed_tools, std::vector<std::string>{"Write"});
    // Trimming affects the two ends alone, including the indent of the first line; the inner line
    // feed stays.
    EXPECT_EQ(t->system_prompt, "Body line one.\nBody line two.");
}

TEST(TemplateParse, EdgeCasesOfTheFormat) {
    struct Case {
        const char* label;
        const char* text;
        bool interactive;
        const char* prompt;
    };
    // The first two `+++` split the text wherever they stand, even in the middle of a line, and
    // later ones belong to the body. The mode comparison is case-sensitive, so `Interactive` gives
    // false, as does a missing mode. A blank or absent body is valid and gives an empty prompt.
    const Case cases[] = {
        {"body_keeps_later_delimiters", "+++\ndescription = \"d\"\n+++\nbefore\n+++\nafter\n", false,
         "before\n+++\nafter"},
        {"blank_body", "+++\ndescription = \"d\"\n+++\n\n   \n\t\n", false, ""},
        {"no_body_at_all", "+++\ndescription = \"d\"\n+++", false, ""},
        {"capital_mode_is_headless", "+++\ndescription = \"d\"\nmode = \"Interactive\"\n+++\nx", false, "x"},
        {"headless_mode", "+++\ndescription = \"d\"\nmode = \"headless\"\n+++\nx", false, "x"},
        {"delimiters_inside_lines", "a+++description = \"d\"+++b", false, "b"},
        {"unicode_space_trimmed", "+++\ndescription = \"d\"\n+++\xC2\xA0\xE3\x80\x80prompt\xE2\x80\x83\n", false,
         "prompt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto t = AgentTemplate::parse("n", c.text);
        ASSERT_TRUE(t.ok()) << t.error().text();
        EXPECT_EQ(t->interactive, c.interactive);
        EXPECT_EQ(t->system_prompt, c.prompt);
        EXPECT_EQ(t->description, "d");
        EXPECT_FALSE(t->permission_mode);
        EXPECT_TRUE(t->allowed_tools.empty());
    }
}

TEST(TemplateParse, FailuresNameTheTemplate) {
    struct Case {
        const char* label;
        const char* text;
        const char* message_start;
        const char* needle;
    };
    // An empty needle is found in any string, so those rows check just the start of the message.
    // The others also require the name of the offending key.
    const Case cases[] = {
        {"one_delimiter", "+++\ndescription = \"d\"\n", "Template 'broken' missing +++ frontmatter delimiters", ""},
        {"no_delimiter", "just text", "Template 'broken' missing +++ frontmatter delimiters", ""},
        {"no_description", "+++\nmode = \"headless\"\n+++\nbody", "Template 'broken' frontmatter error: ",
         "description"},
        {"bad_toml", "+++\ndescription = \n+++\n", "Template 'broken' frontmatter error: ", ""},
        {"tools_not_a_list", "+++\ndescription = \"d\"\nallowed_tools = \"Read\"\n+++\n",
         "Template 'broken' frontmatter error: ", "allowed_tools"},
        {"tool_not_a_string", "+++\ndescription = \"d\"\ndisallowed_tools = [\"Edit\", 3]\n+++\n",
         "Template 'broken' frontmatter error: ", "disallowed_tools"},
        {"mode_not_a_string", "+++\ndescription = \"d\"\nmode = true\n+++\n", "Template 'broken' frontmatter error: ",
         "mode"},
        {"description_not_a_string", "+++\ndescription = 1\n+++\n", "Template 'broken' frontmatter error: ",
         "description"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto t = AgentTemplate::parse("broken", c.text);
        ASSERT_FALSE(t.ok());
        EXPECT_EQ(t.error().kind(), Kind::Template);
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(t.error().message().rfind(c.message_start, 0), 0u) << t.error().message();
        EXPECT_NE(t.error().message().find(c.needle), std::string::npos) << t.error().message();
    }
    auto missing = AgentTemplate::parse("x", "no delimiters");
    // text() puts the error category in front of what message() returns.
    EXPECT_EQ(missing.error().text(), "Template error: Template 'x' missing +++ frontmatter delimiters");
}

TEST(BuiltinTemplates, StoredTextsFollowTheLayout) {
    auto builtins = builtin_templates();
    // Has to stop the test on a mismatch, because the loop also indexes kBuiltinOrder, which has
    // five entries.
    ASSERT_EQ(builtins.size(), 5u);
    for (std::size_t i = 0; i < builtins.size(); ++i) {
        SCOPED_TRACE(std::string(builtins[i].name));
        EXPECT_EQ(builtins[i].name, kBuiltinOrder[i]);
        std::string_view text = builtins[i].text;
        EXPECT_EQ(text.substr(0, 4), "+++\n");
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        // No line may end in a blank, and no two empty lines may follow each other.
        EXPECT_EQ(text.find(" \n"), std::string_view::npos);
        EXPECT_EQ(text.find('\t'), std::string_view::npos);
        EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos);
        // Nested list items use a three-blank indent.
        if (text.find("\n   - ") != std::string_view::npos) {
            EXPECT_EQ(text.find("\n    -"), std::string_view::npos);
            EXPECT_EQ(text.find("\n  - "), std::string_view::npos);
        }

        auto t = AgentTemplate::parse(builtins[i].name, text);
        ASSERT_TRUE(t.ok()) << t.error().text();
        // The prompt runs from the line after the blank line to the end, without the last line feed.
        auto body_start = text.find("+++\n\n", 3) + 5;
        // The search starts at 3 to get past the opening delimiter, and 5 skips `+++` and two line
        // feeds. In `+++\nk\n+++\n\nB\n` the match is at 6, the body starts at 11, and 13 - 11 - 1
        // leaves the one character `B`.
        EXPECT_EQ(t->system_prompt, text.substr(body_start, text.size() - body_start - 1));
    }
}

TEST(BuiltinTemplates, ParseToTheirPresets) {
    // With no directories given, the result holds the built-ins alone.
    auto all = AgentTemplate::load_all({});
    ASSERT_EQ(names_of(all), kBuiltinOrder);

    const auto& planner = all[0];
    EXPECT_EQ(planner.description, "Architecture planning agent - designs implementation approaches");
    EXPECT_FALSE(planner.interactive);
    EXPECT_EQ(planner.permission_mode, "plan");
    EXPECT_EQ(planner.allowed_tools,
              (std::vector<std::string>{"Read", "Grep", "Glob", "Bash(git:*)", "Bash(ls:*)", "Bash(find:*)"}));
    EXPECT_EQ(planner.disallowed_tools, (std::vector<std::string>{"Edit", "Write"}));
    EXPECT_EQ(planner.system_prompt.substr(0, 52), "You are a software architect and planning specialist");
    EXPECT_TRUE(planner.system_prompt.ends_with("- Risk assessment"));

    const auto& implementer = all[1];
    EXPECT_EQ(implementer.description, "Feature implementation agent - builds features from specifications");
    EXPECT_TRUE(implementer.interactive);
    // An unset mode and empty tool lists mean the front matter gave no such keys or values;
    // parsing does not fill in a preset.
    EXPECT_FALSE(implementer.permission_mode);
    EXPECT_TRUE(implementer.allowed_tools.empty());
    EXPECT_TRUE(implementer.disallowed_tools.empty());

    const auto& reviewer = all[2];
    EXPECT_EQ(reviewer.description, "Code review agent - analyzes diffs for correctness, style, and potential issues");
    EXPECT_FALSE(reviewer.interactive);
    EXPECT_EQ(reviewer.permission_mode, "plan");
    EXPECT_EQ(reviewer.allowed_tools,
              (std::vector<std::string>{"Read", "Grep", "Glob", "Bash(git:*)", "Bash(gh:*)"}));
    EXPECT_EQ(reviewer.disallowed_tools, (std::vector<std::string>{"Edit", "Write"}));
    EXPECT_TRUE(reviewer.system_prompt.find("### Issues Found\nNumbered list of issues") != std::string::npos);

    for (std::size_t i : {3u, 4u}) {
        EXPECT_FALSE(all[i].interactive);
        EXPECT_FALSE(all[i].permission_mode);
        EXPECT_TRUE(all[i].allowed_tools.empty());
        EXPECT_TRUE(all[i].disallowed_tools.empty());
    }
    EXPECT_EQ(all[3].description, "Test writing agent - creates comprehensive test suites");
    EXPECT_EQ(all[4].description, "Code refactoring agent - improves code structure and quality");

    // Looking up each name singly must give the same template as the bulk load.
    for (const auto& t : all) {
        auto one = AgentTemplate::load(t.name, {});
        ASSERT_TRUE(one.ok()) << one.error().text();
        EXPECT_EQ(*one, t);
    }
}

// Supplies a workspace and a global template directory. GoogleTest builds a new fixture object for
// each test, so the paths are set up afresh every time.
class TemplateDirs : public ::testing::Test {
protected:
    void write(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the content is written out
        // before a load reads it. Binary mode keeps line feeds as they are.
        std::ofstream(path, std::ios::binary) << content;
    }
    // Gives just a description, so every other setting takes its default. The description goes
    // into a TOML string unescaped and must hold no quotes or backslashes.
    static std::string good(const std::string& description, const std::string& body = "Body.") {
        return "+++\ndescription = \"" + description + "\"\n+++\n\n" + body + "\n";
    }

    // Must stay declared before the two paths, which are initialised from it in declaration order.
    // The directories themselves do not exist until a test creates them.
    test::TempDir tmp_{"skiv-templates"};
    fs::path workspace_ = tmp_.path() / "ws" / ".skiv" / "templates";
    fs::path global_ = tmp_.path() / "global" / "templates";
};

TEST_F(TemplateDirs, WorkspaceFileOverridesBuiltin) {
    write(workspace_ / "planner.md", good("My planner", "Plan my way."));
    std::vector<fs::path> dirs = {workspace_};

    auto one = AgentTemplate::load("planner", dirs);
    ASSERT_TRUE(one.ok()) << one.error().text();
    EXPECT_EQ(one->description, "My planner");
    EXPECT_EQ(one->system_prompt, "Plan my way.");
    // The file replaces the built-in as a whole: the built-in planner's tool list is not merged
    // in.
    EXPECT_TRUE(one->allowed_tools.empty());

    auto all = AgentTemplate::load_all(dirs);
    // The name appears once, so the overridden built-in is dropped instead of being listed a
    // second time.
    ASSERT_EQ(names_of(all), (std::vector<std::string>{"planner", "implementer", "reviewer", "tester", "refactorer"}));
    EXPECT_EQ(all[0].description, "My planner");
}

// load reports the broken file and does not fall back to the built-in planner, whereas load_all
// passes over the file and keeps the built-in.
TEST_F(TemplateDirs, BrokenOverrideFailsLoadButNotLoadAll) {
    write(workspace_ / "planner.md", "+++\nmode = \"headless\"\n+++\nno description\n");
    std::vector<fs::path> dirs = {workspace_};

    auto one = AgentTemplate::load("planner", dirs);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().kind(), Kind::Template);
    EXPECT_EQ(one.error().message().rfind("Template 'planner' frontmatter error: ", 0), 0u) << one.error().message();

    auto all = AgentTemplate::load_all(dirs);
    ASSERT_EQ(names_of(all), kBuiltinOrder);
    EXPECT_EQ(all[0].description, "Architecture planning agent - designs implementation approaches");
}

TEST_F(TemplateDirs, FirstExistingFileDecidesForLoad) {
    // A broken file in an earlier directory hides a good one later for `load`,
    // while `load_all` takes the good one.
    write(workspace_ / "shared.md", "no delimiters");
    write(global_ / "shared.md", good("Global shared"));
    std::vector<fs::path> dirs = {workspace_, global_};

    auto one = AgentTemplate::load("shared", dirs);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().message(), "Template 'shared' missing +++ frontmatter delimiters");

    auto all = AgentTemplate::load_all(dirs);
    ASSERT_FALSE(all.empty());
    // Templates from directories precede the built-ins, so the one usable file is at index 0.
    EXPECT_EQ(all[0].name, "shared");
    EXPECT_EQ(all[0].description, "Global shared");

    // An unreadable candidate (a directory) is a read failure for `load`.
    fs::create_directories(workspace_ / "odd.md");
    write(global_ / "odd.md", good("Global odd"));
    auto odd = AgentTemplate::load("odd", dirs);
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error().message().rfind("Failed to read template: ", 0), 0u) << odd.error().message();
    auto names = names_of(AgentTemplate::load_all(dirs));
    // load_all passes over the directory named `odd.md` and takes the global file, so the name is
    // listed exactly once.
    EXPECT_EQ(std::count(names.begin(), names.end(), "odd"), 1);
}

// Only `custom.md` qualifies: the extension has to be exactly `.md` in lower case, at the end and
// after a non-empty name. A directory that does not exist is passed over without an error.
TEST_F(TemplateDirs, LoadAllOrderAndIgnoredNames) {
    write(workspace_ / "custom.md", good("Custom"));
    write(workspace_ / "notes.txt", good("Not a template"));
    write(workspace_ / "README.MD", good("Wrong case"));
    write(workspace_ / ".md", good("No name"));
    write(workspace_ / "archive.md.bak", good("Backup"));
    std::vector<fs::path> dirs = {workspace_, tmp_.path() / "does-not-exist"};

    auto all = AgentTemplate::load_all(dirs);
    std::vector<std::string> want = {"custom"};
    want.insert(want.end(), kBuiltinOrder.begin(), kBuiltinOrder.end());
    EXPECT_EQ(names_of(all), want);
    EXPECT_EQ(all[0].description, "Custom");
}

TEST_F(TemplateDirs, EarlierDirectoryWinsInLoadAll) {
    write(workspace_ / "tester.md", good("Workspace tester"));
    write(global_ / "tester.md", good("Global tester"));
    write(global_ / "extra.md", good("Global extra"));
    auto all = AgentTemplate::load_all(std::vector<fs::path>{workspace_, global_});
    // The workspace supplies `tester`; the global directory then adds just `extra`, as its own
    // `tester` is already taken. The built-ins follow in their usual order without `tester`.
    std::vector<std::string> want = {"tester", "extra", "planner", "implementer", "reviewer", "refactorer"};
    EXPECT_EQ(names_of(all), want);
    EXPECT_EQ(all[0].description, "Workspace tester");

    // The workspace has no `extra.md`, so load moves on to the second directory.
    auto one = AgentTemplate::load("extra", std::vector<fs::path>{workspace_, global_});
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->description, "Global extra");
}

TEST_F(TemplateDirs, NamesAreNeverLookedUpAsPaths) {
    // Files that a path-like name would reach if it were joined to the directory.
    write(workspace_ / "notes.md", good("Outside notes"));
    write(workspace_ / "a" / "b.md", good("Nested"));
    write(workspace_ / "..md", good("Dot dot"));
    // With `sub` searched first, joining `../notes` and `.md` to it would reach `notes.md` in the
    // workspace. Likewise `a/b` would reach the nested file and `.` would reach `..md`, so a
    // lookup by joined path would succeed where the loop expects not found.
    std::vector<fs::path> dirs = {workspace_ / "sub", workspace_};
    // `sub` has to exist, or a path through `sub/..` might fail to resolve and the test would pass
    // for the wrong reason.
    fs::create_directories(workspace_ / "sub");

    for (const char* name : {"../notes", "a/b", "..", ".", "", "sub/../notes"}) {
        SCOPED_TRACE(name);
        auto t = AgentTemplate::load(name, dirs);
        ASSERT_FALSE(t.ok());
        EXPECT_EQ(t.error().message(), "Template '" + std::string(name) + "' not found");
    }
    // The explicit length of 7 keeps the zero byte and the `x`; without it the string would end at
    // `notes`, a name that does exist.
    std::string with_nul("notes\0x", 7);
    EXPECT_FALSE(AgentTemplate::load(with_nul, dirs).ok());

    auto missing = AgentTemplate::load("nothing-here", dirs);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "Template error: Template 'nothing-here' not found");

    // A plain name still finds its file.
    auto notes = AgentTemplate::load("notes", dirs);
    // `sub` is empty, so the file comes from the second directory. This shows that the failures
    // above are due to the names and not to the setup.
    ASSERT_TRUE(notes.ok()) << notes.error().text();
    EXPECT_EQ(notes->description, "Outside notes");
}

}  // namespace
}  // namespace skiv
