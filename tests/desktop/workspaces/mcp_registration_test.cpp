// The tool server's entry in .mcp.json: the merge, the written form and the
// file handling.

#include "workspaces/mcp_registration.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "desktop/desktop_fixture.hpp"
#include "support/log_capture.hpp"
#include "workspaces/registry.hpp"

namespace skiv::desktop {
namespace {

namespace fs = std::filesystem;

// Tests the merge of one server entry into JSON text, first as a plain function and then through
// ensure_mcp_json on real directories. The McpJsonMerge tests pass literal text to
// merged_mcp_json; the McpJsonFile tests prepare a workspace directory, run the file handling and
// mostly call the same function for the text they expect on disk. The last test reaches the file
// through WorkspaceRegistry::add_workspace instead. kEntry is the entry as written two levels
// deep, with the indent of its first line left to the surrounding text.
const std::string kEntry =
    "\"skiv\": {\n"
    "      \"args\": [\n"
    "        \"--mcp\"\n"
    "      ],\n"
    "      \"command\": \"/opt/skiv\"\n"
    "    }";

// Any text that parses as one JSON value comes back as text, even when its shape has no place for
// the entry; nullopt is the result only for text that does not parse.
TEST(McpJsonMerge, Table) {
    struct Case {
        const char* name;
        // nullopt stands for an absent file, which gains a new document. An empty string would be
        // different: that is text, and not JSON.
        std::optional<std::string> current;
        std::optional<std::string> expected;
    };
    // Keys are sorted at every level, so the servers zeta and alpha come back as alpha, skiv,
    // zeta. The old entry's "-v" and "env" must vanish, which shows that the entry is replaced and
    // not merged key by key.
    const Case cases[] = {
        {"no file", std::nullopt, "{\n  \"mcpServers\": {\n    " + kEntry + "\n  }\n}"},
        {"empty object", "{}", "{\n  \"mcpServers\": {\n    " + kEntry + "\n  }\n}"},
        {"another server is kept, sorted by name",
         R"({"mcpServers": {"zeta": {"command": "z"}, "alpha": {"command": "a", "args": []}}})",
         "{\n  \"mcpServers\": {\n"
         "    \"alpha\": {\n      \"args\": [],\n      \"command\": \"a\"\n    },\n"
         "    " + kEntry + ",\n"
         "    \"zeta\": {\n      \"command\": \"z\"\n    }\n  }\n}"},
        {"an old entry is replaced whole",
         R"({"mcpServers": {"skiv": {"command": "/old/skiv", "args": ["--mcp", "-v"], "env": {"A": "1"}}}})",
         "{\n  \"mcpServers\": {\n    " + kEntry + "\n  }\n}"},
        {"top-level keys come back sorted, values kept",
         R"({"z": [1, 2.5, true, null], "mcpServers": {}, "a": {"y": "2", "x": "1"}})",
         "{\n  \"a\": {\n    \"x\": \"1\",\n    \"y\": \"2\"\n  },\n  \"mcpServers\": {\n    " + kEntry +
             "\n  },\n  \"z\": [\n    1,\n    2.5,\n    true,\n    null\n  ]\n}"},
        {"an array is only reformatted", R"([1,"two"])", "[\n  1,\n  \"two\"\n]"},
        {"a string is only reformatted", R"( "text" )", "\"text\""},
        {"null is only reformatted", "null", "null"},
        {"servers of another type are left as they are", R"({"mcpServers": [1]})",
         "{\n  \"mcpServers\": [\n    1\n  ]\n}"},
        {"not JSON: left alone", "{\"mcpServers\": ", std::nullopt},
        {"text after the value: left alone", "{} {}", std::nullopt},
    };
    for (const Case& c : cases) {
        // The view borrows the row's string, which outlives the call.
        std::optional<std::string_view> current;
        if (c.current) current = *c.current;
        EXPECT_EQ(merged_mcp_json(current, "/opt/skiv"), c.expected) << c.name;
    }
}

TEST(McpJsonMerge, CommandTextIsEscaped) {
    auto text = merged_mcp_json(std::nullopt, "/Apps/My \"Skiv\"\\bin");
    ASSERT_TRUE(text.has_value());
    // In the raw string the backslashes are those of the JSON text: each quote in the path gains
    // one, and the single backslash before bin becomes two.
    EXPECT_NE(text->find(R"("command": "/Apps/My \"Skiv\"\\bin")"), std::string::npos) << *text;
}

class McpJsonFile : public ::testing::Test {
protected:
    // The directory must exist before a test writes into it, and the listing checks count on its
    // holding nothing else.
    McpJsonFile() {
        root_ = home_.root() / "ws";
        fs::create_directories(root_);
    }
    fs::path file() const { return root_ / ".mcp.json"; }
    // Gives 0 when stat fails, so a missing file fails every comparison with a real mode. stat
    // follows links, so for a link this is the target's mode.
    static unsigned mode_of(const fs::path& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    // The iteration order is unspecified; that does no harm here because the tests compare with a
    // single path.
    std::vector<fs::path> listing() const { return {fs::directory_iterator(root_), {}}; }

    test::DesktopHome home_;
    fs::path root_;
};

TEST_F(McpJsonFile, CreatedWithThisExecutableAndTheUmasksMode) {
    // The umask belongs to the whole process, so it is put back straight after the call, before
    // any check can end the test.
    mode_t old = ::umask(027);
    ensure_mcp_json(root_);
    ::umask(old);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(current_executable_text(), exe);
    EXPECT_EQ(test::read_text(file()), *merged_mcp_json(std::nullopt, exe));
    // 0666 without the bits of 027 is 0640. A temporary file from mkstemp has 0600, so renaming
    // one into place with its mode unchanged would fail here.
    EXPECT_EQ(mode_of(file()), 0640u);
    EXPECT_EQ(listing(), std::vector<fs::path>{file()});  // no temporary file left
}

TEST_F(McpJsonFile, RewriteKeepsThePermissionBits) {
    test::write_text(file(), R"({"mcpServers": {"other": {"command": "o"}}})");
    ::chmod(file().c_str(), 0604);
    ensure_mcp_json(root_);
    // 0604 is neither 0600 nor the 0644 that the common umask 022 gives, so it can hardly come
    // from anywhere but the old file.
    EXPECT_EQ(mode_of(file()), 0604u);
    std::string text = test::read_text(file());
    EXPECT_NE(text.find("\"other\""), std::string::npos);
    EXPECT_NE(text.find("\"skiv\""), std::string::npos);
    EXPECT_EQ(listing(), std::vector<fs::path>{file()});
}

TEST_F(McpJsonFile, FilesThatAreNotUtf8JsonAreLeftUntouched) {
    // In turn: a lone byte E9, which is not valid UTF-8 before a quote; a comment, which JSON does
    // not have; and an empty file, which unlike a missing one is not filled in.
    for (const std::string& content : {std::string("{\"mcpServers\": {}, \"note\": \"caf\xE9\"}"),
                                       std::string("// my servers\n{\"mcpServers\": {}}"),
                                       std::string("")}) {
        test::write_text(file(), content);
        ::chmod(file().c_str(), 0600);
        ensure_mcp_json(root_);
        EXPECT_EQ(test::read_text(file()), content);
        EXPECT_EQ(mode_of(file()), 0600u);
    }
}

// A link is followed while it stays inside the workspace; one that leads out
// of it (a cloned repository can carry such a link) is left as it is, with
// what it points at, and a warning naming both.
TEST_F(McpJsonFile, ALinkIsFollowedOnlyInsideTheWorkspace) {
    const fs::path outside = home_.root() / "elsewhere";
    struct Case {
        const char* name;
        fs::path link_to;                  // what .mcp.json points at (relative: from the root)
        std::vector<std::pair<fs::path, fs::path>> more_links;  // further links: where, to what
        fs::path written;                  // the file that must gain the entry; empty: none
        fs::path untouched;                // a file that must keep "{}"; empty: none
        // This is the end of the whole chain, not the link's own text: "shared/mcp.json" with
        // shared linked to outside leads to outside / "mcp.json".
        fs::path leads_to;                 // where an outside link leads; empty: inside
    };
    const Case cases[] = {
        {"to a file inside", "conf/mcp.json", {}, root_ / "conf" / "mcp.json", {}},
        {"through an inside link to a file inside", "alias.json", {{root_ / "alias.json", "conf/mcp.json"}},
         root_ / "conf" / "mcp.json", {}},
        {"to a file outside", outside / "mcp.json", {}, {}, outside / "mcp.json", outside / "mcp.json"},
        {"to a missing file outside", outside / "new.json", {}, {}, {}, outside / "new.json"},
        {"through a linked directory leading outside", "shared/mcp.json", {{root_ / "shared", outside}}, {},
         outside / "mcp.json", outside / "mcp.json"},
        {"through an inside link leading outside", "alias.json", {{root_ / "alias.json", outside / "mcp.json"}}, {},
         outside / "mcp.json", outside / "mcp.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both trees are rebuilt for each row, since the previous one left links and perhaps a
        // rewritten file behind. remove_all deletes a link itself and does not follow it.
        fs::remove_all(outside);
        fs::remove_all(root_);
        fs::create_directories(root_ / "conf");
        fs::create_directories(outside);
        test::write_text(root_ / "conf" / "mcp.json", "{}");
        test::write_text(outside / "mcp.json", "{}");
        // create_symlink takes the target first. A relative target is resolved from the directory
        // that holds the link, here root_.
        for (const auto& [at, to] : c.more_links) fs::create_symlink(to, at);
        fs::create_symlink(c.link_to, file());

        test::LogCapture log;
        ensure_mcp_json(root_);
        // Renaming a new file onto .mcp.json would put a regular file in the link's place; the
        // write has to go to the link's target.
        EXPECT_TRUE(fs::is_symlink(file())) << "the link itself stays";
        EXPECT_EQ(fs::read_symlink(file()), c.link_to);
        auto warnings = log.with_message("leaving .mcp.json untouched: it leads outside the workspace");
        if (!c.written.empty()) {
            // The target held "{}", which merges to the same text as no file at all, so nullopt
            // serves for the expected text.
            EXPECT_EQ(test::read_text(c.written), *merged_mcp_json(std::nullopt, current_executable_text()));
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].level, log::Level::Warn);
            EXPECT_EQ(warnings[0].field("path"), file().string());
            EXPECT_EQ(warnings[0].field("error"), "IO error: \"" + file().string() +
                                                      "\" leads outside the workspace, to \"" +
                                                      c.leads_to.string() + "\"");
            // A refused link must not make the inside file a substitute target.
            EXPECT_EQ(test::read_text(root_ / "conf" / "mcp.json"), "{}");
        }
        if (!c.untouched.empty()) EXPECT_EQ(test::read_text(c.untouched), "{}");
        // Matters for the row with the missing target: writing through that link would create the
        // file.
        EXPECT_FALSE(fs::exists(outside / "new.json"));
        std::vector<fs::path> outside_files{fs::directory_iterator(outside), {}};
        EXPECT_EQ(outside_files, std::vector<fs::path>{outside / "mcp.json"}) << "no temporary file left outside";
    }
}

TEST_F(McpJsonFile, EveryAddRewritesTheEntryAlsoForAnOpenWorkspace) {
    WorkspaceRegistry registry;
    auto first = registry.add_workspace(root_.string());
    ASSERT_TRUE(first.ok());
    EXPECT_NE(test::read_text(file()).find("\"skiv\""), std::string::npos);

    // A stale command, as left when the executable has moved. The second add finds the root
    // already open and returns the same id, yet must still correct the file.
    test::write_text(file(), R"({"mcpServers": {"skiv": {"command": "/moved/away"}}})");
    auto again = registry.add_workspace(root_.string());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(test::read_text(file()), *merged_mcp_json(std::nullopt, current_executable_text()));
}

}  // namespace
}  // namespace skiv::desktop
