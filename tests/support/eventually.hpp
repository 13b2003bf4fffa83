#pragma once
// Waiting for what a real peer or a child process does in its own time.

#include <chrono>
#include <thread>

namespace zerva::testing {

// Looks at `condition` every few milliseconds until it holds: true, or false after
// `limit` of real time (a bound against a hang, never a measurement).
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace zerva::testing
