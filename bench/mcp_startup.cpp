// Start-up cost of the tool server: start `skiv --mcp`, ask initialize and
// tools/list, read both replies, close its input and wait for it to end.
// Beside it the same exchange with a minimal C++ program (this executable
// started with --echo) that answers each line with a fixed line, so the
// figure shows what the server adds over a bare process start.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "mcp/server_process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using skiv::test::ChildProcess;
using skiv::test::SpawnSpec;

constexpr std::string_view kRequests =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\"}}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n";

int echo_main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::fputs("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n", stdout);
        std::fflush(stdout);
    }
    return 0;
}

struct Setup {
    skiv::test::TempDir home{"skiv-bench-home"};
    skiv::test::TempDir ws{"skiv-bench-ws"};
    Setup() { skiv::test::write_workspace(ws.path()); }

    SpawnSpec spec(std::string program, std::vector<std::string> args) const {
        SpawnSpec s;
        s.program = std::move(program);
        s.args = std::move(args);
        s.cwd = ws.path();
        s.env = {{"HOME", home.path().string()}};
        s.stderr_file = home.path() / "stderr";
        return s;
    }
};

void exchange(benchmark::State& state, const SpawnSpec& spec) {
    for (auto _ : state) {
        ChildProcess child(spec);
        child.send_raw(kRequests);
        auto first = child.read_line();
        auto second = child.read_line();
        child.close_stdin();
        int status = child.wait();
        if (!first || !second || status != 0) {
            state.SkipWithError("the exchange did not complete");
            break;
        }
    }
}

void BM_SkivMcp(benchmark::State& state) {
    Setup setup;
    exchange(state, setup.spec(SKIV_BINARY, {"--mcp", "--workspace", setup.ws.path().string()}));
}

// The same server given no request: what starting and ending the process
// costs on its own (mostly loading the shared libraries it links).
void BM_SkivMcpNoRequests(benchmark::State& state) {
    Setup setup;
    SpawnSpec spec = setup.spec(SKIV_BINARY, {"--mcp", "--workspace", setup.ws.path().string()});
    for (auto _ : state) {
        ChildProcess child(spec);
        child.close_stdin();
        if (child.wait() != 0) {
            state.SkipWithError("the server failed");
            break;
        }
    }
}

void BM_EchoProgram(benchmark::State& state) {
    Setup setup;
    exchange(state, setup.spec(fs::read_symlink("/proc/self/exe").string(), {"--echo"}));
}

BENCHMARK(BM_SkivMcp)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SkivMcpNoRequests)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EchoProgram)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints the runs as usual and remembers their times for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--echo") return echo_main();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto skiv = reporter.times.find("BM_SkivMcp/min_time:2.000/real_time");
    auto bare = reporter.times.find("BM_SkivMcpNoRequests/min_time:2.000/real_time");
    auto echo = reporter.times.find("BM_EchoProgram/min_time:2.000/real_time");
    auto& t = reporter.times;
    if (skiv != t.end() && echo != t.end() && bare != t.end() && echo->second > 0) {
        std::printf("skiv --mcp start + initialize + tools/list: %.3f ms; echo program: %.3f ms; ratio %.2fx\n",
                    skiv->second, echo->second, skiv->second / echo->second);
        std::printf("skiv --mcp with no request: %.3f ms; the two requests add %.3f ms\n", bare->second,
                    skiv->second - bare->second);
    }
    benchmark::Shutdown();
    return 0;
}
