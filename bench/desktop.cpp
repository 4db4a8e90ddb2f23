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
// Needs a display: xvfb-run -a build/bench/bench_desktop [--runs N] [--only ...]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <cctype>
#include <cstdint>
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
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStartupFd = 3;
constexpr auto kSettle = std::chrono::seconds(3);
constexpr auto kCpuSpell = std::chrono::seconds(10);
constexpr int kLiveTerminals = 10;
constexpr int kManySessions = 1000;
constexpr int kAgentsPerSession = 5;
constexpr int kHistoryLines = 37000;

struct Process {
    int pid;
    std::string name;
    long pss_kb;
};


// A /proc file of a process that ends while it is read fails the read (ESRCH),
// which the stream buffer throws whatever its exception mask: that is no text.
std::string read_text(const fs::path& file) {
    try {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return {};
    }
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

bool alive(int pid) {
    auto fields = stat_fields(pid);
    return !fields.empty() && fields[0] != "Z";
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

// Percent of one core that the processes used over `spell`, which `pass`
// spends (asleep when not given).
double cpu_percent(const std::vector<int>& pids, std::chrono::seconds spell,
                   const std::function<void(std::chrono::seconds)>& pass = {}) {
    auto sum = [&] {
        long ticks = 0;
        for (int p : pids) ticks += cpu_ticks(p);
        return ticks;
    };
    long before = sum();
    if (pass) pass(spell);
    else std::this_thread::sleep_for(spell);
    long used = sum() - before;
    return 100.0 * static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
           static_cast<double>(spell.count());
}

// ---- the X display: windows by name, keys typed through XTest, and the
// moment a window's pixels change (Damage, then a look at the pixels) ----

class XSession {
public:
    XSession() : display_(XOpenDisplay(nullptr)) {
        int error_base = 0;
        if (display_) has_damage_ = XDamageQueryExtension(display_, &damage_event_, &error_base);
    }
    ~XSession() {
        if (damage_) XDamageDestroy(display_, damage_);
        if (display_) XCloseDisplay(display_);
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;
    explicit operator bool() const { return display_ != nullptr; }
    bool has_damage() const { return has_damage_; }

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

    std::optional<::Window> wait_for_window(const std::string& prefix, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (auto w = window_named(prefix)) return w;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::nullopt;
    }

    // `key` typed into the window, with Ctrl when `ctrl`.
    void press(::Window window, KeySym key, bool ctrl = false) {
        XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        KeyCode ctrl_code = XKeysymToKeycode(display_, XK_Control_L);
        KeyCode code = XKeysymToKeycode(display_, key);
        if (ctrl) XTestFakeKeyEvent(display_, ctrl_code, True, 0);
        XTestFakeKeyEvent(display_, code, True, 0);
        XTestFakeKeyEvent(display_, code, False, 0);
        if (ctrl) XTestFakeKeyEvent(display_, ctrl_code, False, 0);
        XSync(display_, False);
    }

    // Changes to `window` are reported from now on.
    void watch(::Window window) {
        if (!has_damage_) return;
        if (damage_) XDamageDestroy(display_, damage_);
        damage_ = XDamageCreate(display_, window, XDamageReportNonEmpty);
        watched_ = window;
        XSync(display_, False);
    }

    std::vector<std::uint32_t> pixels() {
        XWindowAttributes attributes;
        std::vector<std::uint32_t> out;
        if (!XGetWindowAttributes(display_, watched_, &attributes)) return out;
        XImage* image = XGetImage(display_, watched_, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
        if (!image) return out;
        out.reserve(static_cast<std::size_t>(attributes.width) * attributes.height);
        for (int y = 0; y < attributes.height; ++y)
            for (int x = 0; x < attributes.width; ++x) out.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y)));
        XDestroyImage(image);
        return out;
    }

    // The window as a PPM image, to look at what was measured.
    void write_ppm(const fs::path& file) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display_, watched_, &attributes)) return;
        XImage* image = XGetImage(display_, watched_, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
        if (!image) return;
        std::ofstream out(file, std::ios::binary);
        out << "P6\n" << attributes.width << ' ' << attributes.height << "\n255\n";
        for (int y = 0; y < attributes.height; ++y)
            for (int x = 0; x < attributes.width; ++x) {
                unsigned long pixel = XGetPixel(image, x, y);
                char rgb[3] = {static_cast<char>((pixel & image->red_mask) >> 16),
                               static_cast<char>((pixel & image->green_mask) >> 8),
                               static_cast<char>(pixel & image->blue_mask)};
                out.write(rgb, 3);
            }
        XDestroyImage(image);
    }

    // Forgets what changed so far and returns the window's pixels as they are.
    std::vector<std::uint32_t> quiet_baseline() {
        drain();
        if (damage_) XDamageSubtract(display_, damage_, None, None);
        XSync(display_, False);
        drain();
        return pixels();
    }

    // The first moment after now that the window's pixels differ from
    // `baseline` in at least `min_pixels`: the damage report that brought them.
    std::optional<Clock::time_point> wait_changed(const std::vector<std::uint32_t>& baseline, std::size_t min_pixels,
                                                  std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto when = next_damage(deadline);
            if (!when) return std::nullopt;
            auto now = pixels();
            std::size_t differ = 0;
            for (std::size_t i = 0; i < now.size() && i < baseline.size(); ++i) differ += now[i] != baseline[i];
            if (differ >= min_pixels) return when;
        }
        return std::nullopt;
    }

    // How many times the window was drawn over `spell`: the frame rate the
    // figures were taken at.
    double frames_per_second(std::chrono::milliseconds spell) {
        if (!damage_) {
            std::this_thread::sleep_for(spell);
            return 0;
        }
        drain();
        XDamageSubtract(display_, damage_, None, None);
        XFlush(display_);
        long frames = 0;
        auto start = Clock::now();
        auto end = start + spell;
        while (next_damage(end)) ++frames;
        return static_cast<double>(frames) / std::chrono::duration<double>(Clock::now() - start).count();
    }

    // The next time the window is drawn.
    std::optional<Clock::time_point> wait_drawn(std::chrono::milliseconds limit) {
        return next_damage(Clock::now() + limit);
    }

    // The last change before the window stayed unchanged for `quiet`.
    std::optional<Clock::time_point> last_change_before_quiet(std::chrono::milliseconds quiet,
                                                              std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        std::optional<Clock::time_point> last;
        while (Clock::now() < deadline) {
            auto when = next_damage(std::min(deadline, Clock::now() + quiet));
            if (!when) return last ? last : std::optional<Clock::time_point>(Clock::now() - quiet);
            last = when;
        }
        return std::nullopt;
    }

private:
    void drain() {
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
        }
    }

    // When the next damage report arrived; it is then acknowledged.
    std::optional<Clock::time_point> next_damage(Clock::time_point deadline) {
        if (!damage_) return std::nullopt;
        for (;;) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == damage_event_ + XDamageNotify) {
                    auto when = Clock::now();
                    XDamageSubtract(display_, damage_, None, None);
                    XFlush(display_);
                    return when;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd waiting{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&waiting, 1, static_cast<int>(left));
        }
    }

    ::Display* display_;
    bool has_damage_ = false;
    int damage_event_ = 0;
    Damage damage_ = 0;
    ::Window watched_ = 0;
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

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// tmux with its server under `home`, as the program under test sees it.
std::string tmux(const fs::path& home, const std::string& args) {
    return run_output("env -u TMUX TMUX_TMPDIR=" + shell_quoted((home / "tmux").string()) + " tmux " + args + " 2>/dev/null");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

int tmux_server_pid(const fs::path& home) { return std::atoi(tmux(home, "display-message -p '#{pid}'").c_str()); }

// ---- processes ----

// A program started with its own HOME, XDG directories and tmux directory
// under `home`; stopped (and waited for, with its children) when it goes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const fs::path& home, const std::vector<std::string>& env,
          bool startup_fd) {
        int fds[2] = {-1, -1};
        if (startup_fd && ::pipe2(fds, O_CLOEXEC) != 0) return;
        started = Clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (startup_fd) {
                ::dup2(fds[1], kStartupFd);  // dup2 clears close-on-exec
                ::setenv("SKIV_STARTUP_FD", std::to_string(kStartupFd).c_str(), 1);
            }
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
            // A tmux server of its own: skiv sets tmux options at start.
            ::setenv("TMUX_TMPDIR", (home / "tmux").c_str(), 1);
            // Its FIFO directories in the home, where a run can count them.
            ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
            ::unsetenv("TMUX");
            for (const auto& pair : env) ::putenv(::strdup(pair.c_str()));
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            [[maybe_unused]] int cd = ::chdir(home.c_str());
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        if (startup_fd) {
            ::close(fds[1]);
            startup_ = fds[0];
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }

    // Milliseconds from exec to the line on the startup descriptor.
    std::optional<double> wait_started(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        if (started_ms_) return started_ms_;
        if (startup_ < 0) return std::nullopt;
        pollfd waiting{startup_, POLLIN, 0};
        char buf[64];
        int ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
        if (ready == 0) return std::nullopt;  // not yet
        if (ready == 1 && ::read(startup_, buf, sizeof buf) > 0)
            started_ms_ = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        ::close(startup_);
        startup_ = -1;
        return started_ms_;
    }

    // Waits for the program to end on its own, up to `limit`.
    bool wait_gone(std::chrono::seconds limit) {
        if (pid_ <= 0) return true;
        int status;
        for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                if (startup_ >= 0) ::close(startup_);
                startup_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        if (startup_ >= 0) ::close(startup_);
        startup_ = -1;
        std::vector<int> tree = tree_of(pid_);
        ::kill(pid_, SIGTERM);
        int status;
        for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        // WebKit's processes follow their parent out; make sure before the next run.
        for (int i = 0; i < 50; ++i) {
            bool alive = false;
            for (std::size_t k = 1; k < tree.size(); ++k) alive |= ::kill(tree[k], 0) == 0;
            if (!alive) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        pid_ = -1;
    }

    Clock::time_point started;

private:
    int pid_ = -1;
    int startup_ = -1;
    std::optional<double> started_ms_;
};

// The window titled `prefix`: on a loaded machine a start takes what it
// takes, so this waits as long as the program runs, up to `limit`.
std::optional<::Window> wait_titled(XSession& display, Child& child, const std::string& prefix,
                                    std::chrono::seconds limit = std::chrono::seconds(180)) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && alive(child.pid())) {
        child.wait_started(std::chrono::milliseconds(0));
        if (auto w = display.wait_for_window(prefix, std::chrono::milliseconds(50))) return w;
    }
    std::fprintf(stderr, "the window never showed %s\n", prefix.c_str());
    return std::nullopt;
}

long private_kb(int pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long kb = 0;
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
            kb += std::atol(line.c_str() + line.find(':') + 1);
    return kb;
}

long pss_kb(const std::vector<int>& pids) {
    long sum = 0;
    for (int p : pids) sum += measure(p).pss_kb;
    return sum;
}

// ---- workspaces ----

struct Layout {
    int sessions = 0;
    int agents_per_session = 0;
    bool live = false;        // each session a window of the private tmux server
    std::string program;      // what the live windows run; a shell when empty
    int history_lines = 0;    // printed into each live window before the run
    bool paused = false;      // sessions without windows paused, not being created
};

// A workspace's state; with `live`, each session has a real tmux window in
// the private server, the first being the main session, so state polling has
// nothing to repair.
bool write_workspace(const fs::path& home, const std::string& name, const Layout& layout) {
    fs::path root = home / "work" / name;
    fs::create_directories(root / ".skiv");
    fs::create_directories(home / "tmux");
    skiv::WorkspaceState state;
    state.workspace.root = root;
    state.workspace.name = name;
    state.workspace.default_branch = "main";
    state.workspace.worktree_prefix = name + "-skiv-";
    state.workspace.worktree_base_dir = root.parent_path();
    state.tmux_session_name = "skiv-" + name;
    for (int i = 0; i < layout.sessions; ++i) {
        bool main_session = i == 0 && layout.live;
        std::string session = main_session ? "main" : "s" + std::to_string(i);
        std::string window = "@" + std::to_string(100 + i);
        if (layout.live) {
            std::string where = "-c " + shell_quoted(root.string()) + " -P -F '#{window_id}'";
            std::string program = layout.program.empty() ? "" : " " + shell_quoted(layout.program);
            window = i == 0 ? tmux(home, "new-session -d -s skiv-" + name + " -n main -x 200 -y 50 " + where + program)
                            : tmux(home, "new-window -d -t =skiv-" + name + ": -n " + session + " " + where + program);
            if (window.empty()) return false;
            tmux(home, "set-option -w -t " + window + " remain-on-exit on");
            if (layout.history_lines > 0)
                tmux(home, "set-option -w -t " + window + " history-limit " + std::to_string(layout.history_lines + 1000));
        }
        skiv::Session s = skiv::Session::create(session, main_session ? "main" : "feat/" + session,
                                                main_session ? root : root.parent_path() / (name + "-skiv-" + session),
                                                window);
        if (layout.live) {
            s.status = skiv::SessionStatus(skiv::SessionStatus::Active);
            s.is_main = i == 0;
        } else if (layout.paused) {
            s.status = skiv::SessionStatus(skiv::SessionStatus::Paused);
        }
        for (int a = 0; a < layout.agents_per_session; ++a) {
            skiv::Agent agent = skiv::Agent::create(s.id, session + "-agent-" + std::to_string(a),
                                                    skiv::AgentMode::Headless, "bench", s.worktree_path,
                                                    root / ".skiv" / "agents");
            agent.status = skiv::AgentStatus(skiv::AgentStatus::Completed);
            s.agents.push_back(agent.id);
            state.agents.push_back(std::move(agent));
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

// Three workspaces, reopened from the tabs file at start; the first (the
// active tab) as `first` says, the others five sessions each without windows.
bool three_workspaces(const fs::path& home, const Layout& first) {
    if (!write_workspace(home, "alpha", first)) return false;
    for (const char* name : {"beta", "gamma"})
        if (!write_workspace(home, name, Layout{5, 0, false, {}, 0, false})) return false;
    return write_tabs(home, {"alpha", "beta", "gamma"});
}

std::vector<std::string> windows_of(const fs::path& home, const std::string& session) {
    return lines_of(tmux(home, "list-windows -t =" + session + ": -F '#{window_id}'"));
}

// Every window back to the size it started with and to tmux's own sizing, so
// a run starts where the first did; with `program`, the windows run it afresh
// and, with `history`, print that many lines first.
void reset_windows(const fs::path& home, const std::string& session, const Layout& layout) {
    for (const auto& w : windows_of(home, session)) {
        tmux(home, "resize-window -t " + w + " -x 200 -y 50");
        tmux(home, "set-option -w -u -t " + w + " window-size");
        if (!layout.program.empty() || layout.history_lines > 0) {
            std::string program = layout.program.empty() ? "${SHELL:-sh}" : layout.program;
            if (layout.history_lines > 0)
                program = "seq -f 'history line %g of the pane' " + std::to_string(layout.history_lines) + "; exec " +
                          program;
            tmux(home, "clear-history -t " + w);
            tmux(home, "respawn-pane -k -t " + w + " " + shell_quoted(program));
        }
    }
    if (layout.history_lines > 0) {
        // Until every pane holds its history.
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            auto sizes = lines_of(tmux(home, "list-panes -s -t =" + session + ": -F '#{history_size}'"));
            if (std::all_of(sizes.begin(), sizes.end(),
                            [&](const std::string& s) { return std::atoi(s.c_str()) >= layout.history_lines - 100; }))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// The widths of the panes of a session's windows.
std::vector<int> pane_widths(const fs::path& home, const std::string& session) {
    std::vector<int> widths;
    for (const auto& line : lines_of(tmux(home, "list-panes -s -t =" + session + ": -F '#{pane_width}'")))
        widths.push_back(std::atoi(line.c_str()));
    return widths;
}

bool all_resized(const fs::path& home, const std::string& session, std::size_t count) {
    auto widths = pane_widths(home, session);
    return widths.size() == count && std::all_of(widths.begin(), widths.end(), [](int w) { return w < 200; });
}

std::size_t resized_count(const fs::path& home, const std::string& session) {
    auto widths = pane_widths(home, session);
    return static_cast<std::size_t>(std::count_if(widths.begin(), widths.end(), [](int w) { return w < 200; }));
}

// Until `count` panes took their tile's size: on a loaded machine that takes
// what it takes, so the wait gives up only when no further pane was resized
// for `stall` (or the program ended).
bool wait_resized(const fs::path& home, const std::string& session, std::size_t count, int pid,
                  std::chrono::seconds stall = std::chrono::seconds(45)) {
    std::size_t done = 0;
    auto last_progress = Clock::now();
    while (Clock::now() - last_progress < stall && alive(pid)) {
        std::size_t now = resized_count(home, session);
        if (now >= count && all_resized(home, session, count)) return true;
        if (now > done) {
            done = now;
            last_progress = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "%zu of %zu panes took their tile's size, then none for %lld s\n", done, count,
                 static_cast<long long>(stall.count()));
    return false;
}

// ---- figures ----

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

using Figures = std::map<std::string, std::vector<double>>;

std::string range(const std::vector<double>& v, int decimals) {
    if (v.empty()) return "-";
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.*f (%.*f-%.*f)", decimals, median(v), decimals, *lo, decimals, *hi);
    return buf;
}

// ---- the subjects, one run each ----

struct Bench {
    std::string skiv = SKIV_BINARY;
    std::string self;
    std::vector<std::string> skiv_env;
    int runs = 3;
    double growth_minutes = 10;
    std::set<std::string> only;
    fs::path shots;  // when set, the window as measured is kept there
    bool wants(const std::string& name) const { return only.empty() || only.count(name); }
};

// A busy pane: this program's printer, a line every 20 ms (a shell loop
// would fork twice a line, a load of its own that swamps what is measured).
std::string busy_program(const Bench& b) { return b.self + " --busy"; }
constexpr const char* kTopProgram = "top -d 1";

// The floor: start, memory and idle CPU of the minimal window.
bool floor_run(const Bench&, const fs::path& home, Figures& f) {
    Child floor({SKIV_FLOOR_WINDOW}, home, {}, true);
    auto started = floor.wait_started();
    if (!started) return false;
    f["start"].push_back(*started);
    std::this_thread::sleep_for(kSettle);
    auto tree = tree_of(floor.pid());
    f["pss"].push_back(pss_kb(tree) / 1024.0);
    f["cpu"].push_back(cpu_percent(tree, kCpuSpell));
    return true;
}

// skiv with three workspaces open: start to the first command, idle memory.
bool idle_run(const Bench& b, const fs::path& home, Figures& f) {
    Child skiv({b.skiv}, home, b.skiv_env, true);
    auto started = skiv.wait_started();
    if (!started) return false;
    f["start"].push_back(*started);
    std::this_thread::sleep_for(kSettle);
    f["pss"].push_back(pss_kb(tree_of(skiv.pid())) / 1024.0);
    return true;
}

// A workspace of many sessions and agents: start to the dashboard drawn (the
// page titles the window after the workspace once its state is shown), then
// `j` typed into the dashboard until the window's next frame.
bool dashboard_run(const Bench& b, const fs::path& home, const std::string& name, Figures& f) {
    XSession display;
    if (!display) return false;
    Child skiv({b.skiv}, home, b.skiv_env, true);
    std::optional<::Window> window;
    for (auto deadline = Clock::now() + std::chrono::seconds(60); !window && Clock::now() < deadline;) {
        skiv.wait_started(std::chrono::milliseconds(0));
        window = display.wait_for_window("Skiv - " + name + " (", std::chrono::milliseconds(1));
    }
    if (!window) {
        std::fprintf(stderr, "%s: the window was never titled after the workspace\n", name.c_str());
        return false;
    }
    f["drawn"].push_back(std::chrono::duration<double, std::milli>(Clock::now() - skiv.started).count());
    if (auto started = skiv.wait_started()) f["start"].push_back(*started);
    if (!display.has_damage()) return true;
    display.watch(*window);
    std::this_thread::sleep_for(kSettle);
    // Down and up again, so that the selection always moves.
    for (int i = 0; i < 20; ++i) {
        auto baseline = display.quiet_baseline();
        auto t0 = Clock::now();
        display.press(*window, i % 2 ? XK_k : XK_j);
        if (auto when = display.wait_changed(baseline, 50, std::chrono::seconds(3)))
            f["j"].push_back(std::chrono::duration<double, std::milli>(*when - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    return true;
}

// The window titled after `alpha`, switched to the overview, once every pane
// took its tile's size.
std::optional<::Window> open_overview(XSession& display, Child& skiv, const fs::path& home, const Layout& layout) {
    auto window = wait_titled(display, skiv, "Skiv - alpha (");
    if (!window) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    display.press(*window, XK_2, true);
    if (!wait_resized(home, "skiv-alpha", static_cast<std::size_t>(layout.sessions), skiv.pid())) return std::nullopt;
    return window;
}

// ⌘2 with ten live terminals: the overview is live once every pane took its
// tile's size and the window then stopped changing; then memory and CPU of
// all our processes and of the tmux server.
bool grid_run(const Bench& b, const fs::path& home, const Layout& layout, Figures& f, bool quiet_after,
              const std::function<void(int)>& measured = {}) {
    reset_windows(home, "skiv-alpha", layout);
    // The other two workspaces as at first: their sessions' windows are
    // gone, so each run opens with the same tabs wanting attention.
    for (const char* name : {"beta", "gamma"})
        if (fs::exists(home / "work" / name) && !write_workspace(home, name, Layout{5, 0, false, {}, 0, false}))
            return false;
    XSession display;
    if (!display) return false;
    Child skiv({b.skiv}, home, b.skiv_env, true);
    auto window = wait_titled(display, skiv, "Skiv - alpha (");
    if (!window) return false;
    display.watch(*window);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    display.quiet_baseline();
    auto t0 = Clock::now();
    display.press(*window, XK_2, true);
    if (!wait_resized(home, "skiv-alpha", static_cast<std::size_t>(layout.sessions), skiv.pid())) {
        std::fprintf(stderr, "grid: the tiles never connected to all %d panes\n", layout.sessions);
        if (!b.shots.empty()) display.write_ppm(b.shots / "grid-not-connected.ppm");
        return false;
    }
    f["resized"].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (quiet_after && display.has_damage()) {
        auto last = display.last_change_before_quiet(std::chrono::milliseconds(700), std::chrono::seconds(120));
        if (!last) {
            std::fprintf(stderr, "grid: the window never came to rest after the tiles connected\n");
            return false;
        }
        f["live"].push_back(std::chrono::duration<double, std::milli>(*last - t0).count());
    }
    std::this_thread::sleep_for(kSettle);
    if (!b.shots.empty()) {
        display.watch(*window);
        display.write_ppm(b.shots / ("grid-" + std::to_string(layout.history_lines) + "-" +
                                     std::to_string(f["pss"].size()) + ".ppm"));
    }
    auto tree = tree_of(skiv.pid());
    f["pss"].push_back(pss_kb(tree) / 1024.0);
    int server = tmux_server_pid(home);
    std::vector<int> with_server = tree;
    if (server > 0) with_server.push_back(server);
    long server_before = server > 0 ? cpu_ticks(server) : 0;
    long skiv_before = cpu_ticks(skiv.pid());
    display.watch(*window);
    double fps = 0;
    double all = cpu_percent(with_server, kCpuSpell, [&](std::chrono::seconds spell) {
        fps = display.frames_per_second(spell);
    });
    f["fps"].push_back(fps);
    double tmux_share = server > 0 ? 100.0 * static_cast<double>(cpu_ticks(server) - server_before) /
                                         static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                                         static_cast<double>(kCpuSpell.count())
                                   : 0;
    f["cpu"].push_back(all);
    f["cpu tmux"].push_back(tmux_share);
    f["cpu ours"].push_back(all - tmux_share);
    // skiv's own process and the tmux server: the relays' part, without WebKit's drawing.
    f["cpu skiv tmux"].push_back(tmux_share + 100.0 * static_cast<double>(cpu_ticks(skiv.pid()) - skiv_before) /
                                                  static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                                                  static_cast<double>(kCpuSpell.count()));
    if (measured) measured(skiv.pid());
    return true;
}

// What a window of ours can leave in tmux and in its home: panes with a pipe
// on them; the FIFO directories of processes that are gone; the pipes'
// writers, which hold a FIFO of a process that is gone.
struct Leftovers {
    int pipes = 0;        // panes whose pipe is not the running window's
    int fifo_dirs = 0;
    int writers = 0;
};

Leftovers leftovers(const fs::path& home, int running) {
    Leftovers left;
    std::string ours = running > 0 ? "skiv-pane-" + std::to_string(running) + "-" : "";
    auto is_ours = [&](const std::string& text) { return !ours.empty() && text.find(ours) != std::string::npos; };
    for (const auto& line : lines_of(tmux(home, "list-panes -a -F '#{pane_pipe} #{@skiv-pipe}'")))
        if (line.rfind("1", 0) == 0 && !is_ours(line)) ++left.pipes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home / "tmp", ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("skiv-pane-", 0) != 0) continue;
        int pid = std::atoi(name.c_str() + 10);
        if (pid != running) ++left.fifo_dirs;
    }
    std::string fifo_dir = (home / "tmp" / "skiv-pane-").string();
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::string args = read_text(entry.path() / "cmdline");
        std::replace(args.begin(), args.end(), '\0', ' ');
        if (args.find(fifo_dir) != std::string::npos && !is_ours(args)) ++left.writers;
    }
    return left;
}

// Ten idle tiles after a window that showed them ended by `signal` (SIGKILL:
// a crash; SIGTERM: the same end as a close): what the next start finds,
// its CPU with the tiles live as for a clean start, and what its own close
// leaves.
bool restart_run(const Bench& b, const fs::path& home, const Layout& layout, Figures& f, int signal) {
    reset_windows(home, "skiv-alpha", layout);
    {
        XSession display;
        if (!display) return false;
        Child skiv({b.skiv}, home, b.skiv_env, true);
        if (!open_overview(display, skiv, home, layout)) return false;
        std::this_thread::sleep_for(kSettle);
        std::vector<int> tree = tree_of(skiv.pid());
        ::kill(skiv.pid(), signal);
        // A second SIGTERM would end it at once, not in order.
        if (!skiv.wait_gone(std::chrono::seconds(30))) std::fprintf(stderr, "restart: the window did not end\n");
        skiv.stop();
        // WebKit's processes notice their parent's end on their own.
        for (int i = 0; i < 100 && std::any_of(tree.begin() + 1, tree.end(), alive); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Leftovers found = leftovers(home, 0);
    f["pipes found"].push_back(found.pipes);
    f["fifo dirs found"].push_back(found.fifo_dirs);
    f["writers found"].push_back(found.writers);
    bool measured = false;
    bool ran = grid_run(b, home, layout, f, true, [&](int pid) {
        Leftovers during = leftovers(home, pid);
        f["pipes during"].push_back(during.pipes);
        f["fifo dirs during"].push_back(during.fifo_dirs);
        f["writers during"].push_back(during.writers);
        measured = true;
    });
    if (!ran || !measured) return false;
    Leftovers after = leftovers(home, 0);
    f["pipes after"].push_back(after.pipes);
    f["fifo dirs after"].push_back(after.fifo_dirs + after.writers);
    return true;
}

// The anchor: a plain terminal emulator (xterm) attached through tmux to each
// of the same panes, with their CPU and the tmux server's.
std::optional<std::string> xterm_path() {
    std::string path = run_output("command -v xterm");
    if (path.empty()) return std::nullopt;
    return path;
}

struct Anchor {
    std::vector<std::unique_ptr<Child>> terminals;
};

bool anchor_start(const fs::path& home, const std::string& session, Anchor& anchor) {
    auto xterm = xterm_path();
    if (!xterm) return false;
    int n = 0;
    for (const auto& w : windows_of(home, session)) {
        // A session of its own for each window, grouped with the workspace's,
        // so each terminal shows its own window.
        std::string view = "anchor" + std::to_string(n++);
        tmux(home, "kill-session -t =" + view);
        tmux(home, "new-session -d -t =" + session + ": -s " + view);
        tmux(home, "select-window -t =" + view + ":" + w);
        std::string attach = "exec tmux attach-session -t =" + view;
        anchor.terminals.push_back(std::make_unique<Child>(
            std::vector<std::string>{*xterm, "-T", "skiv-anchor-" + view, "-geometry", "100x30", "-e", "sh", "-c", attach},
            home, std::vector<std::string>{}, false));
    }
    return true;
}

std::vector<int> anchor_pids(const Anchor& anchor) {
    std::vector<int> pids;
    for (const auto& t : anchor.terminals)
        for (int p : tree_of(t->pid())) pids.push_back(p);
    return pids;
}

bool anchor_run(const fs::path& home, const Layout& layout, Figures& f) {
    reset_windows(home, "skiv-alpha", layout);
    Anchor anchor;
    if (!anchor_start(home, "skiv-alpha", anchor)) return false;
    std::this_thread::sleep_for(kSettle);
    std::vector<int> pids = anchor_pids(anchor);
    int server = tmux_server_pid(home);
    if (server > 0) pids.push_back(server);
    f["cpu"].push_back(cpu_percent(pids, kCpuSpell));
    return true;
}

// Keys typed into a terminal until the frame that shows them is in the window.
// The pane runs this program's responder, which answers each key with a line
// of that key, so the frame is told from a cursor's blink by its size.
void type_and_time(XSession& display, ::Window window, Figures& f, int keys) {
    display.watch(window);
    for (int i = 0; i < keys; ++i) {
        auto baseline = display.quiet_baseline();
        auto t0 = Clock::now();
        display.press(window, i % 2 ? XK_period : XK_m);
        if (auto when = display.wait_changed(baseline, 400, std::chrono::seconds(3)))
            f["key"].push_back(std::chrono::duration<double, std::milli>(*when - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
}

Layout responder_layout(const Bench& b) { return Layout{1, 0, true, b.self + " --respond", 0, false}; }

bool keys_run(const Bench& b, const fs::path& home, Figures& f) {
    reset_windows(home, "skiv-alpha", responder_layout(b));
    XSession display;
    if (!display || !display.has_damage()) return false;
    Child skiv({b.skiv}, home, b.skiv_env, true);
    auto window = wait_titled(display, skiv, "Skiv - alpha (");
    if (!window) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The main session selected, its terminal opened.
    display.press(*window, XK_j);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    display.press(*window, XK_Return);
    if (!wait_resized(home, "skiv-alpha", 1, skiv.pid())) {
        std::fprintf(stderr, "keys: the terminal never connected to its pane\n");
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    type_and_time(display, *window, f, 40);
    if (!b.shots.empty()) display.write_ppm(b.shots / "keys.ppm");
    return true;
}

bool keys_anchor_run(const Bench& b, const fs::path& home, Figures& f) {
    reset_windows(home, "skiv-alpha", responder_layout(b));
    XSession display;
    if (!display || !display.has_damage()) return false;
    Anchor anchor;
    if (!anchor_start(home, "skiv-alpha", anchor)) return false;
    auto window = display.wait_for_window("skiv-anchor-anchor0", std::chrono::seconds(20));
    if (!window) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    type_and_time(display, *window, f, 40);
    return true;
}

// The floor for a key: the minimal window answering each key with a line.
bool keys_floor_run(const fs::path& home, Figures& f) {
    XSession display;
    if (!display || !display.has_damage()) return false;
    Child floor({SKIV_FLOOR_WINDOW, "--keys"}, home, {}, true);
    if (!floor.wait_started()) return false;
    auto window = display.wait_for_window("floor", std::chrono::seconds(20));
    if (!window) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    type_and_time(display, *window, f, 40);
    return true;
}

// The floor for the overview's drawing: the minimal window showing ten plain
// boxes of text in a grid, their frames blinking (--blink) or one box's rows
// written anew every 100 ms (--rows); CPU of its processes and the frame rate.
bool boxes_floor_run(const fs::path& home, const char* mode, Figures& f) {
    XSession display;
    if (!display) return false;
    Child floor({SKIV_FLOOR_WINDOW, mode}, home, {}, true);
    if (!floor.wait_started()) return false;
    auto window = display.wait_for_window("floor", std::chrono::seconds(20));
    if (!window) return false;
    std::this_thread::sleep_for(kSettle);
    auto tree = tree_of(floor.pid());
    display.watch(*window);
    double fps = 0;
    f["cpu"].push_back(cpu_percent(tree, kCpuSpell, [&](std::chrono::seconds spell) {
        fps = display.frames_per_second(spell);
    }));
    f["fps"].push_back(fps);
    return true;
}

// skiv's own private memory with ten busy tiles, sampled every 15 s.
bool growth_run(const Bench& b, const fs::path& home, const Layout& layout) {
    reset_windows(home, "skiv-alpha", layout);
    XSession display;
    if (!display) return false;
    Child skiv({b.skiv}, home, b.skiv_env, true);
    auto window = open_overview(display, skiv, home, layout);
    if (!window) return false;
    display.watch(*window);
    // From the first frame on: the tiles are drawing.
    display.quiet_baseline();
    if (!display.wait_drawn(std::chrono::seconds(60))) {
        std::fprintf(stderr, "growth: the tiles never drew a frame\n");
        return false;
    }
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::milliseconds(static_cast<long>(b.growth_minutes * 60000));
    std::printf("memory with %d busy tiles, every 15 s: skiv's private memory, the web process's PSS, the "
                "window's frames per second over the 15 s before:\n",
                layout.sessions);
    auto web_pss = [&] {
        double web = 0;
        for (int p : tree_of(skiv.pid())) {
            Process proc = measure(p);
            if (proc.name.find("WebProcess") != std::string::npos || proc.name.find("WebKitWeb") != std::string::npos)
                web += proc.pss_kb / 1024.0;
        }
        return web;
    };
    std::optional<double> at_two, web_at_two;
    double last = 0, web = 0, web_high = 0;
    std::vector<double> rates;
    for (auto next = t0; next <= end; next += std::chrono::seconds(15)) {
        double fps = next == t0 ? 0 : display.frames_per_second(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::max(next - Clock::now(), Clock::duration::zero())));
        if (next != t0) rates.push_back(fps);
        if (!alive(skiv.pid())) {
            std::fprintf(stderr, "growth: skiv ended\n");
            return false;
        }
        double minutes = std::chrono::duration<double>(Clock::now() - t0).count() / 60.0;
        last = private_kb(skiv.pid()) / 1024.0;
        web = web_pss();
        if (!at_two && minutes >= 2.0) {
            at_two = last;
            web_at_two = web;
        }
        if (web_at_two) web_high = std::max(web_high, web);
        std::printf("  %5.2f min  skiv %.1f MB  web %.1f MB  %.1f frames/s\n", minutes, last, web, fps);
        std::fflush(stdout);
    }
    if (at_two) {
        std::printf("  growth after minute 2 over %.1f min: skiv %+.1f MB (aim 5 MB over 8 min); web process %+.1f MB, "
                    "highest %.2fx its minute-2 value (aim +30 MB, 1.3x); frames/s %s\n",
                    b.growth_minutes - 2, last - *at_two, web - *web_at_two, web_high / *web_at_two,
                    range(rates, 1).c_str());
    }
    return true;
}

// The responder: raw input, each key answered by a line of it across the pane.
int respond() {
    termios mode{};
    if (::tcgetattr(0, &mode) == 0) {
        termios raw = mode;
        ::cfmakeraw(&raw);
        ::tcsetattr(0, TCSANOW, &raw);
    }
    [[maybe_unused]] auto hide = ::write(1, "\x1b[?25l", 6);
    char key;
    while (::read(0, &key, 1) == 1) {
        winsize size{};
        int cols = ::ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 79;
        std::string line = "\r" + std::string(static_cast<std::size_t>(cols), key);
        [[maybe_unused]] auto n = ::write(1, line.data(), line.size());
    }
    return 0;
}

// The busy pane: the time of day, a line every 20 ms.
int print_busily() {
    for (auto next = std::chrono::steady_clock::now();; next += std::chrono::milliseconds(20)) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        ::localtime_r(&now.tv_sec, &local);
        char line[64];
        std::size_t n = std::strftime(line, sizeof line, "%T", &local);
        n += static_cast<std::size_t>(std::snprintf(line + n, sizeof line - n, ".%09ld\n", now.tv_nsec));
        if (::write(1, line, n) < 0) return 0;
        std::this_thread::sleep_until(next + std::chrono::milliseconds(20));
    }
}

struct Subject {
    std::string name;
    std::function<bool(Figures&)> run;
    skiv::test::TempDir home{"skiv-bench-desktop"};
    Figures figures;
    bool failed = false;
};

void print_ratio(const char* what, const std::vector<double>& subject, const std::vector<double>& floor,
                 const char* unit, const char* aim) {
    if (subject.empty() || floor.empty()) {
        std::printf("  %s: not measured\n", what);
        return;
    }
    std::printf("  %s: %s %s; floor %s %s; ratio %.2fx (aim %s)\n", what, range(subject, 1).c_str(), unit,
                range(floor, 1).c_str(), unit, median(subject) / median(floor), aim);
}

void print_latency(const char* what, const std::vector<double>& v, const char* aim) {
    if (v.empty()) {
        std::printf("  %s: not measured\n", what);
        return;
    }
    std::printf("  %s: p50 %.1f ms, p90 %.1f ms, p99 %.1f ms over %zu keys (aim %s)\n", what, percentile(v, 50),
                percentile(v, 90), percentile(v, 99), v.size(), aim);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--respond") == 0) return respond();
    if (argc > 1 && std::strcmp(argv[1], "--busy") == 0) return print_busily();
    Bench b;
    b.self = fs::canonical("/proc/self/exe").string();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--runs") b.runs = std::max(1, std::atoi(value().c_str()));
        else if (arg == "--minutes") b.growth_minutes = std::max(2.5, std::atof(value().c_str()));
        else if (arg == "--only") {
            std::istringstream names(value());
            for (std::string n; std::getline(names, n, ',');) b.only.insert(n);
        } else if (arg == "--skiv") b.skiv = value();
        else if (arg == "--shots") b.shots = value();
        else if (arg == "--skiv-env") b.skiv_env.push_back(value());
        else if (std::isdigit(static_cast<unsigned char>(arg[0]))) b.runs = std::max(1, std::atoi(arg.c_str()));
        else {
            std::fprintf(stderr,
                         "usage: %s [--runs N] [--only start,dashboard,grid,restart,history,busy,top,keys,growth] "
                         "[--minutes M] [--skiv PATH] [--skiv-env NAME=VALUE]... [--shots DIR]\n",
                         argv[0]);
            return 2;
        }
    }
    // A window that went away takes its damage record with it.
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "bench_desktop needs a display: xvfb-run -a %s\n", argv[0]);
        return 1;
    }

    const Layout idle_tiles{kLiveTerminals, 0, true, {}, 0, false};
    const Layout history_tiles{kLiveTerminals, 0, true, {}, kHistoryLines, false};
    const Layout busy_tiles{kLiveTerminals, 0, true, busy_program(b), 0, false};
    const Layout top_tiles{kLiveTerminals, 0, true, kTopProgram, 0, false};
    const Layout many{kManySessions, kAgentsPerSession, false, {}, 0, true};
    const Layout few{10, kAgentsPerSession, false, {}, 0, true};

    std::vector<std::unique_ptr<Subject>> subjects;
    auto add = [&](std::string name, auto prepare, auto run) {
        auto s = std::make_unique<Subject>();
        s->name = std::move(name);
        fs::path home = s->home.path();
        fs::create_directories(home / "tmux");
        fs::create_directories(home / "tmp");
        if (!prepare(home)) {
            std::fprintf(stderr, "%s: cannot write its workspaces\n", s->name.c_str());
            std::exit(1);
        }
        s->run = [run, home](Figures& f) { return run(home, f); };
        subjects.push_back(std::move(s));
    };
    auto nothing = [](const fs::path&) { return true; };
    auto three = [](Layout layout) { return [layout](const fs::path& home) { return three_workspaces(home, layout); }; };
    add("floor", nothing, [&](const fs::path& home, Figures& f) { return floor_run(b, home, f); });
    if (b.wants("start"))
        add("idle", three(Layout{5, 0, false, {}, 0, false}),
            [&](const fs::path& home, Figures& f) { return idle_run(b, home, f); });
    if (b.wants("dashboard")) {
        add("thousand",
            [&](const fs::path& home) { return write_workspace(home, "thousand", many) && write_tabs(home, {"thousand"}); },
            [&](const fs::path& home, Figures& f) { return dashboard_run(b, home, "thousand", f); });
        add("ten", [&](const fs::path& home) { return write_workspace(home, "ten", few) && write_tabs(home, {"ten"}); },
            [&](const fs::path& home, Figures& f) { return dashboard_run(b, home, "ten", f); });
    }
    if (b.wants("grid")) {
        add("grid", three(idle_tiles),
            [&](const fs::path& home, Figures& f) { return grid_run(b, home, idle_tiles, f, true); });
        add("blink floor", nothing, [&](const fs::path& home, Figures& f) { return boxes_floor_run(home, "--blink", f); });
    }
    if (b.wants("restart")) {
        add("after kill -9", three(idle_tiles),
            [&](const fs::path& home, Figures& f) { return restart_run(b, home, idle_tiles, f, SIGKILL); });
        add("after SIGTERM", three(idle_tiles),
            [&](const fs::path& home, Figures& f) { return restart_run(b, home, idle_tiles, f, SIGTERM); });
    }
    if (b.wants("history"))
        add("history", three(history_tiles),
            [&](const fs::path& home, Figures& f) { return grid_run(b, home, history_tiles, f, true); });
    bool anchors = xterm_path().has_value();
    if (!anchors && (b.wants("busy") || b.wants("top") || b.wants("keys")))
        std::fprintf(stderr, "no xterm: the anchors are left out (apt-get install xterm)\n");
    if (b.wants("busy")) {
        add("busy", three(busy_tiles),
            [&](const fs::path& home, Figures& f) { return grid_run(b, home, busy_tiles, f, false); });
        if (anchors)
            add("busy anchor", three(busy_tiles),
                [&](const fs::path& home, Figures& f) { return anchor_run(home, busy_tiles, f); });
    }
    if (b.wants("top")) {
        add("top", three(top_tiles), [&](const fs::path& home, Figures& f) { return grid_run(b, home, top_tiles, f, false); });
        add("rows floor", nothing, [&](const fs::path& home, Figures& f) { return boxes_floor_run(home, "--rows", f); });
        if (anchors)
            add("top anchor", three(top_tiles),
                [&](const fs::path& home, Figures& f) { return anchor_run(home, top_tiles, f); });
    }
    if (b.wants("keys")) {
        auto prepare = [&](const fs::path& home) {
            return write_workspace(home, "alpha", responder_layout(b)) && write_tabs(home, {"alpha"});
        };
        add("keys", prepare, [&](const fs::path& home, Figures& f) { return keys_run(b, home, f); });
        if (anchors) add("keys anchor", prepare, [&](const fs::path& home, Figures& f) { return keys_anchor_run(b, home, f); });
        add("keys floor", prepare, [&](const fs::path& home, Figures& f) { return keys_floor_run(home, f); });
    }

    // A first start in each home fills the caches WebKit keeps there and is
    // not counted; then the subjects take turns, so a change in the machine's
    // load touches all alike. A subject that fails is left out from then on.
    for (auto& s : subjects) {
        if (s->name.find("anchor") != std::string::npos) continue;
        Child warm({s->name.find("floor") != std::string::npos ? std::string(SKIV_FLOOR_WINDOW) : b.skiv}, s->home.path(), b.skiv_env, true);
        warm.wait_started();
    }
    // On a busy machine a start now and then takes longer than we wait: such
    // a run counts for nothing and is made again, once.
    for (int round = 0; round < b.runs; ++round)
        for (auto& s : subjects) {
            if (s->failed) continue;
            s->failed = !s->run(s->figures) && !s->run(s->figures);
            if (s->failed) std::fprintf(stderr, "%s: failed twice in round %d; left out\n", s->name.c_str(), round + 1);
        }

    auto get = [&](const std::string& name) -> Figures* {
        for (auto& s : subjects)
            if (s->name == name) return &s->figures;
        return nullptr;
    };
    static Figures none;
    auto fig = [&](const std::string& name) -> Figures& {
        Figures* f = get(name);
        return f ? *f : none;
    };
    Figures& floor = fig("floor");
    std::printf("bench_desktop: %d rounds, subjects taking turns; medians with (min-max); floor = minimal window\n",
                b.runs);
    if (!b.skiv_env.empty()) {
        std::printf("  skiv's environment adds:");
        for (const auto& e : b.skiv_env) std::printf(" %s", e.c_str());
        std::printf("\n");
    }
    if (b.wants("start")) {
        std::printf("start, exec to the first command answered in the page, three workspaces open:\n");
        print_ratio("start", fig("idle")["start"], floor["start"], "ms", "1.5x");
        std::printf("memory of the idle window, PSS of all its processes:\n");
        print_ratio("memory", fig("idle")["pss"], floor["pss"], "MB", "1.3x");
    }
    if (b.wants("dashboard")) {
        std::printf("%d sessions / %d agents:\n", kManySessions, kManySessions * kAgentsPerSession);
        print_ratio("exec to the dashboard drawn", fig("thousand")["drawn"], floor["start"], "ms", "1.5x");
        print_ratio("exec to the first command answered", fig("thousand")["start"], floor["start"], "ms", "-");
        print_latency("j (and k) to the next frame", fig("thousand")["j"], "p50 30 ms");
        print_latency("j (and k) to the next frame, 10 sessions / 50 agents", fig("ten")["j"], "-");
    }
    auto grid_figures = [&](const char* name, const char* title) {
        Figures& g = fig(name);
        std::printf("%s:\n", title);
        if (!g["live"].empty())
            std::printf("  overview live after ctrl+2: %s ms (every pane at its tile's size: %s ms) (aim 1500 ms)\n",
                        range(g["live"], 0).c_str(), range(g["resized"], 0).c_str());
        print_ratio("memory", g["pss"], floor["pss"], "MB", "1.6x");
        std::printf("  CPU, %% of one core: ours + tmux server %s; ours %s; tmux server %s; floor idle %s\n",
                    range(g["cpu"], 2).c_str(), range(g["cpu ours"], 2).c_str(), range(g["cpu tmux"], 2).c_str(),
                    range(floor["cpu"], 2).c_str());
        std::printf("  the window drawn %s times a second over the CPU's spell\n", range(g["fps"], 1).c_str());
    };
    // What the same drawing costs a page of plain boxes in the minimal window.
    auto boxes_floor = [&](const char* name, const char* subject, const char* what) {
        Figures& fl = fig(name);
        std::printf("  floor: the minimal window with ten boxes of text %s: %s %% of a core, drawn %s times a "
                    "second; ratio %.2fx (ours + tmux server against it)\n",
                    what, range(fl["cpu"], 2).c_str(), range(fl["fps"], 1).c_str(),
                    fl["cpu"].empty() || median(fl["cpu"]) == 0 ? 0.0 : median(fig(subject)["cpu"]) / median(fl["cpu"]));
    };
    if (b.wants("grid")) {
        grid_figures("grid", "10 live terminals (idle shells) in the overview, three workspaces");
        boxes_floor("blink floor", "grid", "whose frames blink every 500 ms");
    }
    if (b.wants("restart")) {
        for (const char* name : {"after kill -9", "after SIGTERM"}) {
            Figures& r = fig(name);
            std::printf("10 live terminals (idle shells), the window started again %s of one showing them:\n", name);
            std::printf("  found at the start: panes with an old pipe %s, FIFO directories of gone processes %s, "
                        "their writers %s (the start takes them off)\n",
                        range(r["pipes found"], 0).c_str(), range(r["fifo dirs found"], 0).c_str(),
                        range(r["writers found"], 0).c_str());
            std::printf("  with the tiles live: old pipes %s, old FIFO directories %s, old writers %s (aim 0)\n",
                        range(r["pipes during"], 0).c_str(), range(r["fifo dirs during"], 0).c_str(),
                        range(r["writers during"], 0).c_str());
            std::printf("  after its own close: pipes %s, FIFO directories and writers %s (aim 0)\n",
                        range(r["pipes after"], 0).c_str(), range(r["fifo dirs after"], 0).c_str());
            std::printf("  CPU, %% of one core: skiv + tmux server %s against %s after a clean start (aim within "
                        "0.5 points); with WebKit's processes %s against %s\n",
                        range(r["cpu skiv tmux"], 2).c_str(), range(fig("grid")["cpu skiv tmux"], 2).c_str(),
                        range(r["cpu"], 2).c_str(), range(fig("grid")["cpu"], 2).c_str());
        }
    }
    if (b.wants("history")) {
        char title[128];
        std::snprintf(title, sizeof title, "the same, %d history lines in each pane", kHistoryLines);
        grid_figures("history", title);
    }
    if (b.wants("busy")) {
        grid_figures("busy", "10 busy tiles, a line every 20 ms each");
        print_ratio("CPU against xterm + tmux attach on the same panes", fig("busy")["cpu"],
                    fig("busy anchor")["cpu"], "%", "3x");
    }
    if (b.wants("top")) {
        grid_figures("top", "10 tiles running top -d 1");
        std::printf("  skiv + WebKit %s %% of a core (aim 10%%); xterm + tmux attach + tmux server %s %%\n",
                    range(fig("top")["cpu ours"], 2).c_str(), range(fig("top anchor")["cpu"], 2).c_str());
        boxes_floor("rows floor", "top", "each rewritten once a second, one box every 100 ms");
    }
    if (b.wants("keys")) {
        std::printf("keystroke to the frame painted in the window (X damage, then the pixels):\n");
        print_latency("skiv's terminal", fig("keys")["key"], "p50 25 ms, p99 60 ms");
        print_latency("xterm + tmux attach on the same pane", fig("keys anchor")["key"], "-");
        print_latency("floor: the minimal window drawing a line for each key", fig("keys floor")["key"], "-");
    }
    std::fflush(stdout);
    if (b.wants("growth")) {
        auto s = std::make_unique<Subject>();
        if (!three_workspaces(s->home.path(), busy_tiles) || !growth_run(b, s->home.path(), busy_tiles))
            std::fprintf(stderr, "growth: not measured\n");
        subjects.push_back(std::move(s));
    }
    // skiv starts a tmux server of its own in each home.
    for (auto& s : subjects) tmux(s->home.path(), "kill-server");
    return 0;
}
