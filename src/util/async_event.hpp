#pragma once
// A one-shot event for coroutines on a multi-threaded Asio runtime: set once,
// awaited by any number of waiters, each resumed on its own executor. Serves
// as a cancellation flag and as "this task has ended". A waiter whose
// runtime is destroyed first is dropped with it (async_parked.hpp).

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async_parked.hpp"

namespace skiv {

class AsyncEvent {
public:
    AsyncEvent() = default;
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;

    // Wakes every waiter; later calls do nothing.
    void set();
    bool is_set() const;
    // Returns at once when set, else once set() is called.
    boost::asio::awaitable<void> wait();

    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(Initiation{this}, token);
    }

private:
    using Waiter = detail::ParkedBase;

    struct Initiation {
        AsyncEvent* self;
        template <class Handler>
        void operator()(Handler&& handler) const {
            self->add(park(std::forward<Handler>(handler)));
        }
    };

    void add(std::unique_ptr<Waiter> waiter);

    mutable std::mutex mutex_;
    bool set_ = false;
    std::vector<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace skiv
