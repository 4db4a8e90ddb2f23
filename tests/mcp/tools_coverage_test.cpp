// Tool behaviours through the real binary that the per-tool suites leave
// out: multi-repository sessions created and killed, every repository
// failing, spawn_agent's strict interactive flag, and attention events for
// agent programs that run as `node`.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "mcp/live_workspace.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Directories under `base` whose name marks a session worktree or root.
std::vector<std::string> session_dirs(const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(base))
        if (e.path().filename().string().find("-skiv-") != std::string::npos) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

bool branch_exists(const fs::path& repo, const std::string& branch) {
    return !git_ok(repo, {"branch", "--list", branch}).empty();
}

// The splits of `text` at every "; ".
std::vector<std::string> split_parts(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        auto at = text.find("; ", from);
        out.push_back(text.substr(from, at - from));
        if (at == std::string::npos) return out;
        from = at + 2;
    }
}

// A multi-repository workspace "mono" holding the repositories api and web,
// served by its own `skiv --mcp` under the fixture's private tmux server.
class MultiRepoSessionTools : public LiveWorkspace {
protected:
    MultiRepoSessionTools() : multi_(TestWorkspace::multi(sandbox_, "mono", {"api", "web"}, tmux().home())) {
        WorkspaceConfig cfg;
        cfg.session_command = fake_agent_path().string();
        multi_.write_workspace_config(cfg);
    }

    const TestWorkspace& multi() const { return multi_; }

    ToolReply mcall(const std::string& tool, Json args) {
        if (!server_) {
            SpawnSpec s;
            s.program = SKIV_BINARY;
            s.args = {"--mcp", "--workspace", multi_.root().string()};
            s.cwd = multi_.root();
            s.env["HOME"] = tmux().home().string();
            s.stderr_file = scratch() / "multi-server-stderr";
            server_ = std::make_unique<ChildProcess>(s);
        }
        return call(*server_, tool, std::move(args));
    }

    std::optional<std::string> windows() {
        return tmux_output({"list-windows", "-t", "=" + multi_.tmux_session() + ":", "-F", "#{window_name}"});
    }

private:
    GitSandbox sandbox_;
    TestWorkspace multi_;
    std::unique_ptr<ChildProcess> server_;  // last: stopped before the repositories go
};

TEST_F(MultiRepoSessionTools, CreatesOneWorktreePerRepoUnderASessionRootAndKillsThemAll) {
    const fs::path base = multi().root().parent_path();
    struct Made {
        std::string name;
        Session session;
    };
    std::vector<Made> made;
    for (const std::string name : {"keep", "drop"}) {
        ToolReply r = mcall("create_session", {{"name", name}});
        ASSERT_FALSE(r.is_error) << r.text;
        WorkspaceState state = multi().state();
        auto it = std::find_if(state.sessions.begin(), state.sessions.end(),
                               [&](const Session& s) { return s.name == name; });
        ASSERT_NE(it, state.sessions.end());
        const Session& s = *it;

        // The reply names the session root, not one of the worktrees.
        EXPECT_EQ(s.worktree_path.parent_path(), base);
        EXPECT_TRUE(std::regex_match(s.worktree_path.filename().string(), std::regex("mono-skiv-[0-9a-f]{8}")))
            << s.worktree_path;
        EXPECT_EQ(r.text, "{\n  \"branch\": \"feat/" + name + "\",\n  \"id\": \"" + s.id.to_string() +
                              "\",\n  \"name\": \"" + name + "\",\n  \"worktree_path\": \"" +
                              s.worktree_path.string() + "\"\n}");

        // One worktree per repository, on the session's branch, recorded by repository name.
        const std::map<std::string, fs::path> expected_map = {{"api", s.worktree_path / "api"},
                                                              {"web", s.worktree_path / "web"}};
        EXPECT_EQ(s.repo_worktrees, expected_map);
        for (const fs::path& repo : multi().repos()) {
            const fs::path wt = s.worktree_path / repo.filename();
            ASSERT_TRUE(fs::is_directory(wt)) << wt;
            EXPECT_EQ(git_ok(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "feat/" + name);
            EXPECT_NE(git_ok(repo, {"worktree", "list", "--porcelain"}).find("worktree " + wt.string()),
                      std::string::npos);
        }
        EXPECT_EQ(s.status, SessionStatus(SessionStatus::Active));
        made.push_back({name, s});
    }
    ASSERT_TRUE(eventually([&] { return fake().invocations().size() == 2; }));
    EXPECT_EQ(fake().invocations()[0].cwd, made[0].session.worktree_path.string());

    // delete_branch as the text "true" counts; absent it keeps the branches.
    struct Case {
        std::string name;
        Json args;
        bool branch_kept;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"keep", {{"name", "keep"}, {"force", true}}, true,
         "{\n  \"delete_branch\": false,\n  \"name\": \"keep\",\n  \"status\": \"killed\"\n}"},
        {"drop", {{"name", "drop"}, {"force", "true"}, {"delete_branch", "true"}}, false,
         "{\n  \"delete_branch\": true,\n  \"name\": \"drop\",\n  \"status\": \"killed\"\n}"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Session& s = made[i].session;
        ToolReply r = mcall("kill_session", c.args);
        EXPECT_FALSE(r.is_error) << c.name << ": " << r.text;
        EXPECT_EQ(r.text, c.reply);

        EXPECT_FALSE(fs::exists(s.worktree_path)) << c.name;
        for (const fs::path& repo : multi().repos()) {
            EXPECT_EQ(git_ok(repo, {"worktree", "list", "--porcelain"}).find(s.worktree_path.string()),
                      std::string::npos)
                << c.name << " in " << repo;
            EXPECT_EQ(branch_exists(repo, "feat/" + c.name), c.branch_kept) << c.name << " in " << repo;
            EXPECT_TRUE(branch_exists(repo, "main")) << repo;
        }
        auto names = windows();
        ASSERT_TRUE(names);
        EXPECT_EQ(names->find(c.name), std::string::npos) << *names;
    }
    EXPECT_TRUE(multi().state().sessions.empty());
    EXPECT_TRUE(session_dirs(base).empty());
}

TEST_F(MultiRepoSessionTools, EveryRepoFailingIsAnInternalGitErrorWithNothingLeft) {
    const fs::path base = multi().root().parent_path();
    const std::string state_before = multi().state_text();

    ToolReply r = mcall("create_session", {{"name", "nowhere"}, {"base", "no-such-base"}});
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.is_error);
    const std::string prefix = "Internal error: Git error: Failed to create worktrees in any repo: ";
    ASSERT_EQ(r.text.rfind(prefix, 0), 0u) << r.text;

    // One "<repo>: <error>" per repository, in the order the tasks finished;
    // each error carries, untrimmed, what git said when the fallback that
    // checks out an existing branch failed too.
    std::vector<std::string> parts = split_parts(r.text.substr(prefix.size()));
    std::sort(parts.begin(), parts.end());
    std::vector<std::string> expected;
    for (const fs::path& repo : multi().repos()) {
        GitRun fallback = git_run(repo, {"worktree", "add", (scratch() / "probe").string(), "feat/nowhere"});
        ASSERT_NE(fallback.code, 0) << fallback.out;
        expected.push_back(repo.filename().string() + ": Git error: " + fallback.err);
    }
    EXPECT_EQ(parts, expected) << r.text;

    EXPECT_TRUE(session_dirs(base).empty());
    EXPECT_EQ(multi().state_text(), state_before);
    for (const fs::path& repo : multi().repos()) EXPECT_FALSE(branch_exists(repo, "feat/nowhere")) << repo;
    auto names = windows();
    EXPECT_TRUE(!names || names->find("nowhere") == std::string::npos) << *names;
    EXPECT_TRUE(fake().invocations().empty());
}

class SpawnAgentFlag : public LiveWorkspace {};

TEST_F(SpawnAgentFlag, InteractiveOnlyForTheJsonValueTrue) {
    const Session work = create_session("work");
    ASSERT_TRUE(wait_for_pane_text(work.tmux_window, "Fake Claude Code"));

    // Anything but the JSON value true is a headless run: no pane, no typing.
    const std::vector<Json> not_true = {"true", 1, "yes", nullptr};
    for (const Json& flag : not_true) {
        ToolReply spawned =
            call("spawn_agent", {{"prompt", "quiet " + flag.dump()}, {"session_name", "work"}, {"interactive", flag}});
        ASSERT_FALSE(spawned.is_error) << flag.dump() << ": " << spawned.text;
        const std::string id = spawned.json().at("agent_id").get<std::string>();
        EXPECT_EQ(spawned.text, "{\n  \"agent_id\": \"" + id + "\"\n}");

        ToolReply status = call("get_agent_status", {{"agent_id", id}});
        ASSERT_FALSE(status.is_error) << status.text;
        EXPECT_EQ(status.json().at("mode"), "headless") << flag.dump();

        ToolReply waited = call("wait_for_agent", {{"agent_id", id}, {"timeout_secs", 60}}, 90s);
        ASSERT_FALSE(waited.is_error) << waited.text;
        EXPECT_EQ(waited.json().at("status"), "Completed") << flag.dump();
        EXPECT_EQ(waited.json().at("result").at("summary"), "done: quiet " + flag.dump());
    }

    WorkspaceState state = ws().state();
    ASSERT_EQ(state.agents.size(), not_true.size());
    for (const Agent& a : state.agents) {
        EXPECT_EQ(a.mode, AgentMode::Headless) << a.prompt;
        EXPECT_FALSE(a.tmux_pane) << a.prompt;
    }
    auto panes = tmux_output({"list-panes", "-t", work.tmux_window, "-F", "#{pane_id}"});
    ASSERT_TRUE(panes);
    EXPECT_EQ(panes->find('\n'), std::string::npos) << "the window was split: " << *panes;
    EXPECT_TRUE(fake().typed().empty());
}

// Agent programs that run under another process name: `node` counts as the
// agent program, whatever its case; other programs are never looked at.
class AttentionForNode : public LiveWorkspace {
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
    std::string last;
    EXPECT_TRUE(eventually([&] {
        last = call("get_attention_events", Json::object()).text;
        return last == expected;
    })) << last;
}

}  // namespace
}  // namespace skiv::test
