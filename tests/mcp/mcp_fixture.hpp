/*
 * Runs the program as a child process in temporary directories and gathers its output, exit status
 * and errors for a test to check. A test builds a SpawnSpec with spec(), adjusts it if needed,
 * then passes it to run_raw() for one complete exchange or drives a ChildProcess itself.
 * Googletest makes a new fixture object for each test, so tests share neither directories nor the
 * stderr counter.
 */
#pragma once
// A workspace, a private HOME and a way to run `skiv --mcp` against them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mcp/server_process.hpp"
#include "support/temp_dir.hpp"

namespace skiv::test {

struct Exchange {
    std::vector<std::string> lines;  // output lines, line feeds removed
    std::string raw;                 // output as written
    int status = -1;
    std::string err;
};

class McpFixture : public ::testing::Test {
protected:
    void SetUp() override { write_workspace(ws_.path()); }

    const std::filesystem::path& workspace() const { return ws_.path(); }
    const std::filesystem::path& home() const { return home_.path(); }

    SpawnSpec spec(std::vector<std::string> args, std::filesystem::path cwd = {}) {
        SpawnSpec s;
        s.program = SKIV_BINARY;
        s.args = std::move(args);
        s.cwd = cwd.empty() ? ws_.path() : cwd;
        s.env = {{"HOME", home_.path().string()}};
        // Counted per spec: the first two get stderr-1 and stderr-2, so their children can overlap
        // without mixing errors.
        s.stderr_file = scratch_.path() / ("stderr-" + std::to_string(++children_));
        return s;
    }
    std::vector<std::string> serve_args() const { return {"--mcp", "--workspace", ws_.path().string()}; }

    std::unique_ptr<ChildProcess> start() { return std::make_unique<ChildProcess>(spec(serve_args())); }

    // Writes `input` as it is, closes standard input and collects everything.
    Exchange run_raw(const SpawnSpec& s, const std::string& input) {
        ChildProcess child(s);
        child.send_raw(input);
        // Must come before read_rest(): a server still waiting for requests would keep its output
        // open.
        child.close_stdin();
        Exchange ex;
        ex.raw = child.read_rest();
        ex.status = child.wait();
        EXPECT_FALSE(child.timed_out());
        ex.err = child.stderr_text();
        // For "a\nb\n" start goes 0, 2, 4 and ends at the size. An unterminated last line stays
        // out of lines and fails the check below; empty output passes.
        std::size_t start = 0;
        for (std::size_t nl; (nl = ex.raw.find('\n', start)) != std::string::npos; start = nl + 1)
            ex.lines.push_back(ex.raw.substr(start, nl - start));
        EXPECT_EQ(start, ex.raw.size()) << "output does not end with a line feed";
        return ex;
    }
    Exchange run_lines(const std::vector<std::string>& lines) {
        std::string input;
        for (const auto& l : lines) input += l + "\n";
        return run_raw(spec(serve_args()), input);
    }

    std::filesystem::path scratch() const { return scratch_.path(); }

private:
    TempDir home_{"skiv-mcp-home"};
    TempDir ws_{"skiv-mcp-ws"};
    TempDir scratch_{"skiv-mcp-scratch"};
    int children_ = 0;
};

}  // namespace skiv::test
