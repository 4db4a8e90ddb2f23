// The relay is driven by the pane's output, told by a pipe of ours on the
// pane: quiet panes are not captured, bursts are coalesced, a user's own
// pipe is left alone, and panes, sessions and skiv going away leave the tmux
// server running and nothing of ours behind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "desktop/terminal_fixture.hpp"
#include "terminals/change_signal.hpp"
#include "terminals/frames.hpp"
#include "terminals/relay.hpp"
#include "support/scoped_env.hpp"

namespace skiv::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Signal : public TerminalTest {
protected:
    Signal() { env.set("TMPDIR", fifos.path().string()); }

    void connect(const std::string& pane, int cols, int rows) {
        CallAnswer a = run_call("connect_terminal", {{"paneId", pane}, {"cols", cols}, {"rows", rows}});
        ASSERT_TRUE(a.ok) << a;
    }
    void disconnect(const std::string& pane) {
        CallAnswer a = run_call("disconnect_terminal", {{"paneId", pane}});
        ASSERT_TRUE(a.ok) << a;
    }
    // Captures of the pane's relay so far.
    long looks(const std::string& pane) {
        auto held = holders->pty_bridges->lock_blocking();
        auto it = held->relays.find(pane);
        return it == held->relays.end() ? -1 : it->second.looks->load();
    }
    bool piped(const std::string& pane) {
        return server.tmux({"display-message", "-p", "-t", pane, "#{pane_pipe}"}) == "1";
    }
    // Our FIFOs' directories.
    std::vector<fs::path> fifo_dirs() {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(fifos.path()))
            if (entry.path().filename().string().starts_with("skiv-pane-")) out.push_back(entry.path());
        return out;
    }
    bool shows(const std::string& pane, const std::string& text) {
        return last_payload_has(pty_bridge::output_event_name(pane), text);
    }

    TempDir fifos{"skiv-fifos"};
    ScopedEnv env;
};

TEST_F(Signal, AQuietPaneIsNotCapturedAndItsOutputIsRelayedAtOnce) {
    server.tmux({"new-session", "-d", "-s", "keep"});
    std::string pane = session_pane("t", "exec cat", 20, 4);
    connect(pane, 20, 4);
    ASSERT_TRUE(eventually([&] { return payloads(pty_bridge::output_event_name(pane)).size() >= 2; }));
    EXPECT_TRUE(piped(pane));
    ASSERT_EQ(fifo_dirs().size(), 1u);
    EXPECT_TRUE(fs::is_fifo(fifo_dirs()[0] / "out"));
    EXPECT_EQ(fs::status(fifo_dirs()[0]).permissions() & fs::perms::all, fs::perms::owner_all);

    // Past the set-up's own looks, and two of the slow size checks.
    std::this_thread::sleep_for(500ms);
    const long settled = looks(pane);
    std::this_thread::sleep_for(2 * pty_bridge::kFactsPeriod + 200ms);
    EXPECT_EQ(looks(pane), settled);

    server.tmux({"send-keys", "-t", pane, "-l", "typed"});
    ASSERT_TRUE(eventually([&] { return shows(pane, "typed\x1b[K"); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(looks(pane), settled + 2);
}

TEST_F(Signal, ABurstIsCoalescedAndItsLastOutputShown) {
    server.tmux({"new-session", "-d", "-s", "keep"});
    std::string pane = session_pane(
        "t",
        "stty -echo; read x; perl -e '$|=1; for (1..800) { print \"line $_\\n\"; select(undef,undef,undef,0.001) }'; "
        "exec sleep 1000",
        20, 4);
    connect(pane, 20, 4);
    ASSERT_TRUE(eventually([&] { return payloads(pty_bridge::output_event_name(pane)).size() >= 2; }));
    std::this_thread::sleep_for(300ms);
    const long before = looks(pane);
    const auto started = std::chrono::steady_clock::now();
    server.tmux({"send-keys", "-t", pane, "Enter"});
    ASSERT_TRUE(eventually([&] { return shows(pane, "line 800\x1b[K"); }));
    const auto took = std::chrono::steady_clock::now() - started;
    // At most one capture per period, plus the one the burst began with.
    EXPECT_LE(looks(pane) - before, took / pty_bridge::kRelayPeriod + 2);
    EXPECT_GE(looks(pane) - before, 2);
}

TEST_F(Signal, AUsersOwnPipeIsKeptAndThePaneIsPolled) {
    StderrCapture err;
    TempDir mine{"skiv-user-pipe"};
    const fs::path log = mine / "log";
    server.tmux({"new-session", "-d", "-s", "keep"});
    std::string pane = session_pane("t", "exec cat", 20, 4);
    server.tmux({"pipe-pane", "-O", "-t", pane, "cat >> '" + log.string() + "'"});
    connect(pane, 20, 4);
    ASSERT_TRUE(eventually([&] { return payloads(pty_bridge::output_event_name(pane)).size() >= 2; }));
    EXPECT_EQ(err.count("[pty-bridge] no change signal for " + pane + " (the pane has a pipe of its own)"), 1u);
    EXPECT_TRUE(fifo_dirs().empty());

    server.tmux({"send-keys", "-t", pane, "-l", "both see it"});
    ASSERT_TRUE(eventually([&] { return shows(pane, "both see it"); }));
    ASSERT_TRUE(eventually([&] { return read_text(log).find("both see it") != std::string::npos; }));
    disconnect(pane);
    EXPECT_TRUE(piped(pane));
    server.tmux({"send-keys", "-t", pane, "-l", " still logged"});
    EXPECT_TRUE(eventually([&] { return read_text(log).find("still logged") != std::string::npos; }));
}

TEST_F(Signal, DisconnectAndReconnectLeaveOnePipeOfOursOrNone) {
    server.tmux({"new-session", "-d", "-s", "keep"});
    std::string pane = session_pane("t", "exec cat", 20, 4);
    connect(pane, 20, 4);
    ASSERT_TRUE(eventually([&] { return shows(pane, "\x1b[?25h"); }));
    const std::vector<fs::path> first = fifo_dirs();
    ASSERT_EQ(first.size(), 1u);

    connect(pane, 20, 4);
    // The new relay puts its pipe on as it starts, after the old one went.
    ASSERT_TRUE(eventually([&] { return fifo_dirs().size() == 1 && fifo_dirs()[0] != first[0] && piped(pane); }));
    server.tmux({"send-keys", "-t", pane, "-l", "again"});
    ASSERT_TRUE(eventually([&] { return shows(pane, "again\x1b[K"); }));

    disconnect(pane);
    EXPECT_TRUE(eventually([&] { return !piped(pane); }));
    EXPECT_TRUE(fifo_dirs().empty());
}

TEST_F(Signal, KilledPanesAndSessionsLeaveTheServerRunning) {
    struct Case {
        std::string name;
        std::vector<std::string> kill;  // "PANE" stands for the pane
        bool split;                     // the pane shares its window
    };
    const std::vector<Case> cases{
        {"a pane beside another", {"kill-pane", "-t", "PANE"}, true},
        {"the last pane of its session", {"kill-pane", "-t", "PANE"}, false},
        {"its session", {"kill-session", "-t", "=t:"}, false},
    };
    server.tmux({"new-session", "-d", "-s", "keep"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture err;
        std::string pane = session_pane("t", "exec cat", 20, 4);
        if (c.split) server.tmux({"split-window", "-h", "-d", "-t", pane, "exec cat"});
        connect(pane, 20, 4);
        ASSERT_TRUE(eventually([&] { return shows(pane, "\x1b[?25h"); }));
        std::vector<std::string> kill = c.kill;
        for (auto& arg : kill)
            if (arg == "PANE") arg = pane;
        server.tmux(kill);
        ASSERT_TRUE(eventually([&] { return err.count("[pty-bridge] change signal lost for " + pane) == 1; }))
            << err.text();
        ASSERT_TRUE(eventually([&] { return err.count("[pty-bridge] capture-pane error:") == 1; })) << err.text();
        EXPECT_EQ(server.tmux({"display-message", "-p", "-t", "=keep:", "alive"}), "alive");
        disconnect(pane);
        EXPECT_EQ(err.count("[pty-bridge] relay stopped for " + pane), 1u);
        EXPECT_TRUE(fifo_dirs().empty());
        EXPECT_EQ(server.tmux({"display-message", "-p", "-t", "=keep:", "alive"}), "alive");
        if (c.split) server.tmux({"kill-session", "-t", "=t:"});
    }
}

TEST_F(Signal, ASizeChangeOrClearedHistoryWithoutOutputReachesTheView) {
    server.tmux({"new-session", "-d", "-s", "keep"});
    // Prints, then sleeps: a resize or a cleared history brings no output.
    std::string pane = session_pane("t", "seq 1 30; exec sleep 1000", 20, 4);
    ASSERT_TRUE(wait_for_pane_text(pane, "30"));
    connect(pane, 20, 4);
    const std::string event = pty_bridge::output_event_name(pane);
    ASSERT_TRUE(eventually([&] { return shows(pane, "30\x1b[K"); }));

    server.tmux({"resize-window", "-t", pane, "-x", "30", "-y", "6"});
    const std::string size_event = pty_bridge::size_event_name(pane);
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : app.events())
            if (e.name == size_event && e.payload == Json{{"cols", 30}, {"rows", 6}}) return true;
        return false;
    }));

    const auto before = payloads(event);
    const auto clears = std::count(before.begin(), before.end(), pty_bridge::kClearPayload);
    server.tmux({"clear-history", "-t", pane});
    EXPECT_TRUE(eventually([&] {
        auto got = payloads(event);
        return std::count(got.begin(), got.end(), pty_bridge::kClearPayload) > clears;
    }));
}

// What happens to our pipe when skiv dies without closing it: its reader
// goes, `cat` ends at the pane's next output, and tmux drops the pipe at the
// output after it.
// The FIFO's path is quoted for the shell, whatever it holds.
TEST_F(Signal, OurPipeEndsWithItsReader) {
    server.tmux({"new-session", "-d", "-s", "keep"});
    std::string pane = session_pane("t", "exec cat", 20, 4);
    const fs::path dir = fifos / "it's a \"dir\" $HOME `x`";
    fs::create_directory(dir);
    const std::string fifo = (dir / "out").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    server.tmux({"pipe-pane", "-O", "-t", pane, pty_bridge::pipe_command(fifo)});
    std::string got;
    ASSERT_TRUE(eventually([&] {
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        return !got.empty();
    }));
    EXPECT_EQ(got, ".");
    EXPECT_TRUE(piped(pane));
    ::close(fd);
    EXPECT_TRUE(eventually([&] {
        server.tmux({"send-keys", "-t", pane, "-l", "x"});
        return !piped(pane);
    }));
    EXPECT_EQ(server.tmux({"display-message", "-p", "alive"}), "alive");
}

}  // namespace
}  // namespace skiv::test
