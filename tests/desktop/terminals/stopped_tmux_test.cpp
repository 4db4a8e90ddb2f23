// The window's tmux commands against a tmux server stopped with SIGSTOP:
// each answers within its time limit (a short one here) and works again
// once the server goes on.

#include <chrono>
#include <string>
#include <vector>

#include "desktop/terminal_fixture.hpp"
#include "support/stopped_tmux.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The test first builds a workspace with one recorded session and a live pane, then starts each
// command in turn while the server is stopped, and last repeats a few of them once it goes on. The
// first part checks only that an answer comes, the last that it is right.
TEST_F(TerminalTest, EveryTmuxCommandAnswersWhileTmuxIsStoppedAndWorksAfterwards) {
    TempDir dir{"skiv-stopped"};
    write_workspace(dir.path() / "w", "skiv-w");
    fs::create_directories(dir.path() / "one-worktree");
    // The lock is a temporary that ends with this statement, so it is not held during the calls
    // below.
    const std::string id = *holders->workspaces->lock_blocking()->add_workspace((dir.path() / "w").string());
    const std::string pane = server.tmux({"new-session", "-d", "-s", "skiv-w", "-n", "one", "-P", "-F", "#{pane_id}"});
    const std::string window = server.tmux({"display-message", "-p", "-t", pane, "#{window_id}"});
    // The session is written to the workspace's state with the id of the real tmux window, so the
    // cases that name session "one" have an entry to find.
    auto added = StateManager(dir.path() / "w").update([&](WorkspaceState& s) -> Result<void> {
        Session one = Session::create("one", "b", dir.path() / "one-worktree", window);
        one.status = SessionStatus::Completed;
        s.sessions.push_back(std::move(one));
        return {};
    });
    ASSERT_TRUE(added.ok());
    // The control client is attached before the server stops.
    ASSERT_TRUE(run_call("terminal_resize", {{"paneId", pane}, {"cols", 40}, {"rows", 10}}).ok);

    struct Case {
        std::string command;
        Json args;
    };
    // close_terminal_split and kill_session aim at the pane and session made above, yet the checks
    // after the block still use that pane: neither may take effect late, when the server goes on.
    const std::vector<Case> cases = {
        {"verify_panes", {{"paneIds", {pane}}}},
        {"get_default_pane", Json::object()},
        {"get_session_pane", {{"workspaceId", id}, {"sessionName", "one"}}},
        {"terminal_input", {{"paneId", pane}, {"data", "echo hi\r"}}},
        {"terminal_resize", {{"paneId", pane}, {"cols", 50}, {"rows", 12}}},
        {"connect_terminal", {{"paneId", pane}, {"cols", 50}, {"rows", 12}}},
        {"create_terminal_split", {{"sourcePaneId", pane}}},
        {"close_terminal_split", {{"paneId", pane}}},
        {"create_scratch_terminal", {{"workspaceId", id}, {"workingDir", dir.path().string()}}},
        {"create_session", {{"workspaceId", id}, {"name", "two"}, {"branch", nullptr}, {"template", nullptr},
                            {"systemPrompt", nullptr}}},
        {"kill_session", {{"workspaceId", id}, {"name", "one"}, {"force", true}, {"deleteBranch", false}}},
        {"open_shell", {{"workspaceId", id}, {"sessionName", "one"}}},
    };
    {
        // Both guards end with this block in reverse order: the server goes on first, then the
        // short limit is lifted.
        TmuxTimeLimit limit(500ms);
        StoppedTmux stopped(server);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command);
            auto answer = start_call(c.command, c.args);
            // Eight seconds is sixteen times the 500 ms limit, so a command may run into it
            // several times and still pass. Success or error both count as an answer.
            ASSERT_EQ(answer.wait_for(8s), std::future_status::ready) << "no answer from a stopped tmux";
            (void)answer.get();
        }
        // The list of tabs never waited on tmux.
        auto tabs = start_call("list_workspace_tabs", Json::object());
        ASSERT_EQ(tabs.wait_for(2s), std::future_status::ready);
    }

    // Going on: the same commands reach tmux again.
    EXPECT_TRUE(eventually([&] { return run_call("verify_panes", {{"paneIds", {pane}}}).value == Json{pane}; }));
    EXPECT_TRUE(run_call("terminal_input", {{"paneId", pane}, {"data", "echo back\r"}}).ok);
    EXPECT_TRUE(wait_for_pane_text(pane, "back"));
    EXPECT_EQ(run_call("get_default_pane").value, pane);
    // 60x14 differs from the 40x10 and 50x12 asked for earlier, so this is a real change of size.
    CallAnswer resized = run_call("terminal_resize", {{"paneId", pane}, {"cols", 60}, {"rows", 14}});
    EXPECT_TRUE(resized.ok) << resized.error;
}

}  // namespace
}  // namespace skiv::test
