#pragma once
// Targets that name exactly one tmux object.
//
// tmux resolves a plain -t value by prefix and pattern ("skiv-app" finds
// "skiv-app2", a bare name may match a window of some other session), and it
// splits targets at '.' and ':'. Everything the core hands to -t is therefore
// built here: sessions by exact name, windows and panes by their ids.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace skiv::tmux {

// The name tmux gives a session created as `name`: tmux turns '.' and ':'
// into '_' and escapes backslashes, control characters and bytes that are not
// UTF-8. Those are replaced by '_' here as well, so the result is exactly the
// name tmux keeps, and sanitizing twice changes nothing.
std::string sanitize_session_name(std::string_view name);

// The tmux session of a workspace: "skiv-", its name as tmux keeps it, "-"
// and the first eight digits of the workspace id of its root (canonical when
// it can be resolved). Two workspaces of one name, such as two clones of a
// repository, never share a session.
std::string workspace_session_name(std::string_view workspace_name, const std::filesystem::path& root);

// "=NAME:" for the sanitized name. The '=' asks for an exact match; the colon
// keeps commands that take a window target (new-window, list-panes) from
// reading the name as a window of the current session first. An empty name
// is refused: "=:" would mean the current session.
Result<std::string> session_target(std::string_view session_name);

// "@N" and "%N" ids as tmux prints them.
bool is_window_id(std::string_view id);
bool is_pane_id(std::string_view id);

// The id itself when it is well formed. An empty or malformed id is refused:
// tmux would read it as "the current window/pane".
Result<std::string> window_target(std::string_view window_id);
Result<std::string> pane_target(std::string_view pane_id);

}  // namespace skiv::tmux
