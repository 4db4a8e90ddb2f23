// The relay's payloads: clear, history and screen frames.
#include "terminals/frames.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "util/text.hpp"

namespace skiv::pty_bridge {

namespace {

// Rows and columns count from 1 here, as the terminal counts them, so callers holding counts from
// 0 add one first.
std::string csi_position(std::size_t row, std::size_t col) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
}

// Accepts a word only when the number takes up all of it: "12x", an empty word and a value too
// large for T all fail. A failed parse leaves `out` as it was.
template <class T>
bool number(std::string_view word, T& out) {
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
    return ec == std::errc() && end == word.data() + word.size();
}

// Gives at least one part, and keeps empty ones: "" yields one empty part and "1;;3" yields "1",
// "" and "3". Pen::apply relies on this, because a bare ESC "[m" must still come through as one
// empty parameter, the reset. The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t cut = text.find(at);
        parts.push_back(text.substr(0, cut));
        if (cut == std::string_view::npos) return parts;
        text.remove_prefix(cut + 1);
    }
}

// The attributes SGR sequences leave, one slot per kind: a later parameter
// of a kind replaces the earlier one, so one set of attributes reads the
// same whatever sequences led to it. Parameters of no known kind are kept
// in order.
class Pen {
public:
    // The parameters of one SGR sequence (between ESC "[" and "m").
    void apply(std::string_view params) {
        const std::vector<std::string_view> p = split(params, ';');
        for (std::size_t i = 0; i < p.size(); ++i) {
            const std::string_view param = p[i];
            int code = 0;
            // The code is the number before any colon, so "4:3" counts as 4. An empty parameter
            // skips the parse and keeps code 0.
            if (!param.empty() && !number(param.substr(0, param.find(':')), code)) {
                other_.emplace_back(param);
                continue;
            }
            switch (code) {
                // The reset drops the unknown parameters in other_ too, so that list cannot grow
                // past the next reset.
                case 0: *this = Pen{}; break;  // also an empty parameter
                case 1: case 2: case 3: case 5: case 6: case 7: case 8: case 9: case 53:
                    set(code, true);
                    break;
                // One code ends both bold and faint, so both flags go; 25 below does the same for
                // the two blink rates.
                case 22:
                    set(1, false);
                    set(2, false);
                    break;
                // These codes lie 20 above the flag they end: 23 ends 3, 27 ends 7.
                case 23: case 27: case 28: case 29: set(code - 20, false); break;
                case 25:
                    set(5, false);
                    set(6, false);
                    break;
                case 55: set(53, false); break;
                case 4: underline_ = param == "4:0" ? std::string() : std::string(param); break;
                // Double underline shares the slot with 4 and its colon forms, so whichever comes
                // later wins and 24 ends either.
                case 21: underline_ = param; break;
                case 24: underline_.clear(); break;
                case 39: fg_.clear(); break;
                case 49: bg_.clear(); break;
                case 59: line_colour_.clear(); break;
                case 38: case 48: case 58: {
                    // 5;index or 2;r;g;b follow as parameters of their own,
                    // unless written with colons inside this one.
                    std::size_t more = 0;
                    // For "38;5;196" `more` is 2, for "38;2;10;20;30" it is 4. A colour written as
                    // "38:5:196" is complete in itself and keeps 0.
                    if (param.find(':') == std::string_view::npos && i + 1 < p.size())
                        more = p[i + 1] == "5" ? 2 : p[i + 1] == "2" ? 4 : 0;
                    if (param.find(':') == std::string_view::npos && (more == 0 || i + more >= p.size())) {
                        other_.emplace_back(param);
                        break;
                    }
                    std::string colour(param);
                    for (std::size_t k = 1; k <= more; ++k) (colour += ';') += p[i + k];
                    // Steps over the parameters joined into the colour; otherwise the 5 of
                    // "38;5;196" would be read again as blink.
                    i += more;
                    (code == 38 ? fg_ : code == 48 ? bg_ : line_colour_) = std::move(colour);
                    break;
                }
                default:
                    if ((code >= 30 && code <= 37) || (code >= 90 && code <= 97)) fg_ = param;
                    else if ((code >= 40 && code <= 47) || (code >= 100 && code <= 107)) bg_ = param;
                    else other_.emplace_back(param);
            }
        }
    }

    // Every SGR sequence in a captured line, in order.
    void apply_line(std::string_view line) {
        // Walks from one ESC to the next. In "\x1b[1;31mX" the parameters are "1;31" and the final
        // byte is "m", where the search goes on. A sequence cut off by the end of the line changes
        // nothing.
        for (std::size_t at = line.find('\x1b'); at != std::string_view::npos; at = line.find('\x1b', at + 1)) {
            if (at + 1 >= line.size() || line[at + 1] != '[') continue;
            std::size_t k = at + 2;
            while (k < line.size() && line[k] >= 0x30 && line[k] <= 0x3f) ++k;
            const std::string_view params = line.substr(at + 2, k - at - 2);
            while (k < line.size() && line[k] >= 0x20 && line[k] <= 0x2f) ++k;
            if (k >= line.size()) return;
            const bool plain = params.find_first_of("<=>?") == std::string_view::npos;
            // An "m" that follows intermediate bytes, or whose parameters hold a private marker
            // such as ">", is a different control and must not touch the attributes.
            if (line[k] == 'm' && k == at + 2 + params.size() && plain) apply(params);
            at = k;
        }
    }

    // The parameters that set these attributes after a reset; empty for none.
    std::string params() const {
        // The fixed order makes equal attributes give equal text: both "1;31" and "31;1" come out
        // as "1;31". build_frame compares these strings, so another order per call would cause
        // needless output.
        std::string out;
        auto add = [&out](std::string_view part) {
            if (part.empty()) return;
            if (!out.empty()) out += ';';
            out += part;
        };
        for (int code : kFlags)
            if (flags_ & bit(code)) add(std::to_string(code));
        add(underline_);
        add(fg_);
        add(bg_);
        add(line_colour_);
        for (const auto& param : other_) add(param);
        return out;
    }

private:
    static constexpr int kFlags[] = {1, 2, 3, 5, 6, 7, 8, 9, 53};
    // Codes 1 to 9 use the bit of their own number; 53 would be shifted beyond 32 bits, so it
    // takes the free bit 10.
    static std::uint32_t bit(int code) { return code == 53 ? 1u << 10 : 1u << code; }
    void set(int code, bool on) { flags_ = on ? flags_ | bit(code) : flags_ & ~bit(code); }

    std::uint32_t flags_ = 0;
    std::string underline_, fg_, bg_, line_colour_;
    std::vector<std::string> other_;
};

}  // namespace

std::string output_event_name(std::string_view pane_id) {
    return "terminal-output-" + text::replace_all(pane_id, "%", "pane");
}

std::string size_event_name(std::string_view pane_id) {
    return "terminal-size-" + text::replace_all(pane_id, "%", "pane");
}

std::string gone_event_name(std::string_view pane_id) {
    return "terminal-gone-" + text::replace_all(pane_id, "%", "pane");
}

// Needs exactly eleven numbers with single spaces between them; a doubled space makes an empty
// word and fails. `out` is written only after every word has parsed, so a refused text leaves the
// caller's facts intact.
bool parse_facts(std::string_view text, PaneFacts& out) {
    std::vector<std::string_view> words;
    std::string_view rest = text::trim(text);
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        words.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    if (words.size() != 11) return false;
    int flag = 0, pipe = 0;
    long pid = 0, started = 0;
    PaneFacts f;
    if (!number(words[0], f.cols) || !number(words[1], f.rows) || !number(words[2], f.cursor_x) ||
        !number(words[3], f.cursor_y) || !number(words[4], flag) || !number(words[5], f.history) ||
        !number(words[6], f.history_limit) || !number(words[7], f.window_panes) || !number(words[8], pipe) ||
        !number(words[9], pid) || !number(words[10], started))
        return false;
    f.cursor_on = flag != 0;
    f.piped = pipe != 0;
    // Process id and start time are checked as numbers but kept as text, in the same form
    // facts_server returns.
    f.server = std::string(words[9]) + " " + std::string(words[10]);
    out = std::move(f);
    return true;
}

// Looks only at the last two words, whatever stands before them: "80 24 123 456" gives "123 456".
// It can thus name the server even where parse_facts refuses the text.
std::optional<std::string> facts_server(std::string_view text) {
    text = text::trim(text);
    const std::size_t space = text.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::size_t before = text.substr(0, space).rfind(' ');
    const std::string_view pid = text.substr(before == std::string_view::npos ? 0 : before + 1,
                                             space - (before == std::string_view::npos ? 0 : before + 1));
    const std::string_view started = text.substr(space + 1);
    long a = 0, b = 0;
    if (!number(pid, a) || !number(started, b)) return std::nullopt;
    return std::string(pid) + " " + std::string(started);
}

// Writes the lines so that they all end up in the terminal's scroll-back, counting one screen row
// per line. With 24 rows, 30 lines push 7 out by themselves and leave 23, which the closing
// newlines push out. Zero rows must return early, since `rows - 1u` would wrap round.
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

// Captured lines carry attributes over from one to the next, so each row is stored with the pen in
// force at its start. After "\x1b[31mred" the next row has pen "31", and build_frame can then
// write that row alone.
Painted paint(std::string_view screen, const PaneFacts& facts) {
    Painted p;
    p.cols = facts.cols;
    p.cursor_x = facts.cursor_x;
    p.cursor_y = facts.cursor_y;
    p.cursor_on = facts.cursor_on;
    const std::vector<std::string_view> lines = text::lines(screen);
    p.captured = std::min<std::size_t>(facts.rows, lines.size());
    p.rows.reserve(facts.rows);
    Pen pen;
    for (std::size_t k = 0; k < p.captured; ++k) {
        p.rows.push_back({pen.params(), std::string(lines[k])});
        pen.apply_line(lines[k]);
    }
    p.end_pen = pen.params();
    // Rows below the captured text are empty and start with the final pen, so there is one entry
    // per screen row.
    p.rows.resize(facts.rows, Painted::Row{p.end_pen, {}});
    return p;
}

// Writes only the rows that differ from `shown` when that is still what the terminal displays.
// With no `shown`, another size, or scrolled lines, which blank the screen first, it paints
// everything.
std::string build_frame(const std::vector<std::string_view>& scrolled, const Painted& now, const Painted* shown) {
    const std::size_t rows = now.rows.size();
    std::string out = scrollback_lines(scrolled, static_cast<std::uint16_t>(rows));
    out += "\x1b[0m\x1b[H";
    if (shown && scrolled.empty() && shown->cols == now.cols && shown->rows.size() == rows) {
        // The cursor is home and the attributes plain: each changed row is
        // written from the attributes it starts with.
        std::string_view pen;
        for (std::size_t k = 0; k < rows; ++k) {
            const Painted::Row& row = now.rows[k];
            if (row == shown->rows[k]) continue;
            if (k > 0) out += csi_position(k + 1, 1);
            if (row.pen != pen) out += row.pen.empty() ? "\x1b[0m" : "\x1b[0;" + row.pen + "m";
            out += row.text;
            out += "\x1b[K";
            // The terminal now has the attributes this row ended with, which are those the next
            // row starts with. Skipped rows send nothing and leave them unchanged, so a later row
            // gets an SGR sequence only if its pen differs.
            pen = k + 1 < now.captured ? now.rows[k + 1].pen : now.end_pen;
        }
    } else {
        // No pens are needed here: after the reset all captured rows go out in order, and
        // attributes flow from row to row as they did in the capture.
        for (std::size_t k = 1; k <= now.captured; ++k) {
            if (k > 1) out += csi_position(k, 1);
            out += now.rows[k - 1].text;
            out += "\x1b[K";
        }
        // Clears what lies below the last captured row; with nothing captured the cursor is still
        // home, so the whole screen goes.
        out += "\x1b[J";
    }
    if (rows > 0) {
        // The cursor counts from 0 in the facts and from 1 in the sequence: cursor_y 5 becomes row
        // 6. A cursor below the last row is held on it, and the guard above keeps `rows - 1` from
        // wrapping.
        out += csi_position(std::min<std::size_t>(now.cursor_y, rows - 1) + 1, std::size_t{now.cursor_x} + 1);
        out += now.cursor_on ? "\x1b[?25h" : "\x1b[?25l";
    }
    return out;
}

}  // namespace skiv::pty_bridge
