// Load and save of a large workspace state (1,000 sessions, 5,000 agents),
// beside plain nlohmann-json parsing and pretty dumping of the same text.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "infra/state/state_manager.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace skiv;

// Six of the eight benchmarks below report throughput over one fixture, built on first use, which
// holds a synthetic state, the text its save produced and the plain JSON tree parsed from that
// text. The loading benchmarks start from the saved file or its text, and the writing ones from
// the state or the tree. The save and update benchmarks go through the same manager that loading
// uses, so they must leave the content as it was for the figures to stay comparable. Each byte
// rate divides by the length of the saved text, which puts the benchmarks on one scale.
WorkspaceState make_state(int sessions, int agents_per_session) {
    WorkspaceState st;
    st.workspace.root = "/Users/dev/projects/skivmoor";
    st.workspace.name = "skivmoor";
    st.workspace.default_branch = "main";
    st.workspace.remote_url = "git@github.com:example/skivmoor.git";
    st.workspace.worktree_prefix = "skivmoor-";
    st.workspace.worktree_base_dir = "/Users/dev/projects/.worktrees";
    st.tmux_session_name = "skiv-skivmoor";
    const std::filesystem::path agents_dir = "/Users/dev/projects/skivmoor/.skiv/agents";
    for (int i = 0; i < sessions; ++i) {
        std::string name = "session-" + std::to_string(i);
        // Window ids start at one: session-0 gets "@1" and session-999 gets "@1000".
        Session s = Session::create(name, "feat/" + name, "/Users/dev/projects/.worktrees/" + name,
                                    "@" + std::to_string(i + 1));
        // Every third session is active, so both status shapes occur: of 1,000 sessions, i = 0, 3,
        // ... 999 gives 334 active and 666 failed ones with a message.
        s.status = i % 3 == 0 ? SessionStatus(SessionStatus::Active) : SessionStatus::failed("Killed via MCP");
        s.claude_session_id = "9c0f1e2d-3b4a-4c5d-8e6f-7a8b9c0d1e2f";
        // The accented letters, the dash and the quotes make the text hold multi-byte characters
        // and escapes, which plain ASCII names would not exercise.
        s.metadata.description = "Work on item " + std::to_string(i) + " — résumé of the \"task\"";
        s.metadata.pr_number = 1000 + i;
        s.repo_worktrees = {{"api", "/Users/dev/projects/.worktrees/" + name + "/api"},
                            {"web", "/Users/dev/projects/.worktrees/" + name + "/web"}};
        for (int k = 0; k < agents_per_session; ++k) {
            // Agents refer to their session by id, so this reads s.id and s.worktree_path while s
            // is still whole; it is moved into the state only after this loop.
            Agent a = Agent::create(s.id, "agent-" + std::to_string(k), AgentMode::Headless,
                                    "Implement the change described in TASK.md.\nRun the tests.", s.worktree_path,
                                    agents_dir);
            a.status = AgentStatus::Completed;
            a.pid = 40000 + k;
            a.tmux_pane = "%" + std::to_string(k + 10);
            a.result = AgentResult{true, "Done: all tests pass", 123456, "sess-abc", std::nullopt};
            a.completed_at = Instant::now();
            // The id is copied into the session before the agent is moved away on the next line;
            // in the other order it would be read from a moved-from object.
            s.agents.push_back(a.id);
            st.agents.push_back(std::move(a));
        }
        st.sessions.push_back(std::move(s));
    }
    for (int i = 0; i < 20; ++i) st.open_files.push_back({"src/file" + std::to_string(i) + ".rs", "rs"});
    return st;
}

struct Fixture {
    // Members are initialised in declaration order, so the directory exists before the manager is
    // given its path. With 1000 and 5 the state holds 5,000 agents.
    Fixture() : manager(dir.path()), state(make_state(1000, 5)) {
        std::filesystem::create_directory(dir.path() / ".skiv");
        auto r = manager.save(state);
        if (!r.ok()) std::fprintf(stderr, "save failed: %s\n", r.error().text().c_str());
        // The text is read back from disk rather than rendered again, so its size is that of the
        // real file; binary mode keeps the count free of newline translation.
        std::ifstream in(manager.state_file(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
        // parse throws on empty or malformed text, so a fixture that finishes construction has a
        // usable tree.
        plain = nlohmann::json::parse(text);
    }
    // Declared first and therefore destroyed last, after the manager that was given its path.
    test::TempDir dir;
    StateManager manager;
    WorkspaceState state;
    std::string text;
    nlohmann::json plain;
};

// The static is built on the first call, which each benchmark makes before its loop starts the
// clock, so building and saving the state is not timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_StoreLoad(benchmark::State& bs) {
    auto& f = fixture();
    for (auto _ : bs) {
        auto s = f.manager.load_snapshot();
        if (!s.ok()) bs.SkipWithError("load failed");
        // Keeps the compiler from dropping a result that nothing else reads.
        benchmark::DoNotOptimize(s);
    }
    bs.SetBytesProcessed(static_cast<std::int64_t>(bs.iterations() * f.text.size()));
}

// Starts from text already in memory, to set against the load that goes through the manager.
void BM_StoreParseText(benchmark::State& bs) {
    auto& f = fixture();
    for (auto _ : bs) {
        auto s = parse_workspace_state(f.text);
        benchmark::DoNotOptimize(s);
    }
    bs.SetBytesProcessed(static_cast<std::int64_t>(bs.iterations() * f.text.size()));
}

// Builds only a generic tree, with no conversion into sessions and agents.
void BM_NlohmannParse(benchmark::State& bs) {
    auto& f = fixture();
    for (auto _ : bs) {
        auto j = nlohmann::json::parse(f.text);
        benchmark::DoNotOptimize(j);
    }
    bs.SetBytesProcessed(static_cast<std::int64_t>(bs.iterations() * f.text.size()));
}

void BM_StoreSave(benchmark::State& bs) {
    auto& f = fixture();
    for (auto _ : bs) {
        // Saves the same unmodified state in each iteration, so the file's content does not drift
        // as iterations add up.
        auto r = f.manager.save(f.state);
        if (!r.ok()) bs.SkipWithError("save failed");
    }
    bs.SetBytesProcessed(static_cast<std::int64_t>(bs.iterations() * f.text.size()));
}

void BM_StoreRenderText(benchmark::State& bs) {
    auto& f = fixture();
    for (auto _ : bs) {
        auto t = to_pretty_json(f.state);
        benchmark::DoNotOptimize(t);
    }
    bs.SetBytesProcessed(static_cast<std::int64_t>(bs.iterations() * f.text.size()));
}

void BM_NlohmannDump(benchmark::State& bs) {
    auto& f = fixture();
    for (auto _ : bs) {
        // An indent of two gives the pretty form; the tree was parsed once in the fixture, so only
        // the dumping is timed.
        auto t = f.plain.dump(2);
        benchmark::DoNotOptimize(t);
    }
    bs.SetBytesProcessed(static_cast<std::int64_t>(bs.iterations() * f.text.size()));
}

void BM_NlohmannDumpWrite(benchmark::State& bs) {
    // The plain dump written to a file the simple way, for scale against save.
    auto& f = fixture();
    auto path = f.dir.path() / "plain.json";
    for (auto _ : bs) {
        // The stream is opened, truncated and, at the end of the iteration, flushed and closed by
        // its destructor, all inside the timed loop.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << f.plain.dump(2);
    }
    bs.SetBytesProcessed(static_cast<std::int64_t>(bs.iterations() * f.text.size()));
}

void BM_StoreUpdate(benchmark::State& bs) {
    auto& f = fixture();
    for (auto _ : bs) {
        // The callback assigns the name that make_state already set, so the state keeps its value
        // however often this runs, and the time is that of the update around it. No byte rate is
        // set here.
        auto r = f.manager.update([](WorkspaceState& s) -> Result<void> {
            s.tmux_session_name = "skiv-skivmoor";
            return {};
        });
        if (!r.ok()) bs.SkipWithError("update failed");
    }
}

// The unit changes only how times are printed, not how long a benchmark runs.
BENCHMARK(BM_StoreLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreParseText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreRenderText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreUpdate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
