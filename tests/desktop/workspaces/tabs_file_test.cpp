// The tabs file: where it lives, its written form, the forms it is read in.

#include "workspaces/tabs_file.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "desktop/desktop_fixture.hpp"

namespace skiv::desktop {
namespace {

namespace fs = std::filesystem;

// The comparison is byte for byte: two-space indent, no newline after the closing brace. An empty
// list collapses to `[]` on the key's own line, and an absent active id is still written, as null.
TEST(TabsFile, WrittenFormIsExact) {
    EXPECT_EQ(render_tabs_file({{"/w/a", "/w/b"}, "0123456789abcdef"}),
              "{\n"
              "  \"tabs\": [\n"
              "    \"/w/a\",\n"
              "    \"/w/b\"\n"
              "  ],\n"
              "  \"active\": \"0123456789abcdef\"\n"
              "}");
    EXPECT_EQ(render_tabs_file({}),
              "{\n"
              "  \"tabs\": [],\n"
              "  \"active\": null\n"
              "}");
}

// The two searches pin how a quote and a backslash are escaped. The third path holds the UTF-8
// bytes of an accented letter; its written form is left open and only the read-back has to match.
TEST(TabsFile, EscapedPathsReadBackUnchanged) {
    TabsFile file{{"/w/say \"hi\"", "/w/back\\slash", "/w/caf\xC3\xA9"}, std::nullopt};
    std::string text = render_tabs_file(file);
    EXPECT_NE(text.find("\"/w/say \\\"hi\\\"\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"/w/back\\\\slash\""), std::string::npos) << text;
    EXPECT_EQ(parse_tabs_file(text), file);
}

TEST(TabsFile, AcceptedReadingForms) {
    struct Case {
        const char* text;
        TabsFile expected;
    };
    // Three shapes are read: an object with keys in either order, a pair of list and active id,
    // and a bare list of paths. Unknown keys such as `window` are skipped, a missing `active`
    // equals null, and `[]` counts as an empty bare list, not as a faulty pair.
    const Case cases[] = {
        {R"({"tabs": ["/a", "/b"], "active": "id1"})", {{"/a", "/b"}, "id1"}},
        {R"({"tabs": ["/a"], "active": null, "window": {"x": 1}})", {{"/a"}, std::nullopt}},
        {R"({"active": "id1", "tabs": []})", {{}, "id1"}},
        {R"({"tabs": ["/a"]})", {{"/a"}, std::nullopt}},
        {R"([["/a"], null])", {{"/a"}, std::nullopt}},
        {R"([["/a", "/b"], "id2"])", {{"/a", "/b"}, "id2"}},
        {R"(["/a", "/b"])", {{"/a", "/b"}, std::nullopt}},
        {R"([])", {{}, std::nullopt}},
        {" \n\t{\"tabs\": []}\n  ", {{}, std::nullopt}},
    };
    for (const Case& c : cases) {
        auto got = parse_tabs_file(c.text);
        // Stops the test here, because the next line dereferences the optional.
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

// A refusal gives back no value at all, so one bad element such as the 3 in `["/a", 3]` costs the
// whole file and not just that tab.
TEST(TabsFile, RefusedReadingForms) {
    for (const char* text : {
             R"({"active": "id1"})",                      // no tabs
             R"({"tabs": ["/a"], "tabs": ["/b"]})",       // a key twice
             R"({"tabs": ["/a"], "x": 1, "x": 2})",       // any key twice
             R"({"tabs": ["/a", 3]})",                    // not all strings
             R"({"tabs": "/a"})",                         // not an array
             R"({"tabs": ["/a"], "active": 5})",          // active of another type
             R"([["/a"]])",                               // pair form needs two elements
             R"([["/a"], null, null])",                   //   ... exactly two
             R"([["/a"], 7])",                            // active of another type
             R"(["/a", null])",                           // neither a pair nor all strings
             R"({"tabs": []} x)",                         // trailing text
             R"({"tabs": [})",                            // not JSON
             "",                                          // nothing
             "null",
             R"("/a")",
         })
        EXPECT_FALSE(parse_tabs_file(text).has_value()) << text;
}

TEST(TabsFile, LocationFollowsTheDataDirectory) {
    test::DesktopHome home;
    EXPECT_EQ(tabs_file(), home.data() / "skiv" / "desktop-tabs.json");

    // The location has to be worked out on each call: the same process gets different answers as
    // the variable changes, which a cached path would fail.
    test::ScopedEnv env;
    env.unset("XDG_DATA_HOME");
    EXPECT_EQ(tabs_file(), home.home() / ".local" / "share" / "skiv" / "desktop-tabs.json");
    env.set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    EXPECT_EQ(tabs_file(), home.home() / ".local" / "share" / "skiv" / "desktop-tabs.json");
}

class TabsSave : public ::testing::Test {
protected:
    // Creates the directory before registering it and returns the new id. On failure the
    // expectation is recorded and "" comes back, which keeps the error result from being
    // dereferenced.
    std::string add(const std::string& name) {
        fs::path p = home_.root() / "work" / name;
        fs::create_directories(p);
        auto id = registry_.add_workspace(p.string());
        EXPECT_TRUE(id.ok());
        return id.ok() ? *id : "";
    }
    // Reads the root back from the registry, so expected values use the form it stores. An unknown
    // id throws from `at`.
    std::string root_of(const std::string& id) const { return registry_.workspaces.at(id).root.string(); }

    test::DesktopHome home_;
    WorkspaceRegistry registry_;
};

TEST_F(TabsSave, WritesTheOpenTabsInOrderWithTheActiveId) {
    std::string a = add("a");
    std::string b = add("b");
    // The first workspace added becomes active by itself, as the skipping test below relies on, so
    // choosing b proves that the current value is written.
    registry_.active = b;
    save_tabs(registry_);
    // Tabs are stored as root paths, while the active one is stored as a workspace id.
    EXPECT_EQ(test::read_text(home_.tabs_file()), render_tabs_file({{root_of(a), root_of(b)}, b}));
    // Nothing but the file itself is left in its directory.
    std::vector<fs::path> entries(fs::directory_iterator(home_.tabs_file().parent_path()), {});
    EXPECT_EQ(entries, std::vector<fs::path>{home_.tabs_file()});
}

TEST_F(TabsSave, OrderIdsWithoutAnEntryAreSkippedAndUnorderedEntriesLeftOut) {
    std::string a = add("a");
    std::string b = add("b");
    // "gone" has no entry and a is missing from the order, so only b is listed. The active id is
    // still a, since it is written without needing a listed tab.
    registry_.tab_order = {"gone", b};
    save_tabs(registry_);
    EXPECT_EQ(parse_tabs_file(test::read_text(home_.tabs_file())), (TabsFile{{root_of(b)}, a}));
}

TEST_F(TabsSave, AnEmptyRegistryWritesNoTabsAndNull) {
    save_tabs(registry_);
    EXPECT_EQ(test::read_text(home_.tabs_file()), "{\n  \"tabs\": [],\n  \"active\": null\n}");
}

TEST_F(TabsSave, ReplacesTheWholeFileAndSurvivesAnUnwritablePlace) {
    fs::create_directories(home_.tabs_file().parent_path());
    // The filler is longer than the new content. Writing over it without truncating would leave x
    // characters after the closing brace, and the parser refuses trailing text.
    test::write_text(home_.tabs_file(), std::string(4096, 'x'));
    add("a");
    save_tabs(registry_);
    EXPECT_TRUE(parse_tabs_file(test::read_text(home_.tabs_file())).has_value());

    // A file where the directory should be: nothing can be written, and
    // saving still returns normally.
    fs::path blocked = home_.root() / "blocked";
    // A regular file as parent makes creating the directory fail whatever the user's permissions
    // are.
    test::write_text(blocked, "");
    save_tabs_to(registry_, blocked / "skiv" / "desktop-tabs.json");
    EXPECT_EQ(test::read_text(blocked), "");
}

}  // namespace
}  // namespace skiv::desktop
