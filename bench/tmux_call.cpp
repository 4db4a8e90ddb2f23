// What a run_tmux_output call costs over running the same tmux command line
// bare (posix_spawn, blocking reads, waitpid), against a private server.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "infra/process/process.hpp"
#include "infra/tmux/runner.hpp"

// Three benchmarks run one tmux query in three ways: a hand-written spawn, proc::run, and
// run_tmux_output. A reporter keeps one time per benchmark while still printing the usual table,
// and main turns those times into overhead percentages. The children find their server through the
// environment, so main must set it and start the session before any benchmark runs, and stop the
// server before deleting its socket directory.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace proc = skiv::proc;

// The equals sign asks tmux for an exact session name, and the colon ends the session part,
// leaving its current window and pane.
const std::vector<std::string> kArgs = {"display-message", "-p", "-t", "=bench:", "#{session_name} #{pane_id}"};

// The baseline: the same child, read with plain blocking calls.
std::string run_bare(const std::vector<std::string>& args) {
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below
    // do not carry the flag, so its output and errors stay connected.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The pointers refer to strings owned by args, which outlives the spawn. The list starts with
    // the program name and must end in a null.
    std::vector<char*> argv{const_cast<char*>("tmux")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "tmux", &fa, nullptr, argv.data(), environ) != 0) std::abort();
    // The spawn has used the actions by now. The parent then closes its write ends, since a read
    // only reports end of file once no writer is left.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    std::string text, errors;
    // Both pipes are watched together: draining one to its end first could block for good if the
    // child filled the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_streams = 2;
    char buf[16384];
    while (open_streams > 0) {
        ::poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            // A hang-up may come without readable data, and the read must still happen to see the
            // end of file.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? text : errors).append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished stream no longer wakes the loop
                // while the other is open.
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed tmux call stops the whole run, so its time cannot slip into the baseline.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return text;
}

void BM_Bare(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(run_bare(kArgs));
}

// Spawning the coroutine and running the context to completion makes each iteration one full call.
// The context is shared by all iterations, so its construction is not timed.
void BM_ProcRun(benchmark::State& state) {
    asio::io_context io;
    for (auto _ : state) {
        proc::Command cmd;
        cmd.program = "tmux";
        cmd.args = kArgs;
        asio::co_spawn(io, proc::run(std::move(cmd)), [](std::exception_ptr, skiv::Result<skiv::proc::Output> r) {
            if (!r || !r->status.success()) std::abort();
            benchmark::DoNotOptimize(r->out);
        });
        io.run();
        // A context that has run out of work is stopped, and without this the next run would
        // return at once.
        io.restart();
    }
}

void BM_RunTmuxOutput(benchmark::State& state) {
    asio::io_context io;
    for (auto _ : state) {
        // Same loop as for proc::run, so the difference between the two figures is what the tmux
        // runner adds.
        asio::co_spawn(io, skiv::tmux::run_tmux_output(kArgs), [](std::exception_ptr, skiv::Result<std::string> r) {
            if (!r) std::abort();
            benchmark::DoNotOptimize(*r);
        });
        io.run();
        io.restart();
    }
}

// Repeated, so a burst of load on the machine shifts the medians less.
BENCHMARK(BM_Bare)->UseRealTime()->MinTime(0.5)->Repetitions(5);
// Wall time is used because most of a call is spent waiting for a child, which this process's CPU
// time would not show.
BENCHMARK(BM_ProcRun)->UseRealTime()->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_RunTmuxOutput)->UseRealTime()->MinTime(0.5)->Repetitions(5);

class Collect : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions the median stands for the benchmark, else its one run.
        for (const auto& r : runs) {
            // The bare function name, without the suffixes that the repetition and time settings
            // add, so main can look up "BM_Bare".
            const std::string& name = r.run_name.function_name;
            // With five repetitions the single runs overwrite one another until the median
            // replaces them; mean and deviation rows are ignored, and later single runs cannot
            // displace a median.
            if (r.run_type == Run::RT_Aggregate ? r.aggregate_name == "median" : !medians.count(name))
                per_call[name] = r.GetAdjustedRealTime();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") medians.insert(name);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Nanoseconds, the default unit, as none of the benchmarks sets another.
    std::map<std::string, double> per_call;
    std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
    // A private server: own socket directory, no TMUX, empty HOME.
    char sock[] = "/tmp/skiv-bench-tmux-XXXXXX";
    char home[] = "/tmp/skiv-bench-home-XXXXXX";
    // mkdtemp replaces the X's in place, which is why both names are writable arrays.
    if (!::mkdtemp(sock) || !::mkdtemp(home)) return 1;
    ::setenv("TMUX_TMPDIR", sock, 1);
    ::setenv("HOME", home, 1);
    ::unsetenv("TMUX");
    ::unsetenv("TMUX_PANE");
    if (std::system("tmux new-session -d -s bench -x 200 -y 50") != 0) return 1;

    // Interleave the repetitions unless told otherwise, so drift in the
    // machine's load spreads over all three.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    // Placed right after the program name, ahead of the caller's flags, so that a later flag of
    // the same name wins.
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    double bare = reporter.per_call["BM_Bare"];
    double procrun = reporter.per_call["BM_ProcRun"];
    double runner = reporter.per_call["BM_RunTmuxOutput"];
    // A benchmark left out by a filter reads as zero from the map; without a baseline there is
    // nothing to divide by, so the summary is dropped.
    if (bare > 0) {
        std::printf("\nper call (real time): bare %.1f us, proc::run %.1f us, run_tmux_output %.1f us\n", bare / 1e3,
                    procrun / 1e3, runner / 1e3);
        // For example, 2,000 us bare and 2,100 us through the runner give 2100 / 2000 - 1, printed
        // as +5.0%.
        std::printf("run_tmux_output over bare: %+.1f%%  (proc::run over bare: %+.1f%%)\n",
                    (runner / bare - 1) * 100, (procrun / bare - 1) * 100);
    }

    // Stopped while TMUX_TMPDIR still leads to its socket; once the directory is gone, this
    // command could not reach the server.
    std::system("tmux kill-server >/dev/null 2>&1");
    std::filesystem::remove_all(sock);
    std::filesystem::remove_all(home);
    return 0;
}
