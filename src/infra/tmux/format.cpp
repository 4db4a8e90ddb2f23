#include "infra/tmux/format.hpp"

namespace skiv::tmux {

std::string escape_format(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '#') out.push_back('#');
        out.push_back(c);
    }
    return out;
}

}  // namespace skiv::tmux
