// Keystrokes and sizes: every byte arrives in the pane as sent and in the
// order of the calls; resizes reach tmux and the pane's relay.

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "desktop/terminal_fixture.hpp"
#include "infra/tmux/control.hpp"
#include "support/async.hpp"
#include "support/stopped_tmux.hpp"
#include "terminals/terminal_io.hpp"
#include "util/text.hpp"

namespace skiv::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class TerminalInput : public TerminalTest {
protected:
    // A pane whose terminal passes every byte to a program that records it
    // (in `sink()`, or for another session in `sink(name)`).
    std::string recording_pane(const std::string& name = "rec") {
        if (name == "rec") server.tmux({"new-session", "-d", "-s", "keep"});
        std::string cmd = "stty raw -echo; exec cat > '" + sink(name).string() + "'";
        std::string pane = session_pane(name, cmd, 80, 24);
        EXPECT_TRUE(eventually([&] {
            return server.tmux({"display-message", "-p", "-t", pane, "#{pane_current_command}"}) == "cat";
        }));
        return pane;
    }
    std::filesystem::path sink(const std::string& name = "rec") const {
        return dir.path() / (name == "rec" ? std::string("typed.bin") : name + ".bin");
    }
    std::string typed(const std::string& name = "rec") const { return read_text(sink(name)); }

    TempDir dir{"skiv-input"};
};

TEST_F(TerminalInput, HardInputsArriveByteForByte) {
    std::string pane = recording_pane();
    std::string big;
    for (int i = 0; big.size() < 100 * 1024; ++i) big += "line " + std::to_string(i) + " ; -R \"$HOME\" #{x} 'q'\n";
    const std::pair<const char*, std::string> cases[] = {
        {"a lone semicolon", ";"},
        {"text ending in a semicolon", "echo hi;"},
        {"escaped semicolon", "\\;"},
        {"a flag", "-R"},
        {"a key name", "Escape"},
        {"another key name", "C-c"},
        {"a carriage return", "\r"},
        {"an escape sequence", "\x1b[A\x1b[1;5D"},
        {"control bytes", std::string("\x03\x04\x00\x7f", 4)},
        {"non-ASCII", "h\xc3\xa9llo \xe2\x9c\x93 \xe2\x9d\xaf"},
        {"tmux syntax", "{ } $HOME ~ # %1 '\"'"},
        {"100 KB of text", big},
    };
    std::string expected;
    for (const auto& [name, data] : cases) {
        CallAnswer a = run_call("terminal_input", {{"paneId", pane}, {"data", data}});
        ASSERT_TRUE(a.ok) << name << ": " << a;
        EXPECT_EQ(a.text, "null");
        expected += data;
        ASSERT_TRUE(eventually([&] { return typed().size() >= expected.size(); })) << name;
        EXPECT_EQ(typed(), expected) << name;
    }
}

// A paste of 1 MiB holding every byte value, NUL and runs of semicolons
// included, in one call, then keystrokes: all of it arrives in order, byte
// for byte.
TEST_F(TerminalInput, APasteOfAMebibyteArrivesByteForByteBeforeWhatFollows) {
    std::string pane = recording_pane();
    std::string paste;
    std::mt19937 rng(5);
    while (paste.size() < (std::size_t{1} << 20)) {
        switch (rng() % 8) {
            case 0: paste.append(rng() % 40, ';'); break;
            case 1: paste.append(rng() % 8, '\0'); break;
            case 2: paste += "h\xc3\xa9llo \xe2\x9c\x93 \xff\xfe -R ; \\; #{x} '\"\r\n\x1b[A"; break;
            default:
                for (int i = 0; i < 64; ++i) paste += static_cast<char>(rng() & 0xff);
        }
    }
    std::vector<std::future<desktop::Answer>> calls;
    calls.push_back(start_call("terminal_input", {{"paneId", pane}, {"data", paste}}));
    for (const char* key : {"a", ";", "b"}) calls.push_back(start_call("terminal_input", {{"paneId", pane}, {"data", key}}));
    for (auto& c : calls) {
        desktop::Answer a = c.get();
        ASSERT_TRUE(a.ok) << a.error;
    }
    const std::string expected = paste + "a;b";
    ASSERT_TRUE(eventually([&] { return typed().size() >= expected.size(); }, std::chrono::seconds(60)))
        << typed().size() << " of " << expected.size() << " bytes";
    const std::string got = typed();
    ASSERT_EQ(got.size(), expected.size());
    const auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
    EXPECT_TRUE(diff.first == got.end()) << "first difference at byte " << (diff.first - got.begin());
}

// Pastes made mostly of what literal text cannot carry (NUL bytes, control
// characters, final semicolons), each followed by a key: each arrives byte
// for byte, before the key, in few tmux commands (each costs tmux as much as
// a dozen hexadecimal keys; a command per NUL byte and per run of text
// between them made such a paste take minutes).
TEST_F(TerminalInput, PastesOfControlBytesArriveByteForByteInFewCommands) {
    std::string pane = recording_pane();
    std::mt19937 rng(7);
    auto made = [&](std::size_t size, const std::function<char(std::size_t)>& byte) {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; ++i) s[i] = byte(i);
        return s;
    };
    const std::size_t kib = 1024;
    struct Case {
        const char* name;
        std::string data;
        std::size_t bytes_per_command;  // at least, on average
    };
    const Case cases[] = {
        {"control characters and NUL bytes", made(128 * kib, [&](std::size_t) { return char(rng() % 32); }), 20},
        {"NUL bytes between single letters", made(64 * kib, [](std::size_t i) { return i % 2 ? 'a' : '\0'; }), 48},
        {"NUL bytes only", std::string(64 * kib, '\0'), 48},
        {"semicolons, NUL bytes and short words",
         made(64 * kib, [&](std::size_t) { return "\0;;;ab\x1b\r\x7f"[rng() % 9]; }), 20},
    };
    std::string expected;
    for (const auto& [name, data, bytes_per_command] : cases) {
        const long before = tmux::control::stats().commands;
        CallAnswer a = run_call("terminal_input", {{"paneId", pane}, {"data", data}});
        ASSERT_TRUE(a.ok) << name << ": " << a;
        const long commands = tmux::control::stats().commands - before;
        EXPECT_LE(commands, static_cast<long>(data.size() / bytes_per_command)) << name;
        ASSERT_TRUE(run_call("terminal_input", {{"paneId", pane}, {"data", "."}}).ok) << name;
        expected += data + ".";
        ASSERT_TRUE(eventually([&] { return typed().size() >= expected.size(); }, std::chrono::seconds(60)))
            << name << ": " << typed().size() << " of " << expected.size() << " bytes";
        const std::string got = typed();
        ASSERT_EQ(got.size(), expected.size()) << name;
        const auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
        EXPECT_TRUE(diff.first == got.end()) << name << ": first difference at byte " << (diff.first - got.begin());
    }
}

// A paste goes to tmux a few pieces at a time: keys for another pane and a
// relay's command, submitted while it runs, are answered before it is.
TEST_F(TerminalInput, OtherCommandsGoAheadOfARunningPaste) {
    std::string pane = recording_pane();
    std::string other = recording_pane("other");
    std::string paste;
    while (paste.size() < (std::size_t{4} << 20)) paste += "a line of a long paste, and its number " + std::to_string(paste.size()) + "\r";
    auto pasting = start_call("terminal_input", {{"paneId", pane}, {"data", paste}});
    ASSERT_TRUE(eventually([&] { return !typed().empty(); }, std::chrono::seconds(30)));
    for (int i = 0; i < 3; ++i) {
        CallAnswer key = run_call("terminal_input", {{"paneId", other}, {"data", "k"}});
        ASSERT_TRUE(key.ok) << key;
        auto asked = run_sync(tmux::control::run({"display-message", "-p", "-t", other, "#{pane_id}"}));
        ASSERT_TRUE(asked.ok() && asked->status.success());
        EXPECT_EQ(text::trimmed(asked->out), other);
        EXPECT_EQ(pasting.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the paste was answered before the other commands, at try " << i;
    }
    EXPECT_TRUE(eventually([&] { return typed("other") == "kkk"; }));
    desktop::Answer done = pasting.get();
    ASSERT_TRUE(done.ok) << done.error;
    ASSERT_TRUE(eventually([&] { return typed().size() >= paste.size(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(typed() == paste);
}

TEST_F(TerminalInput, ManyKeysSentAtOnceArriveInCallOrder) {
    std::string pane = recording_pane();
    std::string expected;
    std::vector<std::future<desktop::Answer>> calls;
    for (int i = 0; i < 1000; ++i) {
        std::string key(1, "0123456789abcdefghijklmnopqrstuvwxyz;-"[i % 38]);
        expected += key;
        calls.push_back(start_call("terminal_input", {{"paneId", pane}, {"data", key}}));
    }
    for (auto& c : calls) {
        desktop::Answer a = c.get();
        ASSERT_TRUE(a.ok) << a.error;
    }
    ASSERT_TRUE(eventually([&] { return typed().size() >= expected.size(); }));
    EXPECT_EQ(typed(), expected);
}

TEST_F(TerminalInput, MissingPaneAndBadIds) {
    server.tmux({"new-session", "-d", "-s", "keep"});
    CallAnswer missing = run_call("terminal_input", {{"paneId", "%4242"}, {"data", "x"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "send-keys failed: can't find pane: %4242\n");
    for (std::string bad : {"keep", "=keep:", "%1 ; kill-server", "-t", ""}) {
        CallAnswer a = run_call("terminal_input", {{"paneId", bad}, {"data", "x"}});
        ASSERT_FALSE(a.ok) << bad;
        EXPECT_NE(a.error.find("Invalid pane id"), std::string::npos) << a.error;
    }
    EXPECT_EQ(server.tmux({"list-sessions", "-F", "#{session_name}"}), "keep");
}

TEST_F(TerminalInput, ResizeReachesTmuxAndTheRelay) {
    server.tmux({"new-session", "-d", "-s", "keep"});
    std::string pane = session_pane("t", "exec cat", 80, 24);
    // Without relay: tmux is resized, nothing else.
    CallAnswer a = run_call("terminal_resize", {{"paneId", pane}, {"cols", 120}, {"rows", 40}});
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(server.tmux({"display-message", "-p", "-t", pane, "#{pane_width}x#{pane_height}"}), "120x40");

    CallAnswer c = run_call("connect_terminal", {{"paneId", pane}, {"cols", 100}, {"rows", 30}});
    ASSERT_TRUE(c.ok) << c;
    EXPECT_EQ(server.tmux({"display-message", "-p", "-t", pane, "#{pane_width}x#{pane_height}"}), "100x30");
    ASSERT_TRUE(run_call("terminal_resize", {{"paneId", pane}, {"cols", 120}, {"rows", 40}}).ok);
    EXPECT_EQ(server.tmux({"display-message", "-p", "-t", pane, "#{pane_width}x#{pane_height}"}), "120x40");
    // The relay learns the new size from tmux and tells the terminal.
    const std::string size_event = "terminal-size-pane" + pane.substr(1);
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : app.events())
            if (e.name == size_event && e.payload == nlohmann::json{{"cols", 120}, {"rows", 40}}) return true;
        return false;
    }));
}

TEST_F(TerminalInput, APaneSharingItsWindowKeepsItsSize) {
    server.tmux({"new-session", "-d", "-s", "keep"});
    std::string left = session_pane("t", "exec cat", 80, 24);
    std::string right = server.tmux({"split-window", "-h", "-d", "-t", left, "-P", "-F", "#{pane_id}", "exec cat"});
    const std::string sizes = server.tmux({"list-panes", "-t", left, "-F", "#{pane_width}x#{pane_height}"});
    for (const std::string& pane : {left, right}) {
        ASSERT_TRUE(run_call("connect_terminal", {{"paneId", pane}, {"cols", 30}, {"rows", 5}}).ok);
        ASSERT_TRUE(run_call("terminal_resize", {{"paneId", pane}, {"cols", 20}, {"rows", 3}}).ok);
    }
    EXPECT_EQ(server.tmux({"list-panes", "-t", left, "-F", "#{pane_width}x#{pane_height}"}), sizes);
}

TEST_F(TerminalInput, ResizeOfAMissingPaneWarnsTimesOutAndAnswersNull) {
    StderrCapture err;
    server.tmux({"new-session", "-d", "-s", "keep"});
    CallAnswer a = run_call("terminal_resize", {{"paneId", "%4242"}, {"cols", 120}, {"rows", 40}});
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(err.count("[pty-bridge] resize-pane warning: can't find pane: %4242\n"), 1u) << err.text();
    EXPECT_EQ(err.count("[pty-bridge] dimension wait timed out for %4242 (wanted 120x40)\n"), 1u) << err.text();
}

// Input still in its pane's lane when the caller's runtime ends (the window
// closing while tmux does not answer): the caller goes with its runtime, and
// once tmux answers, the input is typed without it.
TEST_F(TerminalInput, InputWhoseCallerEndsFirstIsTypedWithoutIt) {
    std::string pane = recording_pane();
    CallAnswer first = run_call("terminal_input", {{"paneId", pane}, {"data", "a"}});
    ASSERT_TRUE(first.ok) << first;
    ASSERT_TRUE(eventually([&] { return typed() == "a"; }));

    StoppedTmux stopped(server);
    EXPECT_TRUE(goes_with_its_runtime([pane]() -> boost::asio::awaitable<void> {
        auto input = pty_bridge::queue_input(pane, "b");
        auto sent = co_await pty_bridge::input_sent(std::move(input));
        (void)sent;
    }));

    stopped.resume();
    EXPECT_TRUE(eventually([&] { return typed() == "ab"; })) << typed();
    // The lane's answer has come by now, and found nobody to resume.
    CallAnswer after = run_call("terminal_input", {{"paneId", pane}, {"data", "c"}});
    EXPECT_TRUE(after.ok) << after;
    EXPECT_TRUE(eventually([&] { return typed() == "abc"; })) << typed();
}

}  // namespace
}  // namespace skiv::test
