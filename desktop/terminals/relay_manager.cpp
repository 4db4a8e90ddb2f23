// The holder of the terminal relays, one per pane.
#include "terminals/relay_manager.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiv::desktop {

PtyBridgeManager::~PtyBridgeManager() {
    for (auto& [pane, relay] : relays) relay.cancel->set();
}

boost::asio::awaitable<void> PtyBridgeManager::disconnect(std::string pane_id,
                                                          std::optional<std::uint64_t> connection_id) {
    auto it = relays.find(pane_id);
    if (it == relays.end()) co_return;
    // If connection 8 has replaced 7 on this pane, a late disconnect from 7 ends here and leaves 8
    // running.
    if (connection_id && it->second.connection_id != *connection_id) co_return;
    // Taken out of the map before the wait: the local copy keeps the finished event alive, and no
    // iterator is used after the suspension.
    PaneRelay relay = std::move(it->second);
    relays.erase(it);
    relay.cancel->set();
    co_await relay.finished->wait();
}

boost::asio::awaitable<bool> PtyBridgeManager::stop_all(std::chrono::milliseconds limit) {
    std::vector<PaneRelay> stopping;
    // Moving leaves null pointers in the map's entries, so they are cleared before anything can
    // suspend; the destructor would dereference them.
    for (auto& [pane, relay] : relays) stopping.push_back(std::move(relay));
    relays.clear();
    // All are signalled before the first wait, so they end side by side within one shared limit.
    for (PaneRelay& relay : stopping) relay.cancel->set();
    // Looked at every few milliseconds rather than waited for: a waiter on a
    // relay that never ends would keep the runtime busy for ever.
    constexpr std::chrono::milliseconds kStep{10};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // Looked at before the deadline, so no relays, or all ended in the last step, gives true
        // even when time is up.
        if (std::all_of(stopping.begin(), stopping.end(), [](const PaneRelay& r) { return r.finished->is_set(); }))
            co_return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return false;
        // With 4 ms left it sleeps 4, not 10.
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(kStep, deadline - now));
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
}

}  // namespace skiv::desktop
