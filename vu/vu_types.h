#pragma once
// The shared records of the vector units: the register file, the decoded form of one
// instruction pair and the entries of the pending-result pools. Floats are always held
// as their 32-bit IEEE patterns; a vector is x, y, z, w with x first in memory.
// Component masks: x = 8, y = 4, z = 2, w = 1.

#include <cstdint>
#include <cstring>

// 1.0 as a VU float pattern (VF0.w, the reset value of Q and R).
inline constexpr uint32_t kVuOne = 0x3F800000u;

inline uint32_t vuBitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
inline float vuFloatOf(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// Lane i (x = 0 .. w = 3) of a destination mask.
inline constexpr bool vuLaneSelected(uint32_t mask, int lane) { return ((mask >> (3 - lane)) & 1u) != 0; }

// The architectural register file and the run-state words kept beside it. Reset clears
// it as one block (the JIT addresses these words from the block's base).
struct VuRegisters {
    alignas(16) uint32_t vf[32][4];
    uint32_t vi[16];  // 16-bit values
    alignas(16) uint32_t acc[4];
    uint32_t q, p, i, r;
    uint32_t tpc;  // byte address of the next pair, a multiple of 8
    uint32_t macFlag, clipFlag, statusFlag;
    uint64_t cycleMirror;
    uint8_t endPending;        // an E bit ran: the program stops after the next pair
    uint8_t debugStopPending;  // a D/T stop fell on a branch: it waits for the delay slot
    uint8_t dBitEnable, tBitEnable;
    uint8_t stoppedByD, stoppedByT;
    uint32_t top, itop;
    uint8_t branchPending;
    uint32_t branchTarget;
    uint32_t branchDelay;  // pairs still to run before the jump (0: after this pair)
};

// Operation classes of one half of a pair.
enum VuOpClass : uint8_t {
    kVuClassFmac = 1,
    kVuClassLoadStore = 2,
    kVuClassQ = 3,
    kVuClassEfu = 4,
    kVuClassInteger = 5,
    kVuClassBranch = 6,
    kVuClassXgkick = 7,
};

// What one half of a pair reads and writes, with its latencies.
struct VuOperandInfo {
    struct Source {
        uint8_t reg = 0;
        uint8_t mask = 0;
    };
    Source sources[2];
    uint8_t destReg = 0;
    uint8_t destMask = 0;
    uint8_t sourceCount = 0;
    uint16_t viReadMask = 0;
    uint16_t viWriteMask = 0;
    uint8_t accReadMask = 0;
    uint8_t accWriteMask = 0;
    uint8_t latency = 4;
    uint8_t latencyOverride = 0;
    uint8_t viLatencyOverride = 0;
    uint8_t opClass = kVuClassFmac;
    uint8_t waitsForQ = 0;
    uint8_t usesP = 0;
    uint8_t readsClip = 0;
    uint8_t writesClip = 0;
    uint8_t oldViVisible = 0;
    uint8_t reserved = 0;

    // Adds a VF source; a second entry of the same register widens its mask, a zero
    // mask and a third register are ignored.
    void addSource(uint8_t reg, uint8_t mask) {
        if (mask == 0) return;
        for (uint8_t n = 0; n < sourceCount; ++n)
            if (sources[n].reg == reg) {
                sources[n].mask |= mask;
                return;
            }
        if (sourceCount < 2) sources[sourceCount++] = {reg, mask};
    }
    uint8_t vfLatency() const { return latencyOverride ? latencyOverride : latency; }
    uint8_t viLatency() const { return viLatencyOverride ? viLatencyOverride : latency; }
};

// One decoded instruction pair (lower word first in micro memory, upper word after it).
struct VuDecodedPair {
    uint32_t lower = 0;
    uint32_t upper = 0;
    VuOperandInfo lowerInfo;
    VuOperandInfo upperInfo;
    uint8_t iBit = 0, eBit = 0, mBit = 0, dBit = 0, tBit = 0;  // upper bits 31..27
    uint8_t touchedReg = 0;       // the upper destination, when the lower half reads or writes it
    uint8_t sameRegister = 0;     // the upper destination, when the lower half also writes it
    uint8_t firstViWrite = 0;     // first VI register (1-15) the lower half writes, 0 for none
};

// Pending-result pool entries.
struct VuFmacRingSlot {
    uint64_t ready;
    alignas(16) uint32_t result1[4];
    alignas(16) uint32_t result2[4];
    uint8_t dest1, mask1, dest2, mask2;
};
struct VuFlagPipeEntry {
    uint64_t ready, issue;
    uint32_t mac, status, sticky, clip;
    uint8_t valid, setsMac, setsStatusLow, setsStatusHigh, setsClip;
};
struct VuQPending {
    uint64_t ready;
    uint32_t value;
    uint32_t divFlags;  // 0x10 I, 0x20 D
    uint8_t pending;
};
struct VuPSlot {
    uint64_t ready;
    uint32_t value;
    uint8_t active;
};
struct VuStoreSlot {
    uint64_t ready;
    uint32_t address;
    uint32_t value[4];
    uint8_t mask, active;
};
struct VuVfWrite {
    uint64_t ready, seq;
    alignas(16) uint32_t value[4];
    uint8_t reg, mask, active;
};
struct VuViWrite {
    uint64_t ready, seq;
    uint32_t value;
    uint8_t reg, active;
};
struct VuAccWrite {
    uint64_t ready, seq;
    alignas(16) uint32_t value[4];
    uint8_t mask, active;
};

// The flag ring of one block-interpreter run: slot = ready cycle AND 7.
inline constexpr uint8_t kVuRingMac = 1, kVuRingStatus = 2, kVuRingStatusSet = 4, kVuRingClip = 8;
struct VuFlagRingSlot {
    uint64_t ready;
    uint16_t mac, statusLow, sticky, statusSet;
    uint32_t clip;
    uint8_t kinds;
};
struct VuFlagRing {
    VuFlagRingSlot slots[8];
    uint8_t mask;
};

// Fault codes passed in place of an instruction word to the fault report.
enum VuFaultCode : int32_t {
    kVuFaultFlagPipeUpper = -1,
    kVuFaultFlagPipeFsset = -2,
    kVuFaultFlagPipeClip = -3,
    kVuFaultStoreQueue = -4,
    kVuFaultXgkickOverflow = -5,
    kVuFaultFlagPipeFcset = -6,
    kVuFaultPPipe = -7,
    kVuFaultVfWriteQueue = -9,
    kVuFaultViWriteQueue = -10,
    kVuFaultAccWriteQueue = -11,
};
