// The command bridge: lookup by exact name and argument decoding before any
// body runs.

#include "commands/bridge.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "commands/table.hpp"
#include "desktop/desktop_fixture.hpp"
#include "workspaces/tabs_file.hpp"

namespace skiv::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Checks that commands are found only by exact name, then sends good and bad JSON arguments
// through test::call and compares the answers. The refusal texts are compared whole, so a change
// of wording fails here. After a refusal, tests on the Bridge fixture also look at the open
// workspaces, the emitted events or the files on disk, since an error alone would not prove that
// the command's body never ran. The last test calls decode_args directly on a made-up row, which
// lets it reach number limits and optional arguments without a real command.
TEST(CommandBridge, NamesAreExact) {
    EXPECT_TRUE(is_command("list_workspace_tabs"));
    EXPECT_TRUE(is_command("refresh_state"));
    // Each string is a near miss of a real name: changed case, a trailing space, camel case,
    // nothing at all, one letter short. A lookup that folded case, trimmed or matched prefixes
    // would accept one of them.
    for (const char* not_one : {"List_workspace_tabs", "LIST_WORKSPACE_TABS", "list_workspace_tabs ",
                                "listWorkspaceTabs", "", "list_workspace_tab"})
        EXPECT_FALSE(is_command(not_one)) << not_one;
    // Every row is found by its own name, and names are unique.
    for (const CommandRow& row : command_rows()) EXPECT_EQ(find_command(row.name), &row);
}

class Bridge : public ::testing::Test {
protected:
    Bridge() : holders_(make_holders(app_.handle())) {
        holders_->workspaces->lock_blocking()->tabs_path = tabs_file();  // as start-up leaves it
    }

    // The order of these members matters: app_ must be constructed before holders_, which takes
    // its handle in the constructor. Destruction runs in reverse, so the fixture's reference to
    // the holders goes before the app and the home directory do.
    test::DesktopHome home_;
    test::RecordingApp app_;
    std::shared_ptr<Holders> holders_;
};

TEST_F(Bridge, ANameDifferingInCaseRunsNoBody) {
    // The directory really exists, so the argument is a good one. If the name were matched
    // loosely, the workspace would open, and both the workspace list and the tabs file would show
    // it.
    fs::path dir = home_.root() / "ws";
    fs::create_directories(dir);
    test::CallAnswer a = test::call(holders_, "Open_workspace_tab", Json{{"path", dir.string()}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "command Open_workspace_tab not found");
    EXPECT_TRUE(holders_->workspaces->lock_blocking()->workspaces.empty());
    EXPECT_FALSE(fs::exists(home_.tabs_file()));
}

TEST_F(Bridge, ACommandWithoutArgumentsIgnoresWhateverItIsGiven) {
    // Three shapes of argument: an empty object, an object with keys the command does not declare,
    // and a null that is no object at all. With no parameters to look up, none of them can be
    // refused.
    for (const Json& args : {Json::object(), Json{{"workspaceId", "x"}, {"anything", {1, 2}}}, Json(nullptr)}) {
        test::CallAnswer a = test::call(holders_, "list_workspace_tabs", args);
        ASSERT_TRUE(a.ok) << a;
        EXPECT_EQ(a.value, Json::array());
    }
}

TEST_F(Bridge, RefusalsNameTheArgumentAndTheCommandAndRunNoBody) {
    fs::path dir = home_.root() / "ws";
    fs::create_directories(dir);
    struct Case {
        const char* command;
        Json args;
        const char* error;
    };
    // A key in snake case counts as absent, so `workspace_id` gives the same text as an empty
    // object. A null for a required argument is a type error, not a missing key. In a list the
    // elements are checked too: ["a", true] fails on its second element, yet the error names only
    // the argument. An array in place of the argument object has no keys, so the first parameter
    // is reported missing.
    const Case cases[] = {
        {"get_workspace_state", Json::object(),
         "invalid args `workspaceId` for command `get_workspace_state`: command get_workspace_state missing "
         "required key workspaceId"},
        {"get_workspace_state", Json{{"workspace_id", "x"}},
         "invalid args `workspaceId` for command `get_workspace_state`: command get_workspace_state missing "
         "required key workspaceId"},
        {"get_workspace_state", Json{{"workspaceId", 5}},
         "invalid args `workspaceId` for command `get_workspace_state`: invalid type: integer `5`, expected a "
         "string"},
        {"refresh_state", Json{{"workspaceId", nullptr}},
         "invalid args `workspaceId` for command `refresh_state`: invalid type: null, expected a string"},
        {"reorder_workspace_tabs", Json{{"orderedIds", "a"}},
         "invalid args `orderedIds` for command `reorder_workspace_tabs`: invalid type: string \"a\", expected a "
         "sequence"},
        {"reorder_workspace_tabs", Json{{"orderedIds", {"a", true}}},
         "invalid args `orderedIds` for command `reorder_workspace_tabs`: invalid type: boolean `true`, expected a "
         "string"},
        {"open_workspace_tab", Json{{"path", Json{{"p", dir.string()}}}},
         "invalid args `path` for command `open_workspace_tab`: invalid type: map, expected a string"},
        {"open_workspace_tab", Json::array({dir.string()}),
         "invalid args `path` for command `open_workspace_tab`: command open_workspace_tab missing required key "
         "path"},
    };
    for (const Case& c : cases) {
        test::CallAnswer a = test::call(holders_, c.command, c.args);
        EXPECT_FALSE(a.ok) << c.command << " " << c.args.dump();
        EXPECT_EQ(a.error, c.error) << c.args.dump();
    }
    // The open_workspace_tab cases carry an existing directory, so a body that ran despite the
    // refusal could have left a workspace here.
    EXPECT_TRUE(holders_->workspaces->lock_blocking()->workspaces.empty());
    EXPECT_TRUE(app_.events().empty());
}

TEST_F(Bridge, KeysNoParameterNamesAreIgnored) {
    // The error about the unknown workspace comes from the command itself, which shows that
    // decoding succeeded although `force` is declared nowhere.
    test::CallAnswer a = test::call(holders_, "get_workspace_state", Json{{"workspaceId", "nope"}, {"force", "yes"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "Unknown workspace: nope");
}

// Every system call would read a path only up to its NUL byte: "/x/made\0y"
// would make /x/made, and "HOME\0/etc" act on HOME. Such a path is refused
// before the command's body runs.
TEST_F(Bridge, APathHoldingANulByteIsRefusedBeforeAnyBody) {
    // A real workspace is opened first, so that the calls below have a valid id and fail for their
    // path alone, and so that there is saved state to compare afterwards.
    const fs::path root = home_.root() / "ws";
    test::write_workspace(root, "skiv-ws");
    test::write_text(root / "a.txt", "alpha");
    test::CallAnswer opened = test::call(holders_, "open_workspace_tab", Json{{"path", root.string()}});
    // This has to stop the test on failure, because the next line reads the value as a string and
    // would throw on anything else.
    ASSERT_TRUE(opened.ok) << opened;
    const std::string id = opened.value.get<std::string>();
    const std::string state_before = test::read_text(root / ".skiv" / "workspace.json");
    const std::string tabs_before = test::read_text(home_.tabs_file());
    // The explicit length keeps the NUL: built from the literal alone, the string would end at
    // once and be empty. Here 5 is the NUL plus the four characters of "/etc"; below, 6 is the NUL
    // plus the five of "/../x".
    const std::string home_then_etc = home_.home().string() + std::string("\0/etc", 5);
    // The part before the NUL names a file that exists, so a path cut short there would be read
    // successfully instead of failing by chance.
    const std::string in_root = "a.txt" + std::string("\0/../x", 6);

    struct Case {
        const char* command;
        Json args;
    };
    const Case cases[] = {
        {"open_workspace_tab", Json{{"path", home_then_etc}}},
        {"browse_directory", Json{{"path", home_then_etc}}},
        {"create_directory", Json{{"path", (root / "made").string() + std::string("\0x", 2)}}},
        {"read_file_content", Json{{"workspaceId", id}, {"relativePath", in_root}}},
        {"open_file_tab", Json{{"workspaceId", id}, {"relativePath", in_root}, {"extension", "txt"}}},
        {"close_file_tab", Json{{"workspaceId", id}, {"relativePath", in_root}}},
    };
    for (const Case& c : cases) {
        test::CallAnswer a = test::call(holders_, c.command, c.args);
        EXPECT_FALSE(a.ok) << c.command << ": " << a;
        // The text is the bare message, without the "invalid args" prefix that a missing key or a
        // wrong type gets.
        EXPECT_EQ(a.error, "Invalid path: contains a NUL byte") << c.command;
    }
    // The disk and the held state must be just as they were after the first open: no `made`
    // directory, one tab in the order, and both saved files identical to the copies taken before
    // the loop.
    EXPECT_FALSE(fs::exists(root / "made"));
    EXPECT_EQ(holders_->workspaces->lock_blocking()->tab_order, std::vector<std::string>{id});
    EXPECT_EQ(test::read_text(home_.tabs_file()), tabs_before);
    EXPECT_EQ(test::read_text(root / ".skiv" / "workspace.json"), state_before);
}

// A row of every kind, optional ones included, decoded without running it.
Reply never_runs(std::shared_ptr<Holders>, Args) { co_return std::string("\"ran\""); }

TEST(ArgumentDecoding, EveryKindOptionalAbsentOrNull) {
    // The third field marks a parameter as optional. The two without it, `paneId` and `cols`, have
    // to be present in every accepted call below.
    constexpr Param kParams[] = {
        {"paneId", ArgKind::Text},
        {"cols", ArgKind::U16},
        {"connectionId", ArgKind::U64, true},
        {"skipResize", ArgKind::Bool, true},
        {"paneIds", ArgKind::TextList, true},
        {"count", ArgKind::U32, true},
    };
    CommandRow row{"probe", kParams, &never_runs};

    // The numbers sit at the top of their ranges: 18446744073709551615 is the largest 64-bit
    // unsigned value and 4294967295 the largest of 32 bits. Passing the first through a double
    // would round it, so the exact comparison below also guards against that.
    auto all = decode_args(row, Json{{"paneId", "%1"},
                                     {"cols", 80},
                                     {"connectionId", 18446744073709551615ULL},
                                     {"skipResize", true},
                                     {"paneIds", {"%1", "%2"}},
                                     {"count", 4294967295ULL}});
    ASSERT_TRUE(all.ok()) << all.error().text();
    EXPECT_EQ(all->text("paneId"), "%1");
    EXPECT_EQ(all->number("cols"), 80u);
    EXPECT_EQ(all->opt_number("connectionId"), 18446744073709551615ULL);
    EXPECT_EQ(all->opt_flag("skipResize"), true);
    EXPECT_EQ(all->texts("paneIds"), (std::vector<std::string>{"%1", "%2"}));
    EXPECT_EQ(all->opt_number("count"), 4294967295ULL);

    // For an optional argument, leaving it out and sending null mean the same. `cols` is 0 in both
    // rounds, which covers the lower end of its range as well.
    for (const Json& none : {Json{{"paneId", "%1"}, {"cols", 0}},
                             Json{{"paneId", "%1"}, {"cols", 0}, {"connectionId", nullptr}, {"skipResize", nullptr},
                                  {"paneIds", nullptr}, {"count", nullptr}}}) {
        auto decoded = decode_args(row, none);
        ASSERT_TRUE(decoded.ok()) << decoded.error().text();
        EXPECT_EQ(decoded->opt_number("connectionId"), std::nullopt);
        EXPECT_EQ(decoded->opt_flag("skipResize"), std::nullopt);
        // A list that was not given is reported as absent, so a command can tell it from an empty
        // list.
        EXPECT_FALSE(decoded->has("paneIds"));
        EXPECT_EQ(decoded->opt_number("count"), std::nullopt);
    }

    struct Bad {
        Json args;
        const char* error;
    };
    // An integer outside the range is an "invalid value", while a fraction or a string is an
    // "invalid type"; "80" is not converted to a number, nor "true" to a boolean. 65536 and
    // 4294967296 are each one past the largest value that fits.
    const Bad bad[] = {
        {Json{{"paneId", "%1"}, {"cols", 65536}},
         "invalid args `cols` for command `probe`: invalid value: integer `65536`, expected u16"},
        {Json{{"paneId", "%1"}, {"cols", -1}},
         "invalid args `cols` for command `probe`: invalid value: integer `-1`, expected u16"},
        {Json{{"paneId", "%1"}, {"cols", 1.5}},
         "invalid args `cols` for command `probe`: invalid type: floating point `1.5`, expected u16"},
        {Json{{"paneId", "%1"}, {"cols", "80"}},
         "invalid args `cols` for command `probe`: invalid type: string \"80\", expected u16"},
        {Json{{"paneId", "%1"}, {"cols", 1}, {"skipResize", "true"}},
         "invalid args `skipResize` for command `probe`: invalid type: string \"true\", expected a boolean"},
        {Json{{"paneId", "%1"}, {"cols", 1}, {"count", 4294967296ULL}},
         "invalid args `count` for command `probe`: invalid value: integer `4294967296`, expected u32"},
        {Json{{"cols", 1}}, "invalid args `paneId` for command `probe`: command probe missing required key paneId"},
    };
    for (const Bad& b : bad) {
        auto decoded = decode_args(row, b.args);
        ASSERT_FALSE(decoded.ok()) << b.args.dump();
        EXPECT_EQ(decoded.error().text(), b.error);
    }
}

}  // namespace
}  // namespace skiv::desktop
