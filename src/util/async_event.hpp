#pragma once
// A one-shot event for coroutines on a multi-threaded Asio runtime: set once,
// awaited by any number of waiters, each resumed on its own executor. Serves
// as a cancellation flag and as "this task has ended".

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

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
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void wake() = 0;
    };

    template <class Handler>
    struct AsyncWaiter final : Waiter {
        using Executor = boost::asio::associated_executor_t<Handler>;
        explicit AsyncWaiter(Handler&& h)
            : handler(std::move(h)),
              work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                       boost::asio::execution::outstanding_work.tracked)) {}
        void wake() override { boost::asio::post(work, std::move(handler)); }
        Handler handler;
        decltype(boost::asio::prefer(std::declval<Executor>(),
                                     boost::asio::execution::outstanding_work.tracked)) work;
    };

    struct Initiation {
        AsyncEvent* self;
        template <class Handler>
        void operator()(Handler&& handler) const {
            self->add(std::make_unique<AsyncWaiter<std::decay_t<Handler>>>(std::forward<Handler>(handler)));
        }
    };

    void add(std::unique_ptr<Waiter> waiter);

    mutable std::mutex mutex_;
    bool set_ = false;
    std::vector<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace skiv
