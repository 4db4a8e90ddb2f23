// The directory picker's commands on a temporary home directory.

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/desktop_fixture.hpp"

namespace skiv::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Drives the directory picker's commands through test::call against a temporary home. Small
// helpers build directories, files and links below that home, and entry() builds the JSON a
// command should answer for one of them. Several tests call populate() first, so a change to that
// tree shifts the expected lists in more than one place. Paths are expected in resolved form,
// which is why the fixture keeps a canonical copy of the home path.
class DirectoryCommands : public ::testing::Test {
protected:
    // The canonical path is taken in the body, once home_ has made the directory, because
    // fs::canonical fails on a path that does not exist. If the temporary directory is itself
    // reached through a link, expected paths still match resolved ones.
    DirectoryCommands() : holders_(make_holders()) { home_path_ = fs::canonical(home_.home()); }

    fs::path home() const { return home_path_; }
    void dir(const std::string& rel) { fs::create_directories(home() / rel); }
    void file(const std::string& rel) { test::write_text(home() / rel, "x"); }
    // The target is stored as written and need not exist, which makes the dangling link possible.
    // A relative target is resolved from the directory holding the link: "../alpha" in projects/
    // leads to alpha in the home.
    void link(const std::string& target, const std::string& rel) { fs::create_symlink(target, home() / rel); }
    test::CallAnswer call(const std::string& name, Json args = Json::object()) {
        return test::call(holders_, name, std::move(args));
    }
    // The entry as the commands write it.
    Json entry(const std::string& rel_path, const std::string& name, bool skiv, bool git) const {
        return Json{{"path", (home() / rel_path).string()}, {"name", name}, {"has_skiv", skiv}, {"has_git", git}};
    }
    // A home with every kind of entry the picker meets.
    void populate() {
        for (const char* d : {"Zeta", "alp", "alpha", ".hidden", "ws/.skiv", "ws/.git", "repo/.git", "worktree",
                              "fakeskiv", "projects/inner"})
            dir(d);
        file("worktree/.git");   // a worktree's .git is a file
        file("fakeskiv/.skiv");  // a plain file is no workspace
        file("notes.txt");
        file("repos");  // a search root that is a file
        link("/nonexistent-target", "dangling");
        link("notes.txt", "file-link");
        link("../alpha", "projects/alpha-link");  // a directory already seen under the home root
        link("../ws", "projects/ws-link");
    }

    test::DesktopHome home_;
    std::shared_ptr<Holders> holders_;
    fs::path home_path_;
};

TEST_F(DirectoryCommands, ScanListsEachDirectoryOnceByGroupThenName) {
    populate();
    test::CallAnswer a = call("scan_workspace_directories");
    ASSERT_TRUE(a.ok) << a;
    // Workspaces come first, then git repositories, then the rest. Names within a group go in byte
    // order, so "Zeta" precedes "alp", and projects/inner sorts by "inner", ahead of "projects".
    // The two links in projects are missing because they lead to alpha and ws, which are already
    // listed.
    Json want = Json::array({
        entry("ws", "ws", true, true),
        entry("repo", "repo", false, true),
        entry("worktree", "worktree", false, true),
        entry("Zeta", "Zeta", false, false),
        entry("alp", "alp", false, false),
        entry("alpha", "alpha", false, false),
        entry("fakeskiv", "fakeskiv", false, false),
        entry("projects/inner", "inner", false, false),
        entry("projects", "projects", false, false),
    });
    EXPECT_EQ(a.value, want);
    // Comparing Json values ignores the order of keys, so the raw text is checked for it. An rfind
    // from position 0 that returns 0 means the text starts with the given string.
    EXPECT_EQ(a.text.rfind("[{\"path\":", 0), 0u);
    EXPECT_NE(a.text.find("\"name\":\"ws\",\"has_skiv\":true,\"has_git\":true}"), std::string::npos) << a.text;
}

TEST_F(DirectoryCommands, ALinkedSearchRootAddsNothingNew) {
    dir("projects/one");
    link("projects", "dev");
    test::CallAnswer a = call("scan_workspace_directories");
    ASSERT_TRUE(a.ok) << a;
    // Home lists dev and projects, one directory: whichever came first is kept.
    ASSERT_EQ(a.value.size(), 2u) << a.value;
    EXPECT_EQ(a.value[0], entry("projects/one", "one", false, false));
    // The path is the resolved directory whichever name was met first; only the name can differ.
    EXPECT_EQ(a.value[1]["path"], (home() / "projects").string());
    EXPECT_TRUE(a.value[1]["name"] == "dev" || a.value[1]["name"] == "projects") << a.value[1];
}

TEST_F(DirectoryCommands, AnEmptyOrMissingHomeFallsBackToTheUserDatabase) {
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    test::ScopedEnv env;
    // An empty HOME and an unset one look different to a process: getenv gives an empty string for
    // the first and a null pointer for the second. Both must lead to the user database.
    env.set("HOME", "");
    test::CallAnswer a = call("get_home_dir");
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(a.value, pw->pw_dir);
    env.unset("HOME");
    EXPECT_EQ(call("get_home_dir").value, pw->pw_dir);
}

TEST_F(DirectoryCommands, HomeDirIsHome) {
    test::CallAnswer a = call("get_home_dir");
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(a.value, home_.home().string());
}

TEST_F(DirectoryCommands, BrowseListsOneDirectoryWithoutDeduplication) {
    populate();
    test::CallAnswer a = call("browse_directory", Json{{"path", (home() / "projects").string()}});
    ASSERT_TRUE(a.ok) << a;
    // A link keeps its own name, but its path and both flags come from its target: ws-link points
    // at ws and so counts as a workspace and a repository.
    EXPECT_EQ(a.value, Json::array({entry("ws", "ws-link", true, true), entry("alpha", "alpha-link", false, false),
                                    entry("projects/inner", "inner", false, false)}));

    // Through a link: paths lie under its target.
    link("projects", "via-link");
    a = call("browse_directory", Json{{"path", (home() / "via-link").string()}});
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(a.value.size(), 3u);
    // Index 2 is `inner` because ws-link leads as a workspace and alpha-link precedes it by name.
    EXPECT_EQ(a.value[2]["path"], (home() / "projects" / "inner").string());

    // Only files and hidden directories: an empty list.
    a = call("browse_directory", Json{{"path", (home() / "fakeskiv").string()}});
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(a.value, Json::array());
}

TEST_F(DirectoryCommands, BrowseRefusesWhatIsNoDirectory) {
    populate();
    // The message repeats the path exactly as it was sent. The last one, with its "." and ".."
    // parts and trailing slash, would show any tidying.
    for (std::string path : {(home() / "missing").string(), (home() / "notes.txt").string(),
                             (home() / "dangling").string(), std::string("relative/./x/../")}) {
        test::CallAnswer a = call("browse_directory", Json{{"path", path}});
        EXPECT_EQ(a.error, "Not a directory: " + path);
    }
}

TEST_F(DirectoryCommands, CreateMakesParentsAndRefusesWhatExistsOrIsRelative) {
    populate();
    std::string nested = (home() / "new" / "a" / "b").string();
    test::CallAnswer a = call("create_directory", Json{{"path", nested}});
    ASSERT_TRUE(a.ok) << a;
    EXPECT_TRUE(a.value.is_null());
    EXPECT_TRUE(fs::is_directory(nested));

    struct Case {
        std::string path;
        std::string error_prefix;
    };
    // The first case relies on the directory created just above. The dangling link does not count
    // as existing, since following it finds nothing, yet its name is taken and no directory can be
    // made there. Only the start of each message is compared, which leaves room for a system error
    // text after it.
    const std::vector<Case> cases = {
        {nested, "Already exists: " + nested},
        {(home() / "notes.txt").string(), "Already exists: " + (home() / "notes.txt").string()},
        {(home() / "file-link").string(), "Already exists: " + (home() / "file-link").string()},
        {(home() / "dangling").string(), "Failed to create directory: "},
        {(home() / "notes.txt" / "below").string(), "Failed to create directory: "},
        {"relative-dir/sub", "Failed to create directory: path is not absolute"},
        {"", "Failed to create directory: path is not absolute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        a = call("create_directory", Json{{"path", c.path}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error.rfind(c.error_prefix, 0), 0u) << a.error;
    }
    // A relative path would have been created under the working directory of the test process, so
    // that is where this looks.
    EXPECT_FALSE(fs::exists("relative-dir"));
}

}  // namespace
}  // namespace skiv::desktop
