// Large pastes through terminal_input, against a private tmux server.
//
// Paste: 1 MiB typed into a raw-mode `cat` that writes it to a file, from the
// call until the file holds it all, beside the floor: the same bytes pasted
// by tmux itself (load-buffer and paste-buffer, one tmux process each), timed
// in the same run. Three kinds of paste: every byte value, plain text, and
// control characters with NUL bytes (what literal text cannot carry).
//
// Other panes: keystrokes into a second pane while each paste runs, from the
// call until the byte is in that pane's file, and a tmux command of the
// relay's (display-message through the control client) from submission to
// answer, beside the same with no paste running.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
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

constexpr std::size_t kPaste = std::size_t{1} << 20;

std::string sh_tmux(std::vector<std::string> args) {
    auto r = test::run_sync(tmux::run_tmux_output(std::move(args)));
    if (!r.ok()) {
        std::fprintf(stderr, "tmux failed: %s\n", r.error().text().c_str());
        std::exit(1);
    }
    return *r;
}

std::uintmax_t size_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A pane whose raw-mode `cat` writes what it is typed to `sink`.
std::string recording_pane(const std::string& session, const fs::path& sink) {
    std::string pane = sh_tmux({"new-session", "-d", "-s", session, "-x", "120", "-y", "40", "-P", "-F", "#{pane_id}",
                                "stty raw -echo; exec cat > '" + sink.string() + "'"});
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (sh_tmux({"display-message", "-p", "-t", pane, "#{pane_current_command}"}) != "cat" && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pane;
}

std::future<desktop::Answer> start_call(asio::thread_pool& pool, const std::shared_ptr<desktop::Holders>& holders,
                                        const std::string& name, nlohmann::json args) {
    auto answer = std::make_shared<std::promise<desktop::Answer>>();
    auto future = answer->get_future();
    asio::co_spawn(pool, desktop::call_command(holders, name, std::move(args)),
                   [answer](std::exception_ptr, desktop::Answer a) { answer->set_value(std::move(a)); });
    return future;
}

// Seconds until `sink` holds `size` bytes (or 400 s).
double wait_for_size(const fs::path& sink, std::uintmax_t size, Clock::time_point start) {
    const auto until = start + std::chrono::seconds(400);
    while (size_of(sink) < size && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Milliseconds from each keystroke's call until its byte is in `sink`, one
// every 20 ms while `more` holds (at least `least` of them).
std::vector<double> keystrokes(asio::thread_pool& pool, const std::shared_ptr<desktop::Holders>& holders,
                               const std::string& pane, const fs::path& sink, int least,
                               const std::function<bool()>& more) {
    std::vector<double> ms;
    for (int i = 0; i < least || more(); ++i) {
        const std::uintmax_t before = size_of(sink);
        const auto start = Clock::now();
        auto answer = start_call(pool, holders, "terminal_input", {{"paneId", pane}, {"data", "k"}});
        wait_for_size(sink, before + 1, start);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        answer.get();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

// Milliseconds from submission to answer of a display-message through the
// control client, one every 20 ms while `more` holds (at least `least`).
std::vector<double> commands(const std::string& pane, int least, const std::function<bool()>& more) {
    std::vector<double> ms;
    for (int i = 0; i < least || more(); ++i) {
        const auto start = Clock::now();
        auto r = test::run_sync(tmux::control::run({"display-message", "-p", "-t", pane, "#{pane_id}"}));
        if (!r.ok()) std::fprintf(stderr, "display-message failed: %s\n", r.error().text().c_str());
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

double at(const std::vector<double>& ms, double q) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))];
}
double max_of(const std::vector<double>& ms) { return ms.empty() ? 0.0 : ms.back(); }

}  // namespace

int main() {
    std::string sockets = "/tmp/skiv-bench-paste-XXXXXX";
    std::string home = "/tmp/skiv-bench-home-XXXXXX";
    if (!::mkdtemp(sockets.data()) || !::mkdtemp(home.data())) return 1;
    ::setenv("TMUX_TMPDIR", sockets.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("TMUX");
    ::unsetenv("TMUX_PANE");
    const fs::path dir = home;

    std::mt19937 rng(11);
    auto made = [&](const std::function<char()>& byte) {
        std::string d(kPaste, '\0');
        for (char& c : d) c = byte();
        return d;
    };
    const std::string words = "the quick brown fox jumps over a lazy dog; ";
    const std::pair<const char*, std::string> kinds[] = {
        {"every byte value", made([&] { return static_cast<char>(rng() & 0xff); })},
        {"plain text", made([&, i = std::size_t{0}]() mutable {
             return ++i % 80 == 0 ? '\r' : words[rng() % words.size()];
         })},
        {"control characters and NUL bytes", made([&] { return static_cast<char>(rng() % 32); })},
    };

    sh_tmux({"new-session", "-d", "-s", "keep"});
    asio::thread_pool pool(4);
    auto holders = desktop::make_holders(desktop::AppHandle{});
    const fs::path other_sink = dir / "other-sink.bin";
    const std::string other = recording_pane("other", other_sink);

    // Keystrokes into the other pane and commands with nothing else going on.
    const auto idle = keystrokes(pool, holders, other, other_sink, 20, [] { return false; });
    const auto idle_commands = commands(other, 20, [] { return false; });
    std::printf("with no paste: keystroke into another pane, call to arrival p50 %.1f ms, max %.1f ms; a tmux "
                "command, submission to answer p50 %.1f ms, max %.1f ms\n",
                at(idle, 0.5), max_of(idle), at(idle_commands, 0.5), max_of(idle_commands));

    bool all_ok = true;
    int n = 0;
    for (const auto& [kind, data] : kinds) {
        ++n;
        // The floor: tmux pastes the bytes itself.
        const fs::path floor_sink = dir / ("floor" + std::to_string(n) + ".bin");
        const std::string floor_pane = recording_pane("floor" + std::to_string(n), floor_sink);
        std::ofstream(dir / "paste.bin", std::ios::binary | std::ios::trunc) << data;
        auto start = Clock::now();
        sh_tmux({"load-buffer", "-b", "bench", (dir / "paste.bin").string()});
        sh_tmux({"paste-buffer", "-d", "-r", "-b", "bench", "-t", floor_pane});
        const double floor = wait_for_size(floor_sink, kPaste, start);

        const fs::path sink = dir / ("paste" + std::to_string(n) + ".bin");
        const std::string pane = recording_pane("paste" + std::to_string(n), sink);
        start = Clock::now();
        auto paste = start_call(pool, holders, "terminal_input", {{"paneId", pane}, {"data", data}});
        std::atomic<bool> arrived{false};
        std::thread waiter([&] {
            wait_for_size(sink, kPaste, start);
            arrived = true;
        });
        std::thread asker;
        std::vector<double> during_commands;
        asker = std::thread([&] { during_commands = commands(other, 1, [&] { return !arrived; }); });
        const auto during = keystrokes(pool, holders, other, other_sink, 1, [&] { return !arrived; });
        waiter.join();
        asker.join();
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        desktop::Answer answer = paste.get();
        const bool exact = read_all(sink) == data;
        all_ok = all_ok && exact && answer.ok;
        std::printf("paste of 1 MiB of %s: %.2f s (%s%s), tmux pasting it itself %.2f s: ratio %.1f (aim: within "
                    "2 s)\n",
                    kind, took, exact ? "byte for byte" : "BYTES DIFFER", answer.ok ? "" : (", " + answer.error).c_str(),
                    floor, floor > 0 ? took / floor : 0.0);
        std::printf("  during it: keystroke into another pane p50 %.1f ms, max %.1f ms (%zu keys); a tmux command "
                    "p50 %.1f ms, max %.1f ms (%zu commands) (aim: max within 100 ms)\n",
                    at(during, 0.5), max_of(during), during.size(), at(during_commands, 0.5),
                    max_of(during_commands), during_commands.size());
    }
    std::fflush(stdout);
    pool.join();
    tmux::control::close_clients();  // before the server goes (see close_clients)
    sh_tmux({"kill-server"});
    fs::remove_all(sockets);
    fs::remove_all(home);
    return all_ok ? 0 : 1;
}
