// The terminal relay against a private tmux server.
//
// Mirror cost: the CPU of everything that works for the mirror (this
// process, its tmux clients, the tmux server, the `cat` of each pane's
// change signal) with 10 connected terminals of idle panes, beside the same
// with none connected; and with 10 panes each printing 100 lines a second,
// with and without terminals. Beside them, the same idle panes captured
// every 50 ms, as panes with a pipe of their own are (each pane is given a
// `dd` pipe first, not counted). Measured in interleaved rounds; medians.
//
// Keystroke to frame: from a terminal_input call to the frame that shows the
// typed character, over 1,000 keystrokes at random moments, each into a
// signalled `cat` and into a polled one in turn.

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

// The live children of `parent` (all when `command` is empty, else those
// whose command name it is).
std::vector<pid_t> live_children(pid_t parent, const std::string& command = {}) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string all((std::istreambuf_iterator<char>(in)), {});
        auto close = all.rfind(')');
        if (close == std::string::npos) continue;
        auto open = all.find('(');
        if (open == std::string::npos || open > close) continue;
        std::istringstream rest(all.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent) continue;
        if (!command.empty() && all.substr(open + 1, close - open - 1) != command) continue;
        out.push_back(std::stoi(name));
    }
    return out;
}

// Everything that works for the mirror: us, our children (reaped or live),
// the tmux server and the `cat`s of our pipes (the server's children).
double total_cpu(pid_t server) {
    double cpu = rusage_cpu(RUSAGE_SELF) + rusage_cpu(RUSAGE_CHILDREN) + process_cpu(server);
    for (pid_t child : live_children(::getpid())) cpu += process_cpu(child);
    for (pid_t cat : live_children(server, "cat")) cpu += process_cpu(cat);
    return cpu;
}

// A pipe of the user's own on the pane: the relay then polls it.
void pipe_elsewhere(const std::string& pane) {
    sh_tmux({"pipe-pane", "-O", "-t", pane, "exec dd of=/dev/null status=none"});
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
double mirror_cpu(int terminals, const std::string& command, pid_t server, bool polled = false) {
    auto shown = panes(10, command);
    if (polled)
        for (const auto& pane : shown) pipe_elsewhere(pane);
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

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(q * v.size()))];
}

void keystroke_to_frame(int keys) {
    std::mutex m;
    std::condition_variable cv;
    struct Typed {
        std::string pane, event;
        long frames = 0;
        Clock::time_point last_frame;
        std::vector<double> ms;
    };
    std::vector<Typed> typed(2);  // signalled, polled
    for (int k = 0; k < 2; ++k) {
        typed[k].pane = sh_tmux({"new-session", "-d", "-s", "typing" + std::to_string(k), "-x", "120", "-y", "40",
                                 "-P", "-F", "#{pane_id}", "exec cat"});
        typed[k].event = "terminal-output-pane" + typed[k].pane.substr(1);
    }
    pipe_elsewhere(typed[1].pane);
    desktop::AppHandle app;
    app.emit = [&](std::string name, std::string) {
        std::lock_guard g(m);
        for (auto& t : typed)
            if (name == t.event) {
                ++t.frames;
                t.last_frame = Clock::now();
            }
        cv.notify_all();
    };
    asio::thread_pool pool(4);
    auto holders = desktop::make_holders(app);
    for (auto& t : typed) call(pool, holders, "connect_terminal", {{"paneId", t.pane}, {"cols", 120}, {"rows", 40}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pause_us(0, 50000);
    for (int i = 0; i < keys; ++i) {
        for (int n = 0; n < 2; ++n) {
            Typed& t = typed[(i + n) % 2];
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
            long seen;
            {
                std::lock_guard g(m);
                seen = t.frames;
            }
            auto start = Clock::now();
            std::string key(1, "abcdefghijklmnopqrstuvwxyz"[i % 26]);
            if (i % 100 == 99) key = "\r";
            auto answer = call(pool, holders, "terminal_input", {{"paneId", t.pane}, {"data", key}});
            if (!answer.ok) std::fprintf(stderr, "input failed: %s\n", answer.error.c_str());
            std::unique_lock g(m);
            if (!cv.wait_for(g, std::chrono::seconds(2), [&] { return t.frames > seen; })) continue;
            t.ms.push_back(std::chrono::duration<double, std::milli>(t.last_frame - start).count());
        }
    }
    for (auto& t : typed) call(pool, holders, "disconnect_terminal", {{"paneId", t.pane}});
    pool.join();
    const char* names[] = {"change signal", "50 ms poll"};
    for (int k = 0; k < 2; ++k) {
        const auto& ms = typed[k].ms;
        std::printf("keystroke to frame (%s) over %zu keystrokes: p50 %.1f ms, p99 %.1f ms, max %.1f ms%s\n", names[k],
                    ms.size(), quantile(ms, 0.50), quantile(ms, 0.99), quantile(ms, 1.0),
                    k == 0 ? " (aim p50 <= 10 ms, p99 <= 30 ms)" : "");
    }
}

double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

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
    // Floor and subjects in turn, round after round; medians of the rounds.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<double> none, shown, polled, busy_none, printing;
    for (int round = 0; round < rounds; ++round) {
        none.push_back(mirror_cpu(0, idle, server));
        shown.push_back(mirror_cpu(10, idle, server));
        polled.push_back(mirror_cpu(10, idle, server, /*polled=*/true));
        busy_none.push_back(mirror_cpu(0, busy, server));
        printing.push_back(mirror_cpu(10, busy, server));
        std::fprintf(out, "round %d: none %.2f%%, 10 idle %.2f%%, 10 idle polled %.2f%%, 10 printing without "
                          "terminals %.2f%%, with %.2f%%\n",
                     round + 1, none.back(), shown.back(), polled.back(), busy_none.back(), printing.back());
        std::fflush(out);
    }
    std::vector<double> above, above_polled, above_busy;
    for (int r = 0; r < rounds; ++r) {
        above.push_back(shown[r] - none[r]);
        above_polled.push_back(polled[r] - none[r]);
        above_busy.push_back(printing[r] - busy_none[r]);
    }
    std::fprintf(out, "mirror CPU, medians of %d rounds (%% of a core): no terminal %.2f, 10 idle terminals %.2f "
                      "(%+.2f, aim <= +1), 10 idle terminals polled every 50 ms %.2f (%+.2f); 10 panes printing "
                      "100 lines/s without terminals %.2f, with 10 terminals %.2f (%+.2f)\n",
                 rounds, median(none), median(shown), median(above), median(polled), median(above_polled),
                 median(busy_none), median(printing), median(above_busy));
    std::fflush(out);
    keystroke_to_frame(keys);
    std::fflush(stdout);
    tmux::control::close_clients();  // before the server goes (see close_clients)
    sh_tmux({"kill-server"});
    fs::remove_all(sockets);
    fs::remove_all(home);
    return 0;
}
