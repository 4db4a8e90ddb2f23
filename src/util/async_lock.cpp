/*
 * Passes ownership from holder to holder in arrival order. Coroutine and thread waiters share one
 * queue, and locked_ stays true while ownership moves, so try_lock cannot slip in between. Waiters
 * are granted outside the mutex.
 */
#include "util/async_lock.hpp"

#include <map>

namespace skiv {

std::shared_ptr<AsyncLock> AsyncLock::named(const std::string& key) {
    static std::mutex mutex;
    static auto* locks = new std::map<std::string, std::weak_ptr<AsyncLock>>();
    std::lock_guard g(mutex);
    if (auto it = locks->find(key); it != locks->end())
        if (auto lock = it->second.lock()) return lock;
    // The map holds weak pointers, so unused names leave expired entries behind; they are swept
    // only when a lock is created with more than 64 entries present.
    if (locks->size() > 64) std::erase_if(*locks, [](const auto& kv) { return kv.second.expired(); });
    auto lock = std::make_shared<AsyncLock>();
    (*locks)[key] = lock;
    return lock;
}

boost::asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
    if (auto held = try_lock()) co_return std::move(*held);
    // (named first: g++ 12 mishandles some temporaries inside co_await)
    auto acquire = async_acquire(boost::asio::use_awaitable);
    co_await std::move(acquire);
    co_return Guard(this);
}

AsyncLock::Guard AsyncLock::lock_blocking() {
    auto waiter = std::make_unique<BlockingWaiter>();
    // Taken before the move, since enqueue may grant and destroy the waiter before it returns.
    std::future<void> granted = waiter->granted.get_future();
    enqueue(std::move(waiter));
    granted.wait();
    return Guard(this);
}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
    std::lock_guard g(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

void AsyncLock::enqueue(std::unique_ptr<Waiter> waiter) {
    {
        std::lock_guard g(mutex_);
        if (locked_) {
            waiters_.push_back(std::move(waiter));
            return;
        }
        locked_ = true;
    }
    // If the waiter is already gone, unlock() offers the lock to those queued meanwhile, or frees
    // it.
    if (!waiter->grant()) unlock();
}

void AsyncLock::unlock() {
    for (;;) {
        std::unique_ptr<Waiter> next;
        {
            std::lock_guard g(mutex_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            // The lock stays taken: it passes to the next waiter directly.
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        // A waiter that is gone returns false, and the loop tries the next.
        if (next->grant()) return;
    }
}

}  // namespace skiv
