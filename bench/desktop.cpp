// The desktop window's start and memory, against a floor: a minimal WebKitGTK
// window of our own that answers its blank page's first message.
//
// Start: from exec to the first command answered in the page (the program
// writes a line to SKIV_STARTUP_FD then). Memory: proportional set size (Pss
// of /proc/PID/smaps_rollup) summed over the program and every process under
// it (WebKit's web and network processes), with the window idle.
//
// Needs a display: xvfb-run -a build/bench/bench_desktop [RUNS]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "domain/workspace.hpp"
#include "infra/state/state_manager.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStartupFd = 3;
constexpr auto kSettle = std::chrono::seconds(3);

struct Process {
    int pid;
    std::string name;
    long pss_kb;
};

struct Run {
    double start_ms = 0;
    std::vector<Process> processes;
    long pss_kb() const {
        long sum = 0;
        for (const auto& p : processes) sum += p.pss_kb;
        return sum;
    }
};

std::optional<int> parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    char state;
    int ppid;
    if (!(rest >> state >> ppid)) return std::nullopt;
    return ppid;
}

std::vector<int> tree_of(int root) {
    std::map<int, int> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        int pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        if (auto ppid = parent_of(pid)) parents[pid] = *ppid;
    }
    std::vector<int> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, ppid] : parents)
            if (ppid == tree[i]) tree.push_back(pid);
    return tree;
}

Process measure(int pid) {
    Process p{pid, "?", 0};
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, p.name);
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line))
        if (line.rfind("Pss:", 0) == 0) p.pss_kb = std::atol(line.c_str() + 4);
    return p;
}

std::optional<Run> run_once(const std::string& program, const fs::path& home) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], kStartupFd);  // dup2 clears close-on-exec
        ::setenv("SKIV_STARTUP_FD", std::to_string(kStartupFd).c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        // A tmux server of its own: skiv sets tmux options at start.
        ::setenv("TMUX_TMPDIR", (home / "tmux").c_str(), 1);
        ::unsetenv("TMUX");
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::chdir(home.c_str());
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::optional<Run> result;
    pollfd waiting{fds[0], POLLIN, 0};
    char buf[64];
    if (::poll(&waiting, 1, 60000) == 1 && ::read(fds[0], buf, sizeof buf) > 0) {
        Run r;
        r.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::this_thread::sleep_for(kSettle);
        for (int p : tree_of(pid)) r.processes.push_back(measure(p));
        result = r;
    }
    ::close(fds[0]);
    std::vector<int> tree = tree_of(pid);
    ::kill(pid, SIGTERM);
    int status;
    ::waitpid(pid, &status, 0);
    // WebKit's processes follow their parent out; make sure before the next run.
    for (int i = 0; i < 50; ++i) {
        bool alive = false;
        for (std::size_t k = 1; k < tree.size(); ++k) alive |= ::kill(tree[k], 0) == 0;
        if (!alive) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return result;
}

// Three workspaces with a few sessions each, reopened from the tabs file at
// start, so the window is measured with workspaces open.
bool open_three_workspaces(const fs::path& home) {
    std::string tabs = "{\n  \"tabs\": [";
    int n = 0;
    for (const char* name : {"alpha", "beta", "gamma"}) {
        fs::path root = home / "work" / name;
        fs::create_directories(root / ".skiv");
        skiv::WorkspaceState state;
        state.workspace.root = root;
        state.workspace.name = name;
        state.workspace.default_branch = "main";
        state.workspace.worktree_prefix = std::string(name) + "-skiv-";
        state.workspace.worktree_base_dir = root.parent_path();
        state.tmux_session_name = std::string("skiv-") + name;
        for (int i = 0; i < 5; ++i)
            state.sessions.push_back(skiv::Session::create("s" + std::to_string(i), "feat/s" + std::to_string(i),
                                                           root.parent_path() / (std::string(name) + "-skiv-s" + std::to_string(i)),
                                                           "@" + std::to_string(100 + i)));
        if (!skiv::StateManager(root).save(state).ok()) return false;
        tabs += std::string(n++ ? ", " : "") + "\"" + root.string() + "\"";
    }
    tabs += "],\n  \"active\": null\n}";
    fs::create_directories(home / "data" / "skiv");
    fs::create_directories(home / "tmux");
    std::ofstream(home / "data" / "skiv" / "desktop-tabs.json") << tabs;
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Subject {
    Subject(const char* label, std::string program) : label(label), program(std::move(program)) {}
    const char* label;
    std::string program;
    skiv::test::TempDir home{"skiv-bench-desktop"};
    std::vector<double> starts, pss;
    Run last;
};

// One run of the subject, its figures recorded when `counted`; false when it
// never answered.
bool record(Subject& s, bool counted = true) {
    auto r = run_once(s.program, s.home.path());
    if (!r) {
        std::fprintf(stderr, "%s: no answer from %s\n", s.label, s.program.c_str());
        return false;
    }
    if (!counted) return true;
    s.starts.push_back(r->start_ms);
    s.pss.push_back(r->pss_kb() / 1024.0);
    s.last = *r;
    return true;
}

void print_processes(const char* label, const Run& run) {
    std::printf("  %s:", label);
    for (const auto& p : run.processes) std::printf(" %s %.1f MB;", p.name.c_str(), p.pss_kb / 1024.0);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "bench_desktop needs a display: xvfb-run -a %s\n", argv[0]);
        return 1;
    }
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    Subject floor{"minimal window", SKIV_FLOOR_WINDOW};
    Subject skiv{"skiv", SKIV_BINARY};
    fs::create_directories(floor.home.path() / "tmux");
    if (!open_three_workspaces(skiv.home.path())) {
        std::fprintf(stderr, "cannot write the workspaces\n");
        return 1;
    }
    // A first run of each fills the caches WebKit keeps under its home and is
    // not counted; then the two take turns, so a change in the machine's load
    // touches both alike.
    if (!record(floor, false) || !record(skiv, false)) return 1;
    for (int i = 0; i < runs; ++i)
        if (!record(floor) || !record(skiv)) return 1;
    double skiv_start = median(skiv.starts), floor_start = median(floor.starts);
    double skiv_pss = median(skiv.pss), floor_pss = median(floor.pss);
    std::printf("desktop start, exec to the first command answered in the page (median of %d):\n", runs);
    std::printf("  skiv %.1f ms; minimal window %.1f ms; ratio %.2fx (aim 1.5x)\n", skiv_start, floor_start,
                skiv_start / floor_start);
    std::printf("memory of the idle window with three workspaces open, PSS of all its processes (median of %d):\n", runs);
    std::printf("  skiv %.1f MB; minimal window %.1f MB; ratio %.2fx (aim 1.3x)\n", skiv_pss, floor_pss,
                skiv_pss / floor_pss);
    print_processes("skiv", skiv.last);
    print_processes("minimal window", floor.last);
    return 0;
}
