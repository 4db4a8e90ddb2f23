#pragma once
// Start-up steps of the desktop mode that need no window: reopening the
// tabs of the last run, the workspace of the directory it started in, and
// the one-time tmux option pass.

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/async_lock.hpp"
#include "workspaces/registry.hpp"

namespace skiv::desktop {

// Reopens the tabs file's workspaces (given its text) in file order,
// skipping paths that no longer exist, then makes the file's active id active
// when it was reopened, else the first tab. A text in no accepted form
// restores nothing. The caller holds the registry's lock.
void restore_tabs(WorkspaceRegistry& registry, std::string_view tabs_text);

// Opens the workspace of the directory the program started in, beside the
// restored tabs, and makes it the active tab: the root of the git
// repository holding `cwd` if that root has .skiv, else `cwd` itself if it
// has .skiv; nothing otherwise. So `skiv` started in a workspace shows it.
// The caller holds the registry's lock.
void open_start_workspace(WorkspaceRegistry& registry, const std::filesystem::path& cwd);

// Both steps at start-up, each under the registry's lock taken by blocking
// (no event loop runs yet): the tabs file at `tabs_path` when it can be
// read, then the workspace of the process's current directory. From then on
// the registry keeps that file, so a start directory that adds or activates
// a tab is written to it at once, beside the restored tabs.
void restore_workspaces(AsyncLocked<WorkspaceRegistry>& registry, const std::filesystem::path& tabs_path);

// Sets tmux's scroll-back to 50000 lines and turns the alternate screen off,
// globally and for every running session whose name begins with "skiv-".
// Each tmux command runs once, with a time limit; every failure is
// swallowed, and a failing session listing ends the pass.
boost::asio::awaitable<void> configure_tmux_scrollback();

}  // namespace skiv::desktop
