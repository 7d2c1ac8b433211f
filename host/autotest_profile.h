#pragma once
// The "[prof]" report of the automated-test harness: every process-wide profiling
// counter taken with an exchange to 0, so each report covers the time since the one
// before.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

struct ProfileReportState;

// Time the test-frame writer itself spent ("shot"), kept out of the wall time.
std::atomic<uint64_t>& shotTimeCounterMicros();
void addShotMicros(std::chrono::steady_clock::time_point started);

// The "[prof]" and "[prof-gs]" lines (and "[prof-vk]" when the Vulkan backend counted
// anything), each ending in a line end. Moves the state's interval on to `now`.
std::string formatProfileReport(ProfileReportState& state, uint64_t vsync, std::chrono::steady_clock::time_point now);
