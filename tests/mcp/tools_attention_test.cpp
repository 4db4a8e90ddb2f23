// get_attention_events.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/live_workspace.hpp"

namespace skiv::test {
namespace {

const std::string kIdle = "\xE2\x9D\xAF";  // ❯

class AttentionTool : public LiveWorkspace {};

TEST_F(AttentionTool, NoTmuxServerGivesNoEvents) {
    add_session_record("dev", scratch());
    ToolReply r = call("get_attention_events", Json::array({"ignored"}));
    EXPECT_FALSE(r.is_error) << r.text;
    EXPECT_EQ(r.text, "{\n  \"events\": [],\n  \"total\": 0\n}");
}

TEST_F(AttentionTool, ClassifiesTheFirstPaneOfEachSessionWindow) {
    create_session("gone");
    create_session("asking");
    create_session("idle");
    create_session("renamed");
    const WorkspaceState state = ws().state();
    for (const Session& s : state.sessions) ASSERT_TRUE(wait_for_pane_text(s.tmux_window, kIdle)) << s.name;

    // The agent program leaves: the pane is back at its shell.
    ASSERT_FALSE(call("send_prompt", {{"session_name", "gone"}, {"prompt", "/exit"}}).is_error);
    // The agent program asks for permission.
    ASSERT_FALSE(call("send_prompt", {{"session_name", "asking"}, {"prompt", "permission?"}}).is_error);
    ASSERT_TRUE(wait_for_pane_text(state.sessions[1].tmux_window, "[Y/n]"));
    // A window that no longer bears its session's name is not looked at.
    ASSERT_TRUE(tmux_output({"rename-window", "-t", state.sessions[3].tmux_window, "other"}));

    const std::string expected = R"({
  "events": [
    {
      "description": "Claude process has exited, pane is at shell prompt",
      "reason": "process_exited",
      "session_name": "gone"
    },
    {
      "description": "Session is waiting for permission/confirmation",
      "reason": "permission_prompt",
      "session_name": "asking"
    },
    {
      "description": "Claude is idle at its input prompt",
      "reason": "idle_at_prompt",
      "session_name": "idle"
    }
  ],
  "total": 3
})";
    std::string last;
    EXPECT_TRUE(eventually([&] {
        last = call("get_attention_events", Json::object()).text;
        return last == expected;
    })) << last;

    // A later pane of the window does not change what the first one shows.
    ASSERT_FALSE(call("open_shell", {{"session_name", "idle"}}).is_error);
    EXPECT_EQ(call("get_attention_events", Json::object()).text, expected);
}

TEST_F(AttentionTool, PermissionPromptAtStart) {
    auto child = start_server({{"FAKE_CLAUDE_PERMISSION", "1"}});
    ASSERT_FALSE(call(*child, "create_session", {{"name", "ask"}}).is_error);
    ASSERT_TRUE(wait_for_pane_text(ws().state().sessions.at(0).tmux_window, "[Y/n]"));
    ToolReply r = call(*child, "get_attention_events", Json::object());
    EXPECT_EQ(r.json().at("events").at(0).at("reason"), "permission_prompt") << r.text;
    EXPECT_EQ(r.json().at("total"), 1);
}

}  // namespace
}  // namespace skiv::test
