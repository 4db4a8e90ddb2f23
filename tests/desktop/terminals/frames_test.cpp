// Frame building of the terminal relay, and the reading of tmux's facts.

#include <gtest/gtest.h>

#include "terminals/frames.hpp"

namespace skiv::pty_bridge {
namespace {

PaneFacts facts(std::uint16_t cols, std::uint16_t rows, std::uint16_t x, std::uint16_t y, bool on = true) {
    PaneFacts f;
    f.cols = cols;
    f.rows = rows;
    f.cursor_x = x;
    f.cursor_y = y;
    f.cursor_on = on;
    return f;
}

struct FrameCase {
    const char* name;
    std::vector<std::string_view> scrolled;
    std::string screen;
    PaneFacts facts;
    std::string frame;
};

TEST(Frame, Cases) {
    const FrameCase cases[] = {
        {"no rows: only reset, home and erase", {}, "A\nB\n", facts(5, 0, 0, 0), "\x1b[0m\x1b[H\x1b[J"},
        {"screen with the cursor after its text", {}, "C\nD\nE\n", facts(5, 4, 1, 2),
         "\x1b[0m\x1b[HC\x1b[K\x1b[2;1HD\x1b[K\x1b[3;1HE\x1b[K\x1b[J\x1b[3;2H\x1b[?25h"},
        {"hidden cursor", {}, "A\n", facts(5, 1, 0, 0, false), "\x1b[0m\x1b[HA\x1b[K\x1b[J\x1b[1;1H\x1b[?25l"},
        {"more lines than rows", {}, "A\nB\nC\n", facts(5, 2, 0, 1),
         "\x1b[0m\x1b[HA\x1b[K\x1b[2;1HB\x1b[K\x1b[J\x1b[2;1H\x1b[?25h"},
        {"empty screen", {}, "", facts(5, 3, 0, 0), "\x1b[0m\x1b[H\x1b[J\x1b[1;1H\x1b[?25h"},
        {"attribute sequences kept as captured", {}, "\x1b[31mred\x1b[39m\n", facts(5, 1, 3, 0),
         "\x1b[0m\x1b[H\x1b[31mred\x1b[39m\x1b[K\x1b[J\x1b[1;4H\x1b[?25h"},
        // Two lines on a cleared screen of four rows scroll off from the last row.
        {"two lines scrolled off first", {"A", "B"}, "C\n", facts(5, 4, 0, 0),
         "\x1b[H\x1b[0m\x1b[2JA\r\nB\r\n\x1b[4;1H\n\n\x1b[0m\x1b[HC\x1b[K\x1b[J\x1b[1;1H\x1b[?25h"},
        // More lines than rows: the first scroll off as they are written.
        {"more lines scrolled off than rows", {"1", "2", "3", "4"}, "5\n", facts(5, 2, 0, 0),
         "\x1b[H\x1b[0m\x1b[2J1\r\n2\r\n3\r\n4\r\n\x1b[2;1H\n\x1b[0m\x1b[H5\x1b[K\x1b[J\x1b[1;1H\x1b[?25h"},
        {"one row: every line scrolls off as written", {"1", "2"}, "3\n", facts(5, 1, 0, 0),
         "\x1b[H\x1b[0m\x1b[2J1\r\n2\r\n\x1b[0m\x1b[H3\x1b[K\x1b[J\x1b[1;1H\x1b[?25h"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_frame(c.scrolled, c.screen, c.facts), c.frame) << c.name;
}

TEST(Frame, TheMarkerStartsTheRepaintOnly) {
    // The scroll lock finds the repaint by the marker: the lines before it
    // must never hold it.
    const std::string frame = build_frame({"a", "b"}, "c\n", facts(5, 3, 0, 0));
    EXPECT_EQ(frame.find("\x1b[0m\x1b[H"), frame.find("\x1b[0m\x1b[Hc"));
    EXPECT_TRUE(kClearPayload.ends_with("\x1b[0m\x1b[H"));
    EXPECT_EQ(scrollback_lines({}, 5), "");
}

TEST(Frame, Facts) {
    PaneFacts f;
    ASSERT_TRUE(parse_facts("80 24 3 5 0 120 2000 3\n", f));
    EXPECT_EQ(f.cols, 80);
    EXPECT_EQ(f.rows, 24);
    EXPECT_EQ(f.cursor_x, 3);
    EXPECT_EQ(f.cursor_y, 5);
    EXPECT_FALSE(f.cursor_on);
    EXPECT_EQ(f.history, 120);
    EXPECT_EQ(f.history_limit, 2000);
    EXPECT_EQ(f.window_panes, 3);
    for (const char* bad : {"", "80 24 3 5 1 120 2000", "80 24 3 5 1 120 2000 3 x", "80 x 3 5 1 120 2000 3",
                            "-1 24 3 5 1 120 2000 3", "   \n"})
        EXPECT_FALSE(parse_facts(bad, f)) << bad;
}

TEST(Frame, EventNames) {
    EXPECT_EQ(output_event_name("%3"), "terminal-output-pane3");
    EXPECT_EQ(output_event_name("%12"), "terminal-output-pane12");
    EXPECT_EQ(output_event_name("%1%2"), "terminal-output-pane1pane2");
    EXPECT_EQ(size_event_name("%12"), "terminal-size-pane12");
}

}  // namespace
}  // namespace skiv::pty_bridge
