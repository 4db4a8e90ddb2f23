#pragma once
// What a relay sends the interface's terminal: the clear payload, the
// history, and frames that repaint the visible screen after pushing the
// lines that scrolled off into the terminal's scrollback.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace skiv::pty_bridge {

// Erase the screen, reset attributes, cursor home. Its last seven bytes are
// the frame marker the interface's scroll lock looks for.
inline constexpr std::string_view kClearPayload = "\x1b[2J\x1b[0m\x1b[H";

// "terminal-output-" and the pane id with every '%' turned into "pane".
std::string output_event_name(std::string_view pane_id);

// How many lines the screen scrolled from `previous` to `current`, judged
// from the first `rows` lines of each: the smallest offset at which the new
// top line (not blank) and the line after it continue the old screen; 0 when
// none does. Always smaller than `rows`.
std::size_t compute_scroll_delta(std::string_view previous, std::string_view current, std::uint16_t rows);

// The frame for `screen`: with `delta` > 0 the cursor first goes to the last
// row and feeds `delta` lines, then each of the first `rows` lines is
// painted at its row and the rest of the screen erased.
std::string build_frame(std::string_view screen, std::uint16_t rows, std::size_t delta);

}  // namespace skiv::pty_bridge
