// File tools through the binary: list_open_files, open_file, close_file and
// read_file, with their containment rules.

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "util/file_io.hpp"

#include "mcp/tools_state_fixture.hpp"
#include "support/write_file.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;

// Drives the file tools with JSON arguments and compares each reply, then checks what the calls
// left in the saved workspace state. Small helpers build the argument and reply texts, and the
// fixture seeds a workspace plus one file outside it. The tests use that state as shared memory
// between calls, so within a batch the order of calls decides the expected list. The last test
// adds a second thread that changes the directory tree while reads are running.
std::string rel(const std::string& path) { return R"({"relative_path":)" + nlohmann::json(path).dump() + "}"; }

// Both values go through `dump()`, so quotes and control characters in a path are escaped as JSON
// requires.
std::string opened(const std::string& ext, const std::string& path) {
    return R"({"extension":)" + nlohmann::json(ext).dump() + R"(,"relative_path":)" + nlohmann::json(path).dump() +
           R"(,"status":"opened"})";
}

// Only the path is escaped. `status` is pasted in as it stands, so pass a plain word such as
// `closed` or `not_found`.
std::string closed(const std::string& path, const std::string& status) {
    return R"({"relative_path":)" + nlohmann::json(path).dump() + R"(,"status":")" + status + R"("})";
}

// Seeds names that pull extension rules apart: no dot (`Makefile`), only a leading dot
// (`.gitignore`), a trailing dot (`notes.`) and two dots (`archive.tar.gz`, which counts as `gz`).
class FileToolsTest : public ToolsFixture {
protected:
    void SetUp() override {
        ToolsFixture::SetUp();
        save(base_state());
        write_file(workspace() / "a.txt", "alpha");
        write_file(workspace() / "Makefile", "all:");
        write_file(workspace() / ".gitignore", "build/");
        write_file(workspace() / "notes.", "n");
        write_file(workspace() / "archive.tar.gz", "gz");
        // The CRLF and the absent final line feed show whether read_file returns the text
        // unchanged; ReadFile compares against this same string.
        write_file(workspace() / "src" / "main.cpp", "int main() {}\r\n// no final line feed");
        write_file(outside(), "secret");
    }

    // This file really exists, so a refusal to open it comes from the containment rule and not
    // from a failed lookup.
    fs::path outside() const { return scratch() / "outside.txt"; }
    // The outside file as a path relative to the workspace.
    std::string outside_rel() const { return "../" + scratch().filename().string() + "/outside.txt"; }

    std::vector<OpenFile> open_files() const { return load().open_files; }

    // Tells a rewrite from an untouched file even when the contents are equal: a new file moved
    // into place has another inode. Writing in place would keep the number, and the check in the
    // close_file test would then fail.
    ino_t state_inode() const {
        struct stat st {};
        ::stat((workspace() / ".skiv" / "workspace.json").c_str(), &st);
        return st.st_ino;
    }
};

// Entries are unique by spelling, not by the file they reach: `a.txt`, `./a.txt` and
// `src/../a.txt` stay three entries. Replies and entries also keep the path as the caller wrote
// it.
TEST_F(FileToolsTest, OpenFileRecordsExtensionsAndKeepsTheListUnique) {
    fs::create_directories(workspace() / "docs");
    const Reply missing = error_reply("Missing required parameter: \"relative_path\"");
    // Eleven opens succeed but ten entries result, because the last one repeats `a.txt`. The three
    // calls after it, with no path, a number and an array, must add nothing.
    expect_replies({
        {"open_file", rel("a.txt"), ok_reply(opened("txt", "a.txt"))},
        {"open_file", rel("Makefile"), ok_reply(opened("", "Makefile"))},
        {"open_file", rel(".gitignore"), ok_reply(opened("", ".gitignore"))},
        {"open_file", rel("notes."), ok_reply(opened("", "notes."))},
        {"open_file", rel("archive.tar.gz"), ok_reply(opened("gz", "archive.tar.gz"))},
        {"open_file", rel("docs"), ok_reply(opened("", "docs"))},
        {"open_file", rel("src/main.cpp"), ok_reply(opened("cpp", "src/main.cpp"))},
        {"open_file", rel("src/../a.txt"), ok_reply(opened("txt", "src/../a.txt"))},
        {"open_file", rel("./a.txt"), ok_reply(opened("txt", "./a.txt"))},
        {"open_file", rel((workspace() / "Makefile").string()),
         ok_reply(opened("", (workspace() / "Makefile").string()))},
        // Already open: moves to the front, listed once.
        {"open_file", rel("a.txt"), ok_reply(opened("txt", "a.txt"))},
        {"open_file", "{}", missing},
        {"open_file", R"({"relative_path":3})", missing},
        {"open_file", R"(["a.txt"])", missing},
    });
    // Newest first, so this is the call order reversed. `a.txt` was opened first and would stand
    // last, but reopening it moved it to the front.
    const std::vector<OpenFile> expected = {
        {"a.txt", "txt"},
        {(workspace() / "Makefile").string(), ""},
        {"./a.txt", "txt"},
        {"src/../a.txt", "txt"},
        {"src/main.cpp", "cpp"},
        {"docs", ""},
        {"archive.tar.gz", "gz"},
        {"notes.", ""},
        {".gitignore", ""},
        {"Makefile", ""},
    };
    EXPECT_EQ(open_files(), expected);

    // The same list through the tool, indented and in the same order. The absolute path is spliced
    // in without escaping, so the workspace path must hold no character that JSON escapes.
    expect_replies({{"list_open_files", R"({"ignored":1})", ok_reply(R"([
  {
    "extension": "txt",
    "relative_path": "a.txt"
  },
  {
    "extension": "",
    "relative_path": ")" + (workspace() / "Makefile").string() + R"("
  },
  {
    "extension": "txt",
    "relative_path": "./a.txt"
  },
  {
    "extension": "txt",
    "relative_path": "src/../a.txt"
  },
  {
    "extension": "cpp",
    "relative_path": "src/main.cpp"
  },
  {
    "extension": "",
    "relative_path": "docs"
  },
  {
    "extension": "gz",
    "relative_path": "archive.tar.gz"
  },
  {
    "extension": "",
    "relative_path": "notes."
  },
  {
    "extension": "",
    "relative_path": ".gitignore"
  },
  {
    "extension": "",
    "relative_path": "Makefile"
  }
])")}});
}

TEST_F(FileToolsTest, OpenFileRefusals) {
    fs::create_symlink(outside(), workspace() / "link-out");
    // The target lies inside the workspace but does not exist, so this link is reported as not
    // found, while `link-out` resolves and is refused as traversal.
    fs::create_symlink(workspace() / "nowhere", workspace() / "broken");
    // A sibling whose name merely starts with the workspace's name is outside.
    const fs::path sibling = workspace().string() + "-evil";
    write_file(sibling / "f.txt", "x");
    // Cut short at the NUL byte it would name a.txt: refused as it is.
    const std::string with_nul("a.txt\0/../../x", 14);
    // Taken after the setup, so the comparison below covers exactly the refused calls, close_file
    // with the NUL byte included.
    const std::string before = state_text();
    expect_replies({
        {"open_file", rel("nope.txt"), error_reply("File not found: \"nope.txt\"")},
        {"open_file", rel("broken"), error_reply("File not found: \"broken\"")},
        {"open_file", rel("a.txt/x"), error_reply("File not found: \"a.txt/x\"")},
        {"open_file", rel(with_nul), error_reply("Invalid path: contains a NUL byte")},
        {"close_file", rel(with_nul), error_reply("Invalid path: contains a NUL byte")},
        {"open_file", rel(outside().string()), error_reply("Path traversal not allowed")},
        {"open_file", rel(outside_rel()), error_reply("Path traversal not allowed")},
        {"open_file", rel("link-out"), error_reply("Path traversal not allowed")},
        {"open_file", rel("../" + sibling.filename().string() + "/f.txt"), error_reply("Path traversal not allowed")},
        {"open_file", rel("/"), error_reply("Path traversal not allowed")},
    });
    EXPECT_EQ(state_text(), before);
    // The sibling stands beside the workspace, not in it, so removing the workspace directory
    // would not take it along.
    fs::remove_all(sibling);
}

TEST_F(FileToolsTest, CloseFileRemovesEveryEntrySpelledThatWay) {
    WorkspaceState st = base_state();
    // Puts `a.txt` in twice by writing the state directly, since reopening a path through the tool
    // moves its entry instead of adding another.
    st.open_files = {{"a.txt", "txt"}, {"./a.txt", "txt"}, {"b.md", "md"}, {"a.txt", "txt"}};
    save(st);
    const ino_t first = state_inode();
    expect_replies({{"close_file", rel("gone.txt"), ok_reply(closed("gone.txt", "not_found"))}});
    // Rewritten even though nothing was removed.
    EXPECT_NE(state_inode(), first);
    // A close that finds nothing keeps the order and even the duplicate: the list is not tidied on
    // the way.
    EXPECT_EQ(open_files(), st.open_files);

    const Reply missing = error_reply("Missing required parameter: \"relative_path\"");
    // The second close answers `not_found` because the first removed both `a.txt` entries, at
    // positions 0 and 3. `./a.txt` names the same file but is spelled differently, so it stays.
    expect_replies({
        {"close_file", rel("a.txt"), ok_reply(closed("a.txt", "closed"))},
        {"close_file", rel("a.txt"), ok_reply(closed("a.txt", "not_found"))},
        {"close_file", "{}", missing},
        {"close_file", R"({"relative_path":null})", missing},
    });
    EXPECT_EQ(open_files(), (std::vector<OpenFile>{{"./a.txt", "txt"}, {"b.md", "md"}}));
}

TEST_F(FileToolsTest, ListOpenFilesEmptyAndStateFailures) {
    expect_replies({{"list_open_files", "{}", ok_reply("[]")}});
    fs::remove(workspace() / ".skiv" / "workspace.json");
    const Reply missing = error_reply("Internal error: Skiv not initialized. Run `skiv init` first.");
    expect_replies({
        {"list_open_files", "{}", missing},
        {"open_file", rel("a.txt"), missing},
        {"close_file", rel("a.txt"), missing},
        // Needs no state.
        {"read_file", rel("a.txt"), ok_reply("alpha")},
    });
    // The failed calls must not create a fresh state file as a side effect.
    EXPECT_FALSE(fs::exists(workspace() / ".skiv" / "workspace.json"));
}

TEST_F(FileToolsTest, ReadFile) {
    fs::create_symlink(outside(), workspace() / "link-out");
    // Links are judged by where they lead: this one ends inside the workspace and is read,
    // `link-out` is refused.
    fs::create_symlink(workspace() / "src" / "main.cpp", workspace() / "link-in");
    const fs::path sibling = workspace().string() + "-evil";
    write_file(sibling / "f.txt", "x");
    // A lone 0xE9 is a valid Latin-1 letter but an unfinished sequence in UTF-8, so the read must
    // fail rather than return altered text.
    write_file(workspace() / "latin1.txt", "caf\xe9");
    write_file(workspace() / "empty.txt", "");
    // Asserted because without the FIFO the `pipe` case below would meet a missing file and test
    // nothing.
    ASSERT_EQ(::mkfifo((workspace() / "pipe").c_str(), 0600), 0);

    // The explicit length 7 keeps the NUL and the `x` after it; built from the bare literal, the
    // string would end after five characters and name the existing `a.txt`.
    const std::string with_nul("a.txt\0x", 7);
    const std::string main_cpp = "int main() {}\r\n// no final line feed";
    const Reply missing = error_reply("Missing required parameter: \"relative_path\"");
    const Reply traversal = error_reply("Path traversal not allowed");
    const Reply directory = error_reply("Internal error: IO error: Is a directory (os error 21)");
    expect_replies({
        {"read_file", rel("src/main.cpp"), ok_reply(main_cpp)},
        {"read_file", rel("./src/../src/main.cpp"), ok_reply(main_cpp)},
        {"read_file", rel("link-in"), ok_reply(main_cpp)},
        {"read_file", rel((workspace() / "a.txt").string()), ok_reply("alpha")},
        {"read_file", rel("empty.txt"), ok_reply("")},
        {"read_file", rel(outside_rel()), traversal},
        {"read_file", rel(outside().string()), traversal},
        {"read_file", rel("link-out"), traversal},
        {"read_file", rel("../" + sibling.filename().string() + "/f.txt"), traversal},
        {"read_file", rel("x"), error_reply("Internal error: IO error: File not found: \"x\"")},
        // Only paths that can be made canonical reach the containment test.
        {"read_file", rel("../no-such-dir/x"), error_reply("Internal error: IO error: File not found: \"../no-such-dir/x\"")},
        {"read_file", rel(with_nul), error_reply("Invalid path: contains a NUL byte")},
        {"read_file", rel(""), directory},
        {"read_file", rel("."), directory},
        {"read_file", rel("src"), directory},
        // A FIFO would block the server on open: refused without opening it.
        {"read_file", rel("pipe"), error_reply("Internal error: IO error: Not a regular file: \"pipe\"")},
        {"read_file", rel("latin1.txt"), error_reply("Internal error: IO error: stream did not contain valid UTF-8")},
        {"read_file", "{}", missing},
        {"read_file", R"({"relative_path":["a.txt"]})", missing},
        {"read_file", R"("a.txt")", missing},
    });
    fs::remove_all(sibling);
}

TEST_F(FileToolsTest, ReadFileRefusesFilesAboveTheLimit) {
    const auto limit = file_io::kMaxTextFileBytes;
    // One byte over, the smallest size that must be refused. The reply below spells out 10485761,
    // so changing the limit means changing that number too.
    write_file(workspace() / "over.txt", std::string(limit + 1, 'a'));
    // Sparse: a gigabyte on paper, nothing to read on disk.
    write_file(workspace() / "huge.bin", "");
    // Extends the empty file to 2^30 = 1073741824 bytes, the size the reply must quote.
    fs::resize_file(workspace() / "huge.bin", std::uintmax_t{1} << 30);
    const std::string tail = " bytes (limit " + std::to_string(limit) + " bytes)";
    expect_replies({
        {"read_file", rel("over.txt"),
         error_reply("Internal error: IO error: File too large: \"over.txt\" is 10485761" + tail)},
        {"read_file", rel("./huge.bin"),
         error_reply("Internal error: IO error: File too large: \"./huge.bin\" is 1073741824" + tail)},
        {"read_file", rel("a.txt"), ok_reply("alpha")},
    });
}

// A directory of the workspace keeps trading places with a link to an outside
// directory while the file below it is read again and again: no answer may
// carry the outside file, whatever the moment of the swap.
TEST_F(FileToolsTest, ReadFileNeverLeavesTheWorkspaceWhileADirectoryIsSwapped) {
    write_file(workspace() / "d" / "f.txt", "inside");
    write_file(scratch() / "out" / "f.txt", "secret");
    fs::create_symlink(scratch() / "out", workspace() / "d-swap");

    // Both are shared with the swapping thread, hence atomic: `stop` ends its loop, `swaps` proves
    // that it did something.
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const std::string a = (workspace() / "d").string(), b = (workspace() / "d-swap").string();
        while (!stop) {
            // RENAME_EXCHANGE trades the two names in one atomic step, so `d` exists at every
            // moment, either as the directory or as the link. Two plain renames would leave gaps
            // in which many reads merely find nothing.
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    std::vector<std::pair<std::string, std::string>> calls(400, {"read_file", rel("d/f.txt")});
    const std::vector<Reply> got = call_all(calls);
    // Stop and join come before the assertion, which returns from the test on failure; destroying
    // a thread that is still joinable would terminate the program.
    stop = true;
    swapper.join();
    // With no successful exchange, for instance on a file system that lacks it, the reads would
    // have met no race and the result would mean nothing.
    ASSERT_GT(swaps.load(), 0);

    // Which of these a read gets depends on when the swap falls, so each is accepted and none is
    // required.
    const std::vector<Reply> allowed = {
        ok_reply("inside"),
        error_reply("Path traversal not allowed"),
        error_reply("Internal error: IO error: File not found: \"d/f.txt\""),
    };
    // Leaks are counted rather than reported one by one, giving a single total out of the 400
    // reads; any other unexpected reply fails on its own.
    int outside_read = 0;
    for (const Reply& r : got) {
        if (r.text == "secret") ++outside_read;
        else EXPECT_NE(std::find(allowed.begin(), allowed.end(), r), allowed.end()) << r;
    }
    EXPECT_EQ(outside_read, 0) << "of " << got.size() << " reads";
}

}  // namespace
}  // namespace skiv::test
