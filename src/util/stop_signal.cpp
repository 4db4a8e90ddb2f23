/*
 * A flag that is set once, with callbacks to run at that moment.
 */
#include "util/stop_signal.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace skiv {

void StopSignal::set() {
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard g(mutex_);
        if (set_) return;
        set_ = true;
        // Moved out so the callbacks run without the lock and may call this object again; a second
        // set() finds nothing to run.
        wakes.swap(wakes_);
    }
    event_.set();
    for (auto& wake : wakes)
        if (wake) wake();
}

bool StopSignal::is_set() const {
    std::lock_guard g(mutex_);
    return set_;
}

void StopSignal::on_set(std::function<void()> wake) {
    {
        std::lock_guard g(mutex_);
        if (!set_) {
            wakes_.push_back(std::move(wake));
            return;
        }
    }
    // Already set: runs at once, on the caller's thread.
    wake();
}

void wake_on_stop(StopSignal& stop, const boost::asio::any_io_executor& strand,
                  const std::shared_ptr<boost::asio::steady_timer>& timer) {
    // Weak, so the stored callback does not keep the timer alive.
    std::weak_ptr<boost::asio::steady_timer> weak = timer;
    stop.on_set([strand, weak] {
        boost::asio::post(strand, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    });
}

}  // namespace skiv
