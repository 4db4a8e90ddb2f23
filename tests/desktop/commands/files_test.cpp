// list_workspace_files, read_file_content, open_file_tab and close_file_tab
// through the command bridge.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "desktop/desktop_fixture.hpp"
#include "util/file_io.hpp"

namespace skiv::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Opens one workspace in a temporary directory and runs the commands that list and read its files
// and keep its file tabs. Answers are compared as JSON or as raw text, while the tabs are read
// back from the saved .skiv/workspace.json. Reading needs a file that exists and follows links to
// it; opening a tab needs only a path that stays inside the workspace. Both refuse to leave the
// root, by "..", by an absolute path or through a link.
class FileCommands : public ::testing::Test {
protected:
    FileCommands() : holders_(make_holders(app_.handle())) {
        fs::create_directories(home_.root() / "proj");
        // The directory has to exist before fs::canonical is called. The tests compare and build
        // paths from this resolved root.
        root_ = fs::canonical(home_.root() / "proj");
        test::write_workspace(root_, "skiv-proj");
        test::CallAnswer opened = test::call(holders_, "open_workspace_tab", Json{{"path", root_.string()}});
        // A constructor cannot use the ASSERT macros, which return from the function, so this only
        // records the failure. If the answer held no string, the next line would throw.
        EXPECT_TRUE(opened.ok) << opened;
        id_ = opened.value.get<std::string>();
        put("src/main.rs", "fn main() {}\n");
        put(".env", "SECRET=1\n");
    }
    void put(const std::string& rel, const std::string& text) {
        fs::create_directories((root_ / rel).parent_path());
        test::write_text(root_ / rel, text);
    }
    test::CallAnswer read(const std::string& rel) {
        return test::call(holders_, "read_file_content", Json{{"workspaceId", id_}, {"relativePath", rel}});
    }
    // Reads the file on disk, not the state in memory, so a change that was never saved does not
    // pass.
    Json open_files() const { return Json::parse(test::read_text(root_ / ".skiv" / "workspace.json"))["open_files"]; }

    test::DesktopHome home_;
    test::RecordingApp app_;
    std::shared_ptr<Holders> holders_;
    fs::path root_;
    std::string id_;
};

TEST_F(FileCommands, ListsFilesAsRecords) {
    test::CallAnswer a = test::call(holders_, "list_workspace_files",
                                    Json{{"workspaceId", id_}, {"query", "main"}, {"extensions", Json::array()}});
    ASSERT_TRUE(a.ok) << a;
    // The size is in bytes: "fn main() {}" is 12 and the newline makes 13. Comparing the text
    // fixes the order of the keys too.
    EXPECT_EQ(a.text, R"([{"relative_path":"src/main.rs","extension":"rs","size":13}])");
    // A query of null or none, and the list of extensions required.
    a = test::call(holders_, "list_workspace_files", Json{{"workspaceId", id_}, {"extensions", Json::array({"RS"})}});
    ASSERT_TRUE(a.ok) << a;
    // The extension filter ignores case, since "RS" finds main.rs. The .env file is left out.
    EXPECT_EQ(a.value.size(), 1u);
    a = test::call(holders_, "list_workspace_files", Json{{"workspaceId", id_}, {"query", nullptr}});
    EXPECT_FALSE(a.ok);
    a = test::call(holders_, "list_workspace_files", Json{{"workspaceId", "nope"}, {"extensions", Json::array()}});
    EXPECT_EQ(a.error, "Unknown workspace: nope");
}

TEST_F(FileCommands, ReadsTextWithItsExtension) {
    test::CallAnswer a = read("src/main.rs");
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(a.text, R"({"content":"fn main() {}\n","extension":"rs","relative_path":"src/main.rs"})");
    a = read(".env");
    ASSERT_TRUE(a.ok) << a;
    // The leading dot of .env starts the name and not an extension, so the extension is empty.
    EXPECT_EQ(a.value["extension"], "");
    // A link inside the workspace is followed: the target's text and extension.
    fs::create_symlink("src/main.rs", root_ / "alias");
    a = read("alias");
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(a.value["extension"], "rs");
    // The path stays the one that was asked for, although the extension is taken from the link's
    // target.
    EXPECT_EQ(a.value["relative_path"], "alias");
}

TEST_F(FileCommands, ReadRefusesPathsLeavingTheWorkspace) {
    // A sibling whose name starts like the root's: compared by components.
    fs::create_directories(root_.parent_path() / "proj2");
    test::write_text(root_.parent_path() / "proj2" / "x.txt", "outside");
    test::write_text(root_.parent_path() / "outside.txt", "outside");
    fs::create_symlink(root_.parent_path() / "proj2" / "x.txt", root_ / "sneaky");
    struct Case {
        std::string path;
        std::string error;
    };
    // `sneaky` has no ".." but links to a file in proj2, whose full path starts with the same
    // characters as the root's. In src/../../proj2/x.txt the first ".." returns to the root and
    // the second leaves it. missing.txt stays inside, so it gets the error of a failed lookup
    // instead.
    const Case cases[] = {
        {"../outside.txt", "Path traversal not allowed"},
        {(root_.parent_path() / "outside.txt").string(), "Path traversal not allowed"},
        {"sneaky", "Path traversal not allowed"},
        {"src/../../proj2/x.txt", "Path traversal not allowed"},
        {"missing.txt", "Cannot resolve path: No such file or directory"},
    };
    for (const Case& c : cases) {
        test::CallAnswer a = read(c.path);
        EXPECT_FALSE(a.ok) << c.path;
        EXPECT_EQ(a.error, c.error) << c.path;
    }
}

TEST_F(FileCommands, ReadRefusesWhatIsNotARegularFileOfText) {
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so the text is broken right after
    // "ok".
    std::string bad = "ok\xff\xfe";
    put("bad.txt", bad);
    // One byte over the limit and exactly at it: 10485761 bytes are refused, 10485760 are read in
    // full.
    put("big.log", std::string(file_io::kMaxTextFileBytes + 1, 'a'));
    put("limit.log", std::string(file_io::kMaxTextFileBytes, 'a'));

    // A FIFO with no writer would block a plain open for ever.
    test::CallAnswer a = read("pipe");
    EXPECT_EQ(a.error, "Failed to read file: Not a regular file: \"pipe\"");
    a = read("src");
    EXPECT_EQ(a.error, "Failed to read file: Is a directory (os error 21)");
    a = read("bad.txt");
    EXPECT_EQ(a.error, "Failed to read file: stream did not contain valid UTF-8");
    a = read("big.log");
    EXPECT_EQ(a.error, "Failed to read file: File too large: \"big.log\" is 10485761 bytes (limit 10485760 bytes)");
    a = read("limit.log");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["content"].get<std::string>().size(), file_io::kMaxTextFileBytes);
}

TEST_F(FileCommands, FileTabsKeepTheNewestFirstOncePerPath) {
    auto open = [&](const std::string& rel, const std::string& ext) {
        return test::call(holders_, "open_file_tab",
                          Json{{"workspaceId", id_}, {"relativePath", rel}, {"extension", ext}});
    };
    ASSERT_TRUE(open("a.md", "md").ok);
    ASSERT_TRUE(open("b.rs", "rs").ok);
    // Opening a.md again, now with another extension, moves it from second place to the front and
    // replaces the stored "md" with "markdown"; no second entry appears.
    test::CallAnswer a = open("a.md", "markdown");
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(open_files(), Json::parse(R"([{"relative_path":"a.md","extension":"markdown"},
                                           {"relative_path":"b.rs","extension":"rs"}])"));
    a = test::call(holders_, "close_file_tab", Json{{"workspaceId", id_}, {"relativePath", "a.md"}});
    ASSERT_TRUE(a.ok) << a;
    // Closing a path that has no tab succeeds and changes nothing.
    a = test::call(holders_, "close_file_tab", Json{{"workspaceId", id_}, {"relativePath", "never-open"}});
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(open_files(), Json::parse(R"([{"relative_path":"b.rs","extension":"rs"}])"));
    EXPECT_TRUE(app_.events().empty());  // state polling announces these
}

TEST_F(FileCommands, FileTabsRefusePathsLeavingTheWorkspace) {
    // `up` leads to the directory above the root, so a path through it gets outside without any
    // "..".
    fs::create_symlink(root_.parent_path(), root_ / "up");
    // In a/../../x the second ".." leaves the root, though `a` does not exist. up/proj/../proj2/x
    // passes through the root itself and leaves again for its sibling.
    for (std::string rel : {"../x.md", "/etc/passwd", "a/../../x", "up/elsewhere/x", "up/proj/../proj2/x"}) {
        // Both commands get the same arguments. close_file_tab works without an extension
        // elsewhere in these tests, and here the extra key does not keep it from checking the
        // path.
        for (const char* command : {"open_file_tab", "close_file_tab"}) {
            test::CallAnswer a =
                test::call(holders_, command, Json{{"workspaceId", id_}, {"relativePath", rel}, {"extension", "md"}});
            EXPECT_EQ(a.error, "Path traversal not allowed") << command << " " << rel;
        }
    }
    EXPECT_EQ(open_files(), Json::array());
    // Inside, "." and ".." that stay in are fine, and the file need not exist.
    test::CallAnswer a =
        test::call(holders_, "open_file_tab",
                   Json{{"workspaceId", id_}, {"relativePath", "src/../notes.md"}, {"extension", "md"}});
    EXPECT_TRUE(a.ok) << a;
}

}  // namespace
}  // namespace skiv::desktop
