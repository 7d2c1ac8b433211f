#pragma once
// Process-wide counters of the software backend's uploads and clears, kept when
// LUMBREL_PROFILE is set (non-empty, not starting with '0'). The host's profile report
// reads each with an exchange against 0.

#include <atomic>
#include <cstdint>

struct GSCpuProfileCounters {
    std::atomic<uint64_t> uploadMicros{0}, uploadCalls{0}, uploadBytes{0};
    // Accepted upload calls by destination format: 32/24-bit, 16-bit, 8-bit, 4-bit, other.
    std::atomic<uint64_t> upload32{0}, upload16{0}, uploadT8{0}, uploadT4{0}, uploadOther{0};
    std::atomic<uint64_t> clearMicros{0}, clearCalls{0};
    std::atomic<uint64_t> clear32{0}, clear16{0}, clearMasked{0}, clearPixels{0};
};

GSCpuProfileCounters& gsCpuProfileCounters();

// Whether LUMBREL_PROFILE asks for profiling; each call site caches the answer once.
bool gsProfileRequested();
