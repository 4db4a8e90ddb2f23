// One running server keeps the parsed state between calls: every change of
// the file, by whatever writer and however made, shows in the next reply.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "mcp/tools_state_fixture.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;

// Drives one long-lived server through a chain of edits to its state file and checks the reply
// after each. Edits come from three sides: save() goes through the store, write_in_place() goes
// around it, and open_file makes the server change the state itself. The steps build on each
// other, so their order matters: the text edited from "b" to "c" later mends the broken file.
class StateCacheToolsTest : public ToolsFixture {
protected:
    WorkspaceState with_sessions(std::initializer_list<const char*> names) const {
        WorkspaceState st = base_state();
        unsigned id = 1;
        for (const char* name : names) st.sessions.push_back(session(id++, name, SessionStatus::Active));
        return st;
    }
    fs::path state_file() const { return workspace() / ".skiv" / "workspace.json"; }
    void write_in_place(const std::string& text) const {
        // Truncating keeps the same inode, and the stream's destructor flushes and closes before
        // the next call is sent.
        std::ofstream out(state_file(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::vector<std::string> names_in(const Reply& r) {
        std::vector<std::string> out;
        auto list = nlohmann::json::parse(r.text, nullptr, false);
        // Parsing without exceptions turns an error reply into a non-array, whose text then shows
        // up in the failed comparison.
        if (!list.is_array()) return {"(not a list: " + r.text + ")"};
        for (const auto& s : list) out.push_back(s["name"].get<std::string>());
        return out;
    }
    using Names = std::vector<std::string>;
};

TEST_F(StateCacheToolsTest, EveryChangeOfTheFileShowsInTheNextReply) {
    save(with_sessions({"a"}));
    ToolServer server(server_spec());
    EXPECT_EQ(names_in(server.call("list_sessions", "{}")), Names{"a"});
    EXPECT_EQ(names_in(server.call("list_sessions", "{}")), Names{"a"});

    // Saved by another process.
    save(with_sessions({"a", "b"}));
    EXPECT_EQ(names_in(server.call("list_sessions", "{}")), (Names{"a", "b"}));

    // Rewritten in place with the same size, its modification time set back.
    struct stat st {};
    ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
    std::string text = state_text();
    const std::string from = "\"name\": \"b\"";
    // Both strings are 11 bytes, so the size holds. The search relies on the file's "key": value
    // spacing; without a match, replace() would throw.
    text.replace(text.find(from), from.size(), "\"name\": \"c\"");
    // Lets the file clock tick on, so the change time, which utimensat cannot set back, differs
    // from the save's.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_in_place(text);
    const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, state_file().c_str(), times, 0), 0);
    EXPECT_EQ(names_in(server.call("list_sessions", "{}")), (Names{"a", "c"}));

    // Broken, then mended.
    write_in_place("{");
    // The last good list must not be served in place of the parse error.
    EXPECT_EQ(server.call("list_sessions", "{}"),
              error_reply("Internal error: State error: syntax error while parsing object key - unexpected end of "
                          "input; expected string literal at line 1 column 1"));
    write_in_place(text);
    EXPECT_EQ(names_in(server.call("list_sessions", "{}")), (Names{"a", "c"}));

    // The server's own write, through the store, is read back too.
    std::ofstream(workspace() / "notes.md") << "x";
    EXPECT_FALSE(server.call("open_file", R"({"relative_path":"notes.md"})").is_error);
    EXPECT_EQ(server.call("list_open_files", "{}"),
              ok_reply("[\n  {\n    \"extension\": \"md\",\n    \"relative_path\": \"notes.md\"\n  }\n]"));

    // With the file gone, state kept from earlier calls must not answer.
    fs::remove(state_file());
    EXPECT_EQ(server.call("list_sessions", "{}"),
              error_reply("Internal error: Skiv not initialized. Run `skiv init` first."));
}

}  // namespace
}  // namespace skiv::test
