// What a very long request line costs the tool server: a 100 MB line (past
// the line limit, skipped and answered with an error) and a ping whose id is
// 15 MiB (read, answered with the id echoed), each sent to a fresh
// `skiv --mcp`; beside them the same input piped into a minimal program
// (this executable started with --drain) that answers each line with a fixed
// line. Time per exchange and the child's peak resident memory.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/server_process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

// Reads its input in large blocks and answers each line feed with a fixed line.
int drain_main() {
    static char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] == '\n') std::fputs("{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n", stdout);
        std::fflush(stdout);
    }
}

std::string huge_line() { return std::string(100'000'000, 'x') + "\n"; }

std::string huge_id_ping() {
    return R"({"jsonrpc":"2.0","id":")" + std::string(15 << 20, 'i') + R"(","method":"ping"})" + "\n";
}

// The child's peak resident memory in MiB, from /proc; -1 when unreadable.
double peak_rss_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// Runs `args` with `input` on its standard input and waits for its one reply
// line; the child's peak resident memory in MiB then, or -1 on a failure.
double run_once(const std::vector<std::string>& args, const std::string& input) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return -1;
    }
    // Written from a thread: the reply may be as large as the request.
    std::thread writer([&] {
        std::string_view rest = input;
        while (!rest.empty()) {
            ssize_t n = ::write(in[1], rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    });
    bool replied = false;
    char buf[65536];
    while (!replied) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        replied = std::string_view(buf, static_cast<std::size_t>(n)).find('\n') != std::string_view::npos;
    }
    // Measured while the child still runs, after it answered.
    const double peak = replied ? peak_rss_mib(pid) : -1;
    writer.join();
    ::close(in[1]);
    while (::read(out[0], buf, sizeof buf) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return peak;
}

struct Setup {
    skiv::test::TempDir ws{"skiv-bench-ws"};
    Setup() { skiv::test::write_workspace(ws.path()); }
    std::vector<std::string> server() const { return {SKIV_BINARY, "--mcp", "--workspace", ws.path().string()}; }
};

std::vector<std::string> drain() { return {std::filesystem::read_symlink("/proc/self/exe").string(), "--drain"}; }

void exchange(benchmark::State& state, const std::vector<std::string>& args, const std::string& input) {
    double peak = 0;
    for (auto _ : state) {
        double mib = run_once(args, input);
        if (mib < 0) {
            state.SkipWithError("the exchange did not complete");
            break;
        }
        peak = std::max(peak, mib);
    }
    state.counters["peak_rss_MiB"] = peak;
}

void BM_SkivHugeLine(benchmark::State& state) {
    Setup setup;
    exchange(state, setup.server(), huge_line());
}
void BM_DrainHugeLine(benchmark::State& state) { exchange(state, drain(), huge_line()); }
void BM_SkivHugeId(benchmark::State& state) {
    Setup setup;
    exchange(state, setup.server(), huge_id_ping());
}
void BM_DrainHugeId(benchmark::State& state) { exchange(state, drain(), huge_id_ping()); }

BENCHMARK(BM_SkivHugeLine)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DrainHugeLine)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SkivHugeId)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DrainHugeId)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Prints the runs as usual and remembers their times for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            std::string name = r.benchmark_name();
            name = name.substr(0, name.find('/'));
            times[name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--drain") return drain_main();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    for (const char* what : {"HugeLine", "HugeId"}) {
        auto skiv = t.find(std::string("BM_Skiv") + what), floor = t.find(std::string("BM_Drain") + what);
        if (skiv != t.end() && floor != t.end() && floor->second > 0)
            std::printf("%s: skiv --mcp %.1f ms, drain %.1f ms, ratio %.2fx\n", what, skiv->second, floor->second,
                        skiv->second / floor->second);
    }
    benchmark::Shutdown();
    return 0;
}
