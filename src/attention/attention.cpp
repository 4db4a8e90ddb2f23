#include "attention/attention.hpp"

#include <string>
#include <vector>

#include "infra/tmux/controller.hpp"
#include "util/text.hpp"

namespace skiv::attention {

namespace {

constexpr std::string_view kIdleMarker = "\xE2\x9D\xAF";  // U+276F

}  // namespace

bool has_permission_prompt(std::string_view captured) {
    std::vector<std::string_view> all = text::lines(captured);
    std::size_t from = all.size() > 5 ? all.size() - 5 : 0;
    std::string tail;
    for (std::size_t i = from; i < all.size(); ++i) {
        if (i > from) tail += '\n';
        tail += all[i];
    }
    for (std::string_view marker : {"[Y/n]", "[y/N]", "Do you want to", "allow this action"})
        if (tail.find(marker) != std::string::npos) return true;
    return false;
}

bool is_idle_at_prompt(std::string_view captured) {
    std::vector<std::string_view> all = text::lines(captured);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        std::string_view line = text::trim(*it);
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
    if (has_permission_prompt(*captured)) co_return Reason::PermissionPrompt;
    if (is_idle_at_prompt(*captured)) co_return Reason::IdleAtPrompt;
    co_return std::nullopt;
}

}  // namespace skiv::attention
