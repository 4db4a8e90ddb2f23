// The holder of the terminal relays, one per pane.
#include "terminals/relay_manager.hpp"

namespace skiv::desktop {

PtyBridgeManager::~PtyBridgeManager() {
    for (auto& [pane, relay] : relays) relay.cancel->set();
}

boost::asio::awaitable<void> PtyBridgeManager::disconnect(std::string pane_id,
                                                          std::optional<std::uint64_t> connection_id) {
    auto it = relays.find(pane_id);
    if (it == relays.end()) co_return;
    if (connection_id && it->second.connection_id != *connection_id) co_return;
    PaneRelay relay = std::move(it->second);
    relays.erase(it);
    relay.cancel->set();
    co_await relay.finished->wait();
}

boost::asio::awaitable<void> PtyBridgeManager::disconnect_all() {
    for (auto& [pane, relay] : relays) relay.cancel->set();
    while (!relays.empty()) {
        std::string pane = relays.begin()->first;
        co_await disconnect(std::move(pane), std::nullopt);
    }
}

}  // namespace skiv::desktop
