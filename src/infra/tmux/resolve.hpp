#pragma once
// Targets that have to be looked up in tmux: a session's window and an
// agent's pane. A recorded id is only trusted while tmux still shows it
// where the record says (tmux numbers windows and panes afresh after its
// server restarts).

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "infra/tmux/controller.hpp"

namespace skiv::tmux {

// The window of a shell agent that has a window of its own: "<session>~<name>".
std::string shell_window_name(std::string_view session_name, std::string_view agent_name);

// The window `window_name` of the tmux session `tmux_session` (a session of
// the workspace lives in the window named after it): `recorded_id` while that
// still names such a window there, else the id of the first window of that
// name. No such window is a tmux error.
boost::asio::awaitable<Result<std::string>> session_window(std::string tmux_session, std::string window_name,
                                                           std::string recorded_id);

// The exact target "=<session>:@N" of the window a record names by its id or
// by its name (as `tmux_window` may) in the tmux session `tmux_session`. A
// name is looked up among the session's windows and compared whole: tmux's
// own "=name" target would split a name at its first '.'. No window of that
// name, an empty name or a session name tmux cannot be given is an error.
// Whether a window with that id is there is left to the command that uses it.
boost::asio::awaitable<Result<std::string>> recorded_window(std::string tmux_session, std::string window,
                                                            TmuxController tmux = {});

// The recorded pane id of an agent of the session `session_name`, when it
// still names a pane of that session's window or of one of its shell windows
// in `tmux_session`; none otherwise. Looked up through `tmux` (its time limit).
boost::asio::awaitable<std::optional<std::string>> agent_pane(std::string tmux_session, std::string session_name,
                                                              std::string pane, TmuxController tmux = {});

// The id of a shell agent's own window, when there is one.
boost::asio::awaitable<Result<std::optional<std::string>>> shell_window(std::string tmux_session,
                                                                        std::string session_name,
                                                                        std::string agent_name,
                                                                        TmuxController tmux = {});

}  // namespace skiv::tmux
