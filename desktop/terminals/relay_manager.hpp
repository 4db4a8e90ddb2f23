#pragma once
// The holder of the terminal relays: at most one per pane, each with the
// connection id that started it. Shared behind an asynchronous lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/async_event.hpp"
#include "util/stop_signal.hpp"

namespace skiv::desktop {

// Asks a relay task to stop, and wakes it when it waits for its next tick.
using RelayStop = StopSignal;

struct PaneRelay {
    std::uint64_t connection_id = 0;
    std::shared_ptr<RelayStop> cancel = std::make_shared<RelayStop>();
    // Set by the relay task as it ends, however it ends.
    std::shared_ptr<AsyncEvent> finished = std::make_shared<AsyncEvent>();
    // Captures of the pane so far (for tests and benchmarks).
    std::shared_ptr<std::atomic<long>> looks = std::make_shared<std::atomic<long>>(0);
};

struct PtyBridgeManager {
    std::map<std::string, PaneRelay> relays;  // by pane id
    std::uint64_t next_connection_id = 1;     // never reset

    PtyBridgeManager() = default;
    PtyBridgeManager(const PtyBridgeManager&) = delete;
    PtyBridgeManager& operator=(const PtyBridgeManager&) = delete;
    // Relays still running when the manager goes are told to stop, unawaited.
    ~PtyBridgeManager();

    // Stops the pane's relay and waits until its task has ended. With a
    // connection id, a relay started by another connection is left running
    // (the caller is a stale view). A pane without relay is no work at all.
    // The caller holds the manager's lock.
    boost::asio::awaitable<void> disconnect(std::string pane_id, std::optional<std::uint64_t> connection_id);

    // Stops every relay and waits, at most `limit`, until each has ended:
    // each takes our pipe off its pane and waits (briefly) for tmux's answer.
    // For the end of the window, before the runtime goes. The caller holds
    // the manager's lock. True when all ended in time.
    boost::asio::awaitable<bool> stop_all(std::chrono::milliseconds limit = std::chrono::seconds(2));
};

}  // namespace skiv::desktop
