// `skiv init` through the executable: what it prints, how it reads its
// arguments beside the other modes, and that the tool server serves what it
// made. Also: the window's own arguments, and that without a display its
// start writes nothing.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/mcp_fixture.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class InitEntry : public McpFixture {
protected:
    Exchange run(std::vector<std::string> args, const fs::path& cwd, std::map<std::string, std::string> env = {}) {
        SpawnSpec s = spec(std::move(args), cwd);
        for (auto& [k, v] : env) s.env[k] = v;
        return run_raw(s, "");
    }
    // What `tool` answers, asked of a server started in `cwd`.
    nlohmann::json call_tool(const fs::path& cwd, const std::string& tool) {
        const std::string request =
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":{}}})";
        Exchange ex = run_raw(spec({"--mcp"}, cwd), request + "\n");
        EXPECT_EQ(ex.status, 0) << ex.err;
        if (ex.lines.size() != 1) {
            ADD_FAILURE() << ex.raw;
            return nullptr;
        }
        return nlohmann::json::parse(ex.lines[0]);
    }
    GitSandbox git_;
};

TEST_F(InitEntry, MakesAWorkspaceThatTheToolServerServes) {
    const fs::path shop = git_.repo("shop");
    fs::create_directories(shop / "src");

    // Before: the tool server finds nothing to serve there.
    Exchange none = run({"--mcp"}, shop / "src");
    EXPECT_EQ(none.status, 1);

    Exchange made = run({"init"}, shop / "src");
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    EXPECT_TRUE(made.raw.starts_with("Made a workspace of the git repository " + shop.string() + "\n")) << made.raw;
    EXPECT_TRUE(contains(made.raw, "  state file:     " + (shop / ".skiv" / "workspace.json").string() + "\n"));
    EXPECT_TRUE(contains(made.raw, "  tmux session:   skiv-shop-")) << made.raw;
    EXPECT_TRUE(contains(made.raw, "\nNext: open it in the window: `skiv` started in " + shop.string())) << made.raw;

    // The tool server started anywhere in the repository serves it.
    nlohmann::json reply = call_tool(shop / "src", "get_workspace_status");
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_FALSE(reply["result"].value("isError", false)) << reply.dump();
    auto status = nlohmann::json::parse(reply["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(status["workspace_name"], "shop");
    EXPECT_TRUE(status["tmux_session_name"].get<std::string>().starts_with("skiv-shop-")) << status.dump();
    EXPECT_EQ(status["sessions"], nlohmann::json::array());

    // A second init refuses and leaves the state as it was.
    Exchange again = run({"init", shop.string()}, home());
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.raw, "");
    EXPECT_EQ(again.err, "skiv init: " + shop.string() + " is a workspace already: " +
                             (shop / ".skiv" / "workspace.json").string() + " exists and was left as it is\n");
}

TEST_F(InitEntry, InitIsReadOnlyAsTheFirstArgument) {
    const fs::path empty = scratch() / "empty";
    fs::create_directories(empty);
    const std::map<std::string, std::string> no_display{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int status;
        std::string out_starts, err_has;
    };
    const Case cases[] = {
        {"help", {"init", "--help"}, 0, "Usage: skiv init [DIR]\n", ""},
        {"two directories", {"init", "a", "b"}, 2, "", "Usage: skiv init [DIR]"},
        {"a missing directory", {"init", (empty / "missing").string()}, 1, "",
         "skiv init: cannot make a workspace of " + (empty / "missing").string() + ": No such file or directory"},
        {"nothing to make a workspace of", {"init"}, 1, "", "is in no git repository and holds none"},
        // --mcp anywhere is still the tool server, here without a workspace.
        {"--mcp after init", {"init", "--mcp"}, 1, "", "No workspace found."},
        // Not first: the window's arguments, where --verbose is none.
        {"init later", {"--verbose", "init"}, 2, "", "skiv: unknown option: --verbose\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Exchange ex = run(c.args, empty, no_display);
        EXPECT_EQ(ex.status, c.status) << ex.err;
        EXPECT_TRUE(ex.raw.starts_with(c.out_starts)) << ex.raw;
        if (c.out_starts.empty()) {
            EXPECT_EQ(ex.raw, "");
        }
        EXPECT_TRUE(contains(ex.err, c.err_has)) << ex.err;
        EXPECT_FALSE(fs::exists(empty / ".skiv"));
    }
}

TEST_F(InitEntry, WithoutADisplayTheWindowWritesAndPrintsNothing) {
    const fs::path shop = git_.repo("shop");
    ASSERT_EQ(run({"init"}, shop).status, 0);
    // The XDG variables empty, so that every file would land in the home,
    // and no runtime directory (the toolkit then makes ~/.cache for one).
    const std::map<std::string, std::string> bare_home{
        {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", ""}, {"XDG_RUNTIME_DIR", ""}};
    struct Case {
        const char* label;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"no display at all", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {}},
        {"an X display nobody serves", {{"DISPLAY", ":4711"}, {"WAYLAND_DISPLAY", ""}}, {}},
        {"the toolkit's --display", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, {"--display", ":4711"}},
        {"a Wayland socket that is not there", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", (scratch() / "wl-0").string()}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir home("skiv-bare-home");
        std::map<std::string, std::string> env = bare_home;
        env.insert(c.env.begin(), c.env.end());
        env["HOME"] = home.path().string();
        Exchange ex = run(c.args, shop, env);
        EXPECT_EQ(ex.status, 1);
        EXPECT_EQ(ex.raw, "");
        EXPECT_TRUE(ex.err.starts_with("skiv: no display to open the window on")) << ex.err;
        EXPECT_FALSE(fs::exists(shop / ".mcp.json"));
        EXPECT_TRUE(fs::is_empty(home.path())) << fs::begin(fs::directory_iterator(home.path()))->path();
    }
}

// The window's own arguments are read before anything loads: usage on
// standard output, anything unknown named on standard error, and never a
// window for either (here with a display that would take one).
TEST_F(InitEntry, TheWindowsArgumentsAreCheckedFirst) {
    const fs::path empty = scratch() / "empty";
    fs::create_directories(empty);
    const std::map<std::string, std::string> display{{"DISPLAY", ":4711"}, {"WAYLAND_DISPLAY", ""}};
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int status;
        std::string out_starts, err_starts;
    };
    const Case cases[] = {
        {"--help", {"--help"}, 0, "Usage: skiv ", ""},
        {"-h", {"-h"}, 0, "Usage: skiv ", ""},
        {"--help after a known option", {"--automation", "--help"}, 0, "Usage: skiv ", ""},
        {"an unknown option", {"--bogus"}, 2, "", "skiv: unknown option: --bogus\n"},
        {"an unknown option after the toolkit's", {"--display=:4711", "--class", "x", "--bogus"}, 2, "",
         "skiv: unknown option: --bogus\n"},
        {"a value-taking option without its value", {"--display"}, 2, "", "skiv: unknown option: --display\n"},
        {"a path", {empty.string()}, 2, "", "skiv: unexpected argument: " + empty.string() + "\n"},
        // Known: on to the window, which finds no display here.
        {"the journeys' option", {"--automation"}, 1, "", "skiv: no display to open the window on"},
        {"the toolkit's options", {"--display", ":4711", "--g-fatal-warnings", "--name=skiv"}, 1, "",
         "skiv: no display to open the window on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Exchange ex = run(c.args, empty, display);
        EXPECT_EQ(ex.status, c.status) << ex.err;
        EXPECT_TRUE(ex.raw.starts_with(c.out_starts)) << ex.raw;
        if (c.out_starts.empty()) {
            EXPECT_EQ(ex.raw, "");
        }
        EXPECT_TRUE(ex.err.starts_with(c.err_starts)) << ex.err;
        if (c.err_starts.empty()) {
            EXPECT_EQ(ex.err, "");
        }
    }
    // The usage names every mode.
    Exchange help = run({"--help"}, empty, display);
    for (const char* mode : {"skiv init [DIR]", "skiv --mcp [--workspace DIR]", "skiv --help"})
        EXPECT_NE(help.raw.find(mode), std::string::npos) << mode;
}

}  // namespace
}  // namespace skiv::test
