// get_attention_events.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mcp/live_workspace.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;

const std::string kIdle = "\xE2\x9D\xAF";  // ❯

class AttentionTool : public LiveWorkspace {
protected:
    // Polls get_attention_events until it answers `expected`; fails with the last answer.
    ::testing::AssertionResult attention_becomes(const std::string& expected) {
        std::string last;
        if (eventually([&] {
                last = call("get_attention_events", Json::object()).text;
                return last == expected;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << last;
    }
};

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
    EXPECT_TRUE(attention_becomes(expected));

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

// Agent programs that run under another process name: `node` counts as the
// agent program, whatever its case; other programs are never looked at.
class AttentionForNode : public AttentionTool {
protected:
    AttentionForNode() {
        const fs::path bin = scratch() / "node-bin";
        fs::create_directories(bin);
        fs::create_symlink(fake_agent_path(), bin / "node");
        fs::create_symlink(fake_agent_path(), bin / "Node");
        node_ = bin / "node";
        upper_node_ = bin / "Node";
        // Sessions the server creates start the fake under the name `node`.
        WorkspaceConfig cfg;
        cfg.session_command = node_.string();
        ws().write_workspace_config(cfg);
    }

    // A window named `name` in the workspace's tmux session running `command`,
    // with a session record of that name; its window id.
    std::string add_window_session(const std::string& name, const std::string& command) {
        add_session_record(name, scratch());
        auto id = tmux_output({"new-window", "-d", "-t", "=" + ws().tmux_session() + ":", "-n", name, "-P", "-F",
                               "#{window_id}", command});
        EXPECT_TRUE(id) << name;
        return id.value_or("");
    }

    static std::string current_command(const std::string& target) {
        return tmux_output({"display-message", "-p", "-t", target, "#{pane_current_command}"}).value_or("");
    }

    fs::path node_;
    fs::path upper_node_;
};

TEST_F(AttentionForNode, NodeIsClassifiedByItsScreenOtherProgramsAreNot) {
    const Session asking = create_session("asking");
    const Session idle = create_session("idle");
    const std::string loud = add_window_session("loud", "exec " + upper_node_.string());
    const std::string sleeper = add_window_session("sleeper", "exec sleep 1000");
    const std::string waiting_sleeper = add_window_session("sleepy", "exec sleep 1000");

    // The premises: each first pane runs the program under the name we mean.
    struct Premise {
        std::string target;
        std::string command;
    };
    const std::vector<Premise> premises = {
        {asking.tmux_window, "node"}, {idle.tmux_window, "node"}, {loud, "Node"},
        {sleeper, "sleep"},           {waiting_sleeper, "sleep"},
    };
    for (const auto& p : premises) {
        std::string seen;
        EXPECT_TRUE(eventually([&] { return (seen = current_command(p.target)) == p.command; }))
            << p.target << " runs " << seen;
    }
    for (const std::string& target : {asking.tmux_window, idle.tmux_window, loud})
        ASSERT_TRUE(wait_for_pane_text(target, "\xE2\x9D\xAF")) << target;

    ASSERT_FALSE(call("send_prompt", {{"session_name", "asking"}, {"prompt", "permission?"}}).is_error);
    ASSERT_TRUE(wait_for_pane_text(asking.tmux_window, "[Y/n]"));
    // A permission text on a screen of a program that is not the agent's is ignored.
    ASSERT_TRUE(tmux_output({"send-keys", "-t", waiting_sleeper, "-l", "Do you want to proceed? [Y/n]"}));
    ASSERT_TRUE(wait_for_pane_text(waiting_sleeper, "[Y/n]"));

    const std::string expected = R"({
  "events": [
    {
      "description": "Session is waiting for permission/confirmation",
      "reason": "permission_prompt",
      "session_name": "asking"
    },
    {
      "description": "Claude is idle at its input prompt",
      "reason": "idle_at_prompt",
      "session_name": "idle"
    },
    {
      "description": "Claude is idle at its input prompt",
      "reason": "idle_at_prompt",
      "session_name": "loud"
    }
  ],
  "total": 3
})";
    EXPECT_TRUE(attention_becomes(expected));
}

}  // namespace
}  // namespace skiv::test
