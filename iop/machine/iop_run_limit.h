#pragma once
// How many instructions the executor's run loop may run before it has to look at its
// events again: what its budget leaves, cut at the next DMA completion and the next CD
// callback that may be served now (none is served while one of its kind runs, nor any
// while the interrupt controller is off), and 0 when one is already due.

#include <algorithm>
#include <cstdint>

namespace qorv::iop::detail {

struct IopRunEvents {
    bool interruptsOn = false;  // iCtrl != 0
    bool inDmaCompletion = false, inCdCallback = false;
    uint64_t nextDmaCompletion = 0, nextCdCallback = 0;
};

// The plain form: each event kind's bound laid on what the one before left.
inline uint64_t iopRunLimitPlain(uint64_t left, uint64_t now, const IopRunEvents& e) {
    if (!e.interruptsOn) return left;
    if (!e.inDmaCompletion)
        left = e.nextDmaCompletion > now ? std::min(left, e.nextDmaCompletion - now) : 0;
    if (!e.inCdCallback) left = e.nextCdCallback > now ? std::min(left, e.nextCdCallback - now) : 0;
    return left;
}

// The same from the earlier of the events that may be served, with one test of it
// against `now`: the run loop works it out again after every import call.
inline uint64_t iopRunLimit(uint64_t left, uint64_t now, const IopRunEvents& e) {
    if (!e.interruptsOn || (e.inDmaCompletion && e.inCdCallback)) return left;
    const uint64_t due = e.inDmaCompletion ? e.nextCdCallback
                         : e.inCdCallback  ? e.nextDmaCompletion
                                           : std::min(e.nextDmaCompletion, e.nextCdCallback);
    return due > now ? std::min(left, due - now) : 0;
}

}  // namespace qorv::iop::detail
