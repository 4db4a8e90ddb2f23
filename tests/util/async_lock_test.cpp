// The asynchronous lock and event on a multi-threaded runtime: mutual
// exclusion while the holder is suspended, fair hand-over, waiting without
// blocking a thread, and the blocking form for start-up.

#include "util/async_lock.hpp"
#include "util/async_event.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace skiv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncLock, ExcludesAcrossThreadsWhileTheHolderIsSuspended) {
    AsyncLocked<int> counter(0);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    asio::thread_pool pool(4);
    constexpr int kTasks = 64;
    for (int i = 0; i < kTasks; ++i) {
        asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
                auto held = co_await counter.lock();
                if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
                int before = *held;
                // Suspend inside: another thread of the pool runs meanwhile.
                co_await pause_for(1ms);
                *held = before + 1;
                inside.fetch_sub(1);
            },
            asio::detached);
    }
    pool.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(*counter.lock_blocking(), kTasks);
}

TEST(AsyncLock, WaitersGetTheLockInArrivalOrder) {
    asio::io_context io;
    AsyncLock lock;
    std::vector<int> order;
    auto first = lock.try_lock();
    ASSERT_TRUE(first.has_value());
    for (int i = 0; i < 5; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                auto held = co_await lock.lock();
                order.push_back(i);
            },
            asio::detached);
    }
    io.poll();  // all five are queued now
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(lock.try_lock().has_value());
    first->release();
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(lock.try_lock().has_value());  // free again after the last
}

TEST(AsyncLock, AWaitingCoroutineLeavesItsThreadFree) {
    // One thread: the waiter must not block it, or the holder could never
    // finish and release.
    asio::io_context io;
    AsyncLock lock;
    std::vector<std::string> steps;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto held = co_await lock.lock();
            steps.push_back("holder in");
            co_await pause_for(20ms);
            steps.push_back("holder out");
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto held = co_await lock.lock();
            steps.push_back("waiter in");
        },
        asio::detached);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { steps.push_back("bystander"); co_return; }, asio::detached);
    io.run();
    EXPECT_EQ(steps, (std::vector<std::string>{"holder in", "bystander", "holder out", "waiter in"}));
}

TEST(AsyncLock, BlockingLockWaitsForACoroutineHolder) {
    AsyncLocked<std::string> value("start");
    asio::thread_pool pool(2);
    std::promise<void> holding;
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
            auto held = co_await value.lock();
            holding.set_value();
            co_await pause_for(50ms);
            *held = "written by the coroutine";
        },
        asio::detached);
    holding.get_future().wait();
    {
        auto held = value.lock_blocking();
        EXPECT_EQ(*held, "written by the coroutine");
        *held = "written while blocking";
    }
    pool.join();
    EXPECT_EQ(*value.lock_blocking(), "written while blocking");
}

TEST(AsyncEvent, WakesEveryWaiterOnceAndLaterWaitsPassAtOnce) {
    asio::thread_pool pool(3);
    AsyncEvent event;
    std::atomic<int> woken{0};
    for (int i = 0; i < 6; ++i) {
        asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
                co_await event.wait();
                woken.fetch_add(1);
            },
            asio::detached);
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woken.load(), 0);
    event.set();
    event.set();
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
            co_await event.wait();
            woken.fetch_add(1);
        },
        asio::detached);
    pool.join();
    EXPECT_EQ(woken.load(), 7);
    EXPECT_TRUE(event.is_set());
}

// A coroutine waiting for an event or a lock when its runtime is destroyed
// goes with the runtime: its frame is freed, and the set() or release that
// comes later (from another thread, say) finds nobody to resume, nor a
// runtime to post to. The lock then passes over it to whoever waits behind.
TEST(AsyncWaiters, AWaiterWhoseRuntimeEndsFirstGoesWithIt) {
    struct Case {
        const char* label;
        bool lock;                // waits for the lock, else for the event
        bool blocked_behind;      // a thread waits for the lock behind it
    };
    for (const Case& c : {Case{"event", false, false}, Case{"lock", true, false},
                          Case{"lock, a thread waiting behind", true, true}}) {
        SCOPED_TRACE(c.label);
        AsyncEvent event;
        AsyncLock lock;
        std::optional<AsyncLock::Guard> held;
        if (c.lock) held.emplace(lock.lock_blocking());
        auto frame_alive = std::make_shared<int>(0);
        std::optional<asio::io_context> io(std::in_place);
        asio::co_spawn(
            *io,
            [&event, &lock, lock_it = c.lock, keep = frame_alive]() -> asio::awaitable<void> {
                if (lock_it) {
                    auto guard = co_await lock.lock();
                } else {
                    co_await event.wait();
                }
                (void)keep;
            },
            asio::detached);
        for (int i = 0; i < 10; ++i) io->poll();
        ASSERT_EQ(frame_alive.use_count(), 2);  // suspended, waiting
        std::future<void> behind;
        if (c.blocked_behind) {
            behind = std::async(std::launch::async, [&lock] { auto g = lock.lock_blocking(); });
            std::this_thread::sleep_for(50ms);
        }
        io.reset();
        EXPECT_EQ(frame_alive.use_count(), 1);  // the coroutine went with its runtime
        // From another thread, after the runtime has gone.
        std::thread([&] {
            event.set();
            held.reset();
        }).join();
        if (c.blocked_behind) {
            EXPECT_EQ(behind.wait_for(5s), std::future_status::ready);
        }
        EXPECT_TRUE(lock.try_lock().has_value());
    }
}

}  // namespace
}  // namespace skiv
