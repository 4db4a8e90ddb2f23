#pragma once
// The relay of one pane: every 50 ms the pane's screen is captured and, when
// it changed, sent to the interface as one frame under the pane's output
// event. Connecting resizes the pane and starts the relay (replacing the
// pane's running one); disconnecting stops it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "lib/app_handle.hpp"
#include "lib/pty_bridge_manager.hpp"
#include "util/async_lock.hpp"

namespace skiv::pty_bridge {

inline constexpr std::chrono::milliseconds kRelayPeriod{50};

// Resizes the pane (unless `skip_resize`) and waits up to 500 ms for tmux to
// report the size, then, under the manager's lock, stops the pane's relay if
// it has one and starts a new one on a strand of the caller's executor.
// Returns the new connection id; fails only when the resize fails.
boost::asio::awaitable<Result<std::uint64_t>> connect(SharedLocked<desktop::PtyBridgeManager> manager,
                                                      desktop::AppHandle app, std::string pane_id,
                                                      std::uint16_t cols, std::uint16_t rows, bool skip_resize);

}  // namespace skiv::pty_bridge
