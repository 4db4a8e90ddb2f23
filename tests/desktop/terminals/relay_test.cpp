// The terminal relay against a private tmux server: first payloads, quiet
// screens, reconnects, stale disconnects and a pane that goes away.

#include <thread>

#include "desktop/terminal_fixture.hpp"
#include "infra/tmux/control.hpp"
#include "infra/tmux/runner.hpp"
#include "support/async.hpp"
#include "terminals/frames.hpp"
#include "terminals/relay.hpp"

namespace skiv::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class Relay : public TerminalTest {
protected:
    std::uint64_t connect(const std::string& pane, int cols, int rows, bool skip = false) {
        Json args{{"paneId", pane}, {"cols", cols}, {"rows", rows}};
        if (skip) args["skipResize"] = true;
        CallAnswer a = run_call("connect_terminal", args);
        EXPECT_TRUE(a.ok) << a;
        return a.ok ? a.value.get<std::uint64_t>() : 0;
    }
    std::size_t payloads_count(const std::string& event) {
        std::size_t n = 0;
        for (const auto& e : app.events()) n += e.name == event;
        return n;
    }
    bool has_relay(const std::string& pane) {
        auto held = holders->pty_bridges->lock_blocking();
        return held->relays.count(pane) == 1;
    }
    // Captures of the pane's relay so far.
    long looks(const std::string& pane) {
        auto held = holders->pty_bridges->lock_blocking();
        auto it = held->relays.find(pane);
        return it == held->relays.end() ? -1 : it->second.looks->load();
    }
};

TEST_F(Relay, FirstPayloadsAreSizeClearHistoryAndFrameByteForByte) {
    StderrCapture err;
    server.tmux({"new-session", "-d", "-s", "keep"});
    std::string pane = session_pane("t", "printf 'old\\nhello\\n\\033[31mworld\\033[0m'; exec sleep 1000", 20, 2);
    ASSERT_TRUE(wait_for_pane_text(pane, "world"));
    const std::string event = "terminal-output-" + pane.substr(0, 0) + "pane" + pane.substr(1);

    EXPECT_EQ(connect(pane, 20, 2), 1u);
    ASSERT_TRUE(eventually([&] { return payloads(event).size() >= 3; }));
    auto got = payloads(event);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "\x1b[2J\x1b[3J\x1b[0m\x1b[H");
    // The history goes into the scrollback before the screen is painted.
    EXPECT_EQ(got[1], "\x1b[H\x1b[0m\x1b[2Jold\r\n\x1b[2;1H\n");
    EXPECT_EQ(got[2], "\x1b[0m\x1b[Hhello\x1b[K\x1b[2;1H\x1b[31mworld\x1b[K\x1b[J\x1b[2;6H\x1b[?25h");
    // The size came first, under its own event.
    const auto events = app.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().name, "terminal-size-pane" + pane.substr(1));
    EXPECT_EQ(events.front().payload, (Json{{"cols", 20}, {"rows", 2}}));

    // An unchanged screen sends nothing more.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(payloads(event).size(), 3u);
    EXPECT_EQ(err.count("[pty-bridge] connecting to pane " + pane + " (rows=2)\n"), 1u);
    EXPECT_EQ(err.count("[pty-bridge] sent 1 lines of history to " + event + "\n"), 1u);
}

TEST_F(Relay, BlankPaneSendsClearThenOneFrameAndChangesFollow) {
    server.tmux({"new-session", "-d", "-s", "keep"});
    std::string pane = session_pane("t", "exec cat", 10, 3);
    std::string event = pty_bridge::output_event_name(pane);
    connect(pane, 10, 3, /*skip=*/true);
    ASSERT_TRUE(eventually([&] { return payloads(event).size() >= 2; }));
    std::this_thread::sleep_for(200ms);
    auto got = payloads(event);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "\x1b[0m\x1b[H\x1b[K\x1b[2;1H\x1b[K\x1b[3;1H\x1b[K\x1b[J\x1b[1;1H\x1b[?25h");

    // Only the row that changed is written.
    server.tmux({"send-keys", "-t", pane, "-l", "abc"});
    ASSERT_TRUE(eventually([&] { return payloads(event).size() >= 3; }));
    EXPECT_EQ(payloads(event)[2], "\x1b[0m\x1b[Habc\x1b[K\x1b[1;4H\x1b[?25h");
}

TEST_F(Relay, TheFirstPayloadSendsNoMoreHistoryThanTheViewKeeps) {
    StderrCapture err;
    server.tmux({"new-session", "-d", "-s", "keep"});
    std::string pane = session_pane("t", "seq 20; printf end; exec sleep 1000", 10, 3);
    ASSERT_TRUE(wait_for_pane_text(pane, "end"));
    const std::string event = pty_bridge::output_event_name(pane);
    // 18 history lines: 1 to 18; the screen holds 19, 20, end.
    struct Case {
        std::optional<int> keep;
        std::string history;  // the payload after the clear, none when empty
    } cases[] = {
        {std::nullopt, pty_bridge::scrollback_lines({"1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",
                                                     "10", "11", "12", "13", "14", "15", "16", "17", "18"},
                                                    3)},
        {2, "\x1b[H\x1b[0m\x1b[2J17\r\n18\r\n\x1b[3;1H\n\n"},
        {100, pty_bridge::scrollback_lines({"1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",
                                            "10", "11", "12", "13", "14", "15", "16", "17", "18"},
                                           3)},
        {0, ""},
    };
    const std::string frame = "\x1b[0m\x1b[H19\x1b[K\x1b[2;1H20\x1b[K\x1b[3;1Hend\x1b[K\x1b[J\x1b[3;4H\x1b[?25h";
    for (const auto& c : cases) {
        const std::size_t before = payloads(event).size();
        Json args{{"paneId", pane}, {"cols", 10}, {"rows", 3}};
        if (c.keep) args["scrollback"] = *c.keep;
        ASSERT_TRUE(run_call("connect_terminal", args).ok);
        const std::size_t want = c.history.empty() ? 2 : 3;
        ASSERT_TRUE(eventually([&] { return payloads(event).size() >= before + want; })) << c.keep.value_or(-1);
        std::this_thread::sleep_for(100ms);
        std::vector<std::string> got = payloads(event);
        got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before));
        std::vector<std::string> expected{std::string(pty_bridge::kClearPayload)};
        if (!c.history.empty()) expected.push_back(c.history);
        expected.push_back(frame);
        EXPECT_EQ(got, expected) << c.keep.value_or(-1);
    }
    EXPECT_EQ(err.count("[pty-bridge] sent 18 lines of history to " + event + "\n"), 2u);
    EXPECT_EQ(err.count("[pty-bridge] sent 2 lines of history to " + event + "\n"), 1u);
    EXPECT_EQ(err.count("[pty-bridge] sent "), 3u);
}

TEST_F(Relay, ScrolledLinesGoIntoTheScrollbackOnce) {
    server.tmux({"new-session", "-d", "-s", "keep"});
    std::string pane =
        session_pane("t", "stty -echo; read x; seq 1 3; read x; seq 4 4; exec sleep 1000", 10, 4);
    std::string event = pty_bridge::output_event_name(pane);
    connect(pane, 10, 4);
    ASSERT_TRUE(eventually([&] { return payloads(event).size() >= 2; }));
    server.tmux({"send-keys", "-t", pane, "-l", "\r"});
    ASSERT_TRUE(eventually([&] { return last_payload_has(event, "3\x1b[K"); }));
    server.tmux({"send-keys", "-t", pane, "-l", "\r"});
    ASSERT_TRUE(eventually([&] { return last_payload_has(event, "4\x1b[K"); }));
    // 1, 2, 3 became 2, 3, 4: tmux's history took "1", and so does the terminal's scrollback.
    EXPECT_EQ(payloads(event).back(),
              "\x1b[H\x1b[0m\x1b[2J1\r\n\x1b[4;1H\n"
              "\x1b[0m\x1b[H2\x1b[K\x1b[2;1H3\x1b[K\x1b[3;1H4\x1b[K\x1b[4;1H\x1b[K\x1b[J\x1b[4;1H\x1b[?25h");
}

TEST_F(Relay, AnIdlePaneSendsNothingUntilItChanges) {
    server.tmux({"new-session", "-d", "-s", "keep"});
    std::string pane = session_pane("t", "exec cat", 10, 3);
    std::string event = pty_bridge::output_event_name(pane);
    connect(pane, 10, 3);
    ASSERT_TRUE(eventually([&] { return payloads(event).size() >= 2; }));
    // Captured every period, but a frame goes out only when the pane changed.
    const std::size_t sent = payloads(event).size();
    std::this_thread::sleep_for(20 * pty_bridge::kRelayPeriod);
    EXPECT_EQ(payloads(event).size(), sent);
    server.tmux({"send-keys", "-t", pane, "-l", "x"});
    EXPECT_TRUE(eventually([&] { return last_payload_has(event, "x\x1b[K"); }));
    EXPECT_EQ(payloads(event).size(), sent + 1);
}

TEST_F(Relay, AViewOfSlowerPaceHasItsPaneCapturedNoMoreOftenAndSeesTheLastOutput) {
    server.tmux({"new-session", "-d", "-s", "keep"});
    struct Case {
        std::optional<int> pace_ms;
        std::chrono::milliseconds period;  // the least time between two captures
    } cases[] = {
        {std::nullopt, pty_bridge::kRelayPeriod},
        {100, 100ms},
        {10, pty_bridge::kRelayPeriod},     // never faster than the relay's own
        {60000, pty_bridge::kSlowestPeriod},  // nor slower than a second
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string pane = session_pane(
            "t" + std::to_string(n++),
            "stty -echo; read x; perl -e '$|=1; for (1..1500) { print \"line $_\\n\"; "
            "select(undef,undef,undef,0.001) }'; exec sleep 1000",
            20, 4);
        const std::string event = pty_bridge::output_event_name(pane);
        Json args{{"paneId", pane}, {"cols", 20}, {"rows", 4}};
        if (c.pace_ms) args["paceMs"] = *c.pace_ms;
        ASSERT_TRUE(run_call("connect_terminal", args).ok);
        ASSERT_TRUE(eventually([&] { return payloads(event).size() >= 2; }));
        std::this_thread::sleep_for(300ms);
        const long before = looks(pane);
        const auto started = std::chrono::steady_clock::now();
        server.tmux({"send-keys", "-t", pane, "Enter"});
        ASSERT_TRUE(eventually([&] { return last_payload_has(event, "line 1500\x1b[K"); })) << c.period.count();
        const auto took = std::chrono::steady_clock::now() - started;
        // At most one capture per period, plus the one the output began with.
        EXPECT_LE(looks(pane) - before, took / c.period + 2) << c.period.count();
        EXPECT_GE(looks(pane) - before, 2) << c.period.count();
    }
}

TEST_F(Relay, OutputAfterAQuietPeriodIsCapturedAtOnceAndABurstStillWaitsItsTurn) {
    server.tmux({"new-session", "-d", "-s", "keep"});
    std::string pane = session_pane("t", "exec cat", 20, 4);
    const std::string event = pty_bridge::output_event_name(pane);
    // A slow pace makes a wait for the period plain to see.
    const auto period = pty_bridge::kSlowestPeriod;
    ASSERT_TRUE(run_call("connect_terminal", {{"paneId", pane}, {"cols", 20}, {"rows", 4},
                                              {"paceMs", period.count()}})
                    .ok);
    ASSERT_TRUE(eventually([&] { return payloads(event).size() >= 2; }));
    // Quiet for long enough to have both looks of a burst back after the
    // connect's own.
    std::this_thread::sleep_for(2 * period + 200ms);

    // A key after a quiet period, and the next right after its frame: the
    // period since the first look held no other output, so neither waits.
    server.tmux({"send-keys", "-t", pane, "-l", "a"});
    ASSERT_TRUE(eventually([&] { return last_payload_has(event, "a\x1b[K"); }, period));
    server.tmux({"send-keys", "-t", pane, "-l", "b"});
    EXPECT_TRUE(eventually([&] { return last_payload_has(event, "ab\x1b[K"); }, period / 2));
    // A third within the period waits its turn: output that keeps coming is
    // still captured once per period.
    server.tmux({"send-keys", "-t", pane, "-l", "c"});
    std::this_thread::sleep_for(period / 4);
    EXPECT_FALSE(last_payload_has(event, "abc\x1b[K"));
    EXPECT_TRUE(eventually([&] { return last_payload_has(event, "abc\x1b[K"); }));
}

TEST_F(Relay, ReconnectReplacesTheRelayAndAStaleDisconnectLeavesIt) {
    StderrCapture err;
    server.tmux({"new-session", "-d", "-s", "keep"});
    std::string pane = session_pane("t", "exec cat", 20, 4);
    std::string event = pty_bridge::output_event_name(pane);
    std::uint64_t first = connect(pane, 20, 4);
    std::uint64_t second = connect(pane, 50, 9, true);
    // Skipping the resize leaves tmux's size alone.
    EXPECT_EQ(server.tmux({"display-message", "-p", "-t", pane, "#{pane_width}x#{pane_height}"}), "20x4");
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(err.count("[pty-bridge] relay stopped for " + pane + "\n"), 1u);  // the first, waited for

    CallAnswer stale = run_call("disconnect_terminal", {{"paneId", pane}, {"connectionId", first}});
    ASSERT_TRUE(stale.ok) << stale;
    EXPECT_EQ(stale.text, "null");
    EXPECT_TRUE(has_relay(pane));
    server.tmux({"send-keys", "-t", pane, "-l", "still here"});
    ASSERT_TRUE(eventually([&] { return last_payload_has(event, "still here"); }));

    CallAnswer current = run_call("disconnect_terminal", {{"paneId", pane}, {"connectionId", second}});
    ASSERT_TRUE(current.ok) << current;
    EXPECT_FALSE(has_relay(pane));
    EXPECT_EQ(err.count("[pty-bridge] relay stopped for " + pane + "\n"), 2u);
    // Nothing of the stopped relay follows its disconnect.
    std::size_t after = payloads(event).size();
    server.tmux({"send-keys", "-t", pane, "-l", "gone"});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(payloads(event).size(), after);

    // Without a connection id, and for a pane without relay: no work, null.
    EXPECT_EQ(run_call("disconnect_terminal", {{"paneId", pane}}).text, "null");
    EXPECT_EQ(connect(pane, 20, 4), 3u);
    EXPECT_EQ(run_call("disconnect_terminal", {{"paneId", pane}, {"connectionId", nullptr}}).text, "null");
    EXPECT_FALSE(has_relay(pane));
}

TEST_F(Relay, KilledPaneReportsItsCaptureErrorOncePerText) {
    StderrCapture err;
    server.tmux({"new-session", "-d", "-s", "keep"});
    std::string pane = session_pane("t", "exec cat", 20, 4);
    connect(pane, 20, 4);
    ASSERT_TRUE(eventually([&] { return payloads(pty_bridge::output_event_name(pane)).size() >= 2; }));

    server.tmux({"kill-pane", "-t", pane});
    const std::string gone = "[pty-bridge] capture-pane error: capture-pane failed: can't find pane: " + pane + "\n";
    ASSERT_TRUE(eventually([&] { return err.count(gone) == 1; })) << err.text();
    std::this_thread::sleep_for(500ms);  // about ten failing ticks
    EXPECT_EQ(err.count(gone), 1u);
    EXPECT_EQ(err.count("[pty-bridge] capture-pane error:"), 1u);
    EXPECT_TRUE(has_relay(pane));  // a failing capture never ends the relay

    // Another failure text is written once again.
    server.tmux({"kill-server"});
    ASSERT_TRUE(eventually([&] { return err.count("[pty-bridge] capture-pane error:") == 2; })) << err.text();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(err.count("[pty-bridge] capture-pane error:"), 2u);
}

// A new tmux server gives out the pane ids of the old one again: a relay
// whose server was replaced ends and tells its views, which look their pane
// up again, instead of showing whatever pane has its id now. So does one
// whose pane id the new server has not given out (yet).
TEST_F(Relay, ARelayWhoseTmuxServerWasReplacedEndsAndTellsTheView) {
    // A new server, once the one killed before (if any) has gone.
    auto new_server = [] {
        return eventually([] {
            auto made = run_sync(tmux::run_tmux_once({"new-session", "-d", "-s", "keep"}));
            return made.ok() && made->status.success();
        });
    };
    for (const bool reused : {true, false}) {
        SCOPED_TRACE(reused ? "the id names another pane" : "the id names no pane");
        StderrCapture err;
        ASSERT_TRUE(new_server());
        const std::string pane = session_pane("t", "exec cat", 20, 4);
        const std::string event = pty_bridge::output_event_name(pane);
        const std::string gone = pty_bridge::gone_event_name(pane);
        connect(pane, 20, 4);
        ASSERT_TRUE(eventually([&] { return last_payload_has(event, "\x1b[?25h"); }));

        const std::size_t gone_before = payloads_count(gone);
        server.tmux({"kill-server"});
        ASSERT_TRUE(new_server());
        if (reused) {
            const std::string other = session_pane("other", "printf someone-else; exec cat", 20, 4);
            ASSERT_EQ(other, pane);
            ASSERT_TRUE(wait_for_pane_text(other, "someone-else"));
        }
        ASSERT_TRUE(eventually([&] { return payloads_count(gone) == gone_before + 1; })) << err.text();
        EXPECT_EQ(err.count("[pty-bridge] the tmux server of " + pane + " was replaced: relay ended\n"), 1u);
        if (reused) {
            std::this_thread::sleep_for(300ms);
            for (const std::string& payload : payloads(event))
                EXPECT_EQ(payload.find("someone-else"), std::string::npos);
            // The new server's pane is left alone.
            EXPECT_EQ(server.tmux({"display-message", "-p", "-t", pane, "#{pane_pipe}"}), "0");
            // The view connects again and gets the pane that has the id now.
            connect(pane, 20, 4);
            EXPECT_TRUE(eventually([&] { return last_payload_has(event, "someone-else"); }));
        }
        run_call("disconnect_terminal", {{"paneId", pane}});
        server.tmux({"kill-server"});
    }
}

TEST_F(Relay, ConnectRefusesIdsThatAreNoPaneIds) {
    for (std::string bad : {"", "abc", "%", "%1x", "=skiv:", "%1;kill-server", "-t"}) {
        CallAnswer a = run_call("connect_terminal", {{"paneId", bad}, {"cols", 80}, {"rows", 24}});
        EXPECT_FALSE(a.ok) << bad;
        EXPECT_NE(a.error.find("Invalid pane id"), std::string::npos) << a.error;
    }
    EXPECT_TRUE(relay_panes().empty());
}

}  // namespace
}  // namespace skiv::test
