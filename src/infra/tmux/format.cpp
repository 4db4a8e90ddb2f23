/*
 * Prepares text for tmux arguments: escape_format doubles each '#' and then lets literal_argument
 * guard a final ';', so "#a;" becomes "##a\;".
 */
#include "infra/tmux/format.hpp"

namespace skiv::tmux {

std::string literal_argument(std::string_view text) {
    std::string out(text);
    if (!out.empty() && out.back() == ';') out.insert(out.size() - 1, 1, '\\');
    return out;
}

std::string escape_format(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    for (char c : text) {
        if (c == '#') out.push_back('#');
        out.push_back(c);
    }
    return literal_argument(out);
}

}  // namespace skiv::tmux
