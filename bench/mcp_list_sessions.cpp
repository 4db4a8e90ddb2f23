// list_sessions on a large workspace (1,000 sessions, 5,000 agents): the
// handler run in-process through dispatch, the state load it starts with on
// its own, and one call end to end through a running `skiv --mcp`.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "infra/state/state_manager.hpp"
#include "mcp/server_process.hpp"
#include "mcp/tools/dispatch.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace skiv;
namespace fs = std::filesystem;

// Three benchmarks time list_sessions at three depths over one generated workspace: the state load
// alone, the handler called in-process, and a request to a child server. The state is built in
// memory, saved once to a temporary directory on first use, then read from there by each
// benchmark, so their figures describe the same file.
constexpr int kSessions = 1000;
constexpr int kAgentsPerSession = 5;

WorkspaceState make_state(const fs::path& root) {
    WorkspaceState st;
    st.workspace.root = root;
    st.workspace.name = "skivmoor";
    st.workspace.default_branch = "main";
    st.workspace.worktree_prefix = "skivmoor-";
    st.workspace.worktree_base_dir = root.parent_path() / ".worktrees";
    st.tmux_session_name = "skiv-skivmoor";
    const fs::path agents_dir = root / ".skiv" / "agents";
    for (int i = 0; i < kSessions; ++i) {
        std::string name = "session-" + std::to_string(i);
        // Window ids count from 1 while session names count from 0, so session-0 gets "@1" and
        // session-999 gets "@1000".
        Session s = Session::create(name, "feat/" + name, st.workspace.worktree_base_dir / name,
                                    "@" + std::to_string(i + 1));
        // Every third index is active: 0, 3, up to 999 makes 334 active sessions and 666 failed
        // ones.
        s.status = i % 3 == 0 ? SessionStatus(SessionStatus::Active) : SessionStatus::failed("Killed via MCP");
        s.metadata.description = "Work on item " + std::to_string(i);
        for (int k = 0; k < kAgentsPerSession; ++k) {
            Agent a = Agent::create(s.id, "agent-" + std::to_string(k), AgentMode::Headless,
                                    "Implement the change described in TASK.md.\nRun the tests.", s.worktree_path,
                                    agents_dir);
            a.status = AgentStatus::Completed;
            a.result = AgentResult{true, "Done: all tests pass", 123456, "sess-abc", std::nullopt};
            a.completed_at = Instant::now();
            // The id is recorded before the agent is moved from on the next line; the session
            // holds ids only, while the agents themselves sit in one workspace-wide list.
            s.agents.push_back(a.id);
            st.agents.push_back(std::move(a));
        }
        st.sessions.push_back(std::move(s));
    }
    return st;
}

struct Workspace {
    test::TempDir home{"skiv-bench-home"};
    test::TempDir dir{"skiv-bench-ws"};
    std::uintmax_t state_bytes = 0;

    Workspace() {
        fs::create_directories(dir.path() / ".skiv");
        auto saved = StateManager(dir.path()).save(make_state(dir.path()));
        if (!saved) std::fprintf(stderr, "save failed: %s\n", saved.error().text().c_str());
        // Throws if the file does not exist, so a failed save that leaves no file ends the set-up
        // here, after its message is printed.
        state_bytes = fs::file_size(dir.path() / ".skiv" / "workspace.json");
    }
};

Workspace& shared_workspace() {
    // Built on the first call and kept until exit, so later benchmarks, and repeated calls of the
    // same one while the library settles its iteration count, reuse the saved file. Callers fetch
    // it before their timed loop.
    static Workspace ws;
    return ws;
}

void BM_ListSessionsInProcess(benchmark::State& state) {
    Workspace& ws = shared_workspace();
    mcp::ServerContext ctx{ws.dir.path(), {}};
    std::size_t reply_bytes = 0;
    for (auto _ : state) {
        auto r = test::run_sync(mcp::tools::dispatch(ctx, "list_sessions", mcp::Json::object()));
        if (!r || r->is_error) {
            state.SkipWithError("list_sessions failed");
            // SkipWithError does not leave the loop by itself, hence the explicit break.
            break;
        }
        reply_bytes = r->content.at(0).text.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["state_MB"] = static_cast<double>(ws.state_bytes) / 1e6;
    state.counters["reply_KB"] = static_cast<double>(reply_bytes) / 1e3;
}

// What the handler starts with: reading and parsing the state file.
void BM_LoadSnapshotOnly(benchmark::State& state) {
    Workspace& ws = shared_workspace();
    for (auto _ : state) {
        auto r = StateManager(ws.dir.path()).load_snapshot();
        if (!r) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
}

// One request line written to a running server, its reply line read back.
void BM_ListSessionsThroughBinary(benchmark::State& state) {
    Workspace& ws = shared_workspace();
    test::SpawnSpec spec;
    spec.program = SKIV_BINARY;
    spec.args = {"--mcp", "--workspace", ws.dir.path().string()};
    spec.cwd = ws.dir.path();
    spec.env = {{"HOME", ws.home.path().string()}};
    spec.stderr_file = ws.home.path() / "stderr";
    // Started once before the loop, so process start-up stays out of the timing.
    test::ChildProcess server(spec);
    const std::string request =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_sessions","arguments":{}}})";
    for (auto _ : state) {
        server.send(request);
        auto line = server.read_line();
        // A plain text match: it relies on the reply having no space after the colon.
        if (!line || line->find("\"isError\":false") == std::string::npos) {
            state.SkipWithError("no list_sessions reply");
            break;
        }
    }
    // End of input is what lets the server finish, so this must precede the wait. A failed
    // iteration also reaches it, since break only leaves the loop.
    server.close_stdin();
    server.wait();
}

BENCHMARK(BM_ListSessionsInProcess)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadSnapshotOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Wall-clock time is used because the work happens in the child, which this process's CPU time
// would miss.
BENCHMARK(BM_ListSessionsThroughBinary)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
