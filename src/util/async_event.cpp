/*
 * Lets coroutines park until set() is called once; the flag and the waiter list change together
 * under one mutex, and waiters are resumed outside it so that they may use the event again.
 */
#include "util/async_event.hpp"

namespace skiv {

void AsyncEvent::set() {
    std::vector<std::unique_ptr<Waiter>> woken;
    {
        std::lock_guard g(mutex_);
        if (set_) return;
        set_ = true;
        woken.swap(waiters_);
    }
    for (auto& w : woken) w->resume();
}

bool AsyncEvent::is_set() const {
    std::lock_guard g(mutex_);
    return set_;
}

boost::asio::awaitable<void> AsyncEvent::wait() {
    if (is_set()) co_return;
    auto waiting = async_wait(boost::asio::use_awaitable);
    co_await std::move(waiting);
}

void AsyncEvent::add(std::unique_ptr<Waiter> waiter) {
    {
        std::lock_guard g(mutex_);
        // Checked again under the mutex, as set() may have run since wait() looked; a waiter
        // queued after that would never be woken.
        if (!set_) {
            waiters_.push_back(std::move(waiter));
            return;
        }
    }
    waiter->resume();
}

}  // namespace skiv
