#pragma once
// A real workspace for driving tools through `skiv --mcp`: a git repository
// with its .skiv state, a private tmux server (the server process gets its
// TMUX_TMPDIR and HOME, never TMUX), and the fake agent program configured
// as the session command by its absolute path, since the login shells of
// tmux panes reset PATH.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/workspace_config.hpp"
#include "infra/process/process.hpp"
#include "mcp/server_process.hpp"
#include "support/async.hpp"
#include "support/fake_agent.hpp"
#include "support/git_repo.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_server.hpp"
#include "support/workspace.hpp"

namespace skiv::test {

using Json = nlohmann::json;

// One tools/call answer.
struct ToolReply {
    bool ok = false;  // a well-formed response arrived
    bool is_error = false;
    std::string text;
    Json json() const { return Json::parse(text); }
};

// Directories under `base` whose name marks a session worktree or root, sorted.
inline std::vector<std::string> session_dirs(const std::filesystem::path& base) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(base))
        if (e.path().filename().string().find("-skiv-") != std::string::npos) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

class LiveWorkspace : public ::testing::Test {
protected:
    LiveWorkspace()
        : fake_(scratch_.path() / "fake-agent.log"), ws_(TestWorkspace::single(sandbox_, "app", tmux_.home())) {
        WorkspaceConfig cfg;
        cfg.session_command = fake_agent_path().string();
        ws_.write_workspace_config(cfg);
    }

    const TestWorkspace& ws() const { return ws_; }
    const FakeAgentEnv& fake() const { return fake_; }
    const TmuxServer& tmux() const { return tmux_; }
    const std::filesystem::path& scratch() const { return scratch_.path(); }

    // Starts a fresh `skiv --mcp` for the workspace; `env` is added to the
    // test's own environment (which carries TMUX_TMPDIR, PATH and the fake's log).
    // `workspace_arg` replaces the root as the --workspace value when given.
    std::unique_ptr<ChildProcess> start_server(const std::map<std::string, std::string>& env = {},
                                               const std::string& workspace_arg = {}) {
        SpawnSpec s;
        s.program = SKIV_BINARY;
        s.args = {"--mcp", "--workspace", workspace_arg.empty() ? ws_.root().string() : workspace_arg};
        s.cwd = ws_.root();
        s.env = env;
        s.env["HOME"] = tmux_.home().string();
        s.stderr_file = scratch_.path() / ("server-stderr-" + std::to_string(++servers_));
        return std::make_unique<ChildProcess>(s);
    }

    // The fixture's own server, started on first use.
    ChildProcess& server() {
        if (!server_) server_ = start_server();
        return *server_;
    }

    ToolReply call(ChildProcess& child, const std::string& tool, Json args,
                   std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        const int id = ++next_id_;
        Json request = {{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", std::move(args)}}}};
        ToolReply reply;
        if (!child.send(request.dump())) {
            ADD_FAILURE() << tool << ": the server's input is closed";
            return reply;
        }
        auto line = child.read_line(deadline);
        if (!line) {
            // Its exit status tells a crash (128 + signal) from a hang (killed here).
            const int status = child.wait(std::chrono::seconds(1));
            ADD_FAILURE() << tool << ": no response; server status " << status << ", stderr: " << child.stderr_text();
            return reply;
        }
        Json response = Json::parse(*line);
        EXPECT_EQ(response.value("id", Json()), Json(id)) << *line;
        if (!response.contains("result")) {
            ADD_FAILURE() << tool << ": not a result: " << *line;
            return reply;
        }
        const Json& result = response["result"];
        reply.ok = true;
        reply.is_error = result.at("isError").get<bool>();
        reply.text = result.at("content").at(0).at("text").get<std::string>();
        return reply;
    }
    ToolReply call(const std::string& tool, Json args,
                   std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        return call(server(), tool, std::move(args), deadline);
    }

    // create_session through the server; the new session from the state.
    Session create_session(const std::string& name, Json extra = Json::object()) {
        extra["name"] = name;
        ToolReply r = call("create_session", std::move(extra));
        EXPECT_FALSE(r.is_error) << r.text;
        for (const Session& s : ws_.state().sessions)
            if (s.name == name) return s;
        ADD_FAILURE() << "no session " << name << " in the state";
        return {};
    }

    // A session record written straight into the state (no git, no tmux).
    Session add_session_record(const std::string& name, const std::filesystem::path& worktree) {
        Session s = Session::create(name, "feat/" + name, worktree, "@999");
        s.status = SessionStatus::Active;
        WorkspaceState state = ws_.state();
        state.sessions.push_back(s);
        ws_.save(state);
        return s;
    }

    // Runs tmux against the private server; nullopt when it fails.
    static std::optional<std::string> tmux_output(std::vector<std::string> args) {
        proc::Command cmd;
        cmd.program = "tmux";
        cmd.args = std::move(args);
        auto out = run_sync(proc::run(std::move(cmd)));
        if (!out || !out->status.success()) return std::nullopt;
        std::string text = out->out;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

private:
    TmuxServer tmux_;  // first: sets HOME and TMUX_TMPDIR, and outlives everything else
    TempDir scratch_{"skiv-mcp-live"};
    GitSandbox sandbox_;
    FakeAgentEnv fake_;
    TestWorkspace ws_;
    std::unique_ptr<ChildProcess> server_;
    int servers_ = 0;
    int next_id_ = 0;
};

}  // namespace skiv::test
