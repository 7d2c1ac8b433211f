#pragma once
// Process-wide profile counters of the runtime core (microseconds), read and reset by
// the automated-test report.

#include <atomic>
#include <cstdint>

std::atomic<uint64_t>& iopTimeCounterMicros();
std::atomic<uint64_t>& vu1TimeCounterMicros();
