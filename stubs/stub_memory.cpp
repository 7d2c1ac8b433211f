/*
 * Lets stubs read and write guest memory and turn host pointers back into guest offsets. A word
 * read tries the direct route first, while a write copies run by run through host pointers found
 * by the address rule. When that route gives nothing, both fall back to the byte accessors of
 * PS2Memory, provided a runtime was passed. Exceptions from those accessors end here as a false
 * result.
 */
#include "stubs/stub_memory.h"

#include <cstring>
#include <exception>
#include <iostream>

#include "runtime/guest_memory_access.h"
#include "runtime/ps2_runtime.h"

namespace ps2_stubs {

bool readGuestWord(const uint8_t* rdram, PS2Runtime* runtime, uint32_t address, uint32_t& out) {
    if (readGuestWordDirect(rdram, address, out)) return true;
    if (!runtime) return false;
    try {
        uint32_t v = 0;
        // Little-endian: the byte at address + k fills bits 8k to 8k+7, so 78 56 34 12 reads as
        // 0x12345678. Collecting into a local keeps out unchanged when a later byte throws.
        for (uint32_t k = 0; k < 4; ++k) v |= uint32_t{runtime->memory().read8OrThrow(address + k)} << (8 * k);
        out = v;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool writeGuestBytes(uint8_t* rdram, PS2Runtime* runtime, uint32_t address, const void* bytes, uint32_t length) {
    if (!bytes) return true;
    const auto* src = static_cast<const uint8_t*>(bytes);
    for (uint64_t done = 0; done < length;) {
        const uint64_t at = uint64_t{address} + done;
        if (at > 0xFFFFFFFFull) return false;
        const StubAddress s = stubAddress(static_cast<uint32_t>(at));
        uint64_t n = length - done;
        if (n > s.run) n = s.run;
        // Clips the chunk at the last guest address. At 0xFFFFFFF0 at most 16 bytes are copied,
        // and the next pass fails on the address check above.
        if (n > 0x100000000ull - at) n = 0x100000000ull - at;
        uint8_t* p = stubHostPointer(rdram, s, static_cast<uint32_t>(n));
        if (!p) {
            // Start over through the bus, which reaches what the rule cannot.
            if (!runtime) return false;
            try {
                for (uint64_t k = 0; k < length; ++k) {
                    if (uint64_t{address} + k > 0xFFFFFFFFull) return false;
                    runtime->memory().write8OrThrow(static_cast<uint32_t>(address + k), src[k]);
                }
                return true;
            } catch (const std::exception&) {
                return false;
            }
        }
        // In the segments that fold to offset 0 every byte lands on the same host byte.
        std::memcpy(p, src + done, static_cast<size_t>(n));
        done += n;
    }
    return true;
}

uint32_t hostPtrToPs2Addr(const uint8_t* rdram, const void* host) {
    if (!host) return 0;
    const auto p = reinterpret_cast<uintptr_t>(host);
    const auto base = reinterpret_cast<uintptr_t>(rdram);
    // p >= base is tested first because the unsigned subtraction would wrap for a lower pointer. A
    // pointer to the very first RDRAM byte also gives 0, the same value as a failure.
    if (rdram && p >= base && p - base < kStubRdramSize) return static_cast<uint32_t>(p - base);
    std::cerr << "Warning: hostPtrToPs2Addr failed - host pointer " << host << " is outside rdram range ["
              << static_cast<const void*>(rdram) << ", " << reinterpret_cast<const void*>(base + kStubRdramSize)
              << ")" << std::endl;
    return 0;
}

}  // namespace ps2_stubs
