#pragma once
// One pane of a tmux pane listing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skiv::tmux {

// The -F format whose lines parse_pane_listing reads.
inline constexpr std::string_view kPaneInfoFormat =
    "#{window_name}\t#{pane_id}\t#{pane_pid}\t#{pane_current_command}\t#{pane_current_path}";

struct PaneInfo {
    std::string window_name;
    std::string pane_id;
    std::uint32_t pane_pid = 0;  // 0 when tmux printed no 32-bit decimal number
    std::string current_command;
    std::string current_path;

    bool operator==(const PaneInfo&) const = default;
};

// One record per line with at least five tab-separated fields; extra fields
// are dropped, shorter lines skipped. Nothing is trimmed.
std::vector<PaneInfo> parse_pane_listing(std::string_view listing);

}  // namespace skiv::tmux
