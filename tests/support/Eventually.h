#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test {

// Polls until the condition holds or the bound passes: a loaded machine
// takes its time, so the bound is generous and the poll short.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace test
