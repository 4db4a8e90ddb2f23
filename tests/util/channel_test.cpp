/*
 * Checks a coroutine channel whose two ends move into separate coroutines: values come out in
 * order, and either side leaving lets the other finish. send_all and receive_some serve several
 * tests and report through variables of the test body, which must outlive the run. On an
 * io_context nothing moves until io.run(), which returns once no work is left. The thread pool
 * test starts work at once and waits on futures instead.
 */
#include "util/channel.hpp"

#include <future>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace skiv {
namespace {

namespace asio = boost::asio;

// Takes the sender by value, so the coroutine frame keeps it alive across each wait. A refused
// send does not stop the loop: `count` sends give `count` entries in `accepted`.
asio::awaitable<void> send_all(Sender<int> tx, int count, std::vector<bool>* accepted = nullptr) {
    for (int i = 0; i < count; ++i) {
        bool ok = co_await tx.send(i);
        if (accepted) accepted->push_back(ok);
    }
    co_await tx.close();
}

// Receives up to `limit` items, then lets go of the channel.
asio::awaitable<void> receive_some(Receiver<int> rx, std::vector<int>& got, bool& ended, std::size_t limit) {
    while (got.size() < limit) {
        auto item = co_await rx.receive();
        if (!item) {
            ended = true;
            co_return;
        }
        got.push_back(*item);
    }
}

TEST(EventChannel, EverythingInOrderThenTheEnd) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(io.get_executor(), 2);
    std::vector<int> got;
    bool ended = false;
    asio::co_spawn(io, send_all(std::move(tx), 50), asio::detached);
    // With SIZE_MAX as the limit only an empty receive can stop the loop, so `ended` shows that
    // the close came through.
    asio::co_spawn(io, receive_some(std::move(rx), got, ended, SIZE_MAX), asio::detached);
    io.run();
    ASSERT_EQ(got.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
    EXPECT_TRUE(ended);
}

TEST(EventChannel, ReceiverGoingAwayReleasesAWaitingSender) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(io.get_executor(), 1);
    // Raised before each send, so 2 means the send of item 0 has returned and the send of item 1
    // is next, with the one slot taken.
    int attempted = 0;
    std::vector<bool> accepted;
    asio::co_spawn(
        io,
        [](Sender<int> tx, int& attempted, std::vector<bool>& accepted) -> asio::awaitable<void> {
            for (int i = 0; i < 10; ++i) {
                ++attempted;
                accepted.push_back(co_await tx.send(i));
            }
            co_await tx.close();
        }(std::move(tx), attempted, accepted),
        asio::detached);
    // Leave only once the sender waits for room behind the one buffered item.
    asio::co_spawn(
        io,
        [](Receiver<int> rx, int& attempted) -> asio::awaitable<void> {
            while (attempted < 2) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            rx.release();
        }(std::move(rx), attempted),
        asio::detached);
    io.run();  // would never return if the send stayed blocked
    ASSERT_EQ(accepted.size(), 10u);
    EXPECT_TRUE(accepted[0]);
    // Index 1, the send that was waiting at the release, is left open; from 2 on each send starts
    // with the receiver gone.
    for (std::size_t i = 2; i < accepted.size(); ++i) EXPECT_FALSE(accepted[i]) << i;
}

TEST(EventChannel, NoReceiverAtAll) {
    asio::io_context io;
    std::vector<bool> accepted;
    asio::co_spawn(io, send_all(Sender<int>{}, 3, &accepted), asio::detached);
    {
        auto [tx, rx] = make_channel<int>(io.get_executor(), 1);
        rx.release();
        asio::co_spawn(io, send_all(std::move(tx), 3, &accepted), asio::detached);
    }
    io.run();
    // Three refusals come from the default-made sender and three from the one whose receiver was
    // released before the first send.
    EXPECT_EQ(accepted, std::vector<bool>(6, false));
}

TEST(EventChannel, SenderDroppedWithoutCloseStillEndsTheStream) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(io.get_executor(), 4);
    std::vector<int> got;
    bool ended = false;
    asio::co_spawn(io, receive_some(std::move(rx), got, ended, SIZE_MAX), asio::detached);
    asio::co_spawn(
        io,
        [](Sender<int> tx) -> asio::awaitable<void> {
            co_await tx.send(7);
            co_await tx.send(8);
        }(std::move(tx)),
        asio::detached);
    io.run();
    EXPECT_EQ(got, (std::vector<int>{7, 8}));
    EXPECT_TRUE(ended);
}

// Both ends on a thread pool, the receiver leaving at a random point: the
// sender must always finish, and what arrived must be a prefix in order.
TEST(EventChannel, ThreadPoolReceiverLeavingAnywhere) {
    asio::thread_pool pool(4);
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        std::size_t capacity = 1 + rng() % 4;
        // Runs from 0 to 39 around the 30 items sent; 0 leaves without receiving anything.
        std::size_t limit = rng() % 40;
        auto [tx, rx] = make_channel<int>(pool.get_executor(), capacity);
        std::vector<int> got;
        bool ended = false;
        auto sent = asio::co_spawn(pool, send_all(std::move(tx), 30), asio::use_future);
        auto received = asio::co_spawn(pool, receive_some(std::move(rx), got, ended, limit), asio::use_future);
        // Both futures must be ready before the round ends, as the receiving coroutine writes to
        // `got` and `ended` by reference.
        received.get();
        sent.get();
        ASSERT_LE(got.size(), 30u);
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int>(i));
        // At limit 30 the loop stops on its count without another receive, so the end goes unseen;
        // at 31 it asks once more and gets the empty item.
        EXPECT_EQ(ended, limit > 30) << "round " << round;
        if (limit > 30) {
            EXPECT_EQ(got.size(), 30u);
        }
    }
    pool.join();
}

}  // namespace
}  // namespace skiv
