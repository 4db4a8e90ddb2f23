// Scroll detection and frame building of the terminal relay.

#include <gtest/gtest.h>

#include "pty_bridge/frames.hpp"

namespace skiv::pty_bridge {
namespace {

// Runs tables of cases through compute_scroll_delta, which compares two captured screens and gives
// the lines that left at the top, and through build_frame, which turns a screen, a row count and a
// delta into one string of terminal sequences. The expected frames are compared byte for byte, so
// the order of the sequences counts too. A failing row prints its name and the loop goes on to the
// next.
struct DeltaCase {
    const char* name;
    std::string previous, current;
    std::uint16_t rows;
    std::size_t delta;
};

// The delta is the first offset in the previous screen where the new screen's top line stands and
// its next line follows. For "A B X B C" against "B C", offset 1 fails because X follows B, and
// offset 3 holds. Zero stands for no scroll found.
TEST(ScrollDelta, Cases) {
    const DeltaCase cases[] = {
        {"scrolled by two", "A\nB\nC\nD\n", "C\nD\nE\n", 4, 2},
        {"no previous screen", "", "A\nB\n", 4, 0},
        {"no current screen", "A\nB\n", "", 4, 0},
        {"no rows", "A\nB\nC\n", "B\nC\n", 0, 0},
        {"new top line blank", "A\nB\nC\n", "  \nB\nC\n", 4, 0},
        {"previous screen of one line", "A\n", "A\nB\n", 4, 0},
        {"unchanged screen", "A\nB\nC\n", "A\nB\nC\n", 4, 0},
        {"top found at 1 but not followed, found at 3", "A\nB\nX\nB\nC\n", "B\nC\n", 5, 3},
        {"top found but never followed", "A\nB\nX\nY\n", "B\nC\n", 4, 0},
        {"last line matches a one-line screen", "A\nB\n", "B\n", 4, 1},
        {"last line does not match a longer screen", "A\nB\n", "B\nZ\n", 4, 0},
        {"only the first rows lines count", "A\nB\nC\n", "B\nC\n", 2, 0},
        {"attribute sequences are part of the line", "\x1b[31mA\nB\nC\n", "A\nB\n", 4, 0},
        {"attribute sequences matched exactly", "A\n\x1b[1mB\x1b[0m\nC\n", "\x1b[1mB\x1b[0m\nC\nD\n", 4, 1},
        {"carriage returns before line feeds ignored", "A\r\nB\r\nC\r\n", "B\nC\n", 4, 1},
        {"smallest offset wins", "A\nB\nC\nB\nC\n", "B\nC\n", 5, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compute_scroll_delta(c.previous, c.current, c.rows), c.delta) << c.name;
}

struct FrameCase {
    const char* name;
    std::string screen;
    std::uint16_t rows;
    std::size_t delta;
    std::string frame;
};

// A delta first moves the cursor to the bottom row and sends that many line feeds, so the terminal
// itself scrolls: four rows and delta 2 give "4;1H" and two feeds. Painting then erases the rest
// of each line, and whatever is below the last.
TEST(Frame, Cases) {
    const FrameCase cases[] = {
        {"no rows: only reset, home and erase", "A\nB\n", 0, 3, "\x1b[0m\x1b[H\x1b[J"},
        {"scrolled by two at four rows", "C\nD\nE\n", 4, 2,
         "\x1b[4;1H\n\n\x1b[0m\x1b[HC\x1b[K\x1b[2;1HD\x1b[K\x1b[3;1HE\x1b[K\x1b[J"},
        {"more lines than rows", "A\nB\nC\n", 2, 0, "\x1b[0m\x1b[HA\x1b[K\x1b[2;1HB\x1b[K\x1b[J"},
        {"empty screen", "", 3, 0, "\x1b[0m\x1b[H\x1b[J"},
        {"blank lines are painted too", "A\n\n\n", 3, 0,
         "\x1b[0m\x1b[HA\x1b[K\x1b[2;1H\x1b[K\x1b[3;1H\x1b[K\x1b[J"},
        {"attribute sequences kept as captured", "\x1b[31mred\x1b[39m\n", 1, 0,
         "\x1b[0m\x1b[H\x1b[31mred\x1b[39m\x1b[K\x1b[J"},
        {"line without final line feed", "only", 2, 0, "\x1b[0m\x1b[Honly\x1b[K\x1b[J"},
        {"tenth row", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", 10, 1,
         "\x1b[10;1H\n\x1b[0m\x1b[H1\x1b[K\x1b[2;1H2\x1b[K\x1b[3;1H3\x1b[K\x1b[4;1H4\x1b[K\x1b[5;1H5\x1b[K"
         "\x1b[6;1H6\x1b[K\x1b[7;1H7\x1b[K\x1b[8;1H8\x1b[K\x1b[9;1H9\x1b[K\x1b[10;1H10\x1b[K\x1b[J"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_frame(c.screen, c.rows, c.delta), c.frame) << c.name;
}

// The ending takes 7 of the 11 bytes.
TEST(Frame, ClearPayloadEndsWithTheFrameMarker) {
    EXPECT_EQ(kClearPayload.size(), 11u);
    EXPECT_TRUE(kClearPayload.ends_with("\x1b[0m\x1b[H"));
}

// Every percent sign becomes "pane", not just the leading one.
TEST(Frame, EventNames) {
    EXPECT_EQ(output_event_name("%3"), "terminal-output-pane3");
    EXPECT_EQ(output_event_name("%12"), "terminal-output-pane12");
    EXPECT_EQ(output_event_name("%1%2"), "terminal-output-pane1pane2");
}

}  // namespace
}  // namespace skiv::pty_bridge
