#pragma once

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace test {

/// Asks until the answer is yes. The limit is only there to end a failing test, so it suits a loaded machine.
template <typename Condition>
[[nodiscard]] bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace test
