// What creating a session costs beside the git and tmux commands it runs.
//
// Three measurements in one run, against a private tmux server and a
// temporary repository with a local origin:
// - CreateSession: new_session::create, interactive, agent program `true`;
// - AllCommands: every child process it starts, run bare (posix_spawn,
//   blocking reads, waitpid): check-ref-format (twice: the operation checks
//   the branch, then the worktree step checks it again), rev-parse, fetch,
//   worktree add, has-session, new-window, two set-options, two send-keys;
// - WorktreeAndWindow: only `git worktree add` and `tmux new-window`;
// - BranchCheck: one `git check-ref-format`, the price of the repeated check.
// Each iteration's worktree, branch and window are removed outside the timing.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "commands/new/new_session.hpp"
#include "infra/state/state_manager.hpp"
#include "util/uuid.hpp"

// Builds a throwaway repository and tmux session once, then times session creation against the
// same child processes run bare. Every benchmark draws fresh names from the shared g_setup, times
// one piece of work with seconds_of and reports it as manual time; those that make a worktree then
// call take_down, so the next iteration starts from the same state. The reporter keeps one median
// per benchmark, from which main prints the ratios. The environment must be set before the first
// child starts, and g_setup before the benchmarks run.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace skiv;

struct Bare {
    // Stays -1 unless the child exited by itself, so death by a signal also counts as failure in
    // must.
    int status = -1;
    // Standard output without its trailing newlines and spaces: tmux's "@3\n" becomes "@3", usable
    // at once as a target.
    std::string out;
};

// One child run to its end with plain blocking calls.
Bare run_bare(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd) {
    // Close-on-exec keeps the pipe ends themselves out of the child; the dup2 actions below give
    // it plain copies as descriptors 1 and 2.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // Changes directory in the child only; the benchmark's own working directory stays put.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // The program is looked up in PATH, and passing environ hands on the variables main set for
    // the private tmux server and git.
    if (posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::abort();
    // The parent's copies of the write ends go too, right after this: while one stays open, the
    // reads below never see end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    Bare r;
    std::string errors;
    // Both streams are drained together. Reading one to its end first could deadlock with a child
    // blocked on the other's full pipe.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_streams = 2;
    char buf[16384];
    while (open_streams > 0) {
        ::poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            // A closed stream has fd -1, which poll ignores. POLLHUP alone must still lead to a
            // read, since the read returning 0 is what closes the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : errors).append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
    return r;
}

// For steps whose failure would make the timing meaningless: prints the command line and aborts
// instead of returning a status.
std::string must(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd) {
    Bare r = run_bare(program, args, cwd);
    if (r.status != 0) {
        std::fprintf(stderr, "%s", program.c_str());
        for (const auto& a : args) std::fprintf(stderr, " %s", a.c_str());
        std::fprintf(stderr, " failed in %s\n", cwd.c_str());
        std::abort();
    }
    return r.out;
}

struct Setup {
    fs::path dir;   // holds the repository, its origin and the worktrees
    fs::path repo;  // the workspace root
    // Has no sessions. It is saved before the first benchmark and again by each take_down.
    WorkspaceState initial;
    MergedConfig config;
    // Never reset, so names stay unique across benchmarks and repetitions even when these are
    // interleaved.
    int counter = 0;
};
// Benchmark functions receive only their State, so the fixture reaches them through this pointer
// to main's local Setup.
Setup* g_setup = nullptr;

std::string next_name() { return "s" + std::to_string(++g_setup->counter); }

// Everything one iteration made, removed untimed.
void take_down(const std::string& window, const fs::path& worktree, const std::string& branch) {
    const fs::path& repo = g_setup->repo;
    // The result is ignored, so a window that is already gone does no harm. It goes before the
    // worktree, which is its shell's working directory.
    if (!window.empty()) (void)run_bare("tmux", {"kill-window", "-t", window}, repo);
    // The worktree must go before the branch: git refuses to delete a branch that is checked out
    // in one.
    must("git", {"worktree", "remove", "--force", worktree.string()}, repo);
    must("git", {"branch", "-D", branch}, repo);
    // Puts the state file back to no sessions, so it does not grow from one iteration to the next.
    if (auto r = StateManager(repo).save(g_setup->initial); !r) std::abort();
}

template <class F>
double seconds_of(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CreateSession(benchmark::State& state) {
    asio::io_context io;
    for (auto _ : state) {
        commands::new_session::Params p;
        p.name = next_name();
        std::optional<Session> made;
        double t = seconds_of([&] {
            // co_spawn only queues the coroutine; the work happens in io.run(), which returns once
            // the completion handler has run. That is why the handler may refer to locals, and why
            // `made` is set afterwards.
            asio::co_spawn(io, commands::new_session::create(g_setup->repo, g_setup->config, p),
                           [&](std::exception_ptr e, Result<Session> r) {
                               if (e || !r) std::abort();
                               made = std::move(*r);
                           });
            io.run();
            io.restart();
        });
        // UseManualTime makes this the iteration's time, so the take_down that follows is not
        // counted.
        state.SetIterationTime(t);
        take_down(made->tmux_window, made->worktree_path, made->branch);
    }
}

void BM_AllCommands(benchmark::State& state) {
    const fs::path& repo = g_setup->repo;
    for (auto _ : state) {
        const std::string name = next_name();
        const std::string branch = "feat/" + name;
        const fs::path path = g_setup->dir / ("app-skiv-" + Uuid::new_v4().to_string().substr(0, 8));
        std::string window;
        double t = seconds_of([&] {
            // The rev-parse after this goes through run_bare because it is expected to fail: the
            // branch does not exist yet.
            must("git", {"check-ref-format", "--branch", branch}, "/");
            (void)run_bare("git", {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, repo);
            must("git", {"check-ref-format", "--branch", branch}, "/");
            must("git", {"fetch", "origin"}, repo);
            must("git", {"worktree", "add", "-b", branch, "--", path.string(), "origin/main"}, repo);
            must("tmux", {"has-session", "-t", "=skiv-bench"}, repo);
            // "=" asks tmux for an exact session name rather than a prefix, and the trailing colon
            // lets it pick a free window index. -P with -F prints the new window's id, the target
            // of the commands below.
            window = must("tmux", {"new-window", "-t", "=skiv-bench:", "-n", name, "-c", path.string(), "-P", "-F",
                                   "#{window_id}"},
                          repo);
            must("tmux", {"set-option", "-w", "-t", window, "automatic-rename", "off"}, repo);
            must("tmux", {"set-option", "-w", "-t", window, "allow-rename", "off"}, repo);
            // -l types the text literally, so Enter has to be sent by a second command as a key
            // name.
            must("tmux", {"send-keys", "-t", window, "-l", "--", "true"}, repo);
            must("tmux", {"send-keys", "-t", window, "Enter"}, repo);
        });
        state.SetIterationTime(t);
        take_down(window, path, branch);
    }
}

void BM_WorktreeAndWindow(benchmark::State& state) {
    const fs::path& repo = g_setup->repo;
    for (auto _ : state) {
        const std::string name = next_name();
        const std::string branch = "feat/" + name;
        const fs::path path = g_setup->dir / ("app-skiv-" + Uuid::new_v4().to_string().substr(0, 8));
        std::string window;
        double t = seconds_of([&] {
            must("git", {"worktree", "add", "-b", branch, "--", path.string(), "origin/main"}, repo);
            window = must("tmux", {"new-window", "-t", "=skiv-bench:", "-n", name, "-c", path.string(), "-P", "-F",
                                   "#{window_id}"},
                          repo);
        });
        state.SetIterationTime(t);
        take_down(window, path, branch);
    }
}

void BM_BranchCheck(benchmark::State& state) {
    for (auto _ : state) {
        // Creates nothing in the repository, so no take_down follows.
        double t = seconds_of([&] { must("git", {"check-ref-format", "--branch", "feat/" + next_name()}, "/"); });
        state.SetIterationTime(t);
    }
}

// Each repetition iterates until its manual times add up to about a second: at 50 ms per session,
// some 20 iterations. Five repetitions give the reporter a median.
BENCHMARK(BM_CreateSession)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_AllCommands)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_WorktreeAndWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_BranchCheck)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5);

class Collect : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // The bare function name, without the suffixes the library adds for minimum time and
            // manual time, so main can look it up.
            const std::string& name = r.run_name.function_name;
            // A plain run counts only until a median has arrived, and other aggregates are
            // skipped. Repetitions of 41, 40, 44, 42 and 43 ms followed by their mean and median
            // leave 42.
            if (r.run_type == Run::RT_Aggregate ? r.aggregate_name == "median" : !medians.count(name))
                per_call[name] = r.GetAdjustedRealTime();
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") medians.insert(name);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> per_call;  // in the benchmarks' unit (ms)
    std::set<std::string> medians;
};

fs::path make_temp(const char* prefix) {
    // mkdtemp overwrites the X's in place, so it needs a writable string.
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return fs::canonical(tmpl);
}

}  // namespace

int main(int argc, char** argv) {
    // A private tmux server (own socket directory, no TMUX, empty HOME) and
    // git that reads no user or system configuration.
    const fs::path sock = make_temp("skiv-bench-tmux");
    const fs::path home = make_temp("skiv-bench-home");
    Setup setup;
    setup.dir = make_temp("skiv-bench-create");
    ::setenv("TMUX_TMPDIR", sock.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("TMUX");
    ::unsetenv("TMUX_PANE");
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    // With user and system configuration shut out, the commit below takes its identity from these
    // variables.
    for (const char* k : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) ::setenv(k, "Skiv Bench", 1);
    for (const char* k : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) ::setenv(k, "bench@skiv.invalid", 1);

    setup.repo = setup.dir / "app";
    const fs::path origin = setup.dir / "origin.git";
    fs::create_directories(setup.repo);
    fs::create_directories(origin);
    must("git", {"init", "-q", "--bare", "-b", "main"}, origin);
    must("git", {"init", "-q", "-b", "main"}, setup.repo);
    // Gives each `git worktree add` 50 small files to check out.
    for (int i = 0; i < 50; ++i) std::ofstream(setup.repo / ("file" + std::to_string(i) + ".txt")) << "line " << i << "\n";
    must("git", {"add", "."}, setup.repo);
    must("git", {"commit", "-q", "-m", "initial"}, setup.repo);
    must("git", {"remote", "add", "origin", origin.string()}, setup.repo);
    // Nothing is pushed after this, so the timed fetches find no new objects. It also provides the
    // origin/main that new branches start from.
    must("git", {"push", "-q", "origin", "main"}, setup.repo);
    must("git", {"fetch", "-q", "origin"}, setup.repo);

    WorkspaceState& st = setup.initial;
    st.workspace.root = setup.repo;
    st.workspace.name = "app";
    st.workspace.default_branch = "main";
    st.workspace.remote_url = origin.string();
    st.workspace.worktree_prefix = "app-skiv-";
    st.workspace.worktree_base_dir = setup.dir;
    // Must match the session started below and the targets written out in the bare benchmarks.
    st.tmux_session_name = "skiv-bench";
    // Made after the commit, so it is not tracked and does not turn up in the worktrees.
    fs::create_directories(setup.repo / ".skiv");
    if (auto r = StateManager(setup.repo).save(st); !r) return 1;
    setup.config.workspace.session_command = "true";
    // Starts the private server. The session's first window is never killed, so removing an
    // iteration's window cannot empty the session and end it. The size is given because no client
    // is attached.
    must("tmux", {"new-session", "-d", "-s", "skiv-bench", "-x", "200", "-y", "50"}, setup.repo);
    g_setup = &setup;

    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    // Placed ahead of the caller's arguments, so the same flag given on the command line is parsed
    // later and wins. Interleaving mixes the repetitions, spreading a drift in machine load over
    // all benchmarks.
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // A benchmark left out by a filter reads as 0 here, which the check below uses to skip the
    // summary instead of dividing by zero.
    double op = reporter.per_call["BM_CreateSession"];
    double all = reporter.per_call["BM_AllCommands"];
    double two = reporter.per_call["BM_WorktreeAndWindow"];
    double check = reporter.per_call["BM_BranchCheck"];
    if (op > 0 && all > 0 && two > 0) {
        std::printf("\nper session (median): create %.2f ms, its 11 commands run bare %.2f ms, "
                    "worktree add + new-window alone %.2f ms, one branch check %.2f ms\n",
                    op, all, two, check);
        // With create at 66 ms and its commands at 60 ms this prints +10.0% and 6.00 ms.
        std::printf("create over its bare commands: %+.1f%% (%.2f ms of its own)\n", (op / all - 1) * 100,
                    op - all);
        // Takes one check off the bare total: with a 2 ms check, 66 against 58 ms gives +13.8%. If
        // the check was filtered out, it is 0 and this equals the line above.
        std::printf("counting the repeated branch check as its own: %+.1f%%\n",
                    (op / (all - check) - 1) * 100);
        std::printf("create over worktree add + new-window: %+.1f%%\n", (op / two - 1) * 100);
    }

    (void)run_bare("tmux", {"kill-server"}, setup.repo);
    // The server is stopped first, while its socket directory still exists. With an error_code a
    // failed removal neither throws nor changes the exit status.
    std::error_code ec;
    fs::remove_all(sock, ec);
    fs::remove_all(home, ec);
    fs::remove_all(setup.dir, ec);
    return 0;
}
