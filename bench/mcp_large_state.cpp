// The tool server on a large state: 1,000 and 10,000 sessions with five
// agents each. Every timed figure is also given as x_parse, its ratio to a
// plain nlohmann::json::parse of the same file text timed in the same run
// (the floor); the memory figures are ratios to the file's size.
//
//   StoreLoad                 StateManager::load (read, check, parse, records)
//   ListSessionsUnchanged     list_sessions in-process, state file unchanged
//   ListSessionsAfterChange   list_sessions in-process, right after the file changed
//   OpenFile                  open_file in-process (a locked load, change and save)
//   ListSessionsThroughBinary one request line to a running `skiv --mcp`, reply read back
//   ListSessionsFirstCall     the first list_sessions of a fresh `skiv --mcp` (it loads the state);
//                             also as x_fresh_parse, against a plain parse in a fresh process
//   ListAgentsUnchanged       list_agents in-process, state file unchanged
//   ListAgentsThroughBinary   list_agents through a running `skiv --mcp`, reply read back
//   ServerMemory              VmRSS and VmHWM of a running `skiv --mcp` after a few calls
//   ListAgentsMemory          the same after list_agents calls

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/state/state_manager.hpp"
#include "mcp/server_process.hpp"
#include "mcp/tools/dispatch.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace skiv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kAgentsPerSession = 5;

// Builds the state in memory without touching the disk. Sessions and agents are linked both ways:
// an agent is created with its session's id, and the session lists the ids of its agents, so both
// sides must be filled together.
WorkspaceState make_state(const fs::path& root, int sessions) {
    WorkspaceState st;
    st.workspace.root = root;
    st.workspace.name = "skivmoor";
    st.workspace.default_branch = "main";
    st.workspace.worktree_prefix = "skivmoor-";
    st.workspace.worktree_base_dir = root.parent_path() / ".worktrees";
    st.tmux_session_name = "skiv-skivmoor";
    const fs::path agents_dir = root / ".skiv" / "agents";
    for (int i = 0; i < sessions; ++i) {
        std::string name = "session-" + std::to_string(i);
        Session s = Session::create(name, "feat/" + name, st.workspace.worktree_base_dir / name,
                                    "@" + std::to_string(i + 1));
        // Sessions 0, 3, 6 and so on are active and the rest failed: 334 active and 666 failed out
        // of 1,000. The failed ones also carry a message, which adds text to the file.
        s.status = i % 3 == 0 ? SessionStatus(SessionStatus::Active) : SessionStatus::failed("Killed via MCP");
        s.metadata.description = "Work on item " + std::to_string(i);
        for (int k = 0; k < kAgentsPerSession; ++k) {
            Agent a = Agent::create(s.id, "agent-" + std::to_string(k), AgentMode::Headless,
                                    "Implement the change described in TASK.md.\nRun the tests.", s.worktree_path,
                                    agents_dir);
            a.status = AgentStatus::Completed;
            a.result = AgentResult{true, "Done: all tests pass", 123456, "sess-abc", std::nullopt};
            a.completed_at = Instant::now();
            // The id is taken before the agent is moved into the state. In the same way the
            // session is moved only after its agent loop, which still reads its id and worktree
            // path.
            s.agents.push_back(a.id);
            st.agents.push_back(std::move(a));
        }
        st.sessions.push_back(std::move(s));
    }
    return st;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One saved state on disk with the figures it is compared to. The home directory serves as HOME
// for the servers started on it, which keeps the user's own home out of the measurements.
struct Workspace {
    test::TempDir home{"skiv-bench-home"};
    test::TempDir dir{"skiv-bench-ws"};
    std::uintmax_t state_bytes = 0;
    double floor_ms = 0;  // median plain parse of the file's text

    // The order matters: .skiv is made before the save, and the size and floor are taken from the
    // saved file. A failed save is printed and construction goes on, but file_size then throws if
    // there is no file. README.md is there for the open_file calls.
    explicit Workspace(int sessions) {
        fs::create_directories(dir.path() / ".skiv");
        auto saved = StateManager(dir.path()).save(make_state(dir.path(), sessions));
        if (!saved) std::fprintf(stderr, "save failed: %s\n", saved.error().text().c_str());
        std::ofstream(dir.path() / "README.md") << "read me\n";
        state_bytes = fs::file_size(state_file());
        const std::string text = file_text();
        std::vector<double> runs;
        // Five parses of text already in memory, so reading the file is not part of the floor. The
        // middle one, runs[2], is used, which keeps a slow first parse from setting it. Freeing
        // the parsed value falls outside the measured span.
        for (int i = 0; i < 5; ++i) {
            auto t = Clock::now();
            auto j = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(j);
            runs.push_back(ms_since(t));
        }
        std::sort(runs.begin(), runs.end());
        floor_ms = runs[runs.size() / 2];
    }
    fs::path state_file() const { return dir.path() / ".skiv" / "workspace.json"; }
    std::string file_text() const {
        std::ifstream in(state_file(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // A new modification time: the file reads as changed, its content stays.
    void touch() const {
        // The first entry is the access time, left alone by UTIME_OMIT; the second is the
        // modification time, set to the current time by UTIME_NOW. The seconds fields are ignored
        // with these two values.
        const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        ::utimensat(AT_FDCWD, state_file().c_str(), now, 0);
    }
    test::SpawnSpec server_spec() const {
        test::SpawnSpec spec;
        spec.program = SKIV_BINARY;
        spec.args = {"--mcp", "--workspace", dir.path().string()};
        spec.cwd = dir.path();
        spec.env = {{"HOME", home.path().string()}};
        spec.stderr_file = home.path() / "stderr";
        return spec;
    }
};

// Builds a workspace on the first request for a session count and hands out the same one
// afterwards, so the costly setup runs once per size. Benchmarks of one size therefore share the
// file on disk, including what open_file saves to it, while state_bytes and floor_ms stay as
// measured at construction.
Workspace& shared_workspace(int sessions) {
    static std::map<int, std::unique_ptr<Workspace>> all;
    auto& ws = all[sessions];
    if (!ws) ws = std::make_unique<Workspace>(sessions);
    return *ws;
}

// Mean time per iteration as a ratio to the floor, and the file's size.
void report(benchmark::State& state, const Workspace& ws, double total_ms) {
    state.counters["state_MB"] = static_cast<double>(ws.state_bytes) / 1e6;
    state.counters["parse_ms"] = ws.floor_ms;
    // Guards the division when no iteration has run. As an example, 600 ms over 20 iterations is
    // 30 ms each, and against a floor of 50 ms x_parse is 0.6.
    if (state.iterations() > 0)
        state.counters["x_parse"] = total_ms / static_cast<double>(state.iterations()) / ws.floor_ms;
}

// Repeats the work behind floor_ms, so an x_parse near 1 shows that the floor still holds at this
// point of the run. The library's own time also includes freeing the parsed value, which total
// leaves out.
void BM_PlainParse(benchmark::State& state) {
    Workspace& ws = shared_workspace(static_cast<int>(state.range(0)));
    const std::string text = ws.file_text();
    double total = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
        total += ms_since(t);
    }
    report(state, ws, total);
}

void BM_StoreLoad(benchmark::State& state) {
    Workspace& ws = shared_workspace(static_cast<int>(state.range(0)));
    StateManager store(ws.dir.path());
    double total = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        auto r = store.load();
        total += ms_since(t);
        if (!r) {
            // SkipWithError does not leave a range-based loop by itself, hence the break.
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    report(state, ws, total);
}

// Runs the asynchronous tool call to its end and checks both ways it can fail: no result at all,
// or a result marked as an error. The result is destroyed on return, so callers that time this
// helper also time freeing it.
void list_sessions(benchmark::State& state, const mcp::ServerContext& ctx) {
    auto r = test::run_sync(mcp::tools::dispatch(ctx, "list_sessions", mcp::Json::object()));
    if (!r || r->is_error) state.SkipWithError("list_sessions failed");
    benchmark::DoNotOptimize(r);
}

void BM_ListSessionsUnchanged(benchmark::State& state) {
    Workspace& ws = shared_workspace(static_cast<int>(state.range(0)));
    // One context serves the untimed first call and the loop; making it inside the loop would mix
    // its setup into the figures.
    mcp::ServerContext ctx{ws.dir.path(), {}};
    list_sessions(state, ctx);  // the first call loads
    double total = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        list_sessions(state, ctx);
        total += ms_since(t);
    }
    report(state, ws, total);
}

void list_agents(benchmark::State& state, const mcp::ServerContext& ctx) {
    auto r = test::run_sync(mcp::tools::dispatch(ctx, "list_agents", mcp::Json::object()));
    if (!r || r->is_error) state.SkipWithError("list_agents failed");
    benchmark::DoNotOptimize(r);
}

void BM_ListAgentsUnchanged(benchmark::State& state) {
    Workspace& ws = shared_workspace(static_cast<int>(state.range(0)));
    mcp::ServerContext ctx{ws.dir.path(), {}};
    list_agents(state, ctx);  // the first call loads
    double total = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        list_agents(state, ctx);
        total += ms_since(t);
    }
    report(state, ws, total);
}

void BM_ListSessionsAfterChange(benchmark::State& state) {
    Workspace& ws = shared_workspace(static_cast<int>(state.range(0)));
    mcp::ServerContext ctx{ws.dir.path(), {}};
    // Loads the state before timing, so that the first iteration measures a reload after a change,
    // as the later ones do, and not a first load.
    list_sessions(state, ctx);
    double total = 0;
    for (auto _ : state) {
        // Pausing keeps the touch out of the library's time; total leaves it out because its clock
        // starts afterwards. The touch must come before each call, or the call would find the file
        // unchanged.
        state.PauseTiming();
        ws.touch();
        state.ResumeTiming();
        auto t = Clock::now();
        list_sessions(state, ctx);
        total += ms_since(t);
    }
    report(state, ws, total);
}

void BM_OpenFile(benchmark::State& state) {
    Workspace& ws = shared_workspace(static_cast<int>(state.range(0)));
    mcp::ServerContext ctx{ws.dir.path(), {}};
    // The path is relative to the workspace root, where the Workspace constructor wrote README.md.
    // The arguments are built once, outside the timed span.
    const mcp::Json args = {{"relative_path", "README.md"}};
    double total = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        auto r = test::run_sync(mcp::tools::dispatch(ctx, "open_file", args));
        total += ms_since(t);
        if (!r || r->is_error) {
            state.SkipWithError("open_file failed");
            break;
        }
    }
    report(state, ws, total);
}

// Requests travel one per line, so these literals must not contain a line break. They are named
// objects at namespace scope because server_memory takes pointers to them.
const std::string kListSessions =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_sessions","arguments":{}}})";
const std::string kOpenFile =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"open_file","arguments":{"relative_path":"README.md"}}})";

// Sends one request and takes the next line as its reply without comparing ids, so no earlier
// reply may be left unread. The search expects compact JSON with no space after the colon. A
// protocol error, which has no isError field, and a missing line both count as failure.
bool call(test::ChildProcess& server, const std::string& request) {
    server.send(request);
    auto line = server.read_line(std::chrono::seconds(120));
    return line && line->find("\"isError\":false") != std::string::npos;
}

void BM_ListSessionsThroughBinary(benchmark::State& state) {
    Workspace& ws = shared_workspace(static_cast<int>(state.range(0)));
    test::ChildProcess server(ws.server_spec());
    // This untimed call waits until the server is up and has loaded the state, so the loop
    // measures a warm server.
    if (!call(server, kListSessions)) state.SkipWithError("no list_sessions reply");
    double total = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        bool ok = call(server, kListSessions);
        total += ms_since(t);
        if (!ok) {
            state.SkipWithError("no list_sessions reply");
            break;
        }
    }
    // Closing its input tells the server that no more requests will come; waiting first could
    // block for good.
    server.close_stdin();
    server.wait();
    report(state, ws, total);
}

const std::string kInitialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})";

// A plain parse of the file in a process of its own (this program, run with
// --parse-once FILE): like a fresh server, it faults in all its memory anew.
double fresh_process_parse_ms(const Workspace& ws) {
    test::SpawnSpec spec;
    spec.program = "/proc/self/exe";
    spec.args = {"--parse-once", ws.state_file().string()};
    test::ChildProcess child(spec);
    auto line = child.read_line(std::chrono::seconds(120));
    child.wait();
    return line ? std::stod(*line) : 0;
}

int parse_once(const char* file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // The file is already in memory when the clock starts, as it is for the floor in Workspace.
    auto t = Clock::now();
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
    std::printf("%f\n", ms_since(t));
    return 0;
}

// A fresh server each time, answering initialize first so that its start is
// not counted: the call pays the whole first load.
void BM_ListSessionsFirstCall(benchmark::State& state) {
    Workspace& ws = shared_workspace(static_cast<int>(state.range(0)));
    std::vector<double> fresh;
    // Three samples, sorted below, so that fresh[1] is their median.
    for (int i = 0; i < 3; ++i) fresh.push_back(fresh_process_parse_ms(ws));
    std::sort(fresh.begin(), fresh.end());
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test::ChildProcess server(ws.server_spec());
        server.send(kInitialize);
        const bool started = server.read_line(std::chrono::seconds(60)).has_value();
        state.ResumeTiming();
        auto t = Clock::now();
        // When initialize brought no line, the call is skipped, which avoids another wait of up to
        // 120 seconds.
        const bool ok = started && call(server, kListSessions);
        total += ms_since(t);
        state.PauseTiming();
        server.close_stdin();
        server.wait();
        // Timing has to be running again here, because the next iteration opens with PauseTiming,
        // which expects a running timer.
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("no list_sessions reply");
            break;
        }
    }
    report(state, ws, total);
    state.counters["fresh_parse_ms"] = fresh[1];
    if (state.iterations() > 0 && fresh[1] > 0)
        state.counters["x_fresh_parse"] = total / static_cast<double>(state.iterations()) / fresh[1];
}

const std::string kListAgents =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list_agents","arguments":{}}})";

// Works as BM_ListSessionsThroughBinary does, with the first call untimed, on states that hold
// 5,000 and 50,000 agents.
void BM_ListAgentsThroughBinary(benchmark::State& state) {
    Workspace& ws = shared_workspace(static_cast<int>(state.range(0)));
    test::ChildProcess server(ws.server_spec());
    if (!call(server, kListAgents)) state.SkipWithError("no list_agents reply");
    double total = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        bool ok = call(server, kListAgents);
        total += ms_since(t);
        if (!ok) {
            state.SkipWithError("no list_agents reply");
            break;
        }
    }
    server.close_stdin();
    server.wait();
    report(state, ws, total);
}

// kB figure of one line of /proc/<pid>/status ("VmRSS:   1234 kB").
double status_kb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
    return 0;
}

// The process's memory against the file after `requests`.
void server_memory(benchmark::State& state, std::initializer_list<const std::string*> requests) {
    Workspace& ws = shared_workspace(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        test::ChildProcess server(ws.server_spec());
        bool ok = true;
        // After the first failure the remaining requests are not sent.
        for (const std::string* request : requests) ok = ok && call(server, *request);
        if (!ok) state.SkipWithError("a call failed");
        // The kernel's kB are units of 1024 bytes, so the file size is put in the same unit before
        // the ratios are taken. A file of 10,240,000 bytes is 10,000 kB, and a resident size of
        // 25,000 kB then gives 2.5.
        const double file_kb = static_cast<double>(ws.state_bytes) / 1024.0;
        // VmRSS is what is resident now and VmHWM the peak so far, so memory used briefly during a
        // load shows in the second even after it is given back. Both must be read while the server
        // still runs, before its input is closed.
        const double rss = status_kb(server.pid(), "VmRSS"), hwm = status_kb(server.pid(), "VmHWM");
        state.counters["state_MB"] = static_cast<double>(ws.state_bytes) / 1e6;
        state.counters["rss_MB"] = rss / 1024.0;
        state.counters["hwm_MB"] = hwm / 1024.0;
        state.counters["rss_x_file"] = rss / file_kb;
        state.counters["hwm_x_file"] = hwm / file_kb;
        server.close_stdin();
        server.wait();
    }
}

// Reads, a write, and reads again.
void BM_ServerMemory(benchmark::State& state) {
    server_memory(state, {&kListSessions, &kListSessions, &kListSessions, &kOpenFile, &kListSessions, &kListSessions});
}

void BM_ListAgentsMemory(benchmark::State& state) {
    server_memory(state, {&kListAgents, &kListAgents, &kListAgents});
}

}  // namespace

// All figures of the smaller state first: what the larger one leaves in the
// heap does not then weigh on them.
int main(int argc, char** argv) {
    // Handled before any benchmark is registered, so the child started by fresh_process_parse_ms
    // does nothing but its one parse.
    if (argc == 3 && std::string_view(argv[1]) == "--parse-once") return parse_once(argv[2]);
    for (int sessions : {1000, 10000}) {
        // Returns the registered benchmark so that a caller can chain further settings onto it, as
        // UseRealTime is below.
        auto timed = [&](const char* name, auto fn) {
            return benchmark::RegisterBenchmark(name, fn)
                ->Arg(sessions)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(2.0);
        };
        timed("BM_PlainParse", BM_PlainParse);
        timed("BM_StoreLoad", BM_StoreLoad);
        timed("BM_ListSessionsUnchanged", BM_ListSessionsUnchanged);
        timed("BM_ListSessionsAfterChange", BM_ListSessionsAfterChange);
        timed("BM_OpenFile", BM_OpenFile);
        // The work happens in the server process, whose CPU time does not count as this program's.
        // Wall time is used instead, both for the report and for reaching the minimum time.
        timed("BM_ListSessionsThroughBinary", BM_ListSessionsThroughBinary)->UseRealTime();
        timed("BM_ListSessionsFirstCall", BM_ListSessionsFirstCall)->UseRealTime();
        timed("BM_ListAgentsUnchanged", BM_ListAgentsUnchanged);
        timed("BM_ListAgentsThroughBinary", BM_ListAgentsThroughBinary)->UseRealTime();
        using Bench = void (*)(benchmark::State&);
        // One iteration is enough, since these report memory and not speed; further iterations
        // would start new servers and overwrite the counters. The pair type is spelled out so that
        // both functions become plain pointers of one type.
        for (auto [name, fn] : {std::pair<const char*, Bench>{"BM_ServerMemory", BM_ServerMemory},
                                {"BM_ListAgentsMemory", BM_ListAgentsMemory}})
            benchmark::RegisterBenchmark(name, fn)->Arg(sessions)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    // Initialize has taken the library's own flags out of argv by now, so whatever remains is
    // unknown and ends the run with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
