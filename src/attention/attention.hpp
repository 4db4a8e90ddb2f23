#pragma once
// Whether a session waits for a human, judged from the first pane of its
// window: the agent program has exited (a shell is back in the foreground),
// asks for permission, or sits idle at its input prompt.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "infra/tmux/pane_info.hpp"

namespace skiv::attention {

enum class Reason { ProcessExited, PermissionPrompt, IdleAtPrompt };

// Whether the last five lines of a capture hold "[Y/n]", "[y/N]",
// "Do you want to" or "allow this action".
bool has_permission_prompt(std::string_view captured);

// The desktop window's wider test: the last eight lines, and besides those
// four markers "Allow?", "Allow Bash", "Allow Read", "Allow Write" and
// "Allow Edit".
bool has_permission_prompt_in_window(std::string_view captured);

// Whether the last non-blank line, trimmed, ends with U+276F or is exactly ">".
bool is_idle_at_prompt(std::string_view captured);

// Whether a pane's current command, lower-cased, is one of the shells an
// exited agent program leaves behind.
bool is_shell(std::string_view command);

// The reason the pane shows, if any. The pane's screen (`capture_lines` lines
// of history) is captured only while the agent program ("claude" or "node")
// is in the foreground; a pane that goes away meanwhile shows nothing.
boost::asio::awaitable<std::optional<Reason>> classify(tmux::PaneInfo pane, std::uint32_t capture_lines);

}  // namespace skiv::attention
