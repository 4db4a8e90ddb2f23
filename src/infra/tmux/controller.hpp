#pragma once
// The tmux command lines of the core. An instance carries only the time
// limit of its commands (the runner's default unless given) and whether one
// of its commands has run out of it: after that, its later commands fail at
// once, so a series of commands to a tmux server that does not answer costs
// one limit. Make one per operation.
//
// Parameters named `session` are session names (sanitized and turned into an
// exact target here); `target` parameters are already built targets, normally
// a window id "@N" or a pane id "%N" (see target.hpp). Names and directories
// reach tmux escaped (see format.hpp), so tmux keeps them as given.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "infra/process/process.hpp"
#include "infra/tmux/pane_info.hpp"

namespace skiv::tmux {

// What a new window runs in place of tmux's default, a login shell: variables
// ("NAME=value", given to tmux with -e) and a shell command that tmux's
// default-shell runs with -c.
struct WindowCommand {
    std::vector<std::string> environment;
    std::string command;

    // The words new-window and new-session take for it, to put last.
    std::vector<std::string> words() const;
};

class TmuxController {
public:
    template <class T>
    using Task = boost::asio::awaitable<Result<T>>;
    using Clock = std::chrono::steady_clock;

    // The runner's default limit; stops after a timeout.
    TmuxController() : stopped_(std::make_shared<std::atomic<bool>>(false)) {}
    // Every command (retries and pauses included) fails as timed out once
    // `per_command` has passed. With `stop_after_timeout`, once one command
    // of this controller (or of a copy) has timed out, every later one fails
    // at once without starting tmux.
    explicit TmuxController(std::chrono::milliseconds per_command, bool stop_after_timeout = false)
        : per_command_(per_command) {
        if (stop_after_timeout) stopped_ = std::make_shared<std::atomic<bool>>(false);
    }

    // One plain run of has-session, never retried; a run stopped by the time
    // limit is a failure, not a "no".
    Task<bool> session_exists(std::string session) const;
    // Creates the session detached at 200x50 unless it exists.
    Task<void> ensure_session(std::string session) const;
    // Returns the id ("@N") of the new session's first window.
    Task<std::string> create_session_with_window(std::string session, std::string window, std::string dir) const;
    // Returns the new window's id ("@N"). The window runs `run` when given.
    Task<std::string> create_window(std::string session, std::string window, std::string dir,
                                    std::optional<WindowCommand> run = std::nullopt) const;
    // Side by side when `horizontal`, else one above the other; returns "%N".
    Task<std::string> split_pane(std::string target, bool horizontal, std::string dir) const;
    // The first pane listed for the target, or "" when tmux lists none.
    Task<std::string> first_pane_id(std::string target) const;
    Task<std::string> window_id_for_pane(std::string pane) const;
    // Window options: no automatic renaming, no renaming by programs.
    Task<void> disable_auto_rename_for(std::string target) const;
    // Types `text` literally (no key names, no options), then presses Enter.
    Task<void> send_keys(std::string target, std::string text) const;
    // The visible screen plus `lines` lines of history, trimmed.
    Task<std::string> capture_pane(std::string target, std::uint32_t lines) const;
    Task<void> kill_pane(std::string target) const;
    Task<void> kill_window(std::string target) const;
    // Moves the window `source` (a target) to the end of `session`.
    Task<void> move_window(std::string source, std::string session) const;
    Task<void> rename_window(std::string target, std::string name) const;

    // The id of the first window of `session` named exactly `window_name`.
    Task<std::optional<std::string>> window_id_by_name(std::string session, std::string window_name) const;
    // The ids of the session's windows, in tmux's order.
    Task<std::vector<std::string>> window_ids(std::string session) const;
    // Every pane of every window of the session, in tmux's order.
    Task<std::vector<PaneInfo>> list_panes(std::string session) const;
    // The program in the foreground of the pane, as tmux names it.
    Task<std::string> pane_current_command(std::string pane) const;
    // The process id of the pane's first process (normally its shell).
    Task<std::int64_t> pane_pid(std::string pane) const;
    // display-message -p of `format` for `target`, trimmed.
    Task<std::string> display(std::string target, std::string format) const;

private:
    // The runner's three ways, under this controller's limit.
    Task<void> run(std::vector<std::string> args) const;
    Task<std::string> output(std::vector<std::string> args) const;
    Task<proc::Output> once(std::vector<std::string> args) const;
    // nullopt for the runner's default; zero once the series has stopped.
    std::optional<std::chrono::milliseconds> limit() const;
    // Stops the series when a run took the whole limit.
    void note_run(Clock::time_point started) const;

    std::optional<std::chrono::milliseconds> per_command_;
    std::shared_ptr<std::atomic<bool>> stopped_;
};

}  // namespace skiv::tmux

namespace skiv {
using tmux::TmuxController;
}  // namespace skiv
