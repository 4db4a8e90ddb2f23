// The relay's payloads: clear, history and screen frames.
#include "terminals/frames.hpp"

#include <algorithm>
#include <charconv>

#include "util/text.hpp"

namespace skiv::pty_bridge {

namespace {

std::string csi_position(std::size_t row, std::size_t col) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
}

template <class T>
bool number(std::string_view word, T& out) {
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
    return ec == std::errc() && end == word.data() + word.size();
}

}  // namespace

std::string output_event_name(std::string_view pane_id) {
    return "terminal-output-" + text::replace_all(pane_id, "%", "pane");
}

std::string size_event_name(std::string_view pane_id) {
    return "terminal-size-" + text::replace_all(pane_id, "%", "pane");
}

bool parse_facts(std::string_view text, PaneFacts& out) {
    std::vector<std::string_view> words;
    std::string_view rest = text::trim(text);
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        words.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    if (words.size() != 8) return false;
    int flag = 0;
    PaneFacts f;
    if (!number(words[0], f.cols) || !number(words[1], f.rows) || !number(words[2], f.cursor_x) ||
        !number(words[3], f.cursor_y) || !number(words[4], flag) || !number(words[5], f.history) ||
        !number(words[6], f.history_limit) || !number(words[7], f.window_panes))
        return false;
    f.cursor_on = flag != 0;
    out = std::move(f);
    return true;
}

std::string scrollback_lines(const std::vector<std::string_view>& lines, std::uint16_t rows) {
    if (lines.empty() || rows == 0) return {};
    // Home, plain attributes, blank screen (never the frame marker's order).
    std::string out = "\x1b[H\x1b[0m\x1b[2J";
    for (std::string_view line : lines) {
        out.append(line);
        out += "\r\n";
    }
    // The lines still on the screen leave it from the last row.
    const std::size_t left = std::min<std::size_t>(lines.size(), rows - 1u);
    if (left > 0) {
        out += csi_position(rows, 1);
        out.append(left, '\n');
    }
    return out;
}

std::string build_frame(const std::vector<std::string_view>& scrolled, std::string_view screen,
                        const PaneFacts& facts) {
    std::string out = scrollback_lines(scrolled, facts.rows);
    out += "\x1b[0m\x1b[H";
    std::vector<std::string_view> lines = text::lines(screen);
    const std::size_t n = std::min<std::size_t>(facts.rows, lines.size());
    for (std::size_t k = 1; k <= n; ++k) {
        if (k > 1) out += csi_position(k, 1);
        out.append(lines[k - 1]);
        out += "\x1b[K";
    }
    out += "\x1b[J";
    if (facts.rows > 0) {
        out += csi_position(std::min<std::size_t>(facts.cursor_y, facts.rows - 1u) + 1, std::size_t{facts.cursor_x} + 1);
        out += facts.cursor_on ? "\x1b[?25h" : "\x1b[?25l";
    }
    return out;
}

}  // namespace skiv::pty_bridge
