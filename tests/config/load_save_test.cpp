/*
 * Exercises loading, saving and merging of the settings files on a real file system. The fixture
 * points HOME at a temporary directory before each test and restores it afterwards, because the
 * global settings are looked up through that variable; a second temporary directory plays the
 * workspace. Tests write files by hand, call load_config or a save function, then check the merged
 * record, the error's kind and message, or the bytes left on disk. The tests at the end build a
 * MergedConfig directly and check the directories it derives.
 */
#include <cstdlib>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/global_dir.hpp"
#include "config/load_config.hpp"
#include "config/save_config.hpp"
#include "support/temp_dir.hpp"

namespace skiv {
namespace {

namespace fs = std::filesystem;
using Kind = SkivError::Kind;

// Replaces earlier content and creates missing parents. Binary mode keeps the bytes exact, and the
// temporary stream closes at the end of the statement, so the content is on file before the code
// under test opens it.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Reads byte for byte, without newline conversion, so results can be compared with exact expected
// text. A file that cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Searching backwards from position 0 can match only at the very start, so the rest of the string
// is not scanned.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Every test gets its own HOME so the user's real settings are never touched.
class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string before the change, because setenv may invalidate the pointer that
        // getenv returned.
        if (const char* h = std::getenv("HOME")) saved_home_ = h;
        ::setenv("HOME", home_.path().c_str(), 1);
    }
    // An unset HOME is put back as unset, not as an empty value, since the two are different
    // states. This runs before the temporary directories are destroyed, as they are members of the
    // fixture.
    void TearDown() override {
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    // These helpers spell out the expected locations without asking the code under test, and they
    // only build paths; nothing is created on disk.
    fs::path global_dir() const { return home_.path() / ".config" / "skiv"; }
    fs::path global_file() const { return global_dir() / "config.toml"; }
    fs::path workspace_file() const { return root_.path() / ".skiv" / "config.toml"; }
    const fs::path& root() const { return root_.path(); }

    // Keeping home and workspace apart lets a test place a file under home_ that counts as outside
    // the workspace.
    test::TempDir home_{"skiv-home"};
    test::TempDir root_{"skiv-root"};
    // Holds no value when HOME was not set before the test.
    std::optional<std::string> saved_home_;
};

TEST_F(ConfigFiles, NoFilesGiveDefaults) {
    EXPECT_EQ(global_config_dir(), global_dir());
    // A load without a workspace root and a load with a root that has no settings file must give
    // the same result: missing files are not errors.
    for (auto root : {std::optional<fs::path>{}, std::optional<fs::path>{root()}}) {
        auto merged = load_config(root);
        ASSERT_TRUE(merged.ok()) << merged.error().text();
        EXPECT_EQ(merged->global, GlobalConfig{});
        EXPECT_EQ(merged->workspace, WorkspaceConfig{});
        EXPECT_EQ(merged->global_dir, global_dir());
    }
    // Loading never creates anything.
    EXPECT_FALSE(fs::exists(home_.path() / ".config"));
}

TEST_F(ConfigFiles, EmptyHomeFallsBackToThePasswordDatabase) {
    ::setenv("HOME", "", 1);
    struct passwd* pw = ::getpwuid(::getuid());
    // Mirrors the expected lookup order: the user's entry in the password database, then a literal
    // "~" if there is no entry or it names no directory.
    fs::path want = pw && pw->pw_dir && *pw->pw_dir ? fs::path(pw->pw_dir) : fs::path("~");
    EXPECT_EQ(global_config_dir(), want / ".config" / "skiv");
}

TEST_F(ConfigFiles, AliasIsReadAndSavedUnderTheMainName) {
    write_file(global_file(), "claude_command = \"old-agent\"\nunknown_key = [1, 2]\n");
    auto merged = load_config();
    ASSERT_TRUE(merged.ok()) << merged.error().text();
    GlobalConfig want;
    want.session_command = "old-agent";
    EXPECT_EQ(merged->global, want);

    // Saving writes the record, not the text it was read from. The alias therefore turns into the
    // main name, and the unknown key, which the record has no place for, disappears from the file.
    ASSERT_TRUE(save_global_config(merged->global).ok());
    std::string saved = read_file(global_file());
    EXPECT_NE(saved.find("session_command = \"old-agent\"\n"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("claude_command"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("unknown_key"), std::string::npos) << saved;
}

TEST_F(ConfigFiles, GlobalFailuresCarryTheirPrefix) {
    struct Case {
        const char* label;
        std::string content;
        const char* prefix;
        const char* needle;
    };
    // Bytes that are not UTF-8 count as a read failure, while bad syntax, a doubled key or a
    // number out of range count as parse failures. The prefix tells the two apart, as the error
    // kind is Config for both.
    const Case cases[] = {
        {"both_names", "claude_extra_args = []\nsession_command_args = []\n", "Failed to parse global config: ",
         "session_command_args"},
        {"negative", "escape_time_ms = -1\n", "Failed to parse global config: ", "escape_time_ms"},
        {"too_big", "escape_time_ms = 4294967296\n", "Failed to parse global config: ", "escape_time_ms"},
        {"syntax", "= 3\n", "Failed to parse global config: ", ""},
        {"not_utf8", "tmux_session_prefix = \"\xFF\"\n", "Failed to read global config: ", "UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(global_file(), c.content);
        // The workspace file is not looked at once the global one fails.
        write_file(workspace_file(), "session_command = \"fine\"\n");
        auto merged = load_config(root());
        ASSERT_FALSE(merged.ok());
        EXPECT_EQ(merged.error().kind(), Kind::Config);
        EXPECT_TRUE(starts_with(merged.error().message(), c.prefix)) << merged.error().message();
        EXPECT_NE(merged.error().message().find(c.needle), std::string::npos) << merged.error().message();
    }
    // The largest 32-bit value is still accepted, one below the 4294967296 refused above.
    write_file(global_file(), "escape_time_ms = 4294967295\n");
    auto merged = load_config();
    ASSERT_TRUE(merged.ok()) << merged.error().text();
    EXPECT_EQ(merged->global.escape_time_ms, 4294967295u);
}

TEST_F(ConfigFiles, UnreadableFilesAreReadErrors) {
    // The path exists but cannot be read as text, which must be reported, unlike a missing file,
    // which gives defaults.
    fs::create_directories(global_file());  // a directory where the file should be
    auto global = load_config();
    ASSERT_FALSE(global.ok());
    EXPECT_EQ(global.error().kind(), Kind::Config);
    EXPECT_TRUE(starts_with(global.error().message(), "Failed to read global config: ")) << global.error().message();
    // Without this the global failure would come first and the workspace file would never be
    // reached.
    fs::remove(global_file());

    fs::create_directories(workspace_file());
    auto workspace = load_config(root());
    ASSERT_FALSE(workspace.ok());
    EXPECT_TRUE(starts_with(workspace.error().message(), "Failed to read workspace config: "))
        << workspace.error().message();
}

TEST_F(ConfigFiles, BrokenWorkspaceFileFailsOnlyWithItsRoot) {
    write_file(global_file(), "session_command = \"global-agent\"\n");
    write_file(workspace_file(), "default_branch = [\n");

    auto with_root = load_config(root());
    ASSERT_FALSE(with_root.ok());
    EXPECT_EQ(with_root.error().kind(), Kind::Config);
    EXPECT_TRUE(starts_with(with_root.error().message(), "Failed to parse workspace config: "))
        << with_root.error().message();
    // text() puts the label of the error kind in front of what message() returns.
    EXPECT_TRUE(starts_with(with_root.error().text(), "Config error: Failed to parse workspace config: "));

    // With no root given, the broken workspace file is not read, so the load succeeds on the
    // global file alone.
    auto without_root = load_config();
    ASSERT_TRUE(without_root.ok()) << without_root.error().text();
    EXPECT_EQ(without_root->global.session_command, "global-agent");
}

TEST_F(ConfigFiles, BothFilesMerge) {
    write_file(global_file(), "session_command = \"global-agent\"\nsession_command_args = [\"-x\"]\n");
    write_file(workspace_file(), "claude_command = \"ws-agent\"\nworktree_base_dir = \"/trees\"\n");
    auto merged = load_config(root());
    ASSERT_TRUE(merged.ok()) << merged.error().text();
    // Merging keeps both records side by side: the workspace's command does not overwrite the
    // global one, and each stays readable in its own part.
    EXPECT_EQ(merged->global.session_command, "global-agent");
    EXPECT_EQ(merged->global.session_command_args, std::vector<std::string>{"-x"});
    EXPECT_EQ(merged->workspace.session_command, "ws-agent");
    EXPECT_EQ(merged->workspace.worktree_base_dir, fs::path("/trees"));
}

TEST_F(ConfigFiles, SaveGlobalCreatesItsDirectoryAndReadsBack) {
    // Makes sure that the directory seen after the save was created by the save.
    ASSERT_FALSE(fs::exists(global_dir()));
    GlobalConfig c;
    c.template_dirs = {"/one", "/two"};
    c.max_concurrent_agents = 2;
    ASSERT_TRUE(save_global_config(c).ok());
    EXPECT_TRUE(fs::is_directory(global_dir()));
    auto merged = load_config();
    ASSERT_TRUE(merged.ok()) << merged.error().text();
    EXPECT_EQ(merged->global, c);

    // A shorter record replaces the whole file.
    ASSERT_TRUE(save_global_config(GlobalConfig{}).ok());
    // The earlier save wrote max_concurrent_agents = 2. The default record leaves that key out, so
    // finding it here would mean that old text had survived.
    EXPECT_EQ(read_file(global_file()).find("max_concurrent_agents"), std::string::npos);
}

TEST_F(ConfigFiles, SaveGlobalFailsWhenItsDirectoryCannotBeMade) {
    // A plain file named .config blocks the creation of the skiv directory below it. That is
    // reported as an Io error, not as a Config one.
    write_file(home_.path() / ".config", "a file, not a directory");
    auto saved = save_global_config(GlobalConfig{});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind(), Kind::Io);
}

TEST_F(ConfigFiles, SaveWorkspaceNeedsTheSkivDirectory) {
    WorkspaceConfig c;
    c.default_branch = "main";
    // Unlike the global save, this one does not create its directory. The failed attempt must also
    // leave nothing behind in the workspace root.
    auto saved = save_workspace_config(root(), c);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind(), Kind::Io);
    EXPECT_TRUE(fs::is_empty(root()));

    fs::create_directories(root() / ".skiv");
    ASSERT_TRUE(save_workspace_config(root(), c).ok());
    EXPECT_EQ(read_file(workspace_file()), "default_branch = \"main\"\n");
    auto merged = load_config(root());
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(merged->workspace, c);

    // A record without any values is written as an empty file, because absent keys are left out.
    ASSERT_TRUE(save_workspace_config(root(), WorkspaceConfig{}).ok());
    EXPECT_EQ(read_file(workspace_file()), "");
    // Saving the workspace never touches the global file.
    EXPECT_FALSE(fs::exists(global_file()));
}

// A workspace's .skiv/config.toml may come with a cloned repository as a
// link: saved through only while it leads to a file inside the workspace.
TEST_F(ConfigFiles, SaveWorkspaceWritesThroughALinkOnlyInsideTheWorkspace) {
    WorkspaceConfig c;
    c.default_branch = "main";
    const fs::path outside = home_.path() / "outside.toml";
    const fs::path inside = root() / "conf" / "skiv.toml";
    // link_to is the target stored in the link. A relative one is resolved from the directory
    // holding the link, so "../conf/skiv.toml" seen from .skiv is the inside file.
    struct Case {
        const char* name;
        fs::path link_to;
        bool saved;
    } cases[] = {
        {"to a file inside", inside, true},
        {"to a relative file inside", "../conf/skiv.toml", true},
        {"to a file outside", outside, false},
        {"to a missing file outside", home_.path() / "new.toml", false},
        {"through a link inside leading outside", "../conf/alias.toml", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each round starts afresh: the old link goes with its directory, and both target files
        // are reset to "old". The alias is removed before it is made again, since create_symlink
        // fails on an existing name.
        fs::remove_all(root() / ".skiv");
        write_file(inside, "old");
        write_file(outside, "old");
        fs::create_directories(root() / ".skiv");
        fs::remove(root() / "conf" / "alias.toml");
        fs::create_symlink(outside, root() / "conf" / "alias.toml");
        fs::create_symlink(k.link_to, workspace_file());
        auto saved = save_workspace_config(root(), c);
        // The link itself must survive in every case; a save that replaced it with a plain file
        // would leave the linked file out of date.
        EXPECT_TRUE(fs::is_symlink(workspace_file()));
        EXPECT_EQ(read_file(outside), "old");
        EXPECT_FALSE(fs::exists(home_.path() / "new.toml"));
        if (k.saved) {
            ASSERT_TRUE(saved.ok()) << saved.error().text();
            EXPECT_EQ(read_file(inside), "default_branch = \"main\"\n");
        } else {
            ASSERT_FALSE(saved.ok());
            // The message names the end of the chain, not the first hop. The refused relative case
            // goes through alias.toml, so the path expected in its message is the outside file;
            // the absolute targets are named as they are.
            const fs::path leads_to = k.link_to.is_absolute() ? k.link_to : outside;
            EXPECT_EQ(saved.error().text(), "IO error: Not saved: \"" + workspace_file().string() +
                                                "\" leads outside the workspace, to \"" + leads_to.string() + "\"");
            EXPECT_EQ(read_file(inside), "old");
        }
    }
}

TEST_F(ConfigFiles, TemplateDirsKeepOnlyExistingOnesInSearchOrder) {
    MergedConfig merged;
    merged.global_dir = global_dir();
    merged.workspace.template_dir = home_.path() / "ws-tpl";
    merged.global.template_dirs = {home_.path() / "extra-a", home_.path() / "missing", home_.path() / "extra-b"};
    // None of the candidate directories exists yet, so nothing is listed.
    EXPECT_TRUE(merged.template_dirs(root()).empty());

    for (auto p : {root() / ".skiv" / "templates", home_.path() / "ws-tpl", global_dir() / "templates",
                   home_.path() / "extra-a", home_.path() / "extra-b"})
        fs::create_directories(p);
    // The workspace's own templates come first, then its configured template_dir, then the global
    // templates directory, then the global list in its given order. "missing" was never created
    // and drops out without disturbing the rest.
    std::vector<fs::path> want = {root() / ".skiv" / "templates", home_.path() / "ws-tpl",
                                  global_dir() / "templates", home_.path() / "extra-a", home_.path() / "extra-b"};
    EXPECT_EQ(merged.template_dirs(root()), want);

    // Naming the workspace's own directory lists it twice; a plain file counts as existing.
    merged.workspace.template_dir = root() / ".skiv" / "templates";
    write_file(home_.path() / "a-file", "");
    merged.global.template_dirs = {home_.path() / "a-file"};
    want = {root() / ".skiv" / "templates", root() / ".skiv" / "templates", global_dir() / "templates",
            home_.path() / "a-file"};
    EXPECT_EQ(merged.template_dirs(root()), want);
}

TEST(WorktreeBaseDir, DotComponentsAreNoLevel) {
    struct Case {
        const char* root;
        const char* want;
    };
    // A plain parent_path() of "/work/app/." would give "/work/app", only removing the dot. The
    // expected "/work" needs the dot components and the trailing slash dropped before the parent
    // is taken.
    const Case cases[] = {
        {"/work/app/.", "/work"}, {"/work/app/./", "/work"}, {"/work/./app/.", "/work"}, {"/.", "/"}, {"app/.", ""},
    };
    MergedConfig merged;
    for (const auto& c : cases) EXPECT_EQ(merged.worktree_base_dir(c.root), fs::path(c.want)) << c.root;
}

TEST(WorktreeBaseDir, ParentOfTheRootUnlessTheWorkspaceSaysOtherwise) {
    struct Case {
        const char* root;
        const char* want;
    };
    // The root directory is its own parent, and a single relative name has an empty one. A
    // trailing slash does not add a level, so "/work/app/" gives the same answer as "/work/app".
    const Case cases[] = {
        {"/work/app", "/work"}, {"/work/app/", "/work"}, {"/work", "/"}, {"/", "/"}, {"app", ""},
    };
    MergedConfig merged;
    for (const auto& c : cases) EXPECT_EQ(merged.worktree_base_dir(c.root), fs::path(c.want)) << c.root;

    // A configured directory is returned as written; a relative one is not joined to the workspace
    // root.
    merged.workspace.worktree_base_dir = "relative/trees";
    EXPECT_EQ(merged.worktree_base_dir("/work/app"), fs::path("relative/trees"));
}

}  // namespace
}  // namespace skiv
