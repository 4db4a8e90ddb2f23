#pragma once
// A fair lock for coroutines on a multi-threaded Asio runtime, and a value
// kept behind one.
//
// Waiting for the lock suspends the coroutine instead of blocking its
// thread, so the runtime's threads keep serving other work meanwhile. The
// lock is handed straight to the longest waiting caller on release, and the
// waiter resumes on its own executor. lock_blocking() is for threads that run
// no Asio work (start-up, before any event loop exists): called on a thread
// of the runtime while a coroutine of that same thread holds the lock, it
// would wait forever. A waiter whose runtime is destroyed first is dropped
// with it, and the lock passes over it (async_parked.hpp).

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async_parked.hpp"

namespace skiv {

class AsyncLock {
public:
    // Ownership of the lock; releases it when destroyed.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                lock_ = std::exchange(o.lock_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        bool owns_lock() const { return lock_ != nullptr; }
        // Releases early; a second call does nothing.
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->unlock();
        }

    private:
        friend class AsyncLock;
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        AsyncLock* lock_ = nullptr;
    };

    AsyncLock() = default;
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    // Suspends until the lock is this caller's.
    boost::asio::awaitable<Guard> lock();
    // Blocks the calling thread until the lock is this caller's.
    Guard lock_blocking();
    // The lock when it is free right now.
    std::optional<Guard> try_lock();

    // Completes with no arguments once the caller owns the lock; the caller
    // then adopts it with adopt(). For completion tokens other than
    // use_awaitable; lock() is the usual way.
    template <class Token>
    auto async_acquire(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(Initiation{this}, token);
    }
    Guard adopt() { return Guard(this); }

    // The one lock of this process named `key`, kept while anyone holds or
    // waits for it: for work on one outside thing (a file, a tmux session)
    // that several holders of no common object must take in turn.
    static std::shared_ptr<AsyncLock> named(const std::string& key);

private:
    struct Waiter {
        virtual ~Waiter() = default;
        // Called with the lock already passed to this waiter; false when the
        // waiter is gone (its runtime ended while it waited), and the lock
        // passes on.
        virtual bool grant() = 0;
    };

    struct AsyncWaiter final : Waiter {
        explicit AsyncWaiter(std::unique_ptr<detail::ParkedBase> p) : parked(std::move(p)) {}
        bool grant() override { return parked->resume(); }
        std::unique_ptr<detail::ParkedBase> parked;
    };

    struct BlockingWaiter final : Waiter {
        bool grant() override {
            granted.set_value();
            return true;
        }
        std::promise<void> granted;
    };

    struct Initiation {
        AsyncLock* self;
        template <class Handler>
        void operator()(Handler&& handler) const {
            self->enqueue(std::make_unique<AsyncWaiter>(park(std::forward<Handler>(handler))));
        }
    };

    // Grants at once when the lock is free, else queues the waiter.
    void enqueue(std::unique_ptr<Waiter> waiter);
    void unlock();

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::unique_ptr<Waiter>> waiters_;
};

// A value that is only reached through its lock.
template <class T>
class AsyncLocked {
public:
    // Access to the value while the lock is held.
    class Guard {
    public:
        Guard(AsyncLock::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        // Releases early; the value must not be touched afterwards.
        void release() { lock_.release(); }

    private:
        AsyncLock::Guard lock_;
        T* value_;
    };

    template <class... Args>
    explicit AsyncLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

    boost::asio::awaitable<Guard> lock() {
        AsyncLock::Guard held = co_await lock_.lock();
        co_return Guard(std::move(held), &value_);
    }
    Guard lock_blocking() { return Guard(lock_.lock_blocking(), &value_); }
    std::optional<Guard> try_lock() {
        auto held = lock_.try_lock();
        if (!held) return std::nullopt;
        return Guard(std::move(*held), &value_);
    }

private:
    AsyncLock lock_;
    T value_;
};

// The usual way to hold one: several owners share it.
template <class T>
using SharedLocked = std::shared_ptr<AsyncLocked<T>>;

}  // namespace skiv
