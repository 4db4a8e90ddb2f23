#pragma once
// Events on their way into the page. Each script the web view evaluates
// leaves memory behind in its web process, so the events that are pending
// when the main thread gets to them go in together, as one script: at most
// one delivery per kDeliveryPeriod while they keep coming, and the first
// after a quiet spell at once.

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace skiv::window {

// The least time between two deliveries: a terminal relay's own period, so a
// view's frames are never held back by it when they are all that comes.
inline constexpr std::chrono::milliseconds kDeliveryPeriod{50};

class EventBatch {
public:
    // Keeps an event for the next delivery, after those kept before it. True
    // when nothing was pending: the caller then has a delivery made. Any thread.
    bool add(std::string event, std::string payload_json);

    // Every pending event, in the order they were added, as the script that
    // hands them to the page's handlers; empty when none is pending.
    std::string take_script();

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> pending_;
};

// How long a delivery due now waits after the previous one at `last`.
std::chrono::milliseconds delivery_delay(std::chrono::steady_clock::time_point last,
                                         std::chrono::steady_clock::time_point now);

}  // namespace skiv::window
