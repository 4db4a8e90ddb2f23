#pragma once
// What a relay sends the interface's terminal, which always has the pane's
// own columns and rows: the clear payload, the history, and frames that
// first push the lines that left the pane's top into the terminal's
// scrollback, then repaint the visible screen (or only its changed rows)
// and place the cursor. All terminal output of the relay is built here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skiv::pty_bridge {

// Erase the screen and the scrollback, reset attributes, cursor home. Its
// last seven bytes are the frame marker the interface's scroll lock looks for.
inline constexpr std::string_view kClearPayload = "\x1b[2J\x1b[3J\x1b[0m\x1b[H";

// "terminal-output-" and the pane id with every '%' turned into "pane".
std::string output_event_name(std::string_view pane_id);
// "terminal-size-" and the same: the pane's size, sent before the clear
// payload, so the terminal takes it before the history arrives.
std::string size_event_name(std::string_view pane_id);
// "terminal-gone-" and the same: the relay ended because its pane id names
// another pane now (the tmux server was replaced); views look their pane up
// again.
std::string gone_event_name(std::string_view pane_id);

// What tmux says of a pane, read in the same round trip as its capture.
struct PaneFacts {
    std::uint16_t cols = 0, rows = 0;
    std::uint16_t cursor_x = 0, cursor_y = 0;
    bool cursor_on = true;
    long history = 0;        // lines in the pane's history
    long history_limit = 0;  // the most it keeps
    int window_panes = 1;
    bool piped = false;  // the pane has a pipe (ours or another)
    std::string server;  // the tmux server: its pid and start time
};

// The tmux format of the facts, and its reading; nullopt for any other text.
inline constexpr std::string_view kFactsFormat =
    "#{pane_width} #{pane_height} #{cursor_x} #{cursor_y} #{cursor_flag} #{history_size} #{history_limit} "
    "#{window_panes} #{pane_pipe} #{pid} #{start_time}";
bool parse_facts(std::string_view text, PaneFacts& out);
// The server of the facts alone: tmux answers them for a pane that is not
// there too, with the pane's words blank.
std::optional<std::string> facts_server(std::string_view text);

// Lines pushed into the scrollback: painted from the top of a cleared
// screen, one after another, then scrolled off the top. Empty for no lines.
std::string scrollback_lines(const std::vector<std::string_view>& lines, std::uint16_t rows);

// The screen as a full repaint leaves it on the terminal. tmux's capture
// carries attributes from one line into the next, so each row is kept with
// the attributes it starts with (`pen`: SGR parameters, one canonical text
// for one set of attributes; empty for none) and its text as captured. Rows
// past the captured lines are empty and start with the attributes the last
// captured line ends with, as the erase below it uses them.
struct Painted {
    struct Row {
        std::string pen;
        std::string text;
        bool operator==(const Row&) const = default;
    };
    std::uint16_t cols = 0;
    std::vector<Row> rows;
    std::size_t captured = 0;  // rows that hold a captured line
    std::string end_pen;       // the attributes after the last captured line
    std::uint16_t cursor_x = 0, cursor_y = 0;
    bool cursor_on = true;
    bool operator==(const Painted&) const = default;
};

// The first `facts.rows` lines of a captured screen, and the cursor.
Painted paint(std::string_view screen, const PaneFacts& facts);

// A frame: the lines that scrolled off (maybe none), then the frame marker,
// then the screen, then the cursor placed and shown or hidden. The screen is
// painted whole (each captured line at its row, the rest erased below) or,
// given the screen the terminal shows (`shown`, of the same size), only the
// rows that differ from it are written, each from its own attributes. Only a
// whole repaint erases below (ESC "[J"), so the interface can tell the two.
std::string build_frame(const std::vector<std::string_view>& scrolled, const Painted& now,
                        const Painted* shown = nullptr);

}  // namespace skiv::pty_bridge
