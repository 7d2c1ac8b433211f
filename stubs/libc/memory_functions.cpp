#include "stubs/libc/memory_functions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "runtime/guest_stub.h"
#include "stubs/name_counter.h"
#include "stubs/stub_memory.h"

namespace ps2_stubs {
namespace {

NameCounter& clampCounts() {
    static NameCounter table;
    return table;
}

// Walks [address, address + length) run by run, each byte address translated on its own,
// calling fn(host, done, n) for each run; stops at the first byte that does not
// translate. Returns how many bytes were walked.
template <typename Fn>
uint32_t forEachRun(uint8_t* rdram, uint32_t address, uint32_t length, Fn&& fn) {
    uint32_t done = 0;
    while (done < length) {
        const StubAddress s = stubAddress(address + done);
        const uint32_t n = std::min(length - done, s.run);
        uint8_t* p = stubHostPointer(rdram, s, n);
        if (!p) break;
        fn(p, done, n);
        done += n;
    }
    return done;
}

// memset / memclr / memcpy: chunks bounded by the remaining length and the region end
// of each pointer (the segments that fold to offset 0 count as one contiguous region).
void fillRegions(uint8_t* rdram, uint32_t dst, uint32_t length, uint8_t value) {
    while (length) {
        const StubAddress d = stubAddress(dst);
        const uint32_t n = std::min(length, d.regionLeft);
        uint8_t* p = stubHostPointer(rdram, d, n);
        if (!p) return;
        std::memset(p, value, n);
        dst += n;
        length -= n;
    }
}


}  // namespace

uint32_t clampGuestMemopSize(uint32_t length, const char* operation) {
    if (length <= kGuestMemopMaxSize) return length;
    const std::string name = operation ? operation : "memop";
    if (clampCounts().bump(name) <= kGuestMemopClampLines)
        std::cerr << "[" << name << "] size clamp from 0x" << std::hex << length << " to 0x" << kGuestMemopMaxSize
                  << std::dec << std::endl;
    return kGuestMemopMaxSize;
}

void memchr(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t start = argU32(ctx, 0);
    const uint8_t wanted = static_cast<uint8_t>(argU32(ctx, 1));
    const uint32_t length = argU32(ctx, 2);
    uint32_t done = 0;
    while (done < length) {
        const StubAddress s = stubAddress(start + done);
        const uint32_t n = std::min(length - done, s.run);
        const uint8_t* p = stubHostPointer(rdram, s, n);
        if (!p) break;
        if (const void* hit = std::memchr(p, wanted, n)) {
            setResultU32(ctx, start + done + static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - p));
            return;
        }
        // Every address of a folding segment reads offset 0: no need to look again.
        const uint64_t step = s.folds ? foldSpan(start + done) : n;
        if (step >= length - done) break;
        done += static_cast<uint32_t>(step);
    }
    setResultU32(ctx, 0);
}

void memclr(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    fillRegions(rdram, argU32(ctx, 0), clampGuestMemopSize(argU32(ctx, 1), "memclr"), 0);
    setResultArg0(ctx);
}

void memset(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    fillRegions(rdram, argU32(ctx, 0), clampGuestMemopSize(argU32(ctx, 2), "memset"), static_cast<uint8_t>(argU32(ctx, 1)));
    setResultArg0(ctx);
}

void memcpy(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    uint32_t dst = argU32(ctx, 0);
    uint32_t src = argU32(ctx, 1);
    uint32_t length = clampGuestMemopSize(argU32(ctx, 2), "memcpy");
    while (length) {
        const StubAddress d = stubAddress(dst);
        const StubAddress s = stubAddress(src);
        const uint32_t n = std::min({length, d.regionLeft, s.regionLeft});
        uint8_t* to = stubHostPointer(rdram, d, n);
        const uint8_t* from = stubHostPointer(rdram, s, n);
        if (!to || !from) break;
        // The guest may copy between overlapping blocks; keep the host call defined.
        std::memmove(to, from, n);
        dst += n;
        src += n;
        length -= n;
    }
    setResultArg0(ctx);
}

void memmove(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t dst = argU32(ctx, 0);
    const uint32_t src = argU32(ctx, 1);
    const uint32_t length = clampGuestMemopSize(argU32(ctx, 2), "memmove");
    const StubAddress d = stubAddress(dst), s = stubAddress(src);
    uint8_t* to = length <= d.run ? stubHostPointer(rdram, d, length) : nullptr;
    const uint8_t* from = length <= s.run ? stubHostPointer(rdram, s, length) : nullptr;
    if (to && from) {
        // Both blocks are single runs: one host move does what the byte-wise copy does.
        std::memmove(to, from, length);
    } else if (length) {
        std::vector<uint8_t> buffer(length);
        const uint32_t got = forEachRun(rdram, src, length, [&](const uint8_t* p, uint32_t done, uint32_t n) {
            std::memcpy(buffer.data() + done, p, n);
        });
        // A folding segment's run is one byte: each byte lands on offset 0 in turn.
        forEachRun(rdram, dst, got, [&](uint8_t* p, uint32_t done, uint32_t n) { std::memcpy(p, buffer.data() + done, n); });
    }
    setResultArg0(ctx);
}

void memcmp(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t a = argU32(ctx, 0);
    const uint32_t b = argU32(ctx, 1);
    const uint32_t length = clampGuestMemopSize(argU32(ctx, 2), "memcmp");
    int32_t result = 0;
    for (uint32_t done = 0; done < length;) {
        const StubAddress sa = stubAddress(a + done);
        const StubAddress sb = stubAddress(b + done);
        const uint32_t n = std::min({length - done, sa.run, sb.run});
        const uint8_t* pa = stubHostPointer(rdram, sa, n);
        const uint8_t* pb = stubHostPointer(rdram, sb, n);
        if (!pa || !pb) {
            result = pa ? 1 : pb ? -1 : 0;
            break;
        }
        const auto [ia, ib] = std::mismatch(pa, pa + n, pb);
        if (ia != pa + n) {
            result = int32_t{*ia} - int32_t{*ib};
            break;
        }
        done += n;
    }
    setResultS32(ctx, result);
}

void rand(uint8_t*, R5900Context& ctx, PS2Runtime&) { setResultS32(ctx, std::rand() & 0x7FFF); }

void srand(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    std::srand(argU32(ctx, 0));
    setResultS32(ctx, 0);
}

}  // namespace ps2_stubs
