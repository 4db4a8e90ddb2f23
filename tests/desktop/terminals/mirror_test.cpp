// The live terminal shows exactly what tmux holds: each case drives a pane
// of a private tmux server, feeds the relay's payloads to an xterm.js
// terminal (tests/desktop/terminals/mirror_replay.mjs) and compares its scrollback,
// screen and cursor with tmux's history, screen and cursor, line for line.

#include <cstdio>
#include <fstream>
#include <functional>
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

    bool operator==(const Held&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Held& h) {
    os << h.cols << "x" << h.rows << ", " << h.scrollback << " lines of scrollback, cursor " << h.cursor_x << ","
       << h.cursor_y << (h.cursor_hidden ? " hidden" : "") << "\n";
    for (std::size_t i = 0; i < h.lines.size(); ++i) os << "  " << i << "|" << h.lines[i] << "|\n";
    return os;
}

std::string run_output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

class Mirror : public TerminalTest {
public:
    using TerminalTest::run_call;
    using TerminalTest::server;
    using TerminalTest::session_pane;

    std::uint64_t connect(const std::string& pane, int cols, int rows, bool skip = false) {
        Json args{{"paneId", pane}, {"cols", cols}, {"rows", rows}};
        if (skip) args["skipResize"] = true;
        CallAnswer a = run_call("connect_terminal", args);
        EXPECT_TRUE(a.ok) << a;
        return a.ok ? a.value.get<std::uint64_t>() : 0;
    }

    void type(const std::string& pane, const std::string& keys) { server.tmux({"send-keys", "-t", pane, "-l", keys}); }

    std::string size_of(const std::string& pane) {
        return server.tmux({"display-message", "-p", "-t", pane, "#{pane_width}x#{pane_height}"});
    }

    // Waits until the pane's text and the relay's payloads stay the same a while.
    void settle(const std::string& pane) {
        std::string last;
        std::size_t sent = 0;
        int quiet = 0;
        eventually([&] {
            std::string now = raw_tmux({"capture-pane", "-p", "-S", "-", "-t", pane});
            std::size_t n = app.events().size();
            quiet = (now == last && n == sent) ? quiet + 1 : 0;
            last = std::move(now);
            sent = n;
            return quiet >= 15;  // 300 ms
        });
    }

    std::string raw_tmux(std::vector<std::string> args) {
        auto out = run_sync(proc::run(proc::Command{"tmux", std::move(args)}));
        return out ? text::lossy_utf8(out->out) : std::string();
    }

    Held tmux_holds(const std::string& pane) {
        Held h;
        std::string facts = raw_tmux({"display-message", "-p", "-t", pane,
                                      "#{pane_width} #{pane_height} #{history_size} #{cursor_x} #{cursor_y} "
                                      "#{cursor_flag}"});
        int flag = 1;
        std::sscanf(facts.c_str(), "%d %d %ld %d %d %d", &h.cols, &h.rows, &h.scrollback, &h.cursor_x, &h.cursor_y,
                    &flag);
        h.cursor_hidden = flag == 0;
        std::string all = raw_tmux({"capture-pane", "-p", "-S", "-", "-t", pane});
        for (std::string_view line : text::lines(all)) h.lines.emplace_back(text::trim_end(line));
        return h;
    }

    // The payloads of the pane so far, replayed into a terminal of cols x rows.
    Held terminal_holds(const std::string& pane, int cols, int rows) {
        const std::string output = pty_bridge::output_event_name(pane);
        const std::string size = pty_bridge::size_event_name(pane);
        Json input{{"cols", cols}, {"rows", rows}, {"events", Json::array()}};
        for (const auto& e : app.events()) {
            if (e.name == output) input["events"].push_back({{"data", e.payload}});
            if (e.name == size) input["events"].push_back({{"size", e.payload}});
        }
        const auto file = dir.path() / "payloads.json";
        std::ofstream(file) << input.dump();
        const std::string script = std::string(SKIV_SOURCE_DIR) + "/tests/desktop/terminals/mirror_replay.mjs";
        const std::string app_dir = std::string(SKIV_SOURCE_DIR) + "/app";
        Json got = Json::parse(run_output("node '" + script + "' '" + app_dir + "' '" + file.string() + "'"),
                               nullptr, false);
        Held h;
        if (got.is_discarded()) return h;
        h.cols = got["cols"];
        h.rows = got["rows"];
        h.scrollback = got["scrollback"];
        h.lines = got["lines"].get<std::vector<std::string>>();
        h.cursor_x = got["cursor"][0];
        h.cursor_y = got["cursor"][1];
        h.cursor_hidden = got["cursorHidden"];
        return h;
    }

    ::testing::AssertionResult mirrors(const std::string& pane, int cols = 80, int rows = 24) {
        settle(pane);
        Held want, got;
        bool same = eventually(
            [&] {
                want = tmux_holds(pane);
                got = terminal_holds(pane, cols, rows);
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
        Held want, got;
        auto suffix = [&] {
            want = tmux_holds(pane);
            got = terminal_holds(pane, 80, 24);
            if (got.lines.size() < want.lines.size()) return false;
            return std::equal(want.lines.begin(), want.lines.end(), got.lines.end() - want.lines.size()) &&
                   got.cursor_x == want.cursor_x && got.cursor_y == want.cursor_y;
        };
        if (!eventually(suffix, 5s))
            return ::testing::AssertionFailure() << "tmux holds " << want << "the terminal holds " << got;
        auto number = [](const std::string& line, long& n) {
            return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos &&
                   (n = std::stol(line), true);
        };
        for (std::size_t i = 1; i < got.lines.size(); ++i) {
            long a = 0, b = 0;
            if (number(got.lines[i - 1], a) && number(got.lines[i], b) && b != a + 1)
                return ::testing::AssertionFailure() << "line " << i << " follows " << a << " with " << b << "\n"
                                                     << got;
        }
        return ::testing::AssertionSuccess();
    }

    TempDir dir{"skiv-mirror"};
};

struct MirrorCase {
    const char* name;
    std::function<void(Mirror&)> run;
};

void PrintTo(const MirrorCase& c, std::ostream* os) { *os << c.name; }

class MirrorCases : public Mirror, public ::testing::WithParamInterface<MirrorCase> {};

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
         std::string pane = t.session_pane("m", "seq 61; printf last; exec cat", 30, 8);
         ASSERT_TRUE(wait_for_pane_text(pane, "last"));
         t.connect(pane, 30, 8);
         EXPECT_TRUE(t.mirrors(pane));
     }},
    {"ThousandLinesAtOnce",
     [](Mirror& t) {
         std::string pane = t.session_pane("m", "PS1='$ ' exec sh", 40, 10);
         t.connect(pane, 40, 10);
         EXPECT_TRUE(t.mirrors(pane));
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
         t.server.tmux({"resize-window", "-t", pane, "-x", "30", "-y", "5"});
         EXPECT_TRUE(t.mirrors(pane));
         t.type(pane, "seq 3\r");
         t.server.tmux({"resize-window", "-t", pane, "-x", "40", "-y", "12"});
         EXPECT_TRUE(t.mirrors(pane));
     }},
    {"ViewResizedSmallerAndLarger",
     [](Mirror& t) {
         std::string pane = t.session_pane("m", "seq 50; PS1='$ ' exec sh", 40, 10);
         t.connect(pane, 40, 10);
         EXPECT_TRUE(t.run_call("terminal_resize", {{"paneId", pane}, {"cols", 30}, {"rows", 6}}).ok);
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
         EXPECT_EQ(t.size_of(a), a_size);
         EXPECT_EQ(t.size_of(b), b_size);
         EXPECT_TRUE(t.mirrors(a));
         EXPECT_TRUE(t.mirrors(b));
         t.server.tmux({"kill-pane", "-t", b});
         EXPECT_TRUE(t.mirrors(a));  // it took the whole window
         EXPECT_EQ(t.size_of(a), "60x10");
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
         for (std::size_t i = 0; i < panes.size(); ++i) EXPECT_EQ(t.size_of(panes[i]), sizes[i]) << panes[i];
         for (const auto& p : panes) EXPECT_TRUE(t.mirrors(p, 71, 15)) << p;
         Held alpha = t.terminal_holds(a, 71, 15);
         EXPECT_NE(std::find(alpha.lines.begin(), alpha.lines.end(), "pane of alpha"), alpha.lines.end());
         t.type(b, "echo still beta\r");
         EXPECT_TRUE(t.mirrors(b, 71, 15));
     }},
};

TEST_P(MirrorCases, TerminalHoldsWhatTmuxHolds) {
    server.tmux({"new-session", "-d", "-s", "keep"});
    GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Relay, MirrorCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MirrorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace skiv::test
