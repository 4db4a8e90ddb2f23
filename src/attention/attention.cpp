/*
 * Turns a pane's foreground command and screen text into a reason why a human is wanted. classify
 * goes from cheap to costly: the command name alone settles a shell or a foreign program, and only
 * for the remaining ones is the screen captured and searched. The text tests work on a plain
 * string and need no tmux.
 */
#include "attention/attention.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include "infra/tmux/controller.hpp"
#include "util/text.hpp"

namespace skiv::attention {

namespace {

constexpr std::string_view kIdleMarker = "\xE2\x9D\xAF";  // U+276F

// Whether the last `lines` lines of the capture hold one of the markers.
bool prompt_in_tail(std::string_view captured, std::size_t lines, std::initializer_list<std::string_view> markers) {
    std::vector<std::string_view> all = text::lines(captured);
    // With 5 lines asked for, a capture of 12 starts at index 7. A capture of 3 starts at 0,
    // because the unsigned subtraction would wrap.
    std::size_t from = all.size() > lines ? all.size() - lines : 0;
    std::string tail;
    for (std::size_t i = from; i < all.size(); ++i) {
        if (i > from) tail += '\n';
        tail += all[i];
    }
    for (std::string_view marker : markers)
        if (tail.find(marker) != std::string::npos) return true;
    return false;
}

}  // namespace

bool has_permission_prompt(std::string_view captured) {
    return prompt_in_tail(captured, 5, {"[Y/n]", "[y/N]", "Do you want to", "allow this action"});
}

bool has_permission_prompt_in_window(std::string_view captured) {
    return prompt_in_tail(captured, 8,
                          {"[Y/n]", "[y/N]", "Do you want to", "allow this action", "Allow?", "Allow Bash",
                           "Allow Read", "Allow Write", "Allow Edit"});
}

bool is_idle_at_prompt(std::string_view captured) {
    std::vector<std::string_view> all = text::lines(captured);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        std::string_view line = text::trim(*it);
        // Blank rows below the prompt are passed over; the lowest line with text then decides
        // alone, so a prompt character further up does not count.
        if (line.empty()) continue;
        return line == ">" || line.ends_with(kIdleMarker);
    }
    return false;
}

bool is_shell(std::string_view command) {
    const std::string lower = text::to_lower(command);
    for (std::string_view shell : {"bash", "zsh", "fish", "sh", "dash"})
        if (lower == shell) return true;
    return false;
}

boost::asio::awaitable<std::optional<Reason>> classify(tmux::PaneInfo pane, std::uint32_t capture_lines) {
    if (is_shell(pane.current_command)) co_return Reason::ProcessExited;
    const std::string command = text::to_lower(pane.current_command);
    if (command != "claude" && command != "node") co_return std::nullopt;
    auto captured = co_await TmuxController().capture_pane(pane.pane_id, capture_lines);
    if (!captured) co_return std::nullopt;
    // Tested before idleness, so a capture that satisfies both tests gives PermissionPrompt.
    if (has_permission_prompt(*captured)) co_return Reason::PermissionPrompt;
    if (is_idle_at_prompt(*captured)) co_return Reason::IdleAtPrompt;
    co_return std::nullopt;
}

}  // namespace skiv::attention
