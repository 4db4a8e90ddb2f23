#pragma once
// Asks a long-running task to stop. Setting it also wakes the task when it
// waits (for its next tick, say), so a stop never waits out a period.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/async_event.hpp"

namespace skiv {

class StopSignal {
public:
    void set();
    bool is_set() const;
    // Returns once set.
    boost::asio::awaitable<void> wait() { return event_.wait(); }
    // Called once, on set() (at once when already set); any number of them.
    void on_set(std::function<void()> wake);

private:
    mutable std::mutex mutex_;
    bool set_ = false;
    std::vector<std::function<void()>> wakes_;
    AsyncEvent event_;
};

// Has a set() cut `timer`'s wait short: the cancel is posted to `strand`,
// the one the waiting coroutine runs on; a timer gone by then is left alone.
void wake_on_stop(StopSignal& stop, const boost::asio::any_io_executor& strand,
                  const std::shared_ptr<boost::asio::steady_timer>& timer);

}  // namespace skiv
