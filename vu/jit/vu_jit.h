#pragma once
// The per-unit state that compiled VU code runs against. Only the records the program
// binding and the road choice share with the other roads live here so far: whether the
// program reads flags, the per-start-pair entry states, the per-pair dead-result bytes,
// the binding and the next-event cycle. There is no code generator yet: initialize
// fails, as it does when no executable memory can be had, so VectorUnit::execute never
// takes the compiled road and runs interpreted.

#include <cstdint>

class VectorUnit;
class VuMachinePort;

class VuJit {
public:
    static constexpr uint32_t kPairs = 2048;
    static constexpr uint64_t kNoEvent = ~uint64_t{0};

    // Entry states of a start pair.
    static constexpr uint8_t kEntryUnknown = 0;
    static constexpr uint8_t kEntryFast = 1;     // no flag read reachable: the fast roads are safe
    static constexpr uint8_t kEntryPrecise = 2;  // needs the precise road

    VuJit();

    // False: no code buffer (the interpreters run).
    bool initialize();
    // Empties both block tables; a no-op without a code buffer.
    void flushBlocks();
    // Enters compiled code; returns at once (nothing ran) when initialize fails.
    void run(VectorUnit& vu, uint8_t* dataMem, uint32_t dataSize, uint32_t microSize, uint8_t preciseMode,
             uint64_t budgetEnd, bool& stopped);

    uint8_t programReadsFlags = 1;  // the program reads the status or MAC flag, or the unit is VU0
    uint8_t entryStates[kPairs] = {};
    uint8_t deadResult[kPairs] = {};  // bit 0: the upper half is NOP; bit 1: the lower word is the NOP word
    const uint8_t* boundMicro = nullptr;
    VuMachinePort* boundMemory = nullptr;
    uint64_t boundVersion = 0;
    uint64_t nextEventCycle = kNoEvent;  // smallest ready cycle of the unit's pending results
};

// Releases a unit's JIT state (the code buffer, then the object).
void destroyVuJit(VuJit* jit);
