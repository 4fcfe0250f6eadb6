// Waiting for a condition in real time: for what another process does (a
// broker accepting, an agent writing its log), never for a timing rule.
#pragma once

#include <chrono>
#include <thread>

namespace sandbox {

// Waits until `pred()` holds, polling every 10 ms; false after `timeout_ms`.
template <typename Pred>
bool wait_until(Pred pred, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace sandbox
