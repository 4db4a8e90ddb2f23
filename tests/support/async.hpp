#pragma once
// Runs a coroutine to its end on a fresh single-threaded io_context.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace skiv::test {

template <class T>
T run_sync(boost::asio::awaitable<T> aw) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        failure = e;
        if (!e) out.emplace(std::move(v));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

inline void run_sync(boost::asio::awaitable<void> aw) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

// Runs `task` on an io_context of its own until it waits for something from
// outside (tmux, a lock, an event), then destroys that io_context, as the
// window's end does: succeeds when the task was waiting and its coroutine
// went with its runtime.
inline ::testing::AssertionResult goes_with_its_runtime(std::function<boost::asio::awaitable<void>()> task) {
    auto frame_alive = std::make_shared<int>(0);
    std::optional<boost::asio::io_context> io(std::in_place);
    boost::asio::co_spawn(
        *io,
        [task = std::move(task), keep = frame_alive]() -> boost::asio::awaitable<void> {
            co_await task();
            (void)keep;
        },
        boost::asio::detached);
    for (int i = 0; i < 10; ++i) io->poll();
    if (frame_alive.use_count() != 2) return ::testing::AssertionFailure() << "the task did not wait";
    io.reset();
    if (frame_alive.use_count() != 1) return ::testing::AssertionFailure() << "the task outlived its runtime";
    return ::testing::AssertionSuccess();
}

}  // namespace skiv::test
