/*
 * Keeps the process-wide counters and the cached on/off answer, and turns the counters into one
 * report line. The first query that finds the state at -1 reads the environment, and a state
 * stored by a test wins over that answer whether it comes before or after. Taking the line empties
 * the counters, so each line covers the time since the one before.
 */
#include "gs/vulkan/vk_profile.h"

#include <cstdlib>
#include <sstream>

#include "app/app_env.h"

VulkanProfileCounters& vulkanProfileCounters() {
    static VulkanProfileCounters counters;
    return counters;
}

namespace vkprofile_detail {

std::atomic<int8_t> enabledState{-1};

bool readEnabled() {
    // Concurrent first callers read the same environment and store the same answer.
    const bool on = envOn(app_env::kProfile);
    // The exchange succeeds only from -1, so a value stored in the meantime stays and the load
    // below returns it.
    int8_t expected = -1;
    enabledState.compare_exchange_strong(expected, on ? 1 : 0, std::memory_order_relaxed);
    return enabledState.load(std::memory_order_relaxed) != 0;
}

}  // namespace vkprofile_detail

void setVulkanProfilingForTesting(bool on) {
    vkprofile_detail::enabledState.store(on ? 1 : 0, std::memory_order_relaxed);
}

namespace {

uint64_t take(std::atomic<uint64_t>& c) { return c.exchange(0, std::memory_order_relaxed); }
double ms(uint64_t micros) { return static_cast<double>(micros) / 1000.0; }

void pair(std::ostringstream& out, const char* label, VulkanProfilePair& p) {
    const uint64_t micros = take(p.micros);
    const uint64_t calls = take(p.calls);
    out << ' ' << label << '=' << ms(micros) << "ms(" << calls << ')';
}

}  // namespace

std::string takeVulkanProfileLine() {
    VulkanProfileCounters& c = vulkanProfileCounters();
    if (c.submit.calls.load(std::memory_order_relaxed) == 0 && c.upImg.calls.load(std::memory_order_relaxed) == 0)
        return {};
    std::ostringstream out;
    out << "[prof-vk]";
    pair(out, "submit", c.submit);
    pair(out, "beginTx", c.beginTx);
    pair(out, "upImg", c.upImg);
    pair(out, "flushSync", c.flushSync);
    pair(out, "rec", c.rec);
    pair(out, "rb", c.rb);
    // The texture upload keeps only its total.
    out << " texUp=" << ms(take(c.texUp.micros)) << "ms";
    // Emptied though not printed, so that it does not grow from line to line.
    take(c.texUp.calls);
    pair(out, "texCreate", c.texCreate);
    pair(out, "wait", c.wait);
    pair(out, "snap", c.snap);
    out << '\n';
    return out.str();
}
