// The program entry in tool-server mode: which workspace it serves, how it
// fails, and how it copes with the kinds of standard input and output it gets.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "mcp/mcp_fixture.hpp"
#include "support/write_file.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoWorkspace =
    "No workspace found. Use --workspace <path> or run from a git repo with .skiv/ initialized.\n";
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kPingReply = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: ping"}})";
constexpr const char* kBadToml = "session_command = [unclosed\n";

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class EntryTest : public McpFixture {
protected:
    // Runs git with the private HOME; returns its exit status.
    int git(const fs::path& cwd, std::vector<std::string> args) {
        SpawnSpec s = spec({}, cwd);
        s.program = "/usr/bin/git";
        s.args = {"-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main"};
        s.args.insert(s.args.end(), args.begin(), args.end());
        ChildProcess child(s);
        child.close_stdin();
        child.read_rest();
        return child.wait();
    }

    // A server given `args` and started in `cwd`, asked one ping.
    Exchange ping_from(std::vector<std::string> args, const fs::path& cwd) {
        return run_raw(spec(std::move(args), cwd), std::string(kPing) + "\n");
    }

    // A directory that is served would fail on its broken settings; so the
    // error names which workspace was picked.
    void break_settings(const fs::path& root) { write_file(root / ".skiv" / "config.toml", kBadToml); }

    TempDir tree_{"skiv-mcp-tree"};
};

TEST_F(EntryTest, McpAnywhereAmongTheArguments) {
    const std::string ws = workspace().string();
    for (auto args : std::vector<std::vector<std::string>>{
             {"--mcp", "--workspace", ws},
             {"--workspace", ws, "--mcp"},
             {"x", "--mcp", "--unknown", "--workspace", ws, "y"},
         }) {
        Exchange ex = ping_from(args, tree_.path());
        EXPECT_EQ(ex.lines, std::vector<std::string>{kPingReply}) << args[0];
        EXPECT_EQ(ex.status, 0);
        EXPECT_EQ(ex.err, "");
    }
}

TEST_F(EntryTest, WorkspaceArgumentIsTakenVerbatim) {
    // A directory without .skiv that is in no repository is served as given.
    fs::path plain = tree_.path() / "plain";
    fs::create_directories(plain);
    Exchange ex = ping_from({"--mcp", "--workspace", plain.string()}, tree_.path());
    EXPECT_EQ(ex.lines, std::vector<std::string>{kPingReply});
    EXPECT_EQ(ex.status, 0);

    // With two --workspace options the first one counts.
    fs::path broken = tree_.path() / "broken";
    break_settings(broken);
    ex = ping_from({"--mcp", "--workspace", plain.string(), "--workspace", broken.string()}, tree_.path());
    EXPECT_EQ(ex.status, 0);
    ex = ping_from({"--mcp", "--workspace", broken.string(), "--workspace", plain.string()}, tree_.path());
    EXPECT_EQ(ex.status, 1);
    EXPECT_EQ(ex.lines, std::vector<std::string>{});

    // A relative value is used relative to the working directory.
    ex = ping_from({"--mcp", "--workspace", "broken"}, tree_.path());
    EXPECT_EQ(ex.status, 1);
    EXPECT_EQ(ex.err.rfind("MCP server error: Config error: Failed to parse workspace config: ", 0), 0u) << ex.err;
}

TEST_F(EntryTest, NoWorkspaceFound) {
    // Not in a repository, no .skiv here; --workspace as the last argument is
    // the same as none.
    for (auto args : std::vector<std::vector<std::string>>{{"--mcp"}, {"--mcp", "--workspace"}}) {
        Exchange ex = ping_from(args, tree_.path());
        EXPECT_EQ(ex.status, 1);
        EXPECT_EQ(ex.err, kNoWorkspace);
        EXPECT_EQ(ex.raw, "");
    }
}

TEST_F(EntryTest, DiscoveryFromTheCurrentDirectory) {
    const fs::path t = tree_.path();
    // A plain folder holding .skiv (e.g. of several repositories).
    fs::path folder = t / "folder";
    write_workspace(folder);
    Exchange ex = ping_from({"--mcp", "--workspace"}, folder);
    EXPECT_EQ(ex.lines, std::vector<std::string>{kPingReply});
    EXPECT_EQ(ex.status, 0);

    // Inside one repository of that folder: the folder is not searched.
    fs::path inner = folder / "repo";
    fs::create_directories(inner);
    ASSERT_EQ(git(inner, {"init", "-q"}), 0);
    ex = ping_from({"--mcp"}, inner);
    EXPECT_EQ(ex.status, 1);
    EXPECT_EQ(ex.err, kNoWorkspace);

    // A repository whose root holds .skiv is served from any sub-directory.
    fs::path repo = t / "repo";
    fs::create_directories(repo / "a" / "b");
    ASSERT_EQ(git(repo, {"init", "-q"}), 0);
    break_settings(repo);
    ex = ping_from({"--mcp"}, repo / "a" / "b");
    EXPECT_EQ(ex.status, 1);
    EXPECT_EQ(ex.err.rfind("MCP server error: Config error: Failed to parse workspace config: ", 0), 0u) << ex.err;

    // A sub-directory holding .skiv in a repository whose root does not.
    fs::path repo2 = t / "repo2";
    fs::create_directories(repo2 / "sub");
    ASSERT_EQ(git(repo2, {"init", "-q"}), 0);
    break_settings(repo2 / "sub");
    ex = ping_from({"--mcp"}, repo2 / "sub");
    EXPECT_EQ(ex.status, 1);
    EXPECT_NE(ex.err.find("Failed to parse workspace config"), std::string::npos) << ex.err;

    // A worktree of a workspace repository holds no .skiv of its own.
    write_workspace(repo2);
    fs::remove_all(repo2 / "sub" / ".skiv");
    write_file(repo2 / "README", "x\n");
    ASSERT_EQ(git(repo2, {"add", "README"}), 0);
    ASSERT_EQ(git(repo2, {"commit", "-q", "-m", "init"}), 0);
    ASSERT_EQ(git(repo2, {"worktree", "add", "-q", "-b", "feat/x", (t / "wt").string()}), 0);
    ex = ping_from({"--mcp"}, repo2);
    EXPECT_EQ(ex.lines, std::vector<std::string>{kPingReply});
    ex = ping_from({"--mcp"}, t / "wt");
    EXPECT_EQ(ex.status, 1);
    EXPECT_EQ(ex.err, kNoWorkspace);
}

TEST_F(EntryTest, BrokenSettingsStopBeforeReading) {
    struct Case {
        fs::path file;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {workspace() / ".skiv" / "config.toml", "MCP server error: Config error: Failed to parse workspace config: "},
        {home() / ".config" / "skiv" / "config.toml", "MCP server error: Config error: Failed to parse global config: "},
    };
    for (const auto& c : cases) {
        write_file(c.file, kBadToml);
        // Standard input is a file shared with this process: its offset shows
        // whether the server read anything.
        fs::path input = scratch() / "input";
        write_file(input, std::string(kPing) + "\n");
        int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        SpawnSpec s = spec(serve_args());
        s.stdin_fd = fd;
        ChildProcess child(s);
        EXPECT_EQ(child.read_rest(), "");
        EXPECT_EQ(child.wait(), 1);
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
        ::close(fd);
        std::string err = child.stderr_text();
        EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        fs::remove(c.file);
    }
}

TEST_F(EntryTest, ClosedOutputEndsWithStatusOne) {
    auto child = start();
    child->close_stdout();
    ASSERT_TRUE(child->send(kPing));
    EXPECT_EQ(child->wait(), 1);
    EXPECT_EQ(child->stderr_text(), "MCP server error: IO error: Broken pipe (os error 32)\n");
}

TEST_F(EntryTest, RegularFilesAndNullDeviceAsStandardStreams) {
    // `skiv --mcp < requests.txt > replies.txt`
    fs::path in = scratch() / "requests.txt";
    fs::path out = scratch() / "replies.txt";
    write_file(in, std::string(kPing) + "\n\n" + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n" +
                       R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
    int in_fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(in_fd, 0);
    ASSERT_GE(out_fd, 0);
    {
        SpawnSpec s = spec(serve_args());
        s.stdin_fd = in_fd;
        s.stdout_fd = out_fd;
        ChildProcess child(s);
        EXPECT_EQ(child.wait(), 0);
        EXPECT_EQ(child.stderr_text(), "");
    }
    ::close(in_fd);
    ::close(out_fd);
    std::string replies = read_file(out);
    EXPECT_EQ(replies.rfind(std::string(kPingReply) + "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[", 0), 0u);
    EXPECT_NE(replies.find("\n{\"jsonrpc\":\"2.0\",\"id\":3,\"error\""), std::string::npos);
    EXPECT_EQ(std::count(replies.begin(), replies.end(), '\n'), 3);

    // Both streams on /dev/null.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    SpawnSpec s = spec(serve_args());
    s.stdin_fd = null_fd;
    s.stdout_fd = null_fd;
    ChildProcess child(s);
    EXPECT_EQ(child.wait(), 0);
    ::close(null_fd);

    // Replies to /dev/null from a pipe.
    null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    SpawnSpec s2 = spec(serve_args());
    s2.stdout_fd = null_fd;
    ChildProcess child2(s2);
    EXPECT_TRUE(child2.send(kPing));
    child2.close_stdin();
    EXPECT_EQ(child2.wait(), 0);
    ::close(null_fd);
}

TEST_F(EntryTest, UnreadableInputEndsTheServer) {
    // Reading fails on every attempt (a write-only file, the write end of a
    // pipe): the server stops instead of retrying forever.
    fs::path f = scratch() / "write-only";
    write_file(f, "");
    int file_fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    for (int fd : {file_fd, p[1]}) {
        SpawnSpec s = spec(serve_args());
        s.stdin_fd = fd;
        ChildProcess child(s);
        EXPECT_EQ(child.read_rest(), "");
        EXPECT_EQ(child.wait(), 0);
        EXPECT_FALSE(child.timed_out());
    }
    ::close(file_fd);
    ::close(p[0]);
    ::close(p[1]);
}

}  // namespace
}  // namespace skiv::test
