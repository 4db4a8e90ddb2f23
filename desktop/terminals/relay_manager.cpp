// The holder of the terminal relays, one per pane.
#include "terminals/relay_manager.hpp"

namespace skiv::desktop {

void RelayStop::set() {
    std::function<void()> wake;
    {
        std::lock_guard g(mutex_);
        if (set_) return;
        set_ = true;
        wake = std::move(wake_);
    }
    event_.set();
    if (wake) wake();
}

bool RelayStop::is_set() const {
    std::lock_guard g(mutex_);
    return set_;
}

void RelayStop::on_set(std::function<void()> wake) {
    {
        std::lock_guard g(mutex_);
        if (!set_) {
            wake_ = std::move(wake);
            return;
        }
    }
    wake();
}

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

}  // namespace skiv::desktop
