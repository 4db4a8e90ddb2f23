#pragma once
// Tool calls against a state written with the real records and store: fixed
// ids and instants, so whole reply texts can be compared.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/state/state_manager.hpp"
#include "mcp/mcp_fixture.hpp"
#include "support/poll.hpp"

namespace skiv::test {

struct Reply {
    std::string text;
    bool is_error = false;
    bool operator==(const Reply&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Reply& r) {
    return os << (r.is_error ? "error: " : "text: ") << r.text;
}

inline Reply ok_reply(std::string text) { return {std::move(text), false}; }
inline Reply error_reply(std::string text) { return {std::move(text), true}; }

// "00000000-0000-4000-8000-0000000000NN"-style ids, `n` in hex at the end.
inline Uuid fixed_id(unsigned n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012x", n);
    return *Uuid::parse(buf);
}
inline std::string fixed_id_text(unsigned n) { return fixed_id(n).to_string(); }

// 2024-03-01T12:00:00Z plus an offset.
inline Instant at(std::int64_t seconds, std::int64_t nanos = 0) {
    return Instant::from_unix_nanos((1709294400LL + seconds) * 1000000000LL + nanos);
}

// One tools/call request line.
inline std::string call_line(int id, const std::string& name, const std::string& args_json) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
           R"(","arguments":)" + args_json + "}}";
}

// The tool result of one response line (a test failure when it is not one).
inline Reply parse_reply(const std::string& line, int id) {
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.contains("result") || v.value("id", -1) != id) {
        ADD_FAILURE() << "not the tool result of request " << id << ": " << line;
        return {};
    }
    const auto& result = v["result"];
    return {result["content"][0]["text"].get<std::string>(), result["isError"].get<bool>()};
}

// The environment entry a headless run of the agent carries.
inline std::string agent_marker(const std::string& id) { return "SKIV_AGENT_ID=" + id; }

// Starts `sleep 100` as a child of the test; its pid stands for an agent's
// process. With `marker` (an environment entry) it passes for that agent's
// run; `own_group` puts it at the head of a process group of its own, else
// it stays in the test's group (which the tool server shares).
inline pid_t start_sleeper(std::optional<std::string> marker = std::nullopt, bool own_group = true) {
    SpawnSpec spec;
    spec.program = "sleep";
    spec.args = {"100"};
    if (marker) {
        const auto eq = marker->find('=');
        spec.env[marker->substr(0, eq)] = marker->substr(eq + 1);
    }
    spec.own_process_group = own_group;
    try {
        return ChildProcess(spec).release();
    } catch (const std::exception&) {
        return -1;
    }
}

// Ends a sleeper that should still run with KILL and returns the signal
// that ended it: a TERM that arrived earlier still shows as SIGTERM.
inline int kill_sleeper(pid_t pid) {
    ::kill(pid, SIGKILL);
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid) return -1;
    return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
}

// The signal that ended the child; 0 when it still ran after a few seconds
// (it is then killed), -1 when it exited.
inline int ended_by(pid_t pid) {
    int st = 0;
    if (eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(5)))
        return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 0;
}

// A server kept running across calls, for tests that change the state or
// the world between them.
class ToolServer {
public:
    explicit ToolServer(const SpawnSpec& spec) : child_(spec) {}

    Reply call(const std::string& name, const std::string& args_json) {
        const int id = ++next_id_;
        child_.send(call_line(id, name, args_json));
        auto line = child_.read_line();
        if (!line) {
            ADD_FAILURE() << "no reply to " << name;
            return {};
        }
        return parse_reply(*line, id);
    }
    ChildProcess& process() { return child_; }

private:
    ChildProcess child_;
    int next_id_ = 0;
};

class ToolsFixture : public McpFixture {
protected:
    // A workspace "w" at the fixture's root with no sessions or agents.
    WorkspaceState base_state() const {
        WorkspaceState st;
        st.workspace.root = workspace();
        st.workspace.name = "w";
        st.workspace.default_branch = "main";
        st.workspace.worktree_base_dir = workspace().parent_path();
        st.tmux_session_name = "skiv-w";
        return st;
    }

    // Its worktree path lies under the workspace and does not exist.
    Session session(unsigned id, const std::string& name, SessionStatus status, std::int64_t created_s = 0) const {
        Session s = Session::create(name, "feat/" + name, workspace() / "wt" / name, "@" + std::to_string(id));
        s.id = fixed_id(id);
        s.status = std::move(status);
        s.created_at = at(created_s);
        s.updated_at = at(created_s);
        return s;
    }

    Agent agent(unsigned id, const Session& parent, std::string name, AgentMode mode, AgentStatus status,
                std::int64_t created_s = 0) const {
        Agent a = Agent::create(parent.id, std::move(name), mode, "do the thing", parent.worktree_path,
                                StateManager(workspace()).agents_dir());
        a.id = fixed_id(id);
        a.output_file = StateManager(workspace()).agents_dir() / a.id.to_string() / "output.json";
        a.status = std::move(status);
        a.created_at = at(created_s);
        return a;
    }

    void save(const WorkspaceState& st) const {
        auto r = StateManager(workspace()).save(st);
        ASSERT_TRUE(r.ok()) << r.error().text();
    }
    WorkspaceState load() const {
        auto r = StateManager(workspace()).load_snapshot();
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() ? *r : WorkspaceState{};
    }
    std::string state_text() const {
        std::ifstream f(workspace() / ".skiv" / "workspace.json", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // How the server is started; fixtures with a private tmux server add its HOME.
    virtual SpawnSpec server_spec() { return spec(serve_args()); }

    // Runs the calls, in order, through one server process.
    std::vector<Reply> call_all(const std::vector<std::pair<std::string, std::string>>& calls) {
        std::string input;
        for (std::size_t i = 0; i < calls.size(); ++i)
            input += call_line(static_cast<int>(i + 1), calls[i].first, calls[i].second) + "\n";
        Exchange ex = run_raw(server_spec(), input);
        EXPECT_EQ(ex.status, 0) << ex.err;
        std::vector<Reply> out;
        if (ex.lines.size() != calls.size()) {
            ADD_FAILURE() << "expected " << calls.size() << " replies, got " << ex.lines.size() << ":\n" << ex.raw;
            out.resize(calls.size());
            return out;
        }
        for (std::size_t i = 0; i < calls.size(); ++i) out.push_back(parse_reply(ex.lines[i], static_cast<int>(i + 1)));
        return out;
    }
    Reply call(const std::string& name, const std::string& args_json = "{}") { return call_all({{name, args_json}})[0]; }

    // A table of calls and the replies they must give, through one process.
    struct Case {
        std::string tool;
        std::string args;
        Reply expected;
    };
    void expect_replies(const std::vector<Case>& cases) {
        std::vector<std::pair<std::string, std::string>> calls;
        for (const auto& c : cases) calls.emplace_back(c.tool, c.args);
        auto got = call_all(calls);
        for (std::size_t i = 0; i < cases.size(); ++i)
            EXPECT_EQ(got[i], cases[i].expected) << cases[i].tool << " " << cases[i].args;
    }
};

}  // namespace skiv::test
