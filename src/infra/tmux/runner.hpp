#pragma once
// The tmux command runner: one child process per attempt, up to three
// attempts for failures that pass (a server starting or going away).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "infra/process/process.hpp"

namespace skiv::tmux {

inline constexpr std::string_view kLogTarget = "skiv::infra::tmux";

// Every run has a time limit that bounds it whole, attempts and pauses
// together: the one given, else default_time_limit(). A tmux still running
// when it is up is stopped, and the run fails with timed_out_text(); a limit
// of zero or less fails at once without starting tmux. So a tmux server that
// does not answer (stopped, or wedged) costs a caller at most its limit.
using TimeLimit = std::optional<std::chrono::milliseconds>;

// The limit of a run that names none: 10 s unless a test set another.
std::chrono::milliseconds default_time_limit();
// For tests: sets the default limit and returns the one it replaces.
std::chrono::milliseconds set_default_time_limit(std::chrono::milliseconds limit);
// `limit`, or the default when it names none.
std::chrono::milliseconds limit_or_default(TimeLimit limit);

// For commands whose output does not matter. A kill-window, kill-pane or
// kill-session whose target is already gone ("no server running",
// "session not found") counts as success.
boost::asio::awaitable<Result<void>> run_tmux(std::vector<std::string> args, TimeLimit limit = {});

// For commands whose standard output is the answer; returns it decoded and
// trimmed of white space at both ends.
boost::asio::awaitable<Result<std::string>> run_tmux_output(std::vector<std::string> args, TimeLimit limit = {});

// One attempt, no retries and no success rules: the exit status and the raw
// output as tmux left them. Fails only when tmux cannot be started or waited
// for, or when the time limit runs out.
boost::asio::awaitable<Result<proc::Output>> run_tmux_once(std::vector<std::string> args, TimeLimit limit = {});

// The message of a run stopped by its time limit, e.g.
// "timed out after 5000 ms: kill-session -t =skiv-app:" (past eight
// arguments, " ..." stands for the rest).
std::string timed_out_text(const std::vector<std::string>& args, std::chrono::milliseconds limit);

// EINTR, EPIPE, ECONNRESET, ECONNREFUSED, ETIMEDOUT.
bool is_transient_io_error(std::error_code ec);

// The error text of a failed run mentions a server that went away or was
// not (yet) there.
bool is_transient_tmux_error(std::string_view error_text);

}  // namespace skiv::tmux
