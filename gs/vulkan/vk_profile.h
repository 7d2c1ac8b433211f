#pragma once
// Process-wide profiling counters of the Vulkan backend, shared by every backend and
// advanced only while LUMBREL_PROFILE is on (set, not empty, not beginning with "0";
// read once per process). Each pair holds total microseconds and calls; the host's
// status report prints them in its "[prof-vk]" line and empties them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

struct VulkanProfilePair {
    std::atomic<uint64_t> micros{0};
    std::atomic<uint64_t> calls{0};
};

struct VulkanProfileCounters {
    VulkanProfilePair submit, beginTx, upImg, flushSync, rec, rb, texUp, texCreate, wait, snap;
};

VulkanProfileCounters& vulkanProfileCounters();

namespace vkprofile_detail {
// -1 until the environment was read, then 0 or 1.
extern std::atomic<int8_t> enabledState;
bool readEnabled();
}  // namespace vkprofile_detail

inline bool vulkanProfilingEnabled() {
    const int8_t state = vkprofile_detail::enabledState.load(std::memory_order_relaxed);
    if (__builtin_expect(state >= 0, 1)) return state != 0;
    return vkprofile_detail::readEnabled();
}
// Tests switch profiling on and off without a new process.
void setVulkanProfilingForTesting(bool on);

// Times one operation from construction to destruction (also when it leaves by an
// exception). Declared before the lock so the wait for the lock counts. With
// profiling off it costs one predictable branch and no clock read.
class VulkanProfileScope {
public:
    explicit VulkanProfileScope(VulkanProfilePair& pair) {
        if (vulkanProfilingEnabled()) {
            pair_ = &pair;
            start_ = std::chrono::steady_clock::now();
        }
    }
    ~VulkanProfileScope() {
        if (pair_ == nullptr) return;
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
        pair_->micros.fetch_add(static_cast<uint64_t>(ns) / 1000, std::memory_order_relaxed);
        pair_->calls.fetch_add(1, std::memory_order_relaxed);
    }
    VulkanProfileScope(const VulkanProfileScope&) = delete;
    VulkanProfileScope& operator=(const VulkanProfileScope&) = delete;

private:
    VulkanProfilePair* pair_ = nullptr;
    std::chrono::steady_clock::time_point start_{};
};

// The "[prof-vk]" line with its line end, taking every counter with an exchange to 0;
// empty (and nothing taken) while the submit and image-upload call counts are both 0.
std::string takeVulkanProfileLine();
