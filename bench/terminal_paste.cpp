// A large paste through terminal_input, against a private tmux server.
//
// Paste: 1 MiB of every byte value typed into a raw-mode `cat` that writes it
// to a file, from the call until the file holds it all, beside the floor:
// the same bytes pasted by tmux itself (load-buffer and paste-buffer, one tmux
// process each), timed in the same run.
//
// Other panes: keystrokes into a second pane while the paste runs, from the
// call until the byte is in that pane's file, beside the same keystrokes
// with no paste running.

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

// Seconds until `sink` holds `size` bytes (or 60 s).
double wait_for_size(const fs::path& sink, std::uintmax_t size, Clock::time_point start) {
    const auto until = start + std::chrono::seconds(60);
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

    std::string data(kPaste, '\0');
    std::mt19937 rng(11);
    for (char& c : data) c = static_cast<char>(rng() & 0xff);

    sh_tmux({"new-session", "-d", "-s", "keep"});

    // The floor: tmux pastes the bytes itself.
    const fs::path floor_sink = dir / "floor.bin";
    const std::string floor_pane = recording_pane("floor", floor_sink);
    std::ofstream(dir / "paste.bin", std::ios::binary) << data;
    auto start = Clock::now();
    sh_tmux({"load-buffer", "-b", "bench", (dir / "paste.bin").string()});
    sh_tmux({"paste-buffer", "-d", "-r", "-b", "bench", "-t", floor_pane});
    const double floor = wait_for_size(floor_sink, kPaste, start);

    asio::thread_pool pool(4);
    auto holders = desktop::make_holders(desktop::AppHandle{});
    const fs::path sink = dir / "paste-sink.bin", other_sink = dir / "other-sink.bin";
    const std::string pane = recording_pane("paste", sink);
    const std::string other = recording_pane("other", other_sink);

    // Keystrokes into the other pane with nothing else going on.
    const auto idle = keystrokes(pool, holders, other, other_sink, 20, [] { return false; });

    start = Clock::now();
    auto paste = start_call(pool, holders, "terminal_input", {{"paneId", pane}, {"data", data}});
    std::atomic<bool> arrived{false};
    std::thread waiter([&] {
        wait_for_size(sink, kPaste, start);
        arrived = true;
    });
    const auto during = keystrokes(pool, holders, other, other_sink, 1, [&] { return !arrived; });
    waiter.join();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    desktop::Answer answer = paste.get();
    const bool exact = read_all(sink) == data;

    std::printf("paste of 1 MiB into a raw-mode cat: %.2f s (%s%s), tmux pasting it itself %.2f s: ratio %.1f "
                "(aim: within 2 s)\n",
                took, exact ? "byte for byte" : "BYTES DIFFER", answer.ok ? "" : (", " + answer.error).c_str(), floor,
                floor > 0 ? took / floor : 0.0);
    auto at = [](const std::vector<double>& ms, double q) {
        return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))];
    };
    std::printf("keystroke into another pane, call to arrival: during the paste p50 %.1f ms, max %.1f ms (%zu keys); "
                "with no paste p50 %.1f ms, max %.1f ms (%zu keys)\n",
                at(during, 0.5), during.empty() ? 0.0 : during.back(), during.size(), at(idle, 0.5),
                idle.empty() ? 0.0 : idle.back(), idle.size());
    std::fflush(stdout);
    pool.join();
    tmux::control::close_clients();  // before the server goes (see close_clients)
    sh_tmux({"kill-server"});
    fs::remove_all(sockets);
    fs::remove_all(home);
    return exact && answer.ok ? 0 : 1;
}
