// The relay is driven by the pane's output, told by a pipe of ours on the
// pane: quiet panes are not captured, bursts are coalesced, a user's own
// pipe is left alone, and panes, sessions and skiv going away leave the tmux
// server running and nothing of ours behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "desktop/terminal_fixture.hpp"
#include "terminals/change_signal.hpp"
#include "terminals/frames.hpp"
#include "terminals/relay.hpp"
#include "infra/process/process.hpp"
#include "support/async.hpp"
#include "support/scoped_env.hpp"
#include "support/stopped_tmux.hpp"
#include "support/write_file.hpp"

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

    // The name of our pipe the pane carries, or "".
    std::string pipe_name(const std::string& pane) {
        return server.tmux({"display-message", "-p", "-t", pane, "#{@skiv-pipe}"});
    }
    // A pipe of ours as a run `owner` left it: its FIFO made, read while the
    // writer came, then its reader gone with that run. The FIFO's path.
    std::string leave_pipe(const std::string& pane, pid_t owner, const std::string& suffix) {
        const fs::path dir = fifos / ("skiv-pane-" + std::to_string(owner) + "-" + suffix);
        fs::create_directory(dir);
        const std::string fifo = (dir / "out").string();
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        server.tmux({"pipe-pane", "-O", "-t", pane, pty_bridge::pipe_command(fifo)});
        server.tmux({"set-option", "-p", "-t", pane, "@skiv-pipe", fifo});
        char byte = 0;
        EXPECT_TRUE(eventually([&] { return ::read(fd, &byte, 1) == 1; }));
        ::close(fd);
        return fifo;
    }
    pid_t server_pid() { return std::stoi(server.tmux({"display-message", "-p", "#{pid}"})); }
    // The id of a process that has ended.
    static pid_t gone_pid() {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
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

// A stop, one relay's or all of them as the window ends, returns only once
// tmux has taken our pipe off: a process that exits right after leaves no
// pipe behind. A tmux that does not answer holds it up only for a while.
TEST_F(Signal, AStopWaitsUntilTmuxTookOurPipeOff) {
    server.tmux({"new-session", "-d", "-s", "keep"});
    const std::vector<std::string> panes{session_pane("a", "exec cat", 20, 4), session_pane("b", "exec cat", 20, 4),
                                         session_pane("c", "exec cat", 20, 4)};
    for (const auto& pane : panes) connect(pane, 20, 4);
    ASSERT_TRUE(eventually([&] {
        return std::all_of(panes.begin(), panes.end(), [&](const std::string& p) { return shows(p, "\x1b[?25h"); });
    }));
    for (const auto& pane : panes) ASSERT_TRUE(piped(pane)) << pane;

    {
        StoppedTmux stopped(server);
        auto answer = start_call("disconnect_terminal", {{"paneId", panes[0]}});
        EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
        stopped.resume();
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    }
    EXPECT_FALSE(piped(panes[0]));
    EXPECT_EQ(pipe_name(panes[0]), "");

    {
        StoppedTmux stopped(server);
        auto all = std::async(std::launch::async, [&] {
            auto held = holders->pty_bridges->lock_blocking();
            return run_sync(held->stop_all(5s));
        });
        EXPECT_EQ(all.wait_for(300ms), std::future_status::timeout);
        stopped.resume();
        ASSERT_EQ(all.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(all.get());
    }
    EXPECT_TRUE(relay_panes().empty());
    for (const auto& pane : panes) {
        EXPECT_FALSE(piped(pane)) << pane;
        EXPECT_EQ(pipe_name(pane), "") << pane;
    }
    EXPECT_TRUE(fifo_dirs().empty());

    // tmux stays stopped: the stop still ends, within its limits.
    connect(panes[1], 20, 4);
    ASSERT_TRUE(eventually([&] { return piped(panes[1]) && looks(panes[1]) > 0; }));
    TmuxTimeLimit limit(1s);
    StoppedTmux stopped(server);
    auto all = std::async(std::launch::async, [&] {
        auto held = holders->pty_bridges->lock_blocking();
        return run_sync(held->stop_all(3s));
    });
    EXPECT_EQ(all.wait_for(10s), std::future_status::ready);
}

// A pipe of ours that an earlier run left (it was killed, or its last
// pipe-pane never reached tmux) is taken over: the pane is told by our
// signal, not polled. A pipe of a run still going, or the user's own pipe
// under a name a gone run left, is kept and the pane polled.
TEST_F(Signal, APipeAnEarlierRunLeftIsTakenOverAndNoOtherPipe) {
    struct Case {
        std::string name;
        bool owner_gone;  // the run that put the pipe there has ended
        bool users_pipe;  // the user replaced that pipe with their own since
        bool taken_over;
    };
    const std::vector<Case> cases{
        {"a gone run's pipe", true, false, true},
        {"a running run's pipe", false, false, false},
        {"the user's pipe under a gone run's name", true, true, false},
    };
    TempDir mine{"skiv-user-pipe"};
    server.tmux({"new-session", "-d", "-s", "keep"});
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StderrCapture err;
        const std::string pane = session_pane("t" + std::to_string(n), "exec cat", 20, 4);
        const pid_t owner = c.owner_gone ? gone_pid() : ::getppid();
        const std::string left = leave_pipe(pane, owner, "abcde" + std::to_string(n++));
        const fs::path log = mine / ("log" + std::to_string(n));
        if (c.users_pipe) {
            server.tmux({"pipe-pane", "-O", "-t", pane, "cat >> '" + log.string() + "'"});
            ASSERT_TRUE(eventually([&] { return !pty_bridge::writer_alive(server_pid(), left); }));
        }

        connect(pane, 20, 4);
        ASSERT_TRUE(eventually([&] { return shows(pane, "\x1b[?25h"); }));
        const std::string ours = (fifos / ("skiv-pane-" + std::to_string(::getpid()) + "-")).string();
        if (c.taken_over) {
            ASSERT_TRUE(eventually([&] { return pipe_name(pane).starts_with(ours); })) << err.text();
            EXPECT_EQ(err.count("the pane has a pipe of its own"), 0u);
            std::this_thread::sleep_for(500ms);
            const long settled = looks(pane);
            std::this_thread::sleep_for(2 * pty_bridge::kFactsPeriod + 200ms);
            EXPECT_EQ(looks(pane), settled);
            server.tmux({"send-keys", "-t", pane, "-l", "typed"});
            EXPECT_TRUE(eventually([&] { return shows(pane, "typed\x1b[K"); }));
        } else {
            EXPECT_EQ(err.count("[pty-bridge] no change signal for " + pane + " (the pane has a pipe of its own)"), 1u);
            EXPECT_EQ(pipe_name(pane), left);
            const long before = looks(pane);
            EXPECT_TRUE(eventually([&] { return looks(pane) > before + 5; }));
        }
        if (c.users_pipe) {
            server.tmux({"send-keys", "-t", pane, "-l", "logged"});
            EXPECT_TRUE(eventually([&] { return read_text(log).find("logged") != std::string::npos; }));
        }
        disconnect(pane);
        EXPECT_EQ(piped(pane), !c.taken_over);
    }
}

// A pane polled because of a pipe that is not ours gets our signal once that
// pipe is gone.
TEST_F(Signal, APolledPaneIsSignalledAgainOnceTheOtherPipeWent) {
    StderrCapture err;
    TempDir mine{"skiv-user-pipe"};
    server.tmux({"new-session", "-d", "-s", "keep"});
    const std::string pane = session_pane("t", "exec cat", 20, 4);
    server.tmux({"pipe-pane", "-O", "-t", pane, "cat >> '" + (mine / "log").string() + "'"});
    connect(pane, 20, 4);
    ASSERT_TRUE(eventually([&] { return shows(pane, "\x1b[?25h"); }));
    ASSERT_EQ(err.count("(the pane has a pipe of its own)"), 1u);

    server.tmux({"pipe-pane", "-t", pane});
    ASSERT_TRUE(eventually([&] { return piped(pane) && !pipe_name(pane).empty(); })) << err.text();
    std::this_thread::sleep_for(500ms);
    const long settled = looks(pane);
    std::this_thread::sleep_for(2 * pty_bridge::kFactsPeriod + 200ms);
    EXPECT_EQ(looks(pane), settled);
    server.tmux({"send-keys", "-t", pane, "-l", "again"});
    EXPECT_TRUE(eventually([&] { return shows(pane, "again\x1b[K"); }));
    disconnect(pane);
    EXPECT_FALSE(piped(pane));
}

// The writer never waits for a reader: without one it ends at its first
// byte, and it never writes into anything but the FIFO.
TEST_F(Signal, OurPipeWriterNeverWaitsForAReader) {
    struct Case {
        std::string name;
        std::string what;  // "fifo", "file" or "" (nothing there)
        bool reader;
        int code;    // the exit code, or -1
        int signal;  // the signal that ended it, or 0
    };
    const std::vector<Case> cases{
        {"a FIFO without reader", "fifo", false, -1, SIGPIPE},
        {"a FIFO with its reader", "fifo", true, 0, 0},
        {"nothing there", "", false, 1, 0},
        {"a file there", "file", false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir{"skiv-writer"};
        const fs::path fifo = dir / "out";
        if (c.what == "fifo") ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        if (c.what == "file") write_file(fifo, "");
        int fd = c.reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        proc::Command cmd{"sh", {"-c", pty_bridge::pipe_command(fifo.string())}};
        cmd.own_process_group = true;
        cmd.stop_grace = 0ms;
        auto ran = run_sync(proc::run(cmd, 10s));
        ASSERT_TRUE(ran.ok()) << ran.error().message();
        EXPECT_FALSE(ran->timed_out);
        EXPECT_EQ(ran->status.code, c.code) << ran->status.to_string();
        EXPECT_EQ(ran->status.signal, c.signal) << ran->status.to_string();
        if (c.reader) {
            char buf[8];
            EXPECT_EQ(::read(fd, buf, sizeof buf), 1);
            ::close(fd);
        }
        if (c.what == "file") EXPECT_EQ(read_text(fifo), "");
        if (c.what.empty()) EXPECT_FALSE(fs::exists(fifo));
    }
}

// At start, what runs that are gone left is removed: their pipes (where the
// pane's pipe is still theirs) and their FIFO directories. Nothing of a
// running process, nothing that only looks like ours, and no user's pipe.
TEST_F(Signal, AStartRemovesWhatGoneRunsLeftAndNothingElse) {
    StderrCapture err;
    TempDir mine{"skiv-user-pipe"};
    server.tmux({"new-session", "-d", "-s", "keep"});
    const pid_t gone = gone_pid();
    const std::string left = session_pane("left", "exec cat", 20, 4);
    leave_pipe(left, gone, "aaaaaa");
    const std::string running = session_pane("running", "exec cat", 20, 4);
    leave_pipe(running, ::getppid(), "bbbbbb");
    const std::string users = session_pane("users", "exec cat", 20, 4);
    leave_pipe(users, gone, "cccccc");
    const std::string replaced = (fifos / ("skiv-pane-" + std::to_string(gone) + "-cccccc") / "out").string();
    server.tmux({"pipe-pane", "-O", "-t", users, "cat >> '" + (mine / "log").string() + "'"});
    ASSERT_TRUE(eventually([&] { return !pty_bridge::writer_alive(server_pid(), replaced); }));

    struct Dir {
        std::string name;
        bool removed;
    };
    const std::string dead = std::to_string(gone);
    const std::vector<Dir> dirs{
        {"skiv-pane-" + dead + "-aaaaaa", true},
        {"skiv-pane-" + std::to_string(::getppid()) + "-bbbbbb", false},
        {"skiv-pane-" + dead + "-cccccc", true},
        {"skiv-pane-" + std::to_string(::getpid()) + "-dddddd", false},
        {"skiv-pane-" + dead + "-link00", false},
        {"skiv-pane-Ab12cd", false},
        {"other-" + dead + "-eeeeee", false},
    };
    fs::create_directory(mine / "target");
    fs::create_directory_symlink(mine / "target", fifos / dirs[4].name);
    for (const Dir& d : dirs) fs::create_directories(fifos / d.name);

    auto removed = run_sync(pty_bridge::clean_up_leftovers(fifos.path()));
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<fs::path>{fifos / dirs[0].name, fifos / dirs[2].name}));
    for (const Dir& d : dirs) EXPECT_EQ(fs::exists(fifos / d.name), !d.removed) << d.name;
    EXPECT_TRUE(fs::is_directory(mine / "target"));

    EXPECT_FALSE(piped(left));
    EXPECT_EQ(pipe_name(left), "");
    EXPECT_TRUE(piped(running));
    EXPECT_TRUE(piped(users));
    server.tmux({"send-keys", "-t", users, "-l", "still logged"});
    EXPECT_TRUE(eventually([&] { return read_text(mine / "log").find("still logged") != std::string::npos; }));
    EXPECT_EQ(err.count("[pty-bridge] took off the pipe an earlier run left on " + left), 1u);
    EXPECT_EQ(err.count("took off"), 1u);
}

}  // namespace
}  // namespace skiv::test
