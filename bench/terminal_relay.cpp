// The terminal relay against a private tmux server.
//
// Mirror cost: the CPU of everything that works for the mirror (this
// process, its tmux clients, the tmux server) with 10 connected terminals of
// idle panes, beside the same with none connected; and with 10 panes each
// printing 100 lines a second, with and without terminals.
//
// Keystroke to frame: from a terminal_input call to the frame that shows the
// typed character, over 1,000 keystrokes at random moments.

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/bridge.hpp"
#include "infra/tmux/control.hpp"
#include "infra/tmux/runner.hpp"
#include "support/async.hpp"
#include "workspaces/holders.hpp"

namespace {

using namespace skiv;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string sh_tmux(std::vector<std::string> args) {
    auto r = test::run_sync(tmux::run_tmux_output(std::move(args)));
    if (!r.ok()) {
        std::fprintf(stderr, "tmux failed: %s\n", r.error().text().c_str());
        std::exit(1);
    }
    return *r;
}

// CPU seconds of a process (all its threads), from /proc.
double process_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double rusage_cpu(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Our live children: the control client.
std::vector<pid_t> live_children() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(in)), {});
        auto close = all.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(all.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == self) out.push_back(std::stoi(name));
    }
    return out;
}

// Everything that works for the mirror: us, our children (reaped or live)
// and the tmux server.
double total_cpu(pid_t server) {
    double cpu = rusage_cpu(RUSAGE_SELF) + rusage_cpu(RUSAGE_CHILDREN) + process_cpu(server);
    for (pid_t child : live_children()) cpu += process_cpu(child);
    return cpu;
}

// Sessions of one pane each, running `command`.
std::vector<std::string> panes(int n, const std::string& command) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        std::string name = "pane" + std::to_string(i);
        out.push_back(sh_tmux({"new-session", "-d", "-s", name, "-x", "120", "-y", "40", "-P", "-F", "#{pane_id}",
                               command}));
    }
    return out;
}

desktop::Answer call(asio::thread_pool& pool, const std::shared_ptr<desktop::Holders>& holders,
                     const std::string& name, nlohmann::json args) {
    std::promise<desktop::Answer> answer;
    asio::co_spawn(pool, desktop::call_command(holders, name, std::move(args)),
                   [&](std::exception_ptr, desktop::Answer a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
}

constexpr double kSeconds = 5.0;

// Percent of a core used by everything that works for the mirror, with
// `terminals` connected terminals of panes running `command`.
double mirror_cpu(int terminals, const std::string& command, pid_t server) {
    auto shown = panes(10, command);
    asio::thread_pool pool(4);
    desktop::AppHandle app;
    app.emit = [](std::string, std::string) {};
    auto holders = desktop::make_holders(app);
    for (int i = 0; i < terminals; ++i)
        call(pool, holders, "connect_terminal", {{"paneId", shown[i]}, {"cols", 120}, {"rows", 40}});
    std::this_thread::sleep_for(std::chrono::seconds(1));  // first looks and history done
    double before = total_cpu(server);
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    double used = total_cpu(server) - before;
    for (int i = 0; i < terminals; ++i) call(pool, holders, "disconnect_terminal", {{"paneId", shown[i]}});
    pool.join();
    for (int i = 0; i < 10; ++i) sh_tmux({"kill-session", "-t", "=pane" + std::to_string(i) + ":"});
    return used * 100 / kSeconds;
}

void keystroke_to_frame(int keys) {
    std::string pane = sh_tmux({"new-session", "-d", "-s", "typing", "-x", "120", "-y", "40", "-P", "-F", "#{pane_id}",
                             "exec cat"});
    std::mutex m;
    std::condition_variable cv;
    long frames = 0;
    Clock::time_point last_frame;
    const std::string event = "terminal-output-pane" + pane.substr(1);
    desktop::AppHandle app;
    app.emit = [&](std::string name, std::string) {
        if (name != event) return;
        std::lock_guard g(m);
        ++frames;
        last_frame = Clock::now();
        cv.notify_all();
    };
    asio::thread_pool pool(4);
    auto holders = desktop::make_holders(app);
    call(pool, holders, "connect_terminal", {{"paneId", pane}, {"cols", 120}, {"rows", 40}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pause_us(0, 50000);
    std::vector<double> ms;
    for (int i = 0; i < keys; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
        long seen;
        {
            std::lock_guard g(m);
            seen = frames;
        }
        auto start = Clock::now();
        std::string key(1, "abcdefghijklmnopqrstuvwxyz"[i % 26]);
        if (i % 100 == 99) key = "\r";
        auto answer = call(pool, holders, "terminal_input", {{"paneId", pane}, {"data", key}});
        if (!answer.ok) std::fprintf(stderr, "input failed: %s\n", answer.error.c_str());
        std::unique_lock g(m);
        if (!cv.wait_for(g, std::chrono::seconds(2), [&] { return frames > seen; })) continue;
        ms.push_back(std::chrono::duration<double, std::milli>(last_frame - start).count());
    }
    call(pool, holders, "disconnect_terminal", {{"paneId", pane}});
    pool.join();
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
    std::printf("keystroke to frame over %zu keystrokes: p50 %.1f ms, p99 %.1f ms, max %.1f ms "
                "(aim p50 <= 10 ms, p99 <= 30 ms)\n",
                ms.size(), at(0.50), at(0.99), ms.empty() ? 0.0 : ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    int keys = argc > 1 ? std::atoi(argv[1]) : 1000;
    std::string sockets = "/tmp/skiv-bench-relay-XXXXXX";
    std::string home = "/tmp/skiv-bench-home-XXXXXX";
    if (!::mkdtemp(sockets.data()) || !::mkdtemp(home.data())) return 1;
    ::setenv("TMUX_TMPDIR", sockets.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("TMUX");
    ::unsetenv("TMUX_PANE");
    // The relays' lines on standard error are not figures.
    std::fflush(stderr);
    FILE* quiet = std::fopen("/dev/null", "w");
    ::dup2(::fileno(quiet), 2);
    FILE* out = stdout;

    sh_tmux({"new-session", "-d", "-s", "keep"});
    pid_t server = std::stoi(sh_tmux({"display-message", "-p", "#{pid}"}));
    const std::string idle = "printf 'idle pane\\n'; exec sleep 100000";
    const std::string busy = "exec perl -e '$|=1; for (my $i = 0;; $i++) { print \"line $i\\n\"; select(undef, undef, undef, 0.01) }'";
    // Floor, idle terminals, busy terminals; twice, so each figure has a partner.
    for (int round = 0; round < 2; ++round) {
        const double none = mirror_cpu(0, idle, server);
        const double quiet = mirror_cpu(10, idle, server);
        const double busy_none = mirror_cpu(0, busy, server);
        const double printing = mirror_cpu(10, busy, server);
        std::fprintf(out, "mirror CPU: no terminal %.2f%% of a core, 10 idle terminals %.2f%% (%+.2f%%, aim <= +1%%); "
                          "10 panes printing 100 lines/s without terminals %.2f%%, with 10 terminals %.2f%% (%+.2f%%)\n",
                     none, quiet, quiet - none, busy_none, printing, printing - busy_none);
        std::fflush(out);
    }
    keystroke_to_frame(keys);
    std::fflush(stdout);
    tmux::control::close_clients();  // before the server goes (see close_clients)
    sh_tmux({"kill-server"});
    fs::remove_all(sockets);
    fs::remove_all(home);
    return 0;
}
