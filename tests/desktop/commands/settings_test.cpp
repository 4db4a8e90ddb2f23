// The settings and template commands: the records' JSON forms, defaults,
// error texts, and saves that never leave a broken file behind.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/desktop_fixture.hpp"

namespace skiv::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Compared character for character in the first test, so key order and the lack of spaces count
// here. The other tests parse it and change single keys, and there the order no longer matters.
constexpr const char* kDefaultGlobal =
    "{\"tmux_session_prefix\":\"skiv-\",\"worktree_suffix\":\"-skiv-\",\"session_command\":null,"
    "\"session_command_args\":[],\"template_dirs\":[],\"clipboard_on_complete\":true,\"notify_on_complete\":true,"
    "\"max_concurrent_agents\":null,\"dashboard_key\":\"[29~\",\"overview_key\":\"[33~\",\"escape_time_ms\":100}";
// An unset field is written as null and not left out, so all six keys appear even when no file
// exists.
constexpr const char* kEmptyWorkspace =
    "{\"worktree_base_dir\":null,\"default_branch\":null,\"template_dir\":null,\"session_command\":null,"
    "\"pre_session_hook\":null,\"post_session_hook\":null}";

// Every test starts with a desktop home of its own and one open workspace, "shop", whose id is in
// id_. Commands run through call(), and ws_args() adds that id for the ones that work on a
// workspace. Neither config file exists at the start, so a file found later was made by the test
// or by a command under test.
class SettingsCommands : public ::testing::Test {
protected:
    // The root is made canonical before "shop" is appended, so the path stays the same if the
    // temporary directory is reached through a symlink. write_workspace also provides the .skiv
    // directory, which save_workspace_config needs and does not create.
    SettingsCommands() : holders_(make_holders(app_.handle())) {
        root_ = fs::canonical(home_.root()) / "shop";
        fs::create_directories(root_);
        test::write_workspace(root_, "skiv-shop");
        id_ = open(root_);
    }
    // A function that returns a value cannot use ASSERT, so a failed open is recorded and gives an
    // empty id.
    std::string open(const fs::path& dir) {
        test::CallAnswer a = test::call(holders_, "open_workspace_tab", Json{{"path", dir.string()}});
        EXPECT_TRUE(a.ok) << a;
        return a.ok ? a.value.get<std::string>() : "";
    }
    fs::path global_file() const { return home_.home() / ".config" / "skiv" / "config.toml"; }
    fs::path workspace_file() const { return root_ / ".skiv" / "config.toml"; }
    void write_global(const std::string& text) {
        fs::create_directories(global_file().parent_path());
        test::write_text(global_file(), text);
    }
    test::CallAnswer call(const std::string& name, Json args = Json::object()) {
        return test::call(holders_, name, std::move(args));
    }
    // Takes its argument by value, so the caller's object stays as it was. ws_args({{"config",
    // c}}) gives an object with the keys config and workspaceId.
    Json ws_args(Json more = Json::object()) {
        more["workspaceId"] = id_;
        return more;
    }

    // Members are built in this order: app_ must exist before holders_, which takes its handle in
    // the initializer list.
    test::DesktopHome home_;
    test::RecordingApp app_;
    std::shared_ptr<Holders> holders_;
    fs::path root_;
    std::string id_;
};

// The answers are compared as text because parsed JSON objects compare equal whatever their key
// order. The last check shows that reading defaults does not write them to disk.
TEST_F(SettingsCommands, MissingFilesGiveDefaultsInTheRecordsKeyOrder) {
    test::CallAnswer global = call("get_global_config");
    ASSERT_TRUE(global.ok) << global;
    EXPECT_EQ(global.text, kDefaultGlobal);
    test::CallAnswer workspace = call("get_workspace_config", ws_args());
    ASSERT_TRUE(workspace.ok) << workspace;
    EXPECT_EQ(workspace.text, kEmptyWorkspace);
    EXPECT_FALSE(fs::exists(global_file()));
}

// Each record is changed in several fields, saved, read back and compared whole, so a field lost
// or altered on the way through TOML shows up.
TEST_F(SettingsCommands, BothRecordsRoundTripThroughTheCommands) {
    Json global = Json::parse(kDefaultGlobal);
    global["tmux_session_prefix"] = "dev-";
    global["session_command"] = "my-agent --fast";
    global["session_command_args"] = {"--model", "x"};
    // A braced list with one string still becomes a JSON array, which is the type this field has.
    global["template_dirs"] = {"/opt/templates"};
    global["notify_on_complete"] = false;
    global["max_concurrent_agents"] = 4;
    // The largest 32-bit unsigned value, 2^32 - 1. It would come back negative or cut off if a
    // step used a signed 32-bit integer.
    global["escape_time_ms"] = 4294967295u;
    test::CallAnswer saved = call("save_global_config", Json{{"config", global}});
    ASSERT_TRUE(saved.ok) << saved;
    EXPECT_TRUE(saved.value.is_null());
    EXPECT_TRUE(fs::is_regular_file(global_file()));  // its directory was made
    test::CallAnswer read = call("get_global_config");
    ASSERT_TRUE(read.ok) << read;
    EXPECT_EQ(read.value, global);

    // Three of the six fields are set. The other three must come back as null, not as empty
    // strings and not missing.
    Json workspace = Json::parse(kEmptyWorkspace);
    workspace["worktree_base_dir"] = "/trees";
    workspace["default_branch"] = "develop";
    workspace["post_session_hook"] = "make setup";
    saved = call("save_workspace_config", ws_args({{"config", workspace}}));
    ASSERT_TRUE(saved.ok) << saved;
    read = call("get_workspace_config", ws_args());
    ASSERT_TRUE(read.ok) << read;
    EXPECT_EQ(read.value, workspace);
    // The global record was not touched by the workspace's save.
    EXPECT_EQ(call("get_global_config").value, global);
}

// Each row sends one `config` argument. An accepted one is filled up with defaults and saved; a
// refused one must fail before anything is written.
TEST_F(SettingsCommands, ASavedConfigArgumentIsReadWithDefaultsAndAliases) {
    struct Case {
        const char* label;
        Json config;
        const char* session_command;  // nullptr: the argument is refused
    };
    // A missing key takes its default, and claude_command is accepted in place of session_command.
    // Giving both is refused as a duplicate and not settled by precedence. Null is fine for
    // session_command but not for escape_time_ms, and -1 does not fit a count.
    const Case cases[] = {
        {"alone", {{"session_command", "agent"}}, "agent"},
        {"old name", {{"claude_command", "old-agent"}}, "old-agent"},
        {"both names", {{"claude_command", "a"}, {"session_command", "b"}}, nullptr},
        {"negative", {{"max_concurrent_agents", -1}}, nullptr},
        {"null not allowed", {{"escape_time_ms", nullptr}}, nullptr},
        {"not an object", "text", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what the previous row saved. Without this, the file written by "old name" would
        // still be there when "both names" checks that nothing was written.
        fs::remove(global_file());
        test::CallAnswer saved = call("save_global_config", Json{{"config", c.config}});
        if (!c.session_command) {
            EXPECT_FALSE(saved.ok);
            // The error has to name the argument, which tells a refused argument from a failure
            // while saving.
            EXPECT_NE(saved.error.find("`config`"), std::string::npos) << saved.error;
            EXPECT_FALSE(fs::exists(global_file()));
            continue;
        }
        ASSERT_TRUE(saved.ok) << saved;
        // For "old name" the input is {"claude_command": "old-agent"}, and the record read back
        // has session_command "old-agent" with every other key at its default. The old key does
        // not come back.
        Json want = Json::parse(kDefaultGlobal);
        want["session_command"] = c.session_command;
        EXPECT_EQ(call("get_global_config").value, want);
    }
    // Leaving the argument out is an error too; it does not count as an empty config that would
    // save the defaults.
    test::CallAnswer missing = call("save_global_config");
    EXPECT_FALSE(missing.ok);
    // A number where a string or null belongs. The workspace record is checked before its file is
    // written, as the global one is.
    test::CallAnswer ws = call("save_workspace_config", ws_args({{"config", {{"default_branch", 3}}}}));
    EXPECT_FALSE(ws.ok);
    EXPECT_FALSE(fs::exists(workspace_file()));
}

// The workspace commands depend on both files, so a broken global file fails them as well, with
// the global file's message. The reverse does not hold: get_global_config still works beside a
// broken workspace file.
TEST_F(SettingsCommands, UnreadableAndInvalidFilesFailEveryReaderAlike) {
    struct Case {
        const char* label;
        bool global;  // else the workspace file
        std::string content;  // empty: a directory in the file's place
        std::string prefix;
    };
    // The prefix separates reading from parsing. A byte that is not valid UTF-8 counts as a read
    // failure, although the file could be opened, while bad syntax and a wrong value type are both
    // parse failures.
    const std::vector<Case> cases = {
        {"global not TOML", true, "escape_time_ms = [\n", "Config error: Failed to parse global config: "},
        {"global wrong type", true, "escape_time_ms = \"soon\"\n", "Config error: Failed to parse global config: "},
        {"global unreadable", true, "", "Config error: Failed to read global config: "},
        {"global not UTF-8", true, "overview_key = \"\xff\"\n", "Config error: Failed to read global config: "},
        {"workspace not TOML", false, "= 1\n", "Config error: Failed to parse workspace config: "},
        {"workspace unreadable", false, "", "Config error: Failed to read workspace config: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path file = c.global ? global_file() : workspace_file();
        fs::create_directories(file.parent_path());
        // A directory cannot be read as a file by any user, whereas removed permission bits would
        // not stop a test run as root.
        if (c.content.empty()) fs::create_directories(file);
        else test::write_text(file, c.content);

        std::vector<test::CallAnswer> answers = {call("get_workspace_config", ws_args()),
                                                 call("list_templates", ws_args())};
        if (c.global) answers.push_back(call("get_global_config"));
        else EXPECT_TRUE(call("get_global_config").ok);  // the workspace file is not read
        for (const auto& a : answers) {
            EXPECT_FALSE(a.ok);
            // rfind with position 0 tests for "starts with". The detail after the prefix is left
            // open.
            EXPECT_EQ(a.error.rfind(c.prefix, 0), 0u) << a.error;
        }
        // remove_all also handles the rows that put a directory here. A broken global file left
        // behind would make the workspace rows fail with the wrong prefix.
        fs::remove_all(file);
    }
}

TEST_F(SettingsCommands, WorkspaceCommandsNeedAnOpenWorkspaceAndItsSkivDirectory) {
    for (const char* name : {"get_workspace_config", "list_templates"}) {
        test::CallAnswer a = call(name, Json{{"workspaceId", "0000000000000000"}});
        EXPECT_EQ(a.error, "Unknown workspace: 0000000000000000");
    }
    // The config is a valid empty object, so the id is the only thing that can be refused.
    test::CallAnswer a =
        call("save_workspace_config", Json{{"workspaceId", "0000000000000000"}, {"config", Json::object()}});
    EXPECT_EQ(a.error, "Unknown workspace: 0000000000000000");

    // A directory can be opened as a tab without .skiv, but saving its config then fails. The save
    // must not create .skiv, unlike the global save, which makes its own directory.
    fs::path bare = fs::canonical(home_.root()) / "bare";
    fs::create_directories(bare);
    std::string bare_id = open(bare);
    a = call("save_workspace_config", Json{{"workspaceId", bare_id}, {"config", {{"default_branch", "x"}}}});
    EXPECT_EQ(a.error.rfind("IO error: ", 0), 0u) << a;
    EXPECT_FALSE(fs::exists(bare / ".skiv"));
}

TEST_F(SettingsCommands, TemplatesListTheBuiltInsUnlessAFileOverridesThem) {
    test::CallAnswer a = call("list_templates", ws_args());
    ASSERT_TRUE(a.ok) << a;
    std::vector<std::string> names, modes;
    for (const auto& t : a.value) {
        EXPECT_EQ(t.size(), 3u);
        EXPECT_FALSE(t["description"].get<std::string>().empty());
        names.push_back(t["name"]);
        modes.push_back(t["mode"]);
    }
    // The order is part of the contract, and modes runs parallel to names: only the implementer is
    // interactive.
    EXPECT_EQ(names, (std::vector<std::string>{"planner", "implementer", "reviewer", "tester", "refactorer"}));
    EXPECT_EQ(modes, (std::vector<std::string>{"Headless", "Interactive", "Headless", "Headless", "Headless"}));
    EXPECT_EQ(a.text.rfind("[{\"name\":\"planner\",\"description\":", 0), 0u) << a.text;

    // The template's name comes from the file name, as the header between the +++ lines gives
    // none. The mode is written in lower case there and reported as "Interactive".
    fs::create_directories(root_ / ".skiv" / "templates");
    test::write_text(root_ / ".skiv" / "templates" / "reviewer.md",
                     "+++\ndescription = \"Our reviews\"\nmode = \"interactive\"\n+++\nBe thorough.\n");
    a = call("list_templates", ws_args());
    ASSERT_TRUE(a.ok) << a;
    // Still five and not six: the file takes the place of the built-in reviewer. It is listed
    // first, and the remaining built-ins keep their order.
    ASSERT_EQ(a.value.size(), 5u);
    EXPECT_EQ(a.value[0], (Json{{"name", "reviewer"}, {"description", "Our reviews"}, {"mode", "Interactive"}}));
    names.clear();
    for (const auto& t : a.value) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"reviewer", "planner", "implementer", "tester", "refactorer"}));
}

// Writes may fail part-way (a full disk, a file size limit), as if the
// program stopped in the middle of a save.
class FileSizeLimit {
public:
    // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write fails with an error instead. Only the soft limit is lowered, so an
    // ordinary user can raise it again. Both settings hold for the whole process, so keep the
    // scope short.
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lower = old_;
        lower.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    // The limit goes back first and the handler second, so the low limit is never in force while
    // the signal could end the test program.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

// Saves both files, makes a larger save of each fail part-way, and then repeats one without the
// limit to show that the failure left nothing in its way.
TEST_F(SettingsCommands, AnInterruptedSaveLeavesTheOldFileWhole) {
    Json global = Json::parse(kDefaultGlobal);
    global["session_command"] = "agent";
    ASSERT_TRUE(call("save_global_config", Json{{"config", global}}).ok);
    ASSERT_TRUE(call("save_workspace_config", ws_args({{"config", {{"default_branch", "develop"}}}})).ok);
    // Sets owner-only bits before the saves, so the last check can notice a save that puts a new
    // file with default bits in place of the old one.
    fs::permissions(global_file(), fs::perms::owner_read | fs::perms::owner_write);
    const std::string old_global = test::read_text(global_file());
    const std::string old_workspace = test::read_text(workspace_file());

    // Fifty arguments of 17 characters come to 850 bytes, and the hook below has 200, so neither
    // file can fit in the 32 bytes allowed.
    Json bigger = global;
    bigger["session_command_args"] = std::vector<std::string>(50, "--a-long-argument");
    Json bigger_ws = {{"default_branch", "main"}, {"pre_session_hook", std::string(200, 'x')}};
    // Declared outside the block so that the checks, and any output they write, run after the
    // limit is lifted.
    test::CallAnswer g, w;
    {
        FileSizeLimit limit(32);
        g = call("save_global_config", Json{{"config", bigger}});
        w = call("save_workspace_config", ws_args({{"config", bigger_ws}}));
    }
    EXPECT_EQ(g.error.rfind("IO error: ", 0), 0u) << g;
    EXPECT_EQ(w.error.rfind("IO error: ", 0), 0u) << w;
    EXPECT_EQ(test::read_text(global_file()), old_global);
    EXPECT_EQ(test::read_text(workspace_file()), old_workspace);
    EXPECT_EQ(call("get_global_config").value, global);
    // No temporary file is left beside either.
    for (const fs::path& dir : {global_file().parent_path(), workspace_file().parent_path()})
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();

    // A save that completes keeps the file's permission bits.
    ASSERT_TRUE(call("save_global_config", Json{{"config", bigger}}).ok);
    EXPECT_EQ(call("get_global_config").value, bigger);
    EXPECT_EQ(fs::status(global_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace skiv::desktop
