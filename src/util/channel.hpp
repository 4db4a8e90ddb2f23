#pragma once
// A bounded channel from one sender to one receiver, e.g. to hand a headless
// run's events to whoever shows its progress.
//
// - Sends wait while the channel is full, so a slow receiver slows the
//   producer instead of items piling up in memory.
// - The end of the stream is an explicit marker sent after the last item
//   (Sender::close). Asio's own channel close() is not used for that: in
//   Boost 1.81 it throws away items still buffered, and leaves a sender that
//   is waiting for room blocked.
// - A receiver that goes away (Receiver destroyed or released) never blocks
//   or fails the sender: a waiting send is released, later sends return false
//   at once, and the items are dropped.
// - A default-constructed Sender has no receiver; everything sent is dropped.
// Works on a single-threaded io_context and on a thread pool alike; each end
// must be used by one task at a time.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace skiv {

namespace detail {

template <class T>
struct ChannelState {
    // nullopt is the end marker.
    using Channel =
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

    ChannelState(boost::asio::any_io_executor ex, std::size_t capacity) : channel(ex, capacity) {}

    Channel channel;
    std::atomic<bool> receiver_gone{false};
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            abandon();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { abandon(); }

    // True while a receiver may still take items.
    bool connected() const { return state_ && !state_->receiver_gone.load(); }

    // Waits for room, then hands the item over. False when nobody receives it
    // (no receiver, or the receiver went away); the item is then dropped.
    boost::asio::awaitable<bool> send(T item) {
        if (!connected()) co_return false;
        auto [ec] = co_await state_->channel.async_send(boost::system::error_code{}, std::optional<T>(std::move(item)),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !ec;
    }

    // Sends the end marker after everything already sent (waiting for room)
    // and lets go of the channel. Further sends are dropped.
    boost::asio::awaitable<void> close() {
        auto state = std::move(state_);
        if (!state || state->receiver_gone.load()) co_return;
        (void)co_await state->channel.async_send(boost::system::error_code{}, std::optional<T>(),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    }

private:
    // Let go without close() (a task torn down early): still tell a waiting
    // receiver that nothing more comes. When there is no room for the marker
    // the channel is closed outright, which loses what is still buffered.
    void abandon() noexcept {
        auto state = std::move(state_);
        if (!state || state->receiver_gone.load()) return;
        if (!state->channel.try_send(boost::system::error_code{}, std::optional<T>())) state->channel.close();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), ended_(o.ended_) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
            ended_ = o.ended_;
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item in send order, or nullopt once the sender has ended.
    boost::asio::awaitable<std::optional<T>> receive() {
        if (!state_ || ended_) co_return std::nullopt;
        auto [ec, item] = co_await state_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec || !item) {
            ended_ = true;
            co_return std::nullopt;
        }
        co_return std::move(item);
    }

    // Goes away: the sender carries on and its items are dropped.
    void release() noexcept {
        auto state = std::move(state_);
        if (!state) return;
        // Order matters: mark first so no new send starts waiting, free a send
        // that already waits, then empty the buffer so a send that was just
        // starting finds room instead of blocking.
        state->receiver_gone.store(true);
        state->channel.cancel();
        while (state->channel.try_receive([](boost::system::error_code, std::optional<T>) {})) {
        }
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
    bool ended_ = false;
};

// A channel holding up to `capacity` items (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(boost::asio::any_io_executor ex, std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(std::move(ex), std::max<std::size_t>(capacity, 1));
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace skiv
