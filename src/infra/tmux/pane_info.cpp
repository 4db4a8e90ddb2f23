/*
 * Splits a tab-separated pane listing into PaneInfo records, one for each line that fills five
 * fields, with the third read as a process id by parse_pid.
 */
#include "infra/tmux/pane_info.hpp"

#include <array>
#include <charconv>

#include "util/text.hpp"

namespace skiv::tmux {
namespace {

// Gives 0 for anything but a plain decimal number that fits 32 bits: "-5", "12a" and "4294967296"
// all become 0, and the pane is still listed.
std::uint32_t parse_pid(std::string_view s) {
    if (s.empty()) return 0;
    for (char c : s)
        if (c < '0' || c > '9') return 0;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    return v;
}

}  // namespace

std::vector<PaneInfo> parse_pane_listing(std::string_view listing) {
    std::vector<PaneInfo> panes;
    for (std::string_view line : text::lines(listing)) {
        std::array<std::string_view, 5> parts;
        std::size_t n = 0;
        std::size_t start = 0;
        while (n < parts.size()) {
            std::size_t tab = line.find('\t', start);
            parts[n++] = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        // A line with three tabs ends with n at 4 and is dropped without an error.
        if (n < parts.size()) continue;
        panes.push_back(PaneInfo{std::string(parts[0]), std::string(parts[1]), parse_pid(parts[2]),
                                 std::string(parts[3]), std::string(parts[4])});
    }
    return panes;
}

}  // namespace skiv::tmux
