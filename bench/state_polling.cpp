// State polling with 10 open workspaces of 1,000 sessions each, against a
// private tmux server: the CPU the polling task uses while nothing changes,
// and the time of one pass after one state file changed (every session's
// window alive), beside the floors measured in the same run.

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "infra/state/state_manager.hpp"
#include "infra/tmux/runner.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "workspaces/holders.hpp"
#include "workspaces/state_polling.hpp"

namespace {

using namespace skiv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr int kWorkspaces = 10;
constexpr int kSessions = 1000;
constexpr int kPassRuns = 3;  // each with its floor

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpu_seconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The tmux session of workspace `w` with a window per session, each running
// `cat` (a shell per window would only cost memory here); their ids in order.
std::vector<std::string> make_windows(const std::string& session, const fs::path& dir) {
    std::string out;
    auto run = [&](const std::string& cmd) {
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            ::pclose(p);
        }
    };
    run("tmux new-session -d -s " + session + " -n main -c " + dir.string() + " cat");
    // tmux takes a limited command line: a hundred windows at a time.
    for (int first = 0; first < kSessions; first += 100) {
        std::string cmd = "tmux";
        for (int i = first; i < std::min(first + 100, kSessions); ++i)
            cmd += std::string(i == first ? "" : " \\;") + " new-window -d -t =" + session + ": -n s" +
                   std::to_string(i) + " -c " + dir.string() + " -P -F '#{window_id}' cat";
        run(cmd);
    }
    std::vector<std::string> ids;
    for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        ids.push_back(out.substr(start, end - start));
    return ids;
}

WorkspaceState make_state(const fs::path& root, const std::string& session, const std::vector<std::string>& windows) {
    WorkspaceState st;
    st.workspace.root = root;
    st.workspace.name = root.filename().string();
    st.workspace.default_branch = "main";
    st.workspace.worktree_prefix = st.workspace.name + "-skiv-";
    st.workspace.worktree_base_dir = root.parent_path();
    st.tmux_session_name = session;
    for (int i = 0; i < kSessions; ++i) {
        std::string name = "s" + std::to_string(i);
        std::string window = i < static_cast<int>(windows.size()) ? windows[i] : "@" + std::to_string(100000 + i);
        Session s = Session::create(name, "feat/" + name, root, window);
        s.status = SessionStatus::Active;
        s.metadata.description = "Work item " + std::to_string(i);
        if (i == 0) s.is_main = true;
        st.sessions.push_back(std::move(s));
    }
    return st;
}

// The command lines one after another on one runtime, as a pass runs them.
asio::awaitable<bool> run_all(std::vector<std::vector<std::string>> lines) {
    for (auto& args : lines) {
        auto listed = co_await tmux::run_tmux_output(std::move(args));
        if (!listed.ok()) co_return false;
    }
    co_return true;
}

}  // namespace

int main() {
    char sock[] = "/tmp/skiv-bench-tmux-XXXXXX";
    char home[] = "/tmp/skiv-bench-home-XXXXXX";
    if (!::mkdtemp(sock) || !::mkdtemp(home)) return 1;
    ::setenv("TMUX_TMPDIR", sock, 1);
    ::setenv("HOME", home, 1);
    ::unsetenv("TMUX");
    ::unsetenv("TMUX_PANE");
    // The private server and its directories go however the run ends.
    struct Cleanup {
        const char* sock;
        const char* home;
        ~Cleanup() {
            std::system("tmux kill-server >/dev/null 2>&1");
            fs::remove_all(sock);
            fs::remove_all(home);
        }
    } cleanup{sock, home};

    test::TempDir dir("skiv-bench-polling");
    auto holders = desktop::make_holders();
    std::vector<fs::path> roots;
    {
        auto registry = holders->workspaces->lock_blocking();
        for (int w = 0; w < kWorkspaces; ++w) {
            fs::path root = dir.path() / ("ws" + std::to_string(w));
            fs::create_directories(root / ".skiv");
            std::string session = "skiv-ws" + std::to_string(w);
            // Only the workspace whose file changes has its windows in tmux;
            // the others are never asked about.
            std::vector<std::string> windows;
            if (w == 0) {
                windows = make_windows(session, root);
                if (windows.size() != static_cast<std::size_t>(kSessions)) {
                    std::fprintf(stderr, "made %zu windows, wanted %d\n", windows.size(), kSessions);
                    return 1;
                }
                // The main session's window is the session's first one.
                windows.insert(windows.begin(), "@0");
                windows.pop_back();
            }
            if (!StateManager(root).save(make_state(root, session, windows)).ok()) return 1;
            if (!registry->add_workspace(root.string()).ok()) return 1;
            roots.push_back(fs::canonical(root));
        }
        // As after the first pass: every file loaded once.
        for (auto& [id, entry] : registry->workspaces)
            if (!entry.state.load().ok()) return 1;
    }
    desktop::AppHandle app;
    std::size_t events = 0;
    app.emit = [&](std::string, std::string) { ++events; };

    // Idle: one pass over ten unchanged files, and the floor of ten stat calls.
    std::vector<double> idle_pass, stats;
    for (int i = 0; i < 200; ++i) {
        auto start = Clock::now();
        std::size_t loaded = test::run_sync(desktop::poll_state_once(app, *holders->workspaces));
        idle_pass.push_back(ms_since(start) * 1000);
        if (loaded != 0) return 1;
        start = Clock::now();
        for (const fs::path& root : roots) {
            struct stat st;
            ::stat((root / ".skiv" / "workspace.json").c_str(), &st);
        }
        stats.push_back(ms_since(start) * 1000);
    }

    // The polling task itself for ten seconds: CPU of the whole process.
    constexpr int kIdleSeconds = 10;
    double cpu_before = cpu_seconds();
    auto wall_start = Clock::now();
    {
        boost::asio::io_context io;
        desktop::start_state_polling(io.get_executor(), app, holders->workspaces);
        std::thread runner([&] { io.run_for(std::chrono::seconds(kIdleSeconds)); });
        runner.join();
    }
    double idle_cpu = cpu_seconds() - cpu_before;
    double idle_wall = ms_since(wall_start) / 1000;
    if (events != 0) {
        std::fprintf(stderr, "an unchanged workspace was sent\n");
        return 1;
    }

    // One pass after workspace 0's file changed: a main window and 999
    // session windows to check, nothing to repair. Its floor, measured in
    // turn with it so a change in the machine's load hits both: the file's
    // load and the same list-panes command lines run one after another.
    StateManager changed(roots[0]);
    auto state0 = changed.load_snapshot();
    if (!state0.ok()) return 1;
    std::vector<std::vector<std::string>> checks;
    for (const Session& s : state0->sessions)
        checks.push_back({"list-panes", "-t", "=skiv-ws0:" + s.tmux_window, "-F", "#{pane_id}"});
    std::vector<double> pass_ms, load_ms, bare_ms;
    for (int r = 0; r < kPassRuns; ++r) {
        if (!changed.save(*state0).ok()) return 1;
        auto start = Clock::now();
        std::size_t loaded = test::run_sync(desktop::poll_state_once(app, *holders->workspaces));
        pass_ms.push_back(ms_since(start));
        if (loaded != 1) return 1;

        start = Clock::now();
        auto again = changed.load_snapshot();
        load_ms.push_back(ms_since(start));
        if (!again.ok() || !(*again == *state0)) {
            std::fprintf(stderr, "the pass changed the state\n");
            return 1;
        }
        start = Clock::now();
        bool all_ok = test::run_sync(run_all(checks));
        bare_ms.push_back(ms_since(start));
        if (!all_ok) return 1;
    }
    double bare_checks = median(bare_ms);

    std::printf("workspaces: %d x %d sessions\n", kWorkspaces, kSessions);
    std::printf("idle pass (10 unchanged files): median %.1f us; 10 stat calls alone: %.1f us\n", median(idle_pass),
                median(stats));
    std::printf("polling task, idle for %.1f s: %.2f ms CPU per second = %.4f%% of one core\n", idle_wall,
                idle_cpu * 1000 / idle_wall, idle_cpu * 100 / idle_wall);
    double pass = median(pass_ms), load = median(load_ms);
    std::printf("pass after one file changed (1,000 windows checked): median %.0f ms over %d runs\n", pass,
                kPassRuns);
    std::printf("  floor: load %.1f ms + %zu list-panes run bare %.0f ms (%.1f ms each) = %.0f ms; pass over floor: "
                "%+.1f%%\n",
                load, checks.size(), bare_checks, bare_checks / static_cast<double>(checks.size()), load + bare_checks,
                (pass / (load + bare_checks) - 1) * 100);

    return 0;
}
