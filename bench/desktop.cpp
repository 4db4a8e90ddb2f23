// The desktop window's start, memory and idle CPU, against a floor: a minimal
// WebKitGTK window of our own that answers its blank page's first message.
//
// Start: from exec to the first command answered in the page (the program
// writes a line to SKIV_STARTUP_FD then), and from exec to the dashboard drawn
// for a workspace of 100 sessions (the page titles the window after the
// workspace once its state is shown). Memory: proportional set size (Pss of
// /proc/PID/smaps_rollup) summed over the program and every process under it
// (WebKit's web and network processes), with the window idle, and with ten
// live terminals in the overview grid (⌘2 pressed through XTest; the tiles
// count as live once every pane was resized to its tile). CPU: user and system
// time of the same processes over a quiet spell, in percent of one core; the
// tmux server, which is not ours, is shown beside it.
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

#include <functional>

#include "domain/workspace.hpp"
#include "infra/state/state_manager.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros (None, Bool, Status...) would reach our headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStartupFd = 3;
constexpr auto kSettle = std::chrono::seconds(3);
constexpr auto kCpuSpell = std::chrono::seconds(10);
constexpr int kLiveTerminals = 10;
constexpr int kManySessions = 100;

struct Process {
    int pid;
    std::string name;
    long pss_kb;
};

struct Run {
    double start_ms = 0;
    double drawn_ms = 0;
    double cpu_percent = -1;
    double tmux_cpu_percent = -1;
    std::vector<Process> processes;
    long pss_kb() const {
        long sum = 0;
        for (const auto& p : processes) sum += p.pss_kb;
        return sum;
    }
};

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The fields of /proc/PID/stat after the command's closing parenthesis.
std::vector<std::string> stat_fields(int pid) {
    std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream rest(text.substr(close + 2));
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

std::optional<int> parent_of(int pid) {
    auto fields = stat_fields(pid);
    if (fields.size() < 2) return std::nullopt;
    return std::atoi(fields[1].c_str());
}

// User plus system time, in clock ticks.
long cpu_ticks(int pid) {
    auto fields = stat_fields(pid);
    if (fields.size() < 13) return 0;
    return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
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

// Percent of one core that the processes used over `spell`.
double cpu_percent(const std::vector<int>& pids, std::chrono::seconds spell) {
    auto sum = [&] {
        long ticks = 0;
        for (int p : pids) ticks += cpu_ticks(p);
        return ticks;
    };
    long before = sum();
    std::this_thread::sleep_for(spell);
    long used = sum() - before;
    return 100.0 * static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
           static_cast<double>(spell.count());
}

// ---- the X display: the window's title, and keys typed into it ----

class XSession {
public:
    XSession() : display_(XOpenDisplay(nullptr)) {}
    ~XSession() {
        if (display_) XCloseDisplay(display_);
    }
    explicit operator bool() const { return display_ != nullptr; }

    // The top-level window whose name starts with `prefix`.
    std::optional<::Window> window_named(const std::string& prefix) {
        ::Window root_return, parent;
        ::Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &n)) return std::nullopt;
        std::optional<::Window> found;
        for (unsigned int i = 0; i < n && !found; ++i) {
            char* name = nullptr;
            if (XFetchName(display_, children[i], &name) && name) {
                if (std::string(name).rfind(prefix, 0) == 0) found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }

    // Ctrl and `key` typed into the window.
    void press_ctrl(::Window window, KeySym key) {
        XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        XSync(display_, False);
        KeyCode ctrl = XKeysymToKeycode(display_, XK_Control_L);
        KeyCode code = XKeysymToKeycode(display_, key);
        XTestFakeKeyEvent(display_, ctrl, True, 0);
        XTestFakeKeyEvent(display_, code, True, 0);
        XTestFakeKeyEvent(display_, code, False, 0);
        XTestFakeKeyEvent(display_, ctrl, False, 0);
        XSync(display_, False);
    }

private:
    ::Display* display_;
};

// ---- tmux: a private server holding the sessions' windows ----

std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, pipe)) out += buf;
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// tmux with its server under `home`, as the program under test sees it.
std::string tmux(const fs::path& home, const std::string& args) {
    return run_output("env -u TMUX TMUX_TMPDIR='" + (home / "tmux").string() + "' tmux " + args + " 2>/dev/null");
}

// ---- runs ----

// What happens once the page answered its first command; false spoils the run.
using AfterStart = std::function<bool(int pid, Clock::time_point t0, Run& run)>;

std::optional<Run> run_once(const std::string& program, const fs::path& home, const AfterStart& after_start) {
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
        if (!after_start || after_start(pid, t0, r)) result = r;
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

// The idle window: settle, then its memory.
bool measure_idle(int pid, Clock::time_point, Run& r) {
    std::this_thread::sleep_for(kSettle);
    for (int p : tree_of(pid)) r.processes.push_back(measure(p));
    return true;
}

// A workspace's state with `sessions` sessions; with `live`, each session has
// a real tmux window (a shell) in the private server, the first being the
// main session, so state polling has nothing to repair.
bool write_workspace(const fs::path& home, const std::string& name, int sessions, bool live) {
    fs::path root = home / "work" / name;
    fs::create_directories(root / ".skiv");
    skiv::WorkspaceState state;
    state.workspace.root = root;
    state.workspace.name = name;
    state.workspace.default_branch = "main";
    state.workspace.worktree_prefix = name + "-skiv-";
    state.workspace.worktree_base_dir = root.parent_path();
    state.tmux_session_name = "skiv-" + name;
    for (int i = 0; i < sessions; ++i) {
        std::string session = i == 0 && live ? "main" : "s" + std::to_string(i);
        std::string window = "@" + std::to_string(100 + i);
        if (live) {
            std::string where = "-c '" + root.string() + "' -P -F '#{window_id}'";
            window = i == 0 ? tmux(home, "new-session -d -s skiv-" + name + " -n main -x 200 -y 50 " + where)
                            : tmux(home, "new-window -d -t =skiv-" + name + ": -n " + session + " " + where);
            if (window.empty()) return false;
        }
        skiv::Session s = skiv::Session::create(session, i == 0 && live ? "main" : "feat/" + session,
                                                i == 0 && live ? root : root.parent_path() / (name + "-skiv-" + session),
                                                window);
        if (live) {
            s.status = skiv::SessionStatus(skiv::SessionStatus::Active);
            s.is_main = i == 0;
        }
        state.sessions.push_back(std::move(s));
    }
    return skiv::StateManager(root).save(state).ok();
}

bool write_tabs(const fs::path& home, const std::vector<std::string>& names) {
    std::string tabs = "{\n  \"tabs\": [";
    for (std::size_t i = 0; i < names.size(); ++i)
        tabs += std::string(i ? ", " : "") + "\"" + (home / "work" / names[i]).string() + "\"";
    tabs += "],\n  \"active\": null\n}";
    fs::create_directories(home / "data" / "skiv");
    fs::create_directories(home / "tmux");
    std::ofstream(home / "data" / "skiv" / "desktop-tabs.json") << tabs;
    return true;
}

// Three workspaces with a few sessions each, reopened from the tabs file at
// start, so the window is measured with workspaces open.
bool open_three_workspaces(const fs::path& home) {
    for (const char* name : {"alpha", "beta", "gamma"})
        if (!write_workspace(home, name, 5, false)) return false;
    return write_tabs(home, {"alpha", "beta", "gamma"});
}

// The same three, the first (the active tab) with ten sessions whose windows
// run shells in the private tmux server.
bool open_three_with_live_terminals(const fs::path& home) {
    fs::create_directories(home / "tmux");
    if (!write_workspace(home, "alpha", kLiveTerminals, true)) return false;
    for (const char* name : {"beta", "gamma"})
        if (!write_workspace(home, name, 5, false)) return false;
    return write_tabs(home, {"alpha", "beta", "gamma"});
}

// One workspace of 100 sessions, all with windows.
bool open_many_sessions(const fs::path& home) {
    fs::create_directories(home / "tmux");
    if (!write_workspace(home, "hundred", kManySessions, true)) return false;
    return write_tabs(home, {"hundred"});
}

// The widths of the panes of alpha's windows.
std::vector<int> pane_widths(const fs::path& home) {
    std::vector<int> widths;
    std::istringstream lines(tmux(home, "list-panes -s -t =skiv-alpha: -F '#{pane_width}'"));
    for (std::string line; std::getline(lines, line);) widths.push_back(std::atoi(line.c_str()));
    return widths;
}

// ⌘2 for the overview; once each tile's relay resized its pane (the windows
// start 200 columns wide), settle, then memory and CPU.
AfterStart measure_grid(const fs::path& home) {
    return [home](int pid, Clock::time_point, Run& r) {
        XSession display;
        if (!display) return false;
        auto deadline = Clock::now() + std::chrono::seconds(20);
        std::optional<::Window> window;
        while (!(window = display.window_named("Skiv - alpha (")) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!window) {
            std::fprintf(stderr, "grid: the window never showed alpha\n");
            return false;
        }
        display.press_ctrl(*window, XK_2);
        bool live = false;
        while (!live && Clock::now() < deadline) {
            std::vector<int> widths = pane_widths(home);
            live = widths.size() == static_cast<std::size_t>(kLiveTerminals) &&
                   std::all_of(widths.begin(), widths.end(), [](int w) { return w < 200; });
            if (!live) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!live) {
            std::fprintf(stderr, "grid: the tiles never connected to all %d panes\n", kLiveTerminals);
            return false;
        }
        std::this_thread::sleep_for(kSettle);
        std::vector<int> tree = tree_of(pid);
        for (int p : tree) r.processes.push_back(measure(p));
        int tmux_pid = std::atoi(tmux(home, "display-message -p '#{pid}'").c_str());
        long tmux_before = tmux_pid > 0 ? cpu_ticks(tmux_pid) : 0;
        r.cpu_percent = cpu_percent(tree, kCpuSpell);
        if (tmux_pid > 0)
            r.tmux_cpu_percent = 100.0 * static_cast<double>(cpu_ticks(tmux_pid) - tmux_before) /
                                 static_cast<double>(::sysconf(_SC_CLK_TCK)) / static_cast<double>(kCpuSpell.count());
        return true;
    };
}

// The floor's idle CPU over the same spell.
bool measure_floor(int pid, Clock::time_point t0, Run& r) {
    measure_idle(pid, t0, r);
    r.cpu_percent = cpu_percent(tree_of(pid), kCpuSpell);
    return true;
}

// From exec until the page titled the window after the workspace, which it
// does once the workspace's state is shown.
bool measure_drawn(int pid, Clock::time_point t0, Run& r) {
    (void)pid;
    XSession display;
    if (!display) return false;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        if (display.window_named("Skiv - hundred (")) {
            r.drawn_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::fprintf(stderr, "hundred: the window was never titled after the workspace\n");
    return false;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Subject {
    Subject(const char* label, std::string program, AfterStart after)
        : label(label), program(std::move(program)), after(std::move(after)) {}
    const char* label;
    std::string program;
    AfterStart after;
    skiv::test::TempDir home{"skiv-bench-desktop"};
    std::vector<double> starts, drawn, pss, cpu, tmux_cpu;
    Run last;
};

// One run of the subject, its figures recorded when `counted`; false when it
// never answered or its measure failed.
bool record(Subject& s, bool counted = true) {
    auto r = run_once(s.program, s.home.path(), s.after);
    if (!r) {
        std::fprintf(stderr, "%s: no answer from %s\n", s.label, s.program.c_str());
        return false;
    }
    if (!counted) return true;
    s.starts.push_back(r->start_ms);
    if (r->drawn_ms > 0) s.drawn.push_back(r->drawn_ms);
    if (!r->processes.empty()) s.pss.push_back(r->pss_kb() / 1024.0);
    if (r->cpu_percent >= 0) s.cpu.push_back(r->cpu_percent);
    if (r->tmux_cpu_percent >= 0) s.tmux_cpu.push_back(r->tmux_cpu_percent);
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
    Subject floor{"minimal window", SKIV_FLOOR_WINDOW, measure_floor};
    Subject skiv{"skiv", SKIV_BINARY, measure_idle};
    Subject grid{"skiv, overview grid", SKIV_BINARY, nullptr};
    grid.after = measure_grid(grid.home.path());
    Subject hundred{"skiv, 100 sessions", SKIV_BINARY, measure_drawn};
    fs::create_directories(floor.home.path() / "tmux");
    if (!open_three_workspaces(skiv.home.path()) || !open_three_with_live_terminals(grid.home.path()) ||
        !open_many_sessions(hundred.home.path())) {
        std::fprintf(stderr, "cannot write the workspaces\n");
        return 1;
    }
    Subject* subjects[] = {&floor, &skiv, &grid, &hundred};
    // A first run of each fills the caches WebKit keeps under its home and is
    // not counted; then they take turns, so a change in the machine's load
    // touches all alike. A subject that fails is left out from then on.
    std::map<Subject*, bool> failed;
    for (Subject* s : subjects) failed[s] = !record(*s, false);
    for (int i = 0; i < runs; ++i)
        for (Subject* s : subjects)
            if (!failed[s]) failed[s] = !record(*s);
    // skiv itself starts a server for the main sessions it repairs.
    for (Subject* s : subjects) tmux(s->home.path(), "kill-server");
    if (failed[&floor]) return 1;

    double floor_start = median(floor.starts), floor_pss = median(floor.pss);
    auto figure = [&](Subject& s, double value, double floor_value, const char* unit, const char* aim) {
        if (failed[&s] || value <= 0) {
            std::printf("  skiv: not measured (see above); minimal window %.1f %s\n", floor_value, unit);
            return;
        }
        std::printf("  skiv %.1f %s; minimal window %.1f %s; ratio %.2fx (aim %s)\n", value, unit, floor_value, unit,
                    value / floor_value, aim);
    };
    std::printf("desktop start, exec to the first command answered in the page (median of %d):\n", runs);
    figure(skiv, median(skiv.starts), floor_start, "ms", "1.5x");
    std::printf("desktop start, exec to the dashboard drawn with a workspace of %d sessions (median of %d):\n",
                kManySessions, runs);
    figure(hundred, median(hundred.drawn), floor_start, "ms", "2x");
    if (!failed[&hundred]) std::printf("  (its first command answered at %.1f ms)\n", median(hundred.starts));
    std::printf("memory of the idle window with three workspaces open, PSS of all its processes (median of %d):\n", runs);
    figure(skiv, median(skiv.pss), floor_pss, "MB", "1.3x");
    std::printf("memory with three workspaces and %d live terminals in the overview grid (median of %d):\n",
                kLiveTerminals, runs);
    figure(grid, median(grid.pss), floor_pss, "MB", "1.6x");
    std::printf("idle CPU over %lld s, all processes, in %% of one core (median of %d):\n",
                static_cast<long long>(kCpuSpell.count()), runs);
    if (failed[&grid])
        std::printf("  skiv with %d live terminals: not measured; minimal window %.2f%%\n", kLiveTerminals,
                    median(floor.cpu));
    else
        std::printf("  skiv with %d live terminals shown %.2f%% (aim 5%%), and the tmux server %.2f%%; minimal window %.2f%%\n",
                    kLiveTerminals, median(grid.cpu), median(grid.tmux_cpu), median(floor.cpu));
    print_processes("skiv", skiv.last);
    if (!failed[&grid]) print_processes("skiv, overview grid", grid.last);
    print_processes("minimal window", floor.last);
    return 0;
}
