#pragma once
// Waiting in tests for something another process or thread does.

#include <chrono>
#include <thread>

namespace skiv::test {

// Polls `ready` every 20 ms until it holds or `limit` passes; its last
// answer. The limit only guards against a hang; tests never assert on time.
template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) return ready();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace skiv::test
