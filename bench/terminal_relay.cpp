// The terminal relay against a private tmux server.
//
// Relay cost: CPU per connected idle pane per second, counting this process,
// the tmux server and every tmux client (the control client, or the capture
// processes), for 1 and 10 panes: our relays (captures through one
// control-mode client) beside the same relay loop spawning one tmux process
// per capture, run the same way in the same run.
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

#include "infra/tmux/control.hpp"
#include "infra/tmux/runner.hpp"
#include "lib/command_bridge.hpp"
#include "lib/holders.hpp"
#include "support/async.hpp"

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

// Everything that works for the relays: us, our reaped children, the
// server and the control client.
double total_cpu(pid_t server, pid_t client) {
    double cpu = rusage_cpu(RUSAGE_SELF) + rusage_cpu(RUSAGE_CHILDREN) + process_cpu(server);
    if (client > 0) cpu += process_cpu(client);
    return cpu;
}

std::vector<std::string> idle_panes(int n) {
    std::vector<std::string> panes;
    for (int i = 0; i < n; ++i) {
        std::string name = "idle" + std::to_string(i);
        panes.push_back(sh_tmux({"new-session", "-d", "-s", name, "-x", "120", "-y", "40", "-P", "-F", "#{pane_id}",
                              "printf 'idle pane " + std::to_string(i) + "\\n'; exec sleep 100000"}));
    }
    return panes;
}

desktop::Answer call(asio::thread_pool& pool, const std::shared_ptr<desktop::Holders>& holders,
                     const std::string& name, nlohmann::json args) {
    std::promise<desktop::Answer> answer;
    asio::co_spawn(pool, desktop::call_command(holders, name, std::move(args)),
                   [&](std::exception_ptr, desktop::Answer a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
}

// The relay loop with one tmux process per capture, as one process per pane
// every 50 ms would run it.
std::atomic<long> g_captures{0};

asio::awaitable<void> process_relay(std::string pane, std::shared_ptr<std::atomic<bool>> stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = Clock::now();
    std::string last;
    while (!*stop) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        due += std::chrono::milliseconds(50);
        std::vector<std::string> args{"capture-pane", "-p", "-e", "-t", pane};
        auto out = co_await tmux::run_tmux_once(std::move(args));
        ++g_captures;
        if (out.ok() && out->out != last) last = out->out;
    }
}

constexpr double kSeconds = 5.0;

// ms of CPU per pane per second.
double measure_ours(int n, pid_t server) {
    auto panes = idle_panes(n);
    asio::thread_pool pool(4);
    auto holders = desktop::make_holders();
    for (const auto& p : panes) call(pool, holders, "connect_terminal", {{"paneId", p}, {"cols", 120}, {"rows", 40}});
    std::this_thread::sleep_for(std::chrono::seconds(1));  // first ticks and history done
    pid_t client = tmux::control::stats().current_pid;
    double before = total_cpu(server, client);
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    double used = total_cpu(server, client) - before;
    for (const auto& p : panes) call(pool, holders, "disconnect_terminal", {{"paneId", p}});
    pool.join();
    for (int i = 0; i < n; ++i) sh_tmux({"kill-session", "-t", "=idle" + std::to_string(i) + ":"});
    return used * 1000 / kSeconds / n;
}

// The same, with the figure scaled to the 20 captures per pane per second
// the relay is meant to make (a loaded machine cannot keep up with ten).
double measure_processes(int n, pid_t server, double* achieved) {
    auto panes = idle_panes(n);
    asio::thread_pool pool(4);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    for (const auto& p : panes) asio::co_spawn(pool, process_relay(p, stop), asio::detached);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double before = total_cpu(server, -1);
    long captures_before = g_captures.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    double used = total_cpu(server, -1) - before;
    *achieved = (g_captures.load() - captures_before) / kSeconds / n;
    used *= 20.0 / std::max(*achieved, 1.0);
    *stop = true;
    pool.join();
    for (int i = 0; i < n; ++i) sh_tmux({"kill-session", "-t", "=idle" + std::to_string(i) + ":"});
    return used * 1000 / kSeconds / n;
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
                "(aim p50 <= 40 ms, p99 <= 80 ms; the tick is 50 ms)\n",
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
    for (int n : {1, 10}) {
        double ours = measure_ours(n, server);
        double achieved = 0;
        // SKIV_BENCH_OURS_ONLY: our relays alone (for profiling them).
        double spawned = std::getenv("SKIV_BENCH_OURS_ONLY") ? 0 : measure_processes(n, server, &achieved);
        std::fprintf(out, "relay cost, %2d idle pane(s): %.3f ms CPU per pane per second (%.2f%% of a core), "
                          "one process per capture %.3f ms (%.2f%%; it made %.1f captures per pane per second, "
                          "scaled to 20): ratio %.3f (aim <= 0.1)\n",
                     n, ours, ours / 10, spawned, spawned / 10, achieved, spawned > 0 ? ours / spawned : 0.0);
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
