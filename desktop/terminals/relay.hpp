#pragma once
// The relay of one pane: the pane is captured when it wrote output, once
// per 50 ms on average (a burst is one capture per period, and output during
// a capture brings one more after it), with one capture in hand after a
// quiet spell, so output that follows a capture closely (a key's echo right
// after the last key's frame) does not wait out the period. What changed is
// sent to the interface under the pane's output event: lines that left the
// pane's top go into the terminal's scrollback exactly once, then the screen
// is repainted, or only its changed rows. The pane's output is told by a
// pipe of ours on it (change_signal.hpp); a size change or a cleared history
// comes without output, so a quiet pane's size and history count are read
// every second. A pane whose pipe cannot be ours (it has one of its own) or
// went away is captured every 50 ms instead, until it has no pipe: then ours
// goes on again. A new tmux server gives out the old one's pane ids again, so
// a relay that finds another server behind its pane id ends and says so
// under the pane's gone event. Connecting sizes a pane alone in its window
// to the view and starts the relay (replacing the
// pane's running one); disconnecting stops it and takes our pipe off.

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

// The least time between two captures of a pane, and how often a pane
// without change signal is captured.
inline constexpr std::chrono::milliseconds kRelayPeriod{50};
// How often a quiet signalled pane's size and history count are read.
inline constexpr std::chrono::milliseconds kFactsPeriod{1000};
// The slowest pace a view may ask for.
inline constexpr std::chrono::milliseconds kSlowestPeriod{1000};

// Sizes the pane to cols x rows unless `skip_resize` or the pane shares its
// window, then, under the manager's lock, stops the pane's relay if it has
// one and starts a new one on a strand of the caller's executor. The view
// keeps `scrollback` lines of history (all when unset): no more are sent
// when the pane is sent afresh. A view that applies frames at a slower pace
// of its own (the overview's tiles) has the pane captured at that `period`
// at most, held between kRelayPeriod and kSlowestPeriod. Returns the new
// connection id; fails only when the resize fails.
boost::asio::awaitable<Result<std::uint64_t>> connect(SharedLocked<desktop::PtyBridgeManager> manager,
                                                      desktop::AppHandle app, std::string pane_id,
                                                      std::uint16_t cols, std::uint16_t rows, bool skip_resize,
                                                      std::optional<std::uint32_t> scrollback = std::nullopt,
                                                      std::chrono::milliseconds period = kRelayPeriod);

}  // namespace skiv::pty_bridge
