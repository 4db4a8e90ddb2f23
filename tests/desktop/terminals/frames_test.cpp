// Frame building of the terminal relay, and the reading of tmux's facts.

#include <gtest/gtest.h>

#include "terminals/frames.hpp"

namespace skiv::pty_bridge {
namespace {

// Fields without a parameter here, such as the history counts, keep the defaults of PaneFacts. The
// cursor is given as tmux counts it, from 0, while the frames count from 1: facts(5, 4, 1, 2) ends
// its frame with a move to 3;2, row 3 and column 2.
PaneFacts facts(std::uint16_t cols, std::uint16_t rows, std::uint16_t x, std::uint16_t y, bool on = true) {
    PaneFacts f;
    f.cols = cols;
    f.rows = rows;
    f.cursor_x = x;
    f.cursor_y = y;
    f.cursor_on = on;
    return f;
}

// The views in `scrolled` point at string literals, so they stay valid for the whole test.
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
    // A frame is the lines that left the screen, then the marker, the rows, the erase below and
    // the cursor. Every line in `scrolled` must leave the top, and no blank row with it, so the
    // newlines sent from the last row number the smaller of the lines and rows - 1. Two lines on
    // four rows need 2; four lines on two rows need 1, as the first three went while they were
    // written; two lines on one row need none.
    for (const auto& c : cases) EXPECT_EQ(build_frame(c.scrolled, paint(c.screen, c.facts)), c.frame) << c.name;
}

// Both screens are painted with the same `facts`, so they have the same size and the comparison
// row by row applies.
struct ChangeCase {
    const char* name;
    std::string before, now;
    PaneFacts facts;
    std::string rows;  // what the frame writes between the marker and the cursor
};

TEST(Frame, OnlyTheChangedRowsAreWrittenEachFromItsAttributes) {
    const ChangeCase cases[] = {
        {"one row of three", "a\nb\nc\n", "a\nB\nc\n", facts(5, 3, 0, 0), "\x1b[2;1HB\x1b[K"},
        {"the first row needs no move", "a\nb\n", "A\nb\n", facts(5, 2, 0, 0), "A\x1b[K"},
        {"nothing but the cursor", "a\nb\n", "a\nb\n", facts(5, 2, 0, 0), ""},
        {"colour set two rows up", "\x1b[31mred\nr2\nr3\n", "\x1b[31mred\nr2\nR3\n", facts(5, 3, 0, 0),
         "\x1b[3;1H\x1b[0;31mR3\x1b[K"},
        {"colour ended on the row before", "\x1b[1;31ma\x1b[0mb\nc\n", "\x1b[1;31ma\x1b[0mb\nC\n", facts(5, 2, 0, 0),
         "\x1b[2;1HC\x1b[K"},
        // Row 3 starts with what row 2 leaves: nothing to set again.
        {"two rows in a row", "\x1b[31ma\nb\nc\n", "\x1b[31ma\nB\x1b[44m\nC\n", facts(5, 3, 0, 0),
         "\x1b[2;1H\x1b[0;31mB\x1b[44m\x1b[K\x1b[3;1HC\x1b[K"},
        {"two rows apart, the pen still set", "\x1b[31ma\nb\nc\n", "\x1b[31mA\nb\nC\n", facts(5, 3, 0, 0),
         "\x1b[31mA\x1b[K\x1b[3;1HC\x1b[K"},
        {"a change of attributes reaches the rows after", "\x1b[31ma\nb\nc\n", "\x1b[31ma\x1b[39m\nB\nC\n", facts(5, 3, 0, 0),
         "\x1b[31ma\x1b[39m\x1b[K\x1b[2;1HB\x1b[K\x1b[3;1HC\x1b[K"},
        {"a row turned empty", "a\nb\n", "a\n\n", facts(5, 2, 0, 0), "\x1b[2;1H\x1b[K"},
        // The rows past the captured lines are erased with the background
        // the last line leaves, as the erase below does in a whole repaint.
        {"rows past the captured lines", "a\nb\nc\n", "\x1b[44ma\n", facts(5, 3, 0, 0),
         "\x1b[44ma\x1b[K\x1b[2;1H\x1b[K\x1b[3;1H\x1b[K"},
        {"a row erased on a background", "\x1b[44mx\ny\n", "\x1b[44mx\nz\n", facts(5, 2, 0, 0),
         "\x1b[2;1H\x1b[0;44mz\x1b[K"},
        // The same attributes set otherwise leave the rows after alone.
        {"attributes written otherwise", "\x1b[31m\x1b[44ma\nb\n", "\x1b[44;31ma\nb\n", facts(5, 2, 0, 0),
         "\x1b[44;31ma\x1b[K"},
    };
    // The marker resets the attributes, so a row written alone must first set what the rows above
    // would have left. In "two rows in a row", row 2 starts red and gets 0;31 before its B; row 3
    // starts with 31 and 44, which is what the terminal holds after row 2, so C follows its move
    // directly.
    for (const auto& c : cases) {
        const Painted before = paint(c.before, c.facts);
        // The same ending fits every case because their facts all put a visible cursor at 0,0.
        const std::string cursor = "\x1b[1;1H\x1b[?25h";
        // No erase below the rows is expected here: with an earlier painting, rows that are no
        // longer captured are erased one at a time.
        EXPECT_EQ(build_frame({}, paint(c.now, c.facts), &before), "\x1b[0m\x1b[H" + c.rows + cursor) << c.name;
    }
}

TEST(Frame, TheWholeScreenIsRepaintedAfterAScrollOrAtAnotherSize) {
    const Painted before = paint("a\nb\n", facts(5, 2, 0, 0));
    const Painted now = paint("b\nc\n", facts(5, 2, 0, 1));
    // Row 2 turns from b to c and row 1 from a to b, but the comparison does not matter: the
    // scrolled line is written on a cleared screen, so nothing of the earlier painting is left to
    // build on.
    EXPECT_EQ(build_frame({"a"}, now, &before),
              "\x1b[H\x1b[0m\x1b[2Ja\r\n\x1b[2;1H\n\x1b[0m\x1b[Hb\x1b[K\x1b[2;1Hc\x1b[K\x1b[J\x1b[2;1H\x1b[?25h");
    // One column or one row more is enough to make the earlier painting useless, so the frame has
    // to equal the one built without it.
    const Painted wider = paint("b\nc\n", facts(6, 2, 0, 1));
    EXPECT_EQ(build_frame({}, wider, &before), build_frame({}, wider));
    const Painted taller = paint("b\nc\n", facts(5, 3, 0, 1));
    EXPECT_EQ(build_frame({}, taller, &before), build_frame({}, taller));
}

// The expected text is a normal form: "44;31;1" reads as "1;31;44", so two rows can be compared by
// their strings. A code that ends an attribute leaves nothing behind, 22 ends both 1 and 2, and an
// empty parameter counts as 0, which is why "31;;7" leaves 7.
TEST(Frame, AttributesReadTheSameWhateverSequencesSetThem) {
    // The attributes the second row starts with, after the first.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", ""},
        {"\x1b[31mred\x1b[32mgreen", "32"},
        {"\x1b[1;4:3;38;5;100;48;2;1;2;3mx", "1;4:3;38;5;100;48;2;1;2;3"},
        {"\x1b[38:2::1:2:3m\x1b[58;5;9m", "38:2::1:2:3;58;5;9"},
        {"\x1b[44;31;1m", "1;31;44"},
        {"\x1b[1;2mx\x1b[22m", ""},
        {"\x1b[31mx\x1b[0;1m", "1"},
        {"\x1b[31mx\x1b[m", ""},
        {"\x1b[31;;7m", "7"},
        {"\x1b[7;9m\x1b[27m", "9"},
        {"\x1b[4m\x1b[4:0m", ""},
        {"\x1b[53;5m\x1b[55;25m", ""},
        {"\x1b[39;49;59m", ""},
        {"\x1b[12;31m", "31;12"},
        {"\x1b[12m\x1b[0m", ""},
        {"\x1b[?5m\x1b[31", ""},  // no SGR: a private one, and one cut short
    };
    for (const auto& [line, pen] : cases) {
        const Painted p = paint(line + "\nnext\n", facts(10, 2, 0, 0));
        // A row's pen is what it starts with, so row 2 shows what the sequences in row 1 add up
        // to.
        EXPECT_EQ(p.rows[1].pen, pen) << line;
        // "next" holds no sequence, so the pen at the end of the screen is still the one row 2
        // started with.
        EXPECT_EQ(p.end_pen, pen) << line;
    }
}

TEST(Frame, TheMarkerStartsTheRepaintOnly) {
    // The scroll lock finds the repaint by the marker: the lines before it
    // must never hold it.
    const std::string frame = build_frame({"a", "b"}, paint("c\n", facts(5, 3, 0, 0)));
    // The scrolled part begins with the same two sequences in the opposite order, home before
    // reset, so a search for the marker first hits the one right before the repainted c.
    EXPECT_EQ(frame.find("\x1b[0m\x1b[H"), frame.find("\x1b[0m\x1b[Hc"));
    EXPECT_TRUE(kClearPayload.ends_with("\x1b[0m\x1b[H"));
    // Without scrolled lines nothing may be written, not even the clearing of the screen;
    // otherwise a frame that changes one row would wipe the others.
    EXPECT_EQ(scrollback_lines({}, 5), "");
}

TEST(Frame, Facts) {
    PaneFacts f;
    ASSERT_TRUE(parse_facts("80 24 3 5 0 120 2000 3 1 4242 1766030000\n", f));
    // The fifth word, 0, hides the cursor and the ninth, 1, says the pane has a pipe. The last two
    // words are kept together as one text that identifies the server.
    EXPECT_EQ(f.cols, 80);
    EXPECT_EQ(f.rows, 24);
    EXPECT_EQ(f.cursor_x, 3);
    EXPECT_EQ(f.cursor_y, 5);
    EXPECT_FALSE(f.cursor_on);
    EXPECT_EQ(f.history, 120);
    EXPECT_EQ(f.history_limit, 2000);
    EXPECT_EQ(f.window_panes, 3);
    EXPECT_TRUE(f.piped);
    EXPECT_EQ(f.server, "4242 1766030000");
    // Too few words, one too many, a word that is no number, a negative size and a blank line are
    // all refused.
    for (const char* bad : {"", "80 24 3 5 1 120 2000 3 1 4242", "80 24 3 5 1 120 2000 3 0 4242 17 x",
                            "80 x 3 5 1 120 2000 3 0 4242 17", "-1 24 3 5 1 120 2000 3 0 4242 17",
                            "80 24 3 5 1 120 2000 3 0 4242 x", "   \n"})
        EXPECT_FALSE(parse_facts(bad, f)) << bad;

    // The server alone, also where the pane's words are blank.
    EXPECT_EQ(facts_server("80 24 3 5 0 120 2000 3 1 4242 1766030000\n"), "4242 1766030000");
    EXPECT_EQ(facts_server("         4242 1766030000\n"), "4242 1766030000");
    EXPECT_EQ(facts_server("4242 17"), "4242 17");
    // The last two words must both be numbers; what stands before them is not looked at.
    for (const char* bad : {"", "4242", "80 24 x 17", "80 24 4242 x", "  \n"})
        EXPECT_EQ(facts_server(bad), std::nullopt) << bad;
}

// Each % becomes "pane", wherever it stands, so "%1%2" gives "pane1pane2".
TEST(Frame, EventNames) {
    EXPECT_EQ(output_event_name("%3"), "terminal-output-pane3");
    EXPECT_EQ(output_event_name("%12"), "terminal-output-pane12");
    EXPECT_EQ(output_event_name("%1%2"), "terminal-output-pane1pane2");
    EXPECT_EQ(size_event_name("%12"), "terminal-size-pane12");
    EXPECT_EQ(gone_event_name("%12"), "terminal-gone-pane12");
}

}  // namespace
}  // namespace skiv::pty_bridge
