// create_session and spawn_agent through the real binary, against real git,
// a private tmux server and the fake agent program.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "mcp/live_workspace.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CreateSessionTool : public LiveWorkspace {};
class SpawnAgentTool : public LiveWorkspace {};

// Directories the worktree base holds whose name marks a session worktree.
std::vector<std::string> session_dirs(const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(base))
        if (e.path().filename().string().find("-skiv-") != std::string::npos) out.push_back(e.path().filename());
    return out;
}

TEST_F(CreateSessionTool, CreatesWorktreeWindowAndActiveRecord) {
    // headless as the text "true" is false: an interactive start, prompt ignored.
    ToolReply r = call("create_session", {{"name", "feature"}, {"headless", "true"}, {"prompt", "ignored"}});
    ASSERT_FALSE(r.is_error) << r.text;

    WorkspaceState state = ws().state();
    ASSERT_EQ(state.sessions.size(), 1u);
    const Session& s = state.sessions[0];
    EXPECT_EQ(s.status, SessionStatus(SessionStatus::Active));
    EXPECT_EQ(s.branch, "feat/feature");
    EXPECT_TRUE(fs::is_directory(s.worktree_path));
    EXPECT_EQ(s.worktree_path.parent_path(), ws().root().parent_path());
    EXPECT_EQ(s.worktree_path.filename().string().rfind("app-skiv-", 0), 0u) << s.worktree_path;

    // Pretty, keys in this order.
    const std::string expected = "{\n  \"branch\": \"feat/feature\",\n  \"id\": \"" + s.id.to_string() +
                                 "\",\n  \"name\": \"feature\",\n  \"worktree_path\": \"" + s.worktree_path.string() +
                                 "\"\n}";
    EXPECT_EQ(r.text, expected);

    // The recorded window exists under that name, and the agent program runs in it.
    auto windows = tmux_output({"list-windows", "-t", "=skiv-app:", "-F", "#{window_id} #{window_name}"});
    ASSERT_TRUE(windows);
    EXPECT_NE(windows->find(s.tmux_window + " feature"), std::string::npos) << *windows;
    EXPECT_TRUE(wait_for_pane_text(s.tmux_window, "Fake Claude Code"));
    auto starts = fake().invocations();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].cwd, s.worktree_path.string());
    EXPECT_EQ(std::count(starts[0].argv.begin(), starts[0].argv.end(), "-p"), 0);
}

// The root given with "." components or a trailing separator is the same
// root: worktrees go beside the repository, never inside it.
TEST_F(CreateSessionTool, WorkspaceArgumentWithDotsPutsWorktreesBesideTheRoot) {
    const std::string root = ws().root().string();
    int n = 0;
    for (const std::string& arg : {root + "/.", root + "/./", root + "/./."}) {
        auto server = start_server({}, arg);
        const std::string name = "dots" + std::to_string(++n);
        ToolReply r = call(*server, "create_session", {{"name", name}});
        ASSERT_FALSE(r.is_error) << arg << ": " << r.text;
        for (const Session& s : ws().state().sessions) {
            if (s.name != name) continue;
            EXPECT_EQ(s.worktree_path.parent_path(), ws().root().parent_path()) << arg;
            EXPECT_TRUE(fs::is_directory(s.worktree_path)) << arg;
        }
    }
    EXPECT_EQ(ws().state().sessions.size(), 3u);
    EXPECT_EQ(session_dirs(ws().root()), std::vector<std::string>{}) << "no worktree inside the repository";
}

TEST_F(CreateSessionTool, HeadlessStartTypesTheQuotedPrompt) {
    ToolReply r = call("create_session", {{"name", "batch"}, {"headless", true}, {"prompt", "it's \"done\""}});
    ASSERT_FALSE(r.is_error) << r.text;
    ASSERT_TRUE(eventually([&] { return !fake().invocations().empty(); }));
    std::vector<std::string> args = fake().invocations()[0].args();
    EXPECT_EQ(args, (std::vector<std::string>{"-p", "--output-format", "json", "it's \"done\""}));
}

TEST_F(CreateSessionTool, RefusesBadInputBeforeCreatingAnything) {
    ASSERT_FALSE(call("create_session", {{"name", "taken"}}).is_error);
    const std::string state_before = ws().state_text();
    const auto dirs_before = session_dirs(ws().root().parent_path());
    const auto windows_before = tmux_output({"list-windows", "-t", "=skiv-app:", "-F", "#{window_id}"});

    struct Case {
        Json args;
        std::string expected;  // whole text, or a prefix when `prefix`
        bool prefix = false;
    };
    const std::vector<Case> cases = {
        {Json::array({"name", "x"}), "Missing required parameter: \"name\""},
        {{{"name", 5}}, "Missing required parameter: \"name\""},
        {{{"branch", "b"}}, "Missing required parameter: \"name\""},
        {{{"name", "h"}, {"headless", true}}, "\"prompt\" is required when \"headless\" is true"},
        {{{"name", "h"}, {"headless", true}, {"prompt", nullptr}}, "\"prompt\" is required when \"headless\" is true"},
        {{{"name", "taken"}}, "Session 'taken' already exists. Use a different name."},
        {{{"name", ""}}, "Invalid session name", true},
        {{{"name", "a:b"}}, "Invalid session name", true},
        {{{"name", "tab\there"}}, "Invalid session name", true},
        {{{"name", "ok1"}, {"branch", "-x"}}, "Git error: Invalid branch name", true},
        {{{"name", "ok2"}, {"base", "--upload-pack=touch pwned"}}, "Git error: Invalid base", true},
    };
    for (const auto& c : cases) {
        ToolReply r = call("create_session", c.args);
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.is_error) << c.args.dump() << " -> " << r.text;
        EXPECT_EQ(r.text.rfind("Internal error", 0), std::string::npos) << c.args.dump() << " -> " << r.text;
        if (c.prefix) EXPECT_EQ(r.text.rfind(c.expected, 0), 0u) << c.args.dump() << " -> " << r.text;
        else EXPECT_EQ(r.text, c.expected) << c.args.dump();
    }
    EXPECT_EQ(ws().state_text(), state_before);
    EXPECT_EQ(session_dirs(ws().root().parent_path()), dirs_before);
    EXPECT_EQ(tmux_output({"list-windows", "-t", "=skiv-app:", "-F", "#{window_id}"}), windows_before);
    EXPECT_FALSE(fs::exists(ws().root() / "pwned"));
}

TEST_F(CreateSessionTool, MissingStateIsAnInternalError) {
    fs::remove(ws().store().state_file());
    ToolReply r = call("create_session", {{"name", "x"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, "Internal error: Skiv not initialized. Run `skiv init` first.");
}

TEST_F(SpawnAgentTool, HeadlessAgentCompletesWithItsOutput) {
    create_session("work");
    ToolReply spawned = call("spawn_agent", {{"prompt", "summarise the repo"}, {"session_name", "work"}});
    ASSERT_FALSE(spawned.is_error) << spawned.text;
    const std::string id = spawned.json().at("agent_id").get<std::string>();
    EXPECT_EQ(spawned.text, "{\n  \"agent_id\": \"" + id + "\"\n}");

    ToolReply waited = call("wait_for_agent", {{"agent_id", id}, {"timeout_secs", 60}}, 90s);
    ASSERT_FALSE(waited.is_error) << waited.text;
    Json agent = waited.json();
    EXPECT_EQ(agent.at("status"), "Completed");
    EXPECT_EQ(agent.at("name"), "spawn");
    EXPECT_EQ(agent.at("result").at("summary"), "done: summarise the repo");

    ToolReply output = call("get_agent_output", {{"agent_id", id}});
    ASSERT_FALSE(output.is_error) << output.text;
    EXPECT_EQ(output.json().at("result"), "done: summarise the repo");

    // The run was headless with the default permission mode, in the worktree.
    const Session work = ws().state().sessions.at(0);
    auto starts = fake().invocations();
    auto headless = std::find_if(starts.begin(), starts.end(), [](const FakeInvocation& f) {
        return std::find(f.argv.begin(), f.argv.end(), "-p") != f.argv.end();
    });
    ASSERT_NE(headless, starts.end());
    EXPECT_EQ(headless->cwd, work.worktree_path.string());
    EXPECT_EQ(headless->args().back(), "summarise the repo");
}

TEST_F(SpawnAgentTool, FailuresAreErrorResultsWithTheirOwnText) {
    struct Case {
        Json args;
        std::string expected;
    };
    // No session exists yet.
    const std::vector<Case> before = {
        {{{"session_name", "work"}}, "Missing required parameter: \"prompt\""},
        {{{"prompt", 7}}, "Missing required parameter: \"prompt\""},
        {{{"prompt", "p"}}, "No active sessions found"},
        {{{"prompt", "p"}, {"session_name", "nope"}}, "Session not found: nope"},
    };
    for (const auto& c : before) {
        ToolReply r = call("spawn_agent", c.args);
        EXPECT_TRUE(r.is_error) << c.args.dump();
        EXPECT_EQ(r.text, c.expected) << c.args.dump();
    }
    create_session("work");
    ToolReply r = call("spawn_agent", {{"prompt", "p"}, {"template", "no-such-template"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text.rfind("Template error: ", 0), 0u) << r.text;
    EXPECT_TRUE(ws().state().agents.empty());
}

TEST_F(SpawnAgentTool, InteractiveAgentReceivesPromptsLiterally) {
    create_session("chat");
    ToolReply spawned =
        call("spawn_agent", {{"prompt", "hello there"}, {"session_name", "chat"}, {"interactive", true}, {"name", "pair"}});
    ASSERT_FALSE(spawned.is_error) << spawned.text;
    ASSERT_TRUE(eventually([&] { return fake().typed().size() == 1; })) << fake().typed().size();
    EXPECT_EQ(fake().typed()[0], "hello there");

    WorkspaceState state = ws().state();
    ASSERT_EQ(state.agents.size(), 1u);
    EXPECT_EQ(state.agents[0].mode, AgentMode::Interactive);
    EXPECT_EQ(state.agents[0].name, "pair");
    ASSERT_TRUE(state.agents[0].tmux_pane);

    // send_prompt types into the session's window, whose active pane is now
    // the spawned agent's.
    struct Case {
        std::string prompt;
        std::string typed;
    };
    const std::vector<Case> cases = {
        {"-R", "-R"},
        {"--help", "--help"},
        {"Escape", "Escape"},
        {"C-c", "C-c"},
        {"it's", "it'\\''s"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\" to 'x'\\n", "say \"hi\" to '\\''x'\\''\\\\n"},
        {"ends with;", "ends with;"},
        {"naïve ✓", "naïve ✓"},
    };
    std::vector<std::string> expected{"hello there"};
    for (const auto& c : cases) {
        ToolReply r = call("send_prompt", {{"session_name", "chat"}, {"prompt", c.prompt}});
        ASSERT_FALSE(r.is_error) << r.text;
        EXPECT_EQ(r.text, "{\"prompt_length\":" + std::to_string(c.prompt.size()) +
                              ",\"session_name\":\"chat\",\"status\":\"sent\"}");
        expected.push_back(c.typed);
        ASSERT_TRUE(eventually([&] { return fake().typed().size() >= expected.size(); })) << c.prompt;
    }
    EXPECT_EQ(fake().typed(), expected);
    // The spawned agent's pane got them.
    EXPECT_TRUE(wait_for_pane_text(*state.agents[0].tmux_pane, "received: say \"hi\""));
}

TEST_F(SpawnAgentTool, ServerExitsAtEndOfInputWhileAHeadlessRunGoesOn) {
    create_session("work");
    auto child = start_server({{"FAKE_CLAUDE_SCENARIO", "slow"}, {"FAKE_CLAUDE_DELAY_MS", "120000"}});
    ToolReply spawned = call(*child, "spawn_agent", {{"prompt", "take your time"}, {"session_name", "work"}});
    ASSERT_FALSE(spawned.is_error) << spawned.text;
    child->close_stdin();

    EXPECT_EQ(child->wait(5s), 0);
    EXPECT_FALSE(child->timed_out()) << "the server waited for the headless run";

    // The run started (its process id is on the record) and its process lives on.
    WorkspaceState state = ws().state();
    ASSERT_EQ(state.agents.size(), 1u);
    EXPECT_EQ(state.agents[0].status, AgentStatus(AgentStatus::Running));
    ASSERT_TRUE(state.agents[0].pid);
    const pid_t pid = static_cast<pid_t>(*state.agents[0].pid);
    EXPECT_TRUE(process_alive(pid));
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
}

}  // namespace
}  // namespace skiv::test
