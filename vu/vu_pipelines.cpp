// The pending-result pools: queueing, the retirement pass and the two ways time moves.
// A full pool is a program fault (a report and `halted`), never a stall.
#include <algorithm>
#include <cstring>

#include "vu/jit/vu_jit.h"
#include "vu/vector_unit.h"
#include "vu/vu_float_rules.h"

namespace {

// Lowest clear bit of an occupancy mask of `entries` bits, -1 when all are set.
int lowestFree(uint32_t mask, uint32_t entries) {
    // A shift by 32 is undefined, so a full-width pool takes all ones instead. With 8 entries and
    // mask 0x07 the free bits are 0xF8 and slot 3 is chosen; with mask 0xFF nothing is left and
    // the result is -1, which also keeps zero away from the bit count.
    const uint32_t freeSlots = ~mask & ((entries >= 32) ? ~0u : ((1u << entries) - 1));
    return freeSlots ? __builtin_ctz(freeSlots) : -1;
}

// Without data memory, or when the 16 bytes do not all fit, the store is dropped. The sum is made
// in 64 bits so that an address near 2^32 cannot wrap past the check. With 0x4000 bytes, 0x3FF0
// lands and 0x3FF4 does not, even if the mask picks a single lane.
void storeMasked(uint8_t* dataMem, uint32_t dataSize, uint32_t address, const uint32_t value[4], uint8_t mask) {
    if (!dataMem || static_cast<uint64_t>(address) + 16 > dataSize) return;
    if ((mask & 0xF) == 0xF) {
        std::memcpy(dataMem + address, value, 16);
        return;
    }
    for (int c = 0; c < 4; ++c)
        if (vuLaneSelected(mask, c)) std::memcpy(dataMem + address + 4 * c, &value[c], 4);
}

}  // namespace

// Lands whatever is due at `cycle`, which the caller must have moved already. The kinds land in a
// fixed order, not by ready cycle: flags, Q, P, stores, FMAC ring, VF, VI, ACC. Where two kinds
// touch the same register, the later one in this list wins, which is why advanceTo sometimes
// refuses to jump.
void VectorUnit::retirePipelines() {
    if (!fmacRingMask && !accPendingMask && !accWriteQueueMask && !viWriteQueueMask && !vfWriteQueueMask &&
        !storeQueueMask && !pPipeMask && !flagPipeMask && !qPending.pending) {
        // The ring catch-up below starts from this cycle and looks at most eight cycles ahead, so
        // it must move on even when nothing is pending. Left at 0 while `cycle` is 100, it would
        // miss a ring result due at 104.
        lastPipeUpdateCycle = cycle;
        if (jit) jit->nextEventCycle = VuJit::kNoEvent;
        return;
    }
    VuRegisters& r = registers;

    // Flag pipe. A pass after a jump can find several entries due: they land in the
    // order of their ready cycles (entry index only among equals), so the latest wins
    // whichever slots they took.
    if (flagPipeMask && cycle >= flagPipeNextEvent) {
        // Collects the due entries in a mask first, and the earliest ready cycle of the others in
        // `next`. Zero stands for no event, as it does in claimFlagPipeEntry.
        uint64_t next = 0;
        uint32_t due = 0;
        for (int n = 0; n < 8; ++n) {
            const VuFlagPipeEntry& e = flagPipe[n];
            if (!e.valid) continue;
            if (e.ready > cycle) {
                if (next == 0 || e.ready < next) next = e.ready;
                continue;
            }
            due |= 1u << n;
        }
        // Takes the due entry with the smallest ready cycle on each turn. Slots 1, 2 and 5 ready
        // at 12, 10 and 10 land as 2, 5, 1.
        while (due) {
            int n = __builtin_ctz(due);
            for (uint32_t m = due & (due - 1); m; m &= m - 1) {
                const int k = __builtin_ctz(m);
                if (flagPipe[k].ready < flagPipe[n].ready) n = k;
            }
            due &= ~(1u << n);
            VuFlagPipeEntry& e = flagPipe[n];
            if (e.setsMac) r.macFlag = e.mac;
            if (e.setsStatusLow) {
                // The low four bits are replaced, while bits 6 to 9 only gather. A status flag of
                // 0x040 that meets status 2 and no sticky bits becomes 0x0C2.
                const uint32_t f = e.status & 0xF;
                r.statusFlag = (r.statusFlag & 0xFF0) | ((f | e.sticky) << 6) | f;
            }
            // Replaces bits 6 to 11 and keeps the low six: 0xFC0 landing on 0x0C2 gives 0xFC2.
            if (e.setsStatusHigh) r.statusFlag = (e.status & 0xFC0) | (r.statusFlag & 0x3F);
            if (e.setsClip) r.clipFlag = e.clip;
            e.valid = 0;
            flagPipeMask &= ~(1u << n);
        }
        flagPipeNextEvent = next;
    }

    // Q.
    if (qPending.pending && cycle >= qPending.ready) {
        r.q = qPending.value;
        // Bits 4 and 5 of the division flags follow the newest result, while their copies in bits
        // 10 and 11 stay set. From 0, flags of 0x20 give 0x820, and a following result without
        // flags leaves 0x800.
        const uint32_t i = (qPending.divFlags >> 4) & 1, d = (qPending.divFlags >> 5) & 1;
        r.statusFlag = (r.statusFlag & 0xFCF) | (i * 0x410) | (d * 0x820);
        qPending.pending = 0;
    }

    // P.
    for (uint32_t m = pPipeMask; m; m &= m - 1) {
        const int n = __builtin_ctz(m);
        if (cycle < pPipe[n].ready) continue;
        r.p = pPipe[n].value;
        pPipe[n].active = 0;
        pPipeMask &= ~(1u << n);
    }

    // Stores, in issue order (lowest index first: each queues behind the ones before).
    for (uint32_t m = storeQueueMask; m; m &= m - 1) {
        const int n = __builtin_ctz(m);
        VuStoreSlot& s = storeQueue[n];
        if (cycle < s.ready) continue;
        // The bounds are checked here, against the data memory bound when the store lands, not
        // when it was queued.
        storeMasked(dataMem, dataSize, s.address, s.value, s.mask);
        s.active = 0;
        storeQueueMask &= ~(1u << n);
    }

    // FMAC ring catch-up over the cycles since the last pass (at most one turn).
    if (fmacRingMask && lastPipeUpdateCycle < cycle) {
        // A slot's index is its ready cycle modulo 8, so eight cycles in a row visit each slot
        // once and more would find nothing new. From 100 to 130 the loop covers 101 to 108, enough
        // for results that were queued four cycles ahead.
        const uint64_t last = std::min(lastPipeUpdateCycle + 8, cycle);
        for (uint64_t c = lastPipeUpdateCycle + 1; c <= last; ++c) {
            const uint32_t s = static_cast<uint32_t>(c & 7);
            VuFmacRingSlot& slot = fmacRing[s];
            if (!(fmacRingMask & (1u << s)) || c < slot.ready) continue;
            if (slot.dest1 && slot.mask1)
                for (int k = 0; k < 4; ++k)
                    if (vuLaneSelected(slot.mask1, k)) r.vf[slot.dest1][k] = slot.result1[k];
            // The second result is written after the first, so it wins any lane that both of them
            // name.
            if (slot.dest2 && slot.mask2)
                for (int k = 0; k < 4; ++k)
                    if (vuLaneSelected(slot.mask2, k)) r.vf[slot.dest2][k] = slot.result2[k];
            slot.dest1 = slot.dest2 = 0;
            fmacRingMask &= static_cast<uint8_t>(~(1u << s));
            fmacRingSpecial &= static_cast<uint8_t>(~(1u << s));
        }
    }
    // Only now, because the catch-up above needs the cycle of the previous pass.
    lastPipeUpdateCycle = cycle;

    // VF writes.
    for (uint32_t m = vfWriteQueueMask; m; m &= m - 1) {
        const int n = __builtin_ctz(m);
        VuVfWrite& w = vfWriteQueue[n];
        if (cycle < w.ready) continue;
        // A lane is written only if no newer write has claimed it since. Say write 7 is due at
        // cycle 20 and write 8 to the same lane at 15: 8 lands first, and at 20 the lane's last
        // number is 8, so 7 leaves it alone.
        for (int c = 0; c < 4; ++c)
            if (vuLaneSelected(w.mask, c) && vfLastWriteSeq[w.reg][c] == w.seq) r.vf[w.reg][c] = w.value[c];
        w.active = 0;
        vfWriteQueueMask &= ~(1u << n);
    }

    // VI writes.
    for (uint32_t m = viWriteQueueMask; m; m &= m - 1) {
        const int n = __builtin_ctz(m);
        VuViWrite& w = viWriteQueue[n];
        if (cycle < w.ready) continue;
        // An overtaken write is discarded but still frees its slot. The register receives the low
        // 16 bits sign-extended, so 0x8000 becomes 0xFFFF8000.
        if (viLastWriteSeq[w.reg] == w.seq)
            r.vi[w.reg] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w.value)));
        w.active = 0;
        viWriteQueueMask &= ~(1u << n);
    }

    // The block interpreters' single ACC write.
    if (accPendingMask && cycle >= accPendingReady) {
        // Lands before the ACC queue and without a sequence check, so a queue write due in the
        // same pass overrides it whatever their ready cycles.
        for (int c = 0; c < 4; ++c)
            if (vuLaneSelected(accPendingMask, c)) r.acc[c] = accPendingValue[c];
        accPendingMask = 0;
    }

    // ACC writes.
    for (uint32_t m = accWriteQueueMask; m; m &= m - 1) {
        const int n = __builtin_ctz(m);
        VuAccWrite& w = accWriteQueue[n];
        if (cycle < w.ready) continue;
        for (int c = 0; c < 4; ++c)
            if (vuLaneSelected(w.mask, c) && accLastWriteSeq[c] == w.seq) r.acc[c] = w.value[c];
        w.active = 0;
        accWriteQueueMask &= ~(1u << n);
    }

    // Recomputed from what is still pending, since the queue functions can only lower it. The flag
    // pipe, the FMAC ring and the single ACC write are not counted, so this cycle says nothing
    // about them.
    if (jit) {
        uint64_t next = VuJit::kNoEvent;
        if (qPending.pending) next = std::min(next, qPending.ready);
        for (uint32_t m = pPipeMask; m; m &= m - 1) next = std::min(next, pPipe[__builtin_ctz(m)].ready);
        for (uint32_t m = storeQueueMask; m; m &= m - 1) next = std::min(next, storeQueue[__builtin_ctz(m)].ready);
        for (uint32_t m = vfWriteQueueMask; m; m &= m - 1)
            next = std::min(next, vfWriteQueue[__builtin_ctz(m)].ready);
        for (uint32_t m = viWriteQueueMask; m; m &= m - 1)
            next = std::min(next, viWriteQueue[__builtin_ctz(m)].ready);
        for (uint32_t m = accWriteQueueMask; m; m &= m - 1)
            next = std::min(next, accWriteQueue[__builtin_ctz(m)].ready);
        jit->nextEventCycle = next;
    }
}

// Moves time to `target` with one jump and one retirement pass where the landing order cannot
// matter, otherwise cycle by cycle. A target that is not ahead does nothing, and a halt while
// stepping can leave `cycle` short of it.
void VectorUnit::advanceTo(uint64_t target) {
    if (target <= cycle) return;
    // One pass lands the ring before the VF queue, and the single ACC write before the ACC queue.
    // With a queue write due at 12 and a ring result due at 14 for the same lane, a jump to 20
    // would leave the older value in the register.
    const bool orderSensitive = (fmacRingMask && vfWriteQueueMask) || (accPendingMask && accWriteQueueMask);
    // One jump lands the flag pipe before Q: a flag result and Q (both write the status
    // flag) must land cycle by cycle so that the later one wins. (During a transfer the
    // jump stays as it is: its credit sets the transfer's timing, which every road must
    // share.)
    const bool flagOrder = flagPipeMask && qPending.pending;
    if (xgkickActive) {
        // A jump lands everything before the transfer moves at all, so with stores pending the two
        // must advance together, one cycle at a time.
        if (!storeQueueMask && !orderSensitive) {
            const uint64_t old = cycle;
            cycle = target;
            registers.cycleMirror = target;
            retirePipelines();
            // A jump from 100 to 110 adds 9, and a move of one cycle adds nothing. The cap keeps a
            // huge jump from being cut to a meaningless 32-bit value.
            if (target - old > 1) xgkickCredit += static_cast<uint32_t>(std::min<uint64_t>(target - old - 1, 0x7FFFFFFFu));
            xgkick();
            return;
        }
    } else if (!orderSensitive && !flagOrder) {
        cycle = target;
        registers.cycleMirror = target;
        retirePipelines();
        return;
    }
    while (cycle < target && !halted) stepCycle();
}

namespace {

// Only ever brings the event closer; retirePipelines is what moves it out again. Without a JIT
// there is nothing to update.
void lowerNextEvent(VuJit* jit, uint64_t ready) {
    if (jit && jit->nextEventCycle > ready) jit->nextEventCycle = ready;
}

}  // namespace

// Q has a single slot, so a result queued while another is pending replaces it. Only the two
// division bits that the landing reads are kept.
void VectorUnit::queueQResult(uint32_t value, uint32_t latency, uint32_t divFlags) {
    qPending.pending = 1;
    qPending.ready = cycle + latency;
    qPending.value = clampVuFloat(value);
    qPending.divFlags = divFlags & 0x30;
    lowerNextEvent(jit.get(), qPending.ready);
}

// With both slots taken the result is reported and dropped, and the busy time stays as it was.
void VectorUnit::queuePResult(uint32_t value, uint32_t latency) {
    const int n = lowestFree(pPipeMask, 2);
    if (n < 0) {
        reportReservedInstruction(false, static_cast<uint32_t>(kVuFaultPPipe));
        return;
    }
    VuPSlot& s = pPipe[n];
    s.active = 1;
    s.ready = cycle + latency;
    s.value = clampVuFloat(value);
    pPipeMask |= 1u << n;
    // The unit is free one cycle before its result lands: latency 54 at cycle 100 is ready at 154
    // and busy until 153. Latency 0 is handled apart so that the end never lies before `cycle`.
    efuBusyUntil = latency ? cycle + latency - 1 : cycle;
    lowerNextEvent(jit.get(), s.ready);
}

// Writes straight to memory only when no transfer runs and no store waits. Otherwise it queues,
// because a direct write would overtake the stores already in the queue.
void VectorUnit::storeQuadword(uint32_t address, const uint32_t value[4], uint8_t mask) {
    if (!xgkickActive && !storeQueueMask) {
        storeMasked(dataMem, dataSize, address, value, mask);
        return;
    }
    const int n = lowestFree(storeQueueMask, 8);
    if (n < 0) {
        reportReservedInstruction(false, static_cast<uint32_t>(kVuFaultStoreQueue));
        return;
    }
    VuStoreSlot& s = storeQueue[n];
    s.ready = cycle + 1;
    s.address = address;
    std::memcpy(s.value, value, 16);
    s.mask = mask;
    s.active = 1;
    storeQueueMask |= 1u << n;
    lowerNextEvent(jit.get(), s.ready);
}

// Register 0 cannot be written, and an empty mask has no effect; both return before a slot or a
// sequence number is used.
void VectorUnit::queueVfWrite(uint8_t reg, uint8_t mask, const uint32_t value[4], uint32_t latency) {
    if (reg == 0 || reg >= 32 || (mask & 0xF) == 0) return;
    const int n = lowestFree(vfWriteQueueMask, 16);
    if (n < 0) {
        reportReservedInstruction(false, static_cast<uint32_t>(kVuFaultVfWriteQueue));
        return;
    }
    VuVfWrite& w = vfWriteQueue[n];
    w.ready = cycle + latency;
    // VF and VI writes draw from one counter, so a larger number always means a later issue,
    // whatever the latencies.
    w.seq = ++writeSeq;
    std::memcpy(w.value, value, 16);
    w.reg = reg;
    w.mask = mask & 0xF;
    w.active = 1;
    vfWriteQueueMask |= 1u << n;
    // Claims only the lanes this write covers. An older four-lane write still pending keeps
    // landing in the others.
    for (int c = 0; c < 4; ++c)
        if (vuLaneSelected(mask, c)) vfLastWriteSeq[reg][c] = w.seq;
    lowerNextEvent(jit.get(), w.ready);
}

void VectorUnit::queueViWrite(uint8_t reg, uint32_t value, uint32_t latency) {
    if (reg == 0 || reg >= 16) return;
    const int n = lowestFree(viWriteQueueMask, 8);
    if (n < 0) {
        reportReservedInstruction(false, static_cast<uint32_t>(kVuFaultViWriteQueue));
        return;
    }
    VuViWrite& w = viWriteQueue[n];
    w.ready = cycle + latency;
    w.seq = ++writeSeq;
    // Kept as 16 bits here; the sign extension happens at landing.
    w.value = value & 0xFFFF;
    w.reg = reg;
    w.active = 1;
    viWriteQueueMask |= 1u << n;
    viLastWriteSeq[reg] = w.seq;
    lowerNextEvent(jit.get(), w.ready);
}

// Cancels the low status write of entries issued in this same cycle, then queues a replacement for
// bits 6 to 11 four cycles ahead. Their MAC and clip parts still land.
void VectorUnit::queueStatusSet(uint32_t value) {
    for (VuFlagPipeEntry& e : flagPipe)
        if (e.valid && e.issue == cycle) e.setsStatusLow = 0;
    VuFlagPipeEntry* e = claimFlagPipeEntry(cycle + 4);
    if (!e) {
        reportReservedInstruction(false, static_cast<uint32_t>(kVuFaultFlagPipeFsset));
        return;
    }
    e->status = value & 0xFC0;
    e->setsStatusHigh = 1;
}

void VectorUnit::queueClipSet(uint32_t value) {
    // The shadow holds the newest clip value at once, while the architectural flag follows four
    // cycles later. New judgements shift into the shadow, so it must not wait.
    clipShadow = value & 0xFFFFFF;
    for (VuFlagPipeEntry& e : flagPipe)
        if (e.valid && e.issue == cycle) e.setsClip = 0;
    VuFlagPipeEntry* e = claimFlagPipeEntry(cycle + 4);
    if (!e) {
        reportReservedInstruction(false, static_cast<uint32_t>(kVuFaultFlagPipeFcset));
        return;
    }
    e->clip = clipShadow;
    e->setsClip = 1;
}

// Returns null when the pipe is full, and the caller decides whether that is reported. The entry
// is wiped first, so a caller sets only the parts it wants to land.
VuFlagPipeEntry* VectorUnit::claimFlagPipeEntry(uint64_t ready) {
    const int n = lowestFree(flagPipeMask, 8);
    if (n < 0) return nullptr;
    flagPipeMask |= 1u << n;
    VuFlagPipeEntry& e = flagPipe[n];
    e = VuFlagPipeEntry{};
    e.valid = 1;
    // Derived from the ready cycle rather than from `cycle`, so that an entry spilled from a ring
    // keeps its true issue: ready at 104 means issued at 100.
    e.issue = ready - 4;
    e.ready = ready;
    if (flagPipeNextEvent == 0 || flagPipeNextEvent > ready) flagPipeNextEvent = ready;
    return &e;
}

// Fills the second half of the ring slot for four cycles ahead; at cycle 13 that is slot 1. A slot
// already taken keeps its first result, so one slot can carry two writes.
void VectorUnit::queueLowerVfResult(uint8_t reg, uint8_t mask, const uint32_t value[4], bool special) {
    if (reg == 0 || reg >= 32 || (mask & 0xF) == 0) return;
    const uint32_t s = static_cast<uint32_t>((cycle + 4) & 7);
    VuFmacRingSlot& slot = fmacRing[s];
    // A free slot may still hold the masks and the special bit of its last use, which must not
    // leak into this one.
    if (!(fmacRingMask & (1u << s))) {
        slot.dest1 = slot.dest2 = 0;
        slot.mask1 = slot.mask2 = 0;
        fmacRingSpecial &= static_cast<uint8_t>(~(1u << s));
    }
    slot.ready = cycle + 4;
    std::memcpy(slot.result2, value, 16);
    slot.dest2 = reg;
    slot.mask2 = mask & 0xF;
    fmacRingMask |= static_cast<uint8_t>(1u << s);
    if (special) fmacRingSpecial |= static_cast<uint8_t>(1u << s);
}

namespace {

// Everything queued in one cycle shares a slot, with `kinds` telling which parts are valid. Old
// kinds are cleared only when the slot was free.
VuFlagRingSlot& ringSlotFor(VuFlagRing& ring, uint64_t cycle) {
    const uint32_t s = static_cast<uint32_t>((cycle + 4) & 7);
    VuFlagRingSlot& slot = ring.slots[s];
    if (!(ring.mask & (1u << s))) slot.kinds = 0;
    slot.ready = cycle + 4;
    ring.mask |= static_cast<uint8_t>(1u << s);
    return slot;
}

}  // namespace

void VectorUnit::queueFlagRingUpper(VuFlagRing& ring, uint32_t mac, uint32_t statusLow, uint32_t sticky) const {
    VuFlagRingSlot& slot = ringSlotFor(ring, cycle);
    slot.kinds |= kVuRingMac | kVuRingStatus;
    slot.mac = static_cast<uint16_t>(mac);
    slot.statusLow = static_cast<uint16_t>(statusLow & 0xF);
    slot.sticky = static_cast<uint16_t>(sticky);
}

void VectorUnit::queueFlagRingClip(VuFlagRing& ring, uint32_t judgement) {
    // Four judgements of six bits each fit, and the oldest falls off the top. A shadow of 0x000001
    // and judgement 0x21 give 0x000061.
    clipShadow = ((clipShadow << 6) | (judgement & 0x3F)) & 0xFFFFFF;
    VuFlagRingSlot& slot = ringSlotFor(ring, cycle);
    slot.kinds |= kVuRingClip;
    slot.clip = clipShadow;
}

void VectorUnit::queueFlagRingClipSet(VuFlagRing& ring, uint32_t value) {
    clipShadow = value & 0xFFFFFF;
    VuFlagRingSlot& slot = ringSlotFor(ring, cycle);
    slot.kinds |= kVuRingClip;
    slot.clip = clipShadow;
}

void VectorUnit::queueFlagRingStatusSet(VuFlagRing& ring, uint32_t value) const {
    VuFlagRingSlot& slot = ringSlotFor(ring, cycle);
    // Removes the low status write of the same cycle, as queueStatusSet does in the pipe. It must
    // therefore follow queueFlagRingUpper for that cycle, which would set the bit again.
    slot.kinds = static_cast<uint8_t>((slot.kinds & ~kVuRingStatus) | kVuRingStatusSet);
    slot.statusSet = static_cast<uint16_t>(value & 0xFC0);
}

// The status arithmetic must match the flag pipe's in retirePipelines, since spillFlagRing can
// send the same result down either path.
void VectorUnit::applyFlagRingEntry(VuFlagRingSlot& slot) {
    VuRegisters& r = registers;
    if (slot.kinds & kVuRingMac) r.macFlag = slot.mac;
    if (slot.kinds & kVuRingStatus)
        r.statusFlag = ((static_cast<uint32_t>(slot.sticky) | (slot.statusLow & 0xFu)) << 6) | (r.statusFlag & 0xFF0) |
                       (slot.statusLow & 0xFu);
    if (slot.kinds & kVuRingStatusSet) r.statusFlag = slot.statusSet | (r.statusFlag & 0x3F);
    if (slot.kinds & kVuRingClip) r.clipFlag = slot.clip;
    slot.kinds = 0;
}

void VectorUnit::commitFlagRing(VuFlagRing& ring, uint64_t upTo) {
    // Starting one past `cycle` visits pending slots in ready order: at cycle 100 the results due
    // at 101 to 104 sit in slots 5, 6, 7 and 0.
    for (uint64_t k = 1; k <= 8 && ring.mask; ++k) {
        const uint32_t s = static_cast<uint32_t>((cycle + k) & 7);
        VuFlagRingSlot& slot = ring.slots[s];
        if (!(ring.mask & (1u << s)) || slot.ready > upTo) continue;
        applyFlagRingEntry(slot);
        ring.mask &= static_cast<uint8_t>(~(1u << s));
    }
}

// Moves every pending slot into the flag pipe with its ready cycle unchanged, and leaves the ring
// empty. One slot can need up to three pipe entries.
void VectorUnit::spillFlagRing(VuFlagRing& ring) {
    // A spill into a full pipe is dropped without a report.
    for (uint64_t k = 1; k <= 8 && ring.mask; ++k) {
        const uint32_t s = static_cast<uint32_t>((cycle + k) & 7);
        if (!(ring.mask & (1u << s))) continue;
        VuFlagRingSlot& slot = ring.slots[s];
        if (slot.kinds & (kVuRingMac | kVuRingStatus)) {
            if (VuFlagPipeEntry* e = claimFlagPipeEntry(slot.ready)) {
                e->mac = slot.mac;
                e->status = slot.statusLow;
                e->sticky = slot.sticky;
                e->setsMac = (slot.kinds & kVuRingMac) ? 1 : 0;
                e->setsStatusLow = (slot.kinds & kVuRingStatus) ? 1 : 0;
            }
        }
        if (slot.kinds & kVuRingStatusSet) {
            if (VuFlagPipeEntry* e = claimFlagPipeEntry(slot.ready)) {
                e->status = slot.statusSet;
                e->setsStatusHigh = 1;
            }
        }
        if (slot.kinds & kVuRingClip) {
            if (VuFlagPipeEntry* e = claimFlagPipeEntry(slot.ready)) {
                e->clip = slot.clip;
                e->setsClip = 1;
            }
        }
        slot.kinds = 0;
        ring.mask &= static_cast<uint8_t>(~(1u << s));
    }
}
