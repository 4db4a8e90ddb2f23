#pragma once
// The relay of one pane: the pane is captured when tmux reports output of
// it (or a change in its session), at most once per 50 ms, and what changed
// is sent to the interface under the pane's output event: lines that left
// the pane's top go into the terminal's scrollback exactly once, then the
// screen is repainted. Connecting sizes a pane alone in its window to the
// view and starts the relay (replacing the pane's running one);
// disconnecting stops it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/app_handle.hpp"
#include "error/result.hpp"
#include "terminals/relay_manager.hpp"
#include "util/async_lock.hpp"

namespace skiv::pty_bridge {

// How often the relay captures its pane.
inline constexpr std::chrono::milliseconds kRelayPeriod{50};

// Sizes the pane to cols x rows unless `skip_resize` or the pane shares its
// window, then, under the manager's lock, stops the pane's relay if it has
// one and starts a new one on a strand of the caller's executor. Returns the
// new connection id; fails only when the resize fails.
boost::asio::awaitable<Result<std::uint64_t>> connect(SharedLocked<desktop::PtyBridgeManager> manager,
                                                      desktop::AppHandle app, std::string pane_id,
                                                      std::uint16_t cols, std::uint16_t rows, bool skip_resize);

}  // namespace skiv::pty_bridge
