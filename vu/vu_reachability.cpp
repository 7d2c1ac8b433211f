// The road choice for a VU1 start pair: the fast roads neither keep the status and MAC
// flags exactly nor treat denormals, so they are safe only when no instruction that
// reads those flags can be reached from the start before the program ends.
#include <bitset>

#include "vu/jit/vu_jit.h"
#include "vu/vector_unit.h"

namespace {

uint32_t lowerOpcode(const VuDecodedPair& pair) { return pair.lower >> 25; }

// FSEQ..FMOR and their neighbours always; JR/JALR when the program reads flags, since
// their targets are not followed. An I-bit pair has no lower instruction.
bool dangerous(const VuDecodedPair& pair, bool programReadsFlags) {
    if (pair.iBit) return false;
    const uint32_t op = lowerOpcode(pair);
    if (op >= 0x14 && op <= 0x1B) return true;
    return programReadsFlags && (op == 0x24 || op == 0x25);
}

}  // namespace

uint8_t vuEntryStateFor(const VuDecodedPair* decoded, uint32_t pairs, uint32_t start, bool programReadsFlags) {
    if (pairs == 0 || pairs > VectorUnit::kDecodedPairs) return VuJit::kEntryPrecise;
    const uint32_t n = pairs;
    std::bitset<VectorUnit::kDecodedPairs> visited;
    uint32_t work[VectorUnit::kDecodedPairs];
    uint32_t head = 0, tail = 0;
    start %= n;
    work[tail++] = start;
    visited.set(start);
    bool foundEnd = false, unsafe = false;
    auto queue = [&](uint32_t k) {
        if (!visited.test(k)) {
            visited.set(k);
            work[tail++] = k;
        }
    };
    while (head < tail && !unsafe) {
        const uint32_t k = work[head++];
        const VuDecodedPair& e = decoded[k];
        const VuDecodedPair& delaySlot = decoded[(k + 1) % n];
        const uint32_t op = lowerOpcode(e);
        if (dangerous(e, programReadsFlags)) {
            unsafe = true;
        } else if (e.eBit) {
            foundEnd = true;
            if (dangerous(delaySlot, programReadsFlags)) unsafe = true;
        } else if (!e.iBit && (op == 0x20 || op == 0x21 || (op >= 0x28 && op <= 0x2F))) {
            int32_t imm = static_cast<int32_t>(e.lower & 0x7FF);
            if (imm & 0x400) imm -= 0x800;
            int64_t target = static_cast<int64_t>(k) + 1 + imm;
            if (target < 0) target = n + (target % static_cast<int64_t>(n));
            queue(static_cast<uint32_t>(target % n));
            if (dangerous(delaySlot, programReadsFlags)) unsafe = true;
            if (op != 0x20) queue((k + 2) % n);
        } else {
            queue((k + 1) % n);
        }
    }
    if (!foundEnd) unsafe = true;
    return unsafe ? VuJit::kEntryPrecise : VuJit::kEntryFast;
}
