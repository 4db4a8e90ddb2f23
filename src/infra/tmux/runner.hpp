#pragma once
// The tmux command runner: one child process per attempt, up to three
// attempts for failures that pass (a server starting or going away).

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"

namespace skiv::tmux {

inline constexpr std::string_view kLogTarget = "skiv::infra::tmux";

// For commands whose output does not matter. A kill-window, kill-pane or
// kill-session whose target is already gone ("no server running",
// "session not found") counts as success.
boost::asio::awaitable<Result<void>> run_tmux(std::vector<std::string> args);

// For commands whose standard output is the answer; returns it decoded and
// trimmed of white space at both ends.
boost::asio::awaitable<Result<std::string>> run_tmux_output(std::vector<std::string> args);

// EINTR, EPIPE, ECONNRESET, ECONNREFUSED, ETIMEDOUT.
bool is_transient_io_error(std::error_code ec);

// The error text of a failed run mentions a server that went away or was
// not (yet) there.
bool is_transient_tmux_error(std::string_view error_text);

}  // namespace skiv::tmux
