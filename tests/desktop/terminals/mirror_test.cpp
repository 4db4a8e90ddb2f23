// The live terminal shows exactly what tmux holds: each case drives a pane
// of a private tmux server, feeds the relay's payloads to an xterm.js
// terminal (tests/desktop/terminals/mirror_replay.mjs) and compares its scrollback,
// screen and cursor with tmux's history, screen and cursor, line for line,
// and the attributes of every cell of its screen with those of a terminal
// given tmux's screen painted whole.

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "desktop/terminal_fixture.hpp"
#include "infra/process/process.hpp"
#include "support/async.hpp"
#include "terminals/frames.hpp"
#include "util/text.hpp"

namespace skiv::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// What a terminal holds: every line of its scrollback and screen, its size
// and its cursor.
struct Held {
    int cols = 0, rows = 0;
    long scrollback = 0;
    std::vector<std::string> lines;
    int cursor_x = 0, cursor_y = 0;
    bool cursor_hidden = false;
    // Empty unless terminal_holds was given a reference, which fills both sides; two values
    // without attributes therefore still compare equal.
    std::vector<std::string> attributes;  // of the screen's rows, when asked for

    // Every field counts, so a difference in size, scrollback length or cursor fails a case even
    // where the text agrees.
    bool operator==(const Held&) const = default;
};

// Used in the failure messages. The bars around a line make its blanks and empty lines visible.
std::ostream& operator<<(std::ostream& os, const Held& h) {
    os << h.cols << "x" << h.rows << ", " << h.scrollback << " lines of scrollback, cursor " << h.cursor_x << ","
       << h.cursor_y << (h.cursor_hidden ? " hidden" : "") << "\n";
    for (std::size_t i = 0; i < h.lines.size(); ++i) os << "  " << i << "|" << h.lines[i] << "|\n";
    for (std::size_t i = 0; i < h.attributes.size(); ++i) os << "  row " << i << ": " << h.attributes[i] << "\n";
    return os;
}

// Returns what the command writes to its standard output, or "" if it cannot be started. The exit
// status is not reported, so callers judge a run by its output.
std::string run_output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    // A read of 0 bytes, at the end or on an error, ends the loop; a short read before that is
    // simply added.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The using lines make these members public because the cases are lambdas and free functions that
// work on a Mirror& from outside the class.
class Mirror : public TerminalTest {
public:
    using TerminalTest::run_call;
    using TerminalTest::server;
    using TerminalTest::session_pane;

    // Returns the number the call answers with, or 0 if it failed. The failure is recorded with
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    std::uint64_t connect(const std::string& pane, int cols, int rows, bool skip = false,
                          std::optional<long> scrollback = std::nullopt) {
        Json args{{"paneId", pane}, {"cols", cols}, {"rows", rows}};
        // Optional arguments are left out unless set. For the scrollback this matters: 0 is a wish
        // of its own, a view that keeps no lines, and differs from no wish.
        if (skip) args["skipResize"] = true;
        if (scrollback) args["scrollback"] = *scrollback;
        CallAnswer a = run_call("connect_terminal", args);
        EXPECT_TRUE(a.ok) << a;
        return a.ok ? a.value.get<std::uint64_t>() : 0;
    }

    // With -l the keys go as plain characters, so words that tmux would take for key names are
    // typed as text; a "\r" at the end serves as Enter.
    void type(const std::string& pane, const std::string& keys) { server.tmux({"send-keys", "-t", pane, "-l", keys}); }

    std::string size_of(const std::string& pane) {
        return server.tmux({"display-message", "-p", "-t", pane, "#{pane_width}x#{pane_height}"});
    }

    // Waits until the pane's text and the relay's payloads stay the same a while.
    void settle(const std::string& pane) {
        std::string last;
        std::size_t sent = 0;
        int quiet = 0;
        // The result is ignored on purpose: a pane that never falls quiet just uses up the time,
        // and the caller's comparison decides.
        eventually([&] {
            std::string now = raw_tmux({"capture-pane", "-p", "-S", "-", "-t", pane});
            std::size_t n = app.events().size();
            // Any change in the text or in the number of events starts the count again. Events of
            // all panes are counted, so output elsewhere delays this too.
            quiet = (now == last && n == sent) ? quiet + 1 : 0;
            last = std::move(now);
            sent = n;
            return quiet >= 15;  // 300 ms
        });
    }

    // Gives the output as it came, with its line ends, and "" if the run gave no result. Bytes
    // that are not UTF-8 are replaced, since the text may go into JSON and dump() throws on
    // invalid UTF-8.
    std::string raw_tmux(std::vector<std::string> args) {
        auto out = run_sync(proc::run(proc::Command{"tmux", std::move(args)}));
        return out ? text::lossy_utf8(out->out) : std::string();
    }

    // Facts and text come from two separate tmux commands, so output between them can make the two
    // disagree; callers settle the pane first or ask again.
    Held tmux_holds(const std::string& pane) {
        Held h;
        std::string facts = raw_tmux({"display-message", "-p", "-t", pane,
                                      "#{pane_width} #{pane_height} #{history_size} #{cursor_x} #{cursor_y} "
                                      "#{cursor_flag}"});
        // Starts as visible, so an answer that cannot be read does not count as a hidden cursor.
        int flag = 1;
        std::sscanf(facts.c_str(), "%d %d %ld %d %d %d", &h.cols, &h.rows, &h.scrollback, &h.cursor_x, &h.cursor_y,
                    &flag);
        h.cursor_hidden = flag == 0;
        // "-S -" starts at the oldest history line, so the first `scrollback` entries of `lines`
        // are history and the rest is the screen.
        std::string all = raw_tmux({"capture-pane", "-p", "-S", "-", "-t", pane});
        // Blanks at the end of a line are cut off, as they cannot be told from cells never
        // written.
        for (std::string_view line : text::lines(all)) h.lines.emplace_back(text::trim_end(line));
        return h;
    }

    // tmux's screen painted whole on a blank terminal: each line at its row,
    // the rest of its row erased, the rows below erased.
    std::string whole_screen(const std::string& pane) {
        // The pane must still exist: stoi throws on an empty answer.
        const int rows = std::stoi(raw_tmux({"display-message", "-p", "-t", pane, "#{pane_height}"}));
        // -e keeps the attribute sequences, and without -S the capture holds the screen alone.
        const std::string screen = raw_tmux({"capture-pane", "-p", "-e", "-t", pane});
        std::string out;
        int row = 0;
        for (std::string_view line : text::lines(screen)) {
            // The height was read by an earlier command, so the capture may hold more lines if the
            // pane grew since.
            if (++row > rows) break;
            // Each line gets an absolute position, so a line that fills the width cannot push the
            // next one down. No reset goes between them: attributes a line leaves set carry over
            // to the next, as in the capture.
            out += "\x1b[" + std::to_string(row) + ";1H";
            out.append(line);
            out += "\x1b[K";
        }
        return out + "\x1b[J";
    }

    // The payloads of the pane so far, replayed into a terminal of cols x rows.
    // Given `reference` (a tmux_holds), the attributes of the screen are read
    // too, and those of the reference's whole screen painted on a terminal of
    // the same size go into `reference`.
    Held terminal_holds(const std::string& pane, int cols, int rows, Held* reference = nullptr) {
        const std::string output = pty_bridge::output_event_name(pane);
        const std::string size = pty_bridge::size_event_name(pane);
        Json input{{"cols", cols}, {"rows", rows}, {"events", Json::array()}};
        if (reference) input["reference"] = whole_screen(pane);
        // Output and size events go into one list in the order they were sent. Each payload has to
        // meet the terminal at the size it had then, or lines would wrap and scroll differently.
        // Earlier connections to the pane are replayed as well.
        for (const auto& e : app.events()) {
            if (e.name == output) input["events"].push_back({{"data", e.payload}});
            if (e.name == size) input["events"].push_back({{"size", e.payload}});
        }
        const auto file = dir.path() / "payloads.json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before node reads it.
        std::ofstream(file) << input.dump();
        const std::string script = std::string(SKIV_SOURCE_DIR) + "/tests/desktop/terminals/mirror_replay.mjs";
        const std::string app_dir = std::string(SKIV_SOURCE_DIR) + "/app";
        // Parsing with exceptions off turns empty or broken output into a discarded value.
        Json got = Json::parse(run_output("node '" + script + "' '" + app_dir + "' '" + file.string() + "'"),
                               nullptr, false);
        Held h;
        // The empty result then differs from any real pane, so the comparison fails and prints 0x0
        // instead of the test ending in an exception.
        if (got.is_discarded()) return h;
        h.cols = got["cols"];
        h.rows = got["rows"];
        h.scrollback = got["scrollback"];
        h.lines = got["lines"].get<std::vector<std::string>>();
        h.cursor_x = got["cursor"][0];
        h.cursor_y = got["cursor"][1];
        h.cursor_hidden = got["cursorHidden"];
        if (reference) {
            h.attributes = got["attributes"].get<std::vector<std::string>>();
            // Both sets of attributes are read from terminals in the same run, so the comparison
            // does not depend on how a sequence was spelled.
            reference->attributes = got["referenceAttributes"].get<std::vector<std::string>>();
        }
        return h;
    }

    ::testing::AssertionResult mirrors(const std::string& pane, int cols = 80, int rows = 24) {
        // `cols` and `rows` are the size the replayed terminal starts with; the size events among
        // the payloads then bring it to the pane's size.
        settle(pane);
        Held want, got;
        bool same = eventually(
            [&] {
                // The order matters: tmux_holds makes a fresh value without attributes, and
                // terminal_holds then fills them in. Both are taken again in each round, since
                // output may still arrive between the two.
                want = tmux_holds(pane);
                got = terminal_holds(pane, cols, rows, &want);
                return want == got;
            },
            5s);
        if (same) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "tmux holds " << want << "the terminal holds " << got;
    }

    // For a pane at its history limit: tmux has dropped its oldest lines
    // and the terminal keeps them, so tmux's lines end the terminal's; every
    // run of numbers the terminal holds goes up by one, none doubled or lost.
    ::testing::AssertionResult mirrors_at_limit(const std::string& pane) {
        settle(pane);
        // Declared outside the lambda so that a failure can print the last pair compared.
        Held want, got;
        auto suffix = [&] {
            want = tmux_holds(pane);
            got = terminal_holds(pane, 80, 24);
            // Without this check the iterator below would start before the first line.
            if (got.lines.size() < want.lines.size()) return false;
            // Size, scrollback length and attributes are left out: the terminal's scrollback is
            // meant to be longer than tmux's here.
            return std::equal(want.lines.begin(), want.lines.end(), got.lines.end() - want.lines.size()) &&
                   got.cursor_x == want.cursor_x && got.cursor_y == want.cursor_y;
        };
        if (!eventually(suffix, 5s))
            return ::testing::AssertionFailure() << "tmux holds " << want << "the terminal holds " << got;
        // True for a line of digits alone, with its value put into `n`; the comma sets `n` and
        // yields true. Prompts and echoed commands do not count as numbers.
        auto number = [](const std::string& line, long& n) {
            return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos &&
                   (n = std::stol(line), true);
        };
        // Neighbours are compared where both are numbers, so a prompt between two commands starts
        // a new run. 41 followed by 41 is a doubled line and 41 followed by 43 a lost one; both
        // fail.
        for (std::size_t i = 1; i < got.lines.size(); ++i) {
            long a = 0, b = 0;
            if (number(got.lines[i - 1], a) && number(got.lines[i], b) && b != a + 1)
                return ::testing::AssertionFailure() << "line " << i << " follows " << a << " with " << b << "\n"
                                                     << got;
        }
        return ::testing::AssertionSuccess();
    }

    // Holds the file of payloads, which each replay writes anew.
    TempDir dir{"skiv-mirror"};
};

// `run` gets the fixture by reference. An ASSERT inside it leaves that function alone, which is
// enough because the test body does nothing after it.
struct MirrorCase {
    const char* name;
    std::function<void(Mirror&)> run;
};

// A program that draws `steps` one after another, each when Enter is typed
// (not echoed), in a pane of 40x10: after each, the terminal holds what tmux
// holds, the changed rows rewritten alone.
void steps(Mirror& t, const std::vector<std::string>& steps) {
    // The text goes through the C++ literal first and then the shell's printf, so \\033 here
    // becomes an escape only in the pane. A step must not hold a single quote, which would end the
    // shell's string, and a % would be read as a format. The list needs at least one step.
    std::string script = "stty -echo; printf '" + steps.front() + "'";
    for (std::size_t i = 1; i < steps.size(); ++i) script += "; read x; printf '" + steps[i] + "'";
    // The final cat keeps the pane alive after the last step, so there is still something to
    // compare.
    std::string pane = t.session_pane("m", script + "; exec cat", 40, 10);
    t.connect(pane, 40, 10);
    EXPECT_TRUE(t.mirrors(pane)) << "first";
    for (std::size_t i = 1; i < steps.size(); ++i) {
        // One Enter satisfies one `read`, so step i is drawn here and the screen before it has
        // already been compared.
        t.type(pane, "\r");
        EXPECT_TRUE(t.mirrors(pane)) << "step " << i;
    }
}

// A pane of 37,000 history lines shown by a view that keeps `keep` of them:
// the terminal gets the newest `keep`, then every line that leaves the pane
// after, once.
void keeps(Mirror& t, long keep) {
    // tmux applies the limit to panes made afterwards, so it is set before session_pane.
    t.server.tmux({"set-option", "-g", "history-limit", "50000"});
    std::string pane = t.session_pane("m", "seq 37010; PS1='$ ' exec sh", 40, 10);
    // 37,010 numbers and the prompt are 37,011 lines; less the 10 rows of the screen, 37,001 end
    // up in the history. Waiting for them keeps the lines printed before the connect apart from
    // those after it.
    ASSERT_TRUE(eventually([&] { return t.tmux_holds(pane).scrollback >= 37000; }, 20s));
    t.connect(pane, 40, 10, false, keep);
    // Everything tmux holds from line `from` of its history on.
    auto newest = [](const Held& h, long from) {
        // The first `from` lines are history, so dropping them shortens the scrollback by as many
        // and leaves screen and cursor as they are.
        Held part = h;
        part.scrollback = h.scrollback - from;
        part.lines.erase(part.lines.begin(), part.lines.begin() + from);
        return part;
    };
    Held want, got;
    t.settle(pane);
    const Held before = t.tmux_holds(pane);
    EXPECT_TRUE(eventually([&] {
        got = t.terminal_holds(pane, 40, 10);
        // For a keep of 100 the first 36,901 of the 37,001 history lines are dropped, which leaves
        // 100 lines and the screen. The assignment inside the comparison keeps `want` for the
        // message.
        return got == (want = newest(before, before.scrollback - keep));
    })) << "tmux holds " << want << "the terminal holds " << got;
    EXPECT_EQ(got.scrollback, keep);

    t.type(pane, "seq 500\r");
    t.settle(pane);
    const Held after = t.tmux_holds(pane);
    // Makes sure the typed command really pushed lines into the history; otherwise the check below
    // would prove nothing new.
    ASSERT_GT(after.scrollback, before.scrollback + 400);
    EXPECT_TRUE(eventually([&] {
        got = t.terminal_holds(pane, 40, 10);
        // The cut stays where it was at the connect. The limit applies to the history sent at
        // first, so the scrollback grows from 100 to about 600 lines and does not fall back to
        // 100.
        return got == (want = newest(after, before.scrollback - keep));
    })) << "tmux holds " << want << "the terminal holds " << got;
}

// Lets GoogleTest print a case by its name instead of as raw bytes.
void PrintTo(const MirrorCase& c, std::ostream* os) { *os << c.name; }

class MirrorCases : public Mirror, public ::testing::WithParamInterface<MirrorCase> {};

// Each name becomes part of a test name, so it must be unique and made of letters, digits or
// underscores.
const MirrorCase kCases[] = {
    {"FirstConnectPartialScreen",
     [](Mirror& t) {
         // 61 lines of history and a screen of two lines.
         std::string pane = t.session_pane("m", "seq 61; printf '\\033[H\\033[2Jx\\ny'; exec cat", 30, 8);
         ASSERT_TRUE(wait_for_pane_text(pane, "y"));
         t.connect(pane, 30, 8);
         EXPECT_TRUE(t.mirrors(pane));
     }},
    {"FirstConnectFullScreen",
     [](Mirror& t) {
         // 61 numbers and "last" are 62 lines: on 8 rows, 54 are history and the screen is full.
         std::string pane = t.session_pane("m", "seq 61; printf last; exec cat", 30, 8);
         // The text has to be there before the connect, since this case is about the first picture
         // of an existing history.
         ASSERT_TRUE(wait_for_pane_text(pane, "last"));
         t.connect(pane, 30, 8);
         EXPECT_TRUE(t.mirrors(pane));
     }},
    {"ThousandLinesAtOnce",
     [](Mirror& t) {
         std::string pane = t.session_pane("m", "PS1='$ ' exec sh", 40, 10);
         t.connect(pane, 40, 10);
         EXPECT_TRUE(t.mirrors(pane));
         // A thousand lines pass through 10 rows, far more than one screen between two captures,
         // and none may be missing from the scrollback.
         t.type(pane, "seq 1000\r");
         EXPECT_TRUE(t.mirrors(pane));
         t.type(pane, "seq 60\r");
         EXPECT_TRUE(t.mirrors(pane));
     }},
    {"PaneShrunkAndGrown",
     [](Mirror& t) {
         std::string pane = t.session_pane("m", "seq 50; PS1='$ ' exec sh", 40, 10);
         t.connect(pane, 40, 10);
         EXPECT_TRUE(t.mirrors(pane));
         // The size is changed in tmux and not through the view, so the terminal learns of it from
         // a size event.
         t.server.tmux({"resize-window", "-t", pane, "-x", "30", "-y", "5"});
         EXPECT_TRUE(t.mirrors(pane));
         t.type(pane, "seq 3\r");
         // Sent without waiting for the output of seq, so new lines and the new size can reach the
         // relay together.
         t.server.tmux({"resize-window", "-t", pane, "-x", "40", "-y", "12"});
         EXPECT_TRUE(t.mirrors(pane));
     }},
    // Another client makes the window shorter while the view keeps its
    // wish: the lines tmux pushes into its history reach the scrollback.
    {"PaneShortenedByAnotherClient",
     [](Mirror& t) {
         std::string pane = t.session_pane("m", "seq 12; PS1='$ ' exec sh", 80, 29);
         t.connect(pane, 80, 29, false, 10000);
         EXPECT_TRUE(t.mirrors(pane, 80, 29));
         // The 12 numbers and the prompt take 13 lines, so with 6 rows the top 7 move into the
         // history although the program printed nothing.
         t.server.tmux({"resize-window", "-t", pane, "-y", "6"});
         EXPECT_EQ(t.size_of(pane), "80x6");
         EXPECT_TRUE(t.mirrors(pane, 80, 29));
         t.type(pane, "echo after\r");
         EXPECT_TRUE(t.mirrors(pane, 80, 29));
     }},
    {"ViewResizedSmallerAndLarger",
     [](Mirror& t) {
         std::string pane = t.session_pane("m", "seq 50; PS1='$ ' exec sh", 40, 10);
         t.connect(pane, 40, 10);
         EXPECT_TRUE(t.run_call("terminal_resize", {{"paneId", pane}, {"cols", 30}, {"rows", 6}}).ok);
         // Checked without waiting: the pane must have its new size by the time the call answers.
         EXPECT_EQ(t.size_of(pane), "30x6");
         EXPECT_TRUE(t.mirrors(pane));
         t.type(pane, "seq 7\r");
         EXPECT_TRUE(t.run_call("terminal_resize", {{"paneId", pane}, {"cols", 60}, {"rows", 14}}).ok);
         EXPECT_EQ(t.size_of(pane), "60x14");
         EXPECT_TRUE(t.mirrors(pane));
     }},
    {"Reconnect",
     [](Mirror& t) {
         std::string pane = t.session_pane("m", "PS1='$ ' exec sh", 40, 10);
         t.connect(pane, 40, 10);
         t.type(pane, "seq 100\r");
         EXPECT_TRUE(t.mirrors(pane));
         // The replay also holds the first connection's payloads, so what the second one sends
         // must replace the old content; if it merely added the history again, the lines would be
         // doubled.
         t.connect(pane, 50, 12);
         t.type(pane, "seq 5\r");
         EXPECT_TRUE(t.mirrors(pane));
     }},
    {"HistoryAtItsLimit",
     [](Mirror& t) {
         t.server.tmux({"set-option", "-g", "history-limit", "100"});
         std::string pane = t.session_pane("m", "PS1='$ ' exec sh", 40, 10);
         t.connect(pane, 40, 10);
         t.type(pane, "seq 300\r");
         EXPECT_TRUE(t.mirrors_at_limit(pane));
         // 4 numbers fit on the screen, 30 fill it three times, and 200 are more than the 100
         // history lines and 10 rows tmux can hold. The echo adds a line that is no number.
         for (const char* keys : {"seq 1001 1004\r", "seq 2001 2030\r", "seq 3001 3200\r", "echo one\r"}) {
             t.type(pane, keys);
             EXPECT_TRUE(t.mirrors_at_limit(pane)) << keys;
         }
     }},
    {"PaneKilled",
     [](Mirror& t) {
         StderrCapture err;
         std::string a = t.session_pane("m", "seq 30; PS1='$ ' exec sh", 60, 10);
         std::string b = t.server.tmux({"split-window", "-h", "-d", "-t", a, "-P", "-F", "#{pane_id}", "exec cat"});
         const std::string a_size = t.size_of(a), b_size = t.size_of(b);
         t.connect(a, 60, 10);
         t.connect(b, 60, 10);
         // The two panes share a window, so a connect asking for 60x10 must leave the split as it
         // is.
         EXPECT_EQ(t.size_of(a), a_size);
         EXPECT_EQ(t.size_of(b), b_size);
         EXPECT_TRUE(t.mirrors(a));
         EXPECT_TRUE(t.mirrors(b));
         t.server.tmux({"kill-pane", "-t", b});
         EXPECT_TRUE(t.mirrors(a));  // it took the whole window
         EXPECT_EQ(t.size_of(a), "60x10");
         // The message names the pane and is matched to its line end, so an error of the other
         // relay would not be taken for it.
         const std::string gone = "[pty-bridge] capture-pane error: capture-pane failed: can't find pane: " + b + "\n";
         EXPECT_TRUE(eventually([&] { return err.count(gone) == 1; })) << err.text();
     }},
    {"SessionGridWithTwoAgents",
     [](Mirror& t) {
         std::string s = t.session_pane("m", "seq 40; echo tile of feature; PS1='$ ' exec sh", 120, 30);
         std::string a = t.server.tmux({"split-window", "-h", "-d", "-t", s, "-P", "-F", "#{pane_id}",
                                        "printf 'pane of alpha\\n'; PS1='$ ' exec sh"});
         std::string b = t.server.tmux({"split-window", "-v", "-d", "-t", a, "-P", "-F", "#{pane_id}",
                                        "printf 'pane of beta\\n'; PS1='$ ' exec sh"});
         const std::vector<std::string> panes{s, a, b};
         std::vector<std::string> sizes;
         for (const auto& p : panes) sizes.push_back(t.size_of(p));
         // Every tile asks for its own size, as the grid's tiles do.
         for (const auto& p : panes) t.connect(p, 71, 15);
         for (const auto& p : panes) EXPECT_TRUE(t.run_call("terminal_resize", {{"paneId", p}, {"cols", 50}, {"rows", 9}}).ok);
         // Neither the 71x15 of the connects nor the 50x9 asked for afterwards may change the
         // layout, because all three panes are in one window.
         for (std::size_t i = 0; i < panes.size(); ++i) EXPECT_EQ(t.size_of(panes[i]), sizes[i]) << panes[i];
         for (const auto& p : panes) EXPECT_TRUE(t.mirrors(p, 71, 15)) << p;
         Held alpha = t.terminal_holds(a, 71, 15);
         // Looks for a text that only this pane prints, which ties the payloads to the right tile.
         EXPECT_NE(std::find(alpha.lines.begin(), alpha.lines.end(), "pane of alpha"), alpha.lines.end());
         t.type(b, "echo still beta\r");
         EXPECT_TRUE(t.mirrors(b, 71, 15));
     }},
    // Rows rewritten alone start from the attributes the rows above leave.
    {"ColouredTextAcrossRows",
     [](Mirror& t) {
         // The first step sets red once and lets it run through three rows, so the second, which
         // changes row 3 alone, shows whether the relay sets red again after its reset.
         steps(t, {"\\033[31mone\\ntwo\\nthree\\033[0m\\nfour",
                   "\\033[3;1H\\033[31mTHREE",
                   "\\033[1;1H\\033[1;32mONE\\033[6;1H\\033[0;38;5;208mcolour 208",
                   "\\033[2;2H\\033[4mW\\033[7;1H\\033[38;2;10;200;30mtrue colour\\033[0m"});
     }},
    {"RowTurnedEmpty",
     [](Mirror& t) {
         // An empty row is not always a plain one: row 1 is erased with a background set, rows 2
         // and 4 without.
         steps(t, {"\\033[35ma\\nb\\nc\\033[0m\\nd",
                   "\\033[2;1H\\033[2K",
                   "\\033[44m\\033[1;1H\\033[2K\\033[0m\\033[4;1H\\033[2K"});
     }},
    {"BackgroundRowsErased",
     [](Mirror& t) {
         // The erase to the line's end fills the row with the background. Rewriting one character
         // later, as the last step does without a background, must leave the rest of its row
         // coloured.
         steps(t, {"\\033[44mx\\033[K\\ny\\033[K\\nz\\033[K\\033[0m\\nplain",
                   "\\033[2;1H\\033[44mY",
                   "\\033[0m\\033[3;1H\\033[41mZ\\033[K\\033[0m\\033[6;1Hlast",
                   "\\033[1;1H\\033[0mX"});
     }},
    {"FullScreenProgramRedrawsRows",
     [](Mirror& t) {
         std::string rows;
         for (int i = 1; i <= 8; ++i)
             rows += "\\033[3" + std::to_string(i % 8) + "mrow " + std::to_string(i) + "\\033[0m\\n";
         // The status line and eight rows fill nine of the ten rows, and the last newline puts the
         // cursor on the tenth, so nothing scrolls. The last step leaves the alternate screen, and
         // the terminal has to follow tmux back to the screen from before.
         steps(t, {"\\033[?1049h\\033[H\\033[2J\\033[7m status \\033[K\\033[0m\\n" + rows + "\\033[?25l",
                   "\\033[1;1H\\033[7m STATUS 2\\033[K\\033[0m\\033[4;1H\\033[1;33mrow four\\033[K\\033[0m",
                   "\\033[6;3H\\033[45mXX\\033[0m\\033[9;1H\\033[K\\033[10;5H\\033[?25h",
                   "\\033[?1049l"});
     }},
    {"ViewKeepsAHundredLines", [](Mirror& t) { keeps(t, 100); }},
    {"ViewKeepsNoLines", [](Mirror& t) { keeps(t, 0); }},
};

TEST_P(MirrorCases, TerminalHoldsWhatTmuxHolds) {
    // This session outlives the panes of a case, so the server does not end with them.
    server.tmux({"new-session", "-d", "-s", "keep"});
    GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Relay, MirrorCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MirrorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skiv::test
