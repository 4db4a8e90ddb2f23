/*
 * Builds the escape sequences that repaint a terminal from captured screen text. A caller first
 * compares two captures to learn how far the screen scrolled, then passes that count on with the
 * new capture.
 */
#include "pty_bridge/frames.hpp"

#include <algorithm>
#include <vector>

#include "util/text.hpp"

namespace skiv::pty_bridge {

std::string output_event_name(std::string_view pane_id) {
    return "terminal-output-" + text::replace_all(pane_id, "%", "pane");
}

std::size_t compute_scroll_delta(std::string_view previous, std::string_view current, std::uint16_t rows) {
    if (current.empty() || previous.empty() || rows == 0) return 0;
    std::vector<std::string_view> pl = text::lines(previous), cl = text::lines(current);
    if (pl.size() > rows) pl.resize(rows);
    if (cl.size() > rows) cl.resize(rows);
    if (pl.size() < 2 || cl.empty() || text::trim(cl[0]).empty()) return 0;
    // Two matching lines guard against a chance repeat. With 3 rows, "a b c" then "b c d" matches
    // b and c at offset 1, giving 1.
    const std::size_t need = std::min<std::size_t>(2, cl.size());
    for (std::size_t i = 1; i < pl.size(); ++i) {
        if (pl[i] != cl[0]) continue;
        std::size_t run = 1;
        while (run < cl.size() && run < pl.size() - i && pl[i + run] == cl[run]) ++run;
        if (run >= need) return i;
    }
    return 0;
}

std::string build_frame(std::string_view screen, std::uint16_t rows, std::size_t delta) {
    std::string out;
    if (rows > 0 && delta > 0) {
        out += "\x1b[" + std::to_string(rows) + ";1H";
        out.append(delta, '\n');
    }
    out += "\x1b[0m\x1b[H";
    std::vector<std::string_view> lines = text::lines(screen);
    const std::size_t n = std::min<std::size_t>(rows, lines.size());
    for (std::size_t k = 1; k <= n; ++k) {
        if (k > 1) out += "\x1b[" + std::to_string(k) + ";1H";
        out.append(lines[k - 1]);
        // Erased after the text, since the row may still show the tail of a longer old line.
        out += "\x1b[K";
    }
    out += "\x1b[J";
    return out;
}

}  // namespace skiv::pty_bridge
