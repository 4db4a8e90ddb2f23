#pragma once
// A coroutine's completion handler kept in a queue of ours (an event's, a
// lock's) until someone resumes it, possibly from another thread.
//
// Such a handler, and the coroutine frames it owns, belong to no queue of
// the runtime it resumes on: when that runtime (its execution context) is
// destroyed while the handler waits, nobody would free the frames, and a
// later resume would post to freed memory. So every parked handler is listed
// with its context, and the context's destruction drops those still parked
// (their coroutines are destroyed with the context, as its own pending
// handlers are); a resume after that does nothing.

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace skiv {

namespace detail {

// The handlers parked for one execution context; shared by the context's
// service and by each parked handler, so a resume can still ask after the
// context has gone.
struct ParkingLot;

class ParkedBase {
public:
    ParkedBase(const ParkedBase&) = delete;
    ParkedBase& operator=(const ParkedBase&) = delete;
    virtual ~ParkedBase();

    // Resumes the handler on its executor; false when it was dropped (or
    // resumed before).
    bool resume();

protected:
    explicit ParkedBase(boost::asio::execution_context& context);

    // The handler with its work, taken out of the waiter.
    struct Taken {
        virtual ~Taken() = default;
        virtual void post() = 0;
    };
    // Called at most once, under the lot's mutex: the waiter object may be
    // destroyed by its owner as soon as that is released.
    virtual std::unique_ptr<Taken> take() = 0;

private:
    friend struct ParkingLot;
    std::shared_ptr<ParkingLot> lot_;
    ParkedBase* prev_ = nullptr;
    ParkedBase* next_ = nullptr;
    bool listed_ = false;
};

}  // namespace detail

template <class Handler>
class Parked final : public detail::ParkedBase {
public:
    using Executor = boost::asio::associated_executor_t<Handler>;

    explicit Parked(Handler&& h)
        : Parked(std::move(h), boost::asio::get_associated_executor(h)) {}
    ~Parked() override = default;

private:
    using Work = std::decay_t<decltype(boost::asio::prefer(std::declval<Executor>(),
                                                           boost::asio::execution::outstanding_work.tracked))>;

    Parked(Handler&& h, const Executor& ex)
        : ParkedBase(boost::asio::query(ex, boost::asio::execution::context)),
          handler_(std::move(h)),
          // Keeps the runtime from running out of work while we wait.
          work_(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)) {}

    struct TakenHandler final : Taken {
        TakenHandler(Handler&& h, Work&& w) : handler(std::move(h)), work(std::move(w)) {}
        // Never inside the resumer's own call: the resuming thread may hold
        // things the coroutine needs.
        void post() override { boost::asio::post(work, std::move(handler)); }
        Handler handler;
        Work work;
    };

    std::unique_ptr<Taken> take() override {
        if (!handler_ || !work_) return nullptr;
        auto taken = std::make_unique<TakenHandler>(std::move(*handler_), std::move(*work_));
        handler_.reset();
        work_.reset();
        return taken;
    }

    std::optional<Handler> handler_;
    std::optional<Work> work_;
};

template <class Handler>
std::unique_ptr<Parked<std::decay_t<Handler>>> park(Handler&& handler) {
    return std::make_unique<Parked<std::decay_t<Handler>>>(std::forward<Handler>(handler));
}

}  // namespace skiv
