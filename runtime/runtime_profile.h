#pragma once
// Process-wide profile counters of the runtime core (microseconds), read and reset by
// the automated-test report.

#include <atomic>
#include <chrono>
#include <cstdint>

std::atomic<uint64_t>& iopTimeCounterMicros();
std::atomic<uint64_t>& vu1TimeCounterMicros();

// The microseconds from `since` to now, as the counters add them.
inline uint64_t profileMicrosSince(std::chrono::steady_clock::time_point since) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count());
}
