// The "VU00"/"VU10" payload: the architectural registers and every piece of in-flight
// timing state, so a program paused by its budget resumes after a load exactly as it
// would have without the save. Decoded pairs, analysis records and compiled code are
// rebuilt from micro memory on the next run.
//
// One field list (transfer) serves both directions; the load parses into an image,
// checks it and commits only a whole, sound image.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "platform/byte_stream.h"
#include "vu/jit/vu_jit.h"
#include "vu/vector_unit.h"

namespace {

// loadState refuses any other number. The payload has no field tags, so a change to the field list
// needs a new version or older data would land in the wrong members.
constexpr uint32_t kPayloadVersion = 1;
constexpr uint32_t kStagingSize = VectorUnit::kXgkickBufferSize;
// The longest latency of any result (EATAN and its kin): nothing the unit keeps in flight
// or on its scoreboards is due further past `cycle`. The drain and the stalls step
// towards such cycles, so a farther one in a damaged file would stall the caller.
constexpr uint64_t kLongestResultLatency = 54;
// Far past any run (2^62 cycles is about 500 years at the EE clock): `cycle` plus a
// budget or a latency never wraps.
constexpr uint64_t kCycleCeiling = uint64_t{1} << 62;

// Everything the payload carries, in a form that can be parsed and checked before the
// unit is touched.
struct VuSaveImage {
    // Already the current version, so a save need not set it; a load overwrites it and compares
    // afterwards.
    uint32_t version = kPayloadVersion;
    uint8_t unitIndex = 0;
    VuRegisters r{};
    VuFlagPipeEntry flagPipe[8]{};
    VuQPending qPending{};
    VuPSlot pPipe[2]{};
    VuStoreSlot storeQueue[8]{};
    VuVfWrite vfWriteQueue[16]{};
    VuViWrite viWriteQueue[8]{};
    VuAccWrite accWriteQueue[8]{};
    uint8_t xgkickActive = 0, xgkickEop = 0;
    uint32_t xgkickAddress = 0, xgkickPacketEnd = 0, xgkickCopied = 0, xgkickTagEnd = 0, xgkickCredit = 0;
    uint64_t xgkickStartCycle = 0;
    // Zero when no transfer is running, so the payload's size depends on this one field.
    uint32_t stagedLength = 0;  // L
    std::unique_ptr<uint8_t[]> staging;  // kStagingSize bytes on load, the unit's buffer's bytes on save
    // Borrowed from the unit and valid only while saveState runs; a load leaves it null and fills
    // `staging` instead.
    const uint8_t* stagingSource = nullptr;
    uint64_t vfReadyCycle[32][4]{};
    uint64_t viReadyCycle[16]{};
    uint64_t accReadyCycle[4]{};
    uint64_t vfLastWriteSeq[32][4]{};
    uint64_t viLastWriteSeq[16]{};
    uint64_t accLastWriteSeq[4]{};
    VuFmacRingSlot fmacRing[8]{};
    uint32_t accPendingValue[4]{};
    uint64_t accPendingReady = 0, lastPipeUpdateCycle = 0;
    uint8_t fmacRingMask = 0, accPendingMask = 0;
    uint64_t cycle = 0, writeSeq = 0, maxVfReady = 0, maxViReady = 0, maxAccReady = 0;
    uint64_t flagPipeNextEvent = 0, efuBusyUntil = 0;
    uint32_t flagPipeMask = 0, pPipeMask = 0, storeQueueMask = 0, vfWriteQueueMask = 0;
    uint32_t viWriteQueueMask = 0, accWriteQueueMask = 0, clipShadow = 0, currentUpperWord = 0;
    uint32_t viOldValue = 0;
    uint8_t viOldReg = 0, viOldValid = 0, halted = 0, pendingStopD = 0, pendingStopT = 0;
};

// Writing side of transfer: every call succeeds.
struct SaveArchive {
    // Takes plain references although it only reads them, because transfer calls both archives
    // with the same expressions.
    ByteWriter w;
    bool u8(uint8_t& v) { w.u8(v); return true; }
    // Any nonzero value is written as 1, the only set value the reading side accepts.
    bool flag(uint8_t& v) { w.u8(v ? 1 : 0); return true; }
    bool u32(uint32_t& v) { w.u32(v); return true; }
    bool u64(uint64_t& v) { w.u64(v); return true; }
    bool vec(uint32_t (&v)[4]) {
        for (uint32_t& lane : v) w.u32(lane);
        return true;
    }
    bool staged(VuSaveImage& img) {
        w.u32(img.stagedLength);
        w.bytes(img.stagingSource, img.stagedLength);
        return true;
    }
};

// Reading side: each field is checked against the bytes that remain; a bool above 1
// fails.
struct LoadArchive {
    // A failed read returns false, and the chain in transfer then stops asking for more.
    ByteReader rd;
    bool u8(uint8_t& v) { return rd.u8(v); }
    bool flag(uint8_t& v) { return rd.u8(v) && v <= 1; }
    bool u32(uint32_t& v) { return rd.u32(v); }
    bool u64(uint64_t& v) { return rd.u64(v); }
    bool vec(uint32_t (&v)[4]) { return rd.u32(v[0]) && rd.u32(v[1]) && rd.u32(v[2]) && rd.u32(v[3]); }
    bool staged(VuSaveImage& img) {
        // The length comes from the file and must be checked before the read below, which would
        // otherwise run past the end of the staging buffer.
        if (!rd.u32(img.stagedLength) || img.stagedLength > kStagingSize) return false;
        img.staging = std::make_unique<uint8_t[]>(kStagingSize);  // zero beyond L
        return rd.bytes(img.staging.get(), img.stagedLength);
    }
};

// Part of the payload's layout like the list in transfer: the order here is the order in the file.
template <typename A>
bool transferQPending(A& a, VuQPending& q) {
    return a.u64(q.ready) && a.u32(q.value) && a.u32(q.divFlags) && a.flag(q.pending);
}

// The archive type decides the direction, and the order of the calls is the file format. Each step
// is guarded by `ok`, so the first failure on load skips all that follows and the half-filled
// image is thrown away. A field added here must also be copied in both saveState and loadState.
template <typename A>
bool transfer(A& a, VuSaveImage& s) {
    bool ok = a.u32(s.version) && a.u8(s.unitIndex);
    for (auto& v : s.r.vf) ok = ok && a.vec(v);
    for (uint32_t& v : s.r.vi) ok = ok && a.u32(v);
    ok = ok && a.vec(s.r.acc) && a.u32(s.r.q) && a.u32(s.r.p) && a.u32(s.r.i) && a.u32(s.r.r) &&
         a.u32(s.r.tpc) && a.u32(s.r.macFlag) && a.u32(s.r.clipFlag) && a.u32(s.r.statusFlag) &&
         a.u64(s.r.cycleMirror) && a.flag(s.r.endPending) && a.flag(s.r.debugStopPending) &&
         a.flag(s.r.dBitEnable) && a.flag(s.r.tBitEnable) && a.flag(s.r.stoppedByD) && a.flag(s.r.stoppedByT) &&
         a.u32(s.r.top) && a.u32(s.r.itop) && a.flag(s.r.branchPending) && a.u32(s.r.branchTarget) &&
         a.u32(s.r.branchDelay);
    // All slots are written, free ones too, so the pools take the same number of bytes whatever is
    // pending.
    for (VuFlagPipeEntry& e : s.flagPipe)
        ok = ok && a.u64(e.ready) && a.u64(e.issue) && a.u32(e.mac) && a.u32(e.status) && a.u32(e.sticky) &&
             a.u32(e.clip) && a.flag(e.valid) && a.flag(e.setsMac) && a.flag(e.setsStatusLow) &&
             a.flag(e.setsStatusHigh) && a.flag(e.setsClip);
    ok = ok && transferQPending(a, s.qPending);
    for (VuPSlot& e : s.pPipe) {
        // Keeps four bytes of the layout in place; dropping them would shift every later field.
        uint32_t reservedWord = 0;  // written as 0, read and ignored
        ok = ok && a.u64(e.ready) && a.u32(e.value) && a.u32(reservedWord) && a.flag(e.active);
    }
    for (VuStoreSlot& e : s.storeQueue)
        ok = ok && a.u64(e.ready) && a.u32(e.address) && a.vec(e.value) && a.u8(e.mask) && a.flag(e.active);
    for (VuVfWrite& e : s.vfWriteQueue)
        ok = ok && a.u64(e.ready) && a.u64(e.seq) && a.vec(e.value) && a.u8(e.reg) && a.u8(e.mask) &&
             a.flag(e.active);
    for (VuViWrite& e : s.viWriteQueue)
        ok = ok && a.u64(e.ready) && a.u64(e.seq) && a.u32(e.value) && a.u8(e.reg) && a.flag(e.active);
    for (VuAccWrite& e : s.accWriteQueue)
        ok = ok && a.u64(e.ready) && a.u64(e.seq) && a.vec(e.value) && a.u8(e.mask) && a.flag(e.active);
    ok = ok && a.flag(s.xgkickActive) && a.flag(s.xgkickEop) && a.u32(s.xgkickAddress) &&
         a.u32(s.xgkickPacketEnd) && a.u32(s.xgkickCopied) && a.u32(s.xgkickTagEnd) && a.u32(s.xgkickCredit) &&
         a.u64(s.xgkickStartCycle) && a.staged(s);
    for (auto& reg : s.vfReadyCycle)
        for (uint64_t& v : reg) ok = ok && a.u64(v);
    for (uint64_t& v : s.viReadyCycle) ok = ok && a.u64(v);
    for (uint64_t& v : s.accReadyCycle) ok = ok && a.u64(v);
    for (auto& reg : s.vfLastWriteSeq)
        for (uint64_t& v : reg) ok = ok && a.u64(v);
    for (uint64_t& v : s.viLastWriteSeq) ok = ok && a.u64(v);
    for (uint64_t& v : s.accLastWriteSeq) ok = ok && a.u64(v);
    for (VuFmacRingSlot& e : s.fmacRing)
        ok = ok && a.u64(e.ready) && a.vec(e.result1) && a.vec(e.result2) && a.u8(e.dest1) && a.u8(e.mask1) &&
             a.u8(e.dest2) && a.u8(e.mask2);
    // The pool masks travel beside the slots' own active flags. Nothing here compares the two, so
    // later code must not assume that a loaded image has them in step.
    ok = ok && a.vec(s.accPendingValue) && a.u64(s.accPendingReady) && a.u64(s.lastPipeUpdateCycle) &&
         a.u8(s.fmacRingMask) && a.u8(s.accPendingMask) && a.u64(s.cycle) && a.u64(s.writeSeq) &&
         a.u64(s.maxVfReady) && a.u64(s.maxViReady) && a.u64(s.maxAccReady) && a.u64(s.flagPipeNextEvent) &&
         a.u64(s.efuBusyUntil) && a.u32(s.flagPipeMask) && a.u32(s.pPipeMask) && a.u32(s.storeQueueMask) &&
         a.u32(s.vfWriteQueueMask) && a.u32(s.viWriteQueueMask) && a.u32(s.accWriteQueueMask) &&
         a.u32(s.clipShadow) && a.u32(s.currentUpperWord) && a.u32(s.viOldValue) && a.u8(s.viOldReg) &&
         a.flag(s.viOldValid) && a.flag(s.halted) && a.flag(s.pendingStopD) && a.flag(s.pendingStopT);
    return ok;
}

// Every cycle at which something pending lands lies at most the longest latency past
// `cycle` (stale entries of free slots are not looked at).
bool readyCyclesAreNear(const VuSaveImage& s) {
    // Checked before the addition, so that the limit itself cannot wrap.
    if (s.cycle > kCycleCeiling) return false;
    // At cycle 1000 the limit is 1054: a result due at 1054 passes and one due at 1055 fails the
    // image. Cycles already in the past are fine, as only the upper side is bounded.
    const uint64_t limit = s.cycle + kLongestResultLatency;
    bool near = true;
    // A slot counts as taken by its mask bit (what the retirement walks) or its own flag.
    auto pool = [&](const auto& slots, uint32_t mask, auto taken) {
        // Both signs count because both are used later: retirement follows the mask, while the
        // JIT's next event in loadState is computed from the active flags.
        for (size_t n = 0; n < std::size(slots); ++n)
            if ((mask >> n & 1) || taken(slots[n])) near = near && slots[n].ready <= limit;
    };
    auto active = [](const auto& e) { return e.active != 0; };
    pool(s.flagPipe, s.flagPipeMask, [](const VuFlagPipeEntry& e) { return e.valid != 0; });
    pool(s.pPipe, s.pPipeMask, active);
    pool(s.storeQueue, s.storeQueueMask, active);
    pool(s.vfWriteQueue, s.vfWriteQueueMask, active);
    pool(s.viWriteQueue, s.viWriteQueueMask, active);
    pool(s.accWriteQueue, s.accWriteQueueMask, active);
    // Ring slots have no flag of their own, so only the mask can mark one as taken.
    pool(s.fmacRing, s.fmacRingMask, [](const VuFmacRingSlot&) { return false; });
    auto check = [&](uint64_t ready) { near = near && ready <= limit; };
    if (s.qPending.pending) check(s.qPending.ready);
    if (s.accPendingMask) check(s.accPendingReady);
    // retirePipelines does not look at the flag pipe before this cycle, so a distant value would
    // hold back entries that are themselves due soon.
    if (s.flagPipeMask) check(s.flagPipeNextEvent);
    // The scoreboards have no occupancy mask, so every entry must be within the limit.
    for (const auto& reg : s.vfReadyCycle)
        for (uint64_t v : reg) check(v);
    for (uint64_t v : s.viReadyCycle) check(v);
    for (uint64_t v : s.accReadyCycle) check(v);
    for (uint64_t v : {s.maxVfReady, s.maxViReady, s.maxAccReady, s.efuBusyUntil}) check(v);
    return near;
}

// A state file is outside input: register numbers index the register arrays, masks
// name pool slots and XGKICK positions index the staging buffer, so each must be in
// range before the image may be committed.
bool imageIsSound(const VuSaveImage& s, uint32_t microSize) {
    // Four lanes, one bit each; anything above 15 names a lane that does not exist.
    auto components = [](uint8_t m) { return m <= 15; };
    // The program counter must lie inside the unit's micro memory, whose size the caller passes
    // in.
    if (s.r.tpc >= microSize) return false;
    for (const VuStoreSlot& e : s.storeQueue)
        if (!components(e.mask)) return false;
    // Free slots are checked as well, since the commit copies whole arrays and not just the taken
    // entries.
    for (const VuVfWrite& e : s.vfWriteQueue)
        if (e.reg >= 32 || !components(e.mask)) return false;
    for (const VuViWrite& e : s.viWriteQueue)
        if (e.reg >= 16) return false;
    for (const VuAccWrite& e : s.accWriteQueue)
        if (!components(e.mask)) return false;
    // Both destinations index the VF registers when the ring lands, whether or not their slot is
    // marked now.
    for (const VuFmacRingSlot& e : s.fmacRing)
        if (e.dest1 >= 32 || e.dest2 >= 32 || !components(e.mask1) || !components(e.mask2)) return false;
    if (!components(s.accPendingMask) || s.viOldReg >= 16) return false;
    // A bit beyond the pool would make the retirement walk index past its array; bit 9 of the
    // store mask, for example, would read a tenth slot out of eight. The ring mask needs no test,
    // as its 8 bits name exactly 8 slots.
    if (s.flagPipeMask >> 8 || s.pPipeMask >> 2 || s.storeQueueMask >> 8 || s.vfWriteQueueMask >> 16 ||
        s.viWriteQueueMask >> 8 || s.accWriteQueueMask >> 8)
        return false;
    // The transfer moves whole quadwords: an end between two would never be reached.
    if (s.xgkickPacketEnd > kStagingSize || s.xgkickCopied > kStagingSize || s.xgkickTagEnd > kStagingSize ||
        s.xgkickCopied % 16 != 0 || s.xgkickTagEnd % 16 != 0 || s.xgkickPacketEnd % 16 != 0)
        return false;
    // A tag end of 0 is exempt. Otherwise the copy may reach the end but not pass it: 32 copied of
    // 32 is accepted, 48 of 32 is refused.
    if (s.xgkickActive && s.xgkickTagEnd != 0 && s.xgkickCopied > s.xgkickTagEnd) return false;
    return readyCyclesAreNear(s);
}

}  // namespace

// Copies the unit into an image first, because transfer wants writable references and the unit is
// const here. The unit itself does not change, so a save may be taken in the middle of a program.
void VectorUnit::saveState(std::vector<uint8_t>& out) const {
    auto img = std::make_unique<VuSaveImage>();
    VuSaveImage& s = *img;
    s.unitIndex = unitIndex;
    s.r = registers;
    // The slots go over whole, with their ready cycles and sequence numbers, so results still in
    // flight land at the same cycles after a load.
    std::copy(std::begin(flagPipe), std::end(flagPipe), s.flagPipe);
    s.qPending = qPending;
    std::copy(std::begin(pPipe), std::end(pPipe), s.pPipe);
    std::copy(std::begin(storeQueue), std::end(storeQueue), s.storeQueue);
    std::copy(std::begin(vfWriteQueue), std::end(vfWriteQueue), s.vfWriteQueue);
    std::copy(std::begin(viWriteQueue), std::end(viWriteQueue), s.viWriteQueue);
    std::copy(std::begin(accWriteQueue), std::end(accWriteQueue), s.accWriteQueue);
    s.xgkickActive = xgkickActive;
    s.xgkickEop = xgkickEop;
    s.xgkickAddress = xgkickAddress;
    s.xgkickPacketEnd = xgkickPacketEnd;
    s.xgkickCopied = xgkickCopied;
    s.xgkickTagEnd = xgkickTagEnd;
    s.xgkickCredit = xgkickCredit;
    s.xgkickStartCycle = xgkickStartCycle;
    // Covers both the bytes still to be sent and those already copied: a packet end of 256 with 64
    // copied saves 256 bytes. The cap keeps the length within what the loader accepts.
    s.stagedLength = xgkickActive ? std::min(std::max(xgkickPacketEnd, xgkickCopied), kStagingSize) : 0;
    s.stagingSource = xgkickBuffer.get();
    // The sizes are those of the unit's arrays, so the image must declare the same shapes;
    // enlarging only one side would overrun the other.
    std::memcpy(s.vfReadyCycle, vfReadyCycle, sizeof vfReadyCycle);
    std::memcpy(s.viReadyCycle, viReadyCycle, sizeof viReadyCycle);
    std::memcpy(s.accReadyCycle, accReadyCycle, sizeof accReadyCycle);
    std::memcpy(s.vfLastWriteSeq, vfLastWriteSeq, sizeof vfLastWriteSeq);
    std::memcpy(s.viLastWriteSeq, viLastWriteSeq, sizeof viLastWriteSeq);
    std::memcpy(s.accLastWriteSeq, accLastWriteSeq, sizeof accLastWriteSeq);
    std::copy(std::begin(fmacRing), std::end(fmacRing), s.fmacRing);
    std::memcpy(s.accPendingValue, accPendingValue, sizeof accPendingValue);
    s.accPendingReady = accPendingReady;
    s.lastPipeUpdateCycle = lastPipeUpdateCycle;
    s.fmacRingMask = fmacRingMask;
    s.accPendingMask = accPendingMask;
    s.cycle = cycle;
    // Saved together with the last-write numbers. Restarting the counter could hand out a number
    // that an older pending write already carries.
    s.writeSeq = writeSeq;
    s.maxVfReady = maxVfReady;
    s.maxViReady = maxViReady;
    s.maxAccReady = maxAccReady;
    s.flagPipeNextEvent = flagPipeNextEvent;
    s.efuBusyUntil = efuBusyUntil;
    s.flagPipeMask = flagPipeMask;
    s.pPipeMask = pPipeMask;
    s.storeQueueMask = storeQueueMask;
    s.vfWriteQueueMask = vfWriteQueueMask;
    s.viWriteQueueMask = viWriteQueueMask;
    s.accWriteQueueMask = accWriteQueueMask;
    s.clipShadow = clipShadow;
    s.currentUpperWord = currentUpperWord;
    s.viOldValue = viOldValue;
    s.viOldReg = viOldReg;
    s.viOldValid = viOldValid;
    s.halted = halted;
    s.pendingStopD = pendingStopD;
    s.pendingStopT = pendingStopT;
    SaveArchive a{ByteWriter(out)};
    // The result can be ignored, as no call of the writing archive fails.
    transfer(a, s);
}

// Works in three steps: parse, check, commit. Every failure returns before the first member is
// assigned, so the unit and `consumed` keep their old values. Bytes after the payload are not an
// error; `consumed` tells the caller where it ended.
bool VectorUnit::loadState(const uint8_t* data, size_t size, size_t& consumed) {
    auto img = std::make_unique<VuSaveImage>();
    VuSaveImage& s = *img;
    LoadArchive a{ByteReader(data, size)};
    if (!transfer(a, s)) return false;
    // A payload saved by the other unit is refused even if it is otherwise whole.
    if (s.version != kPayloadVersion || s.unitIndex != unitIndex) return false;
    if (!imageIsSound(s, pcMask() + 1)) return false;

    // From here on nothing may fail, or the unit would be left half old and half new.
    registers = s.r;
    std::copy(std::begin(s.flagPipe), std::end(s.flagPipe), flagPipe);
    qPending = s.qPending;
    std::copy(std::begin(s.pPipe), std::end(s.pPipe), pPipe);
    std::copy(std::begin(s.storeQueue), std::end(s.storeQueue), storeQueue);
    std::copy(std::begin(s.vfWriteQueue), std::end(s.vfWriteQueue), vfWriteQueue);
    std::copy(std::begin(s.viWriteQueue), std::end(s.viWriteQueue), viWriteQueue);
    std::copy(std::begin(s.accWriteQueue), std::end(s.accWriteQueue), accWriteQueue);
    xgkickActive = s.xgkickActive;
    xgkickEop = s.xgkickEop;
    xgkickAddress = s.xgkickAddress;
    xgkickPacketEnd = s.xgkickPacketEnd;
    xgkickCopied = s.xgkickCopied;
    xgkickTagEnd = s.xgkickTagEnd;
    xgkickCredit = s.xgkickCredit;
    xgkickStartCycle = s.xgkickStartCycle;
    // Copies the full buffer, not just the saved length, so the zeros behind it wipe whatever an
    // earlier transfer left there.
    std::memcpy(xgkickBuffer.get(), s.staging.get(), kStagingSize);
    std::memcpy(vfReadyCycle, s.vfReadyCycle, sizeof vfReadyCycle);
    std::memcpy(viReadyCycle, s.viReadyCycle, sizeof viReadyCycle);
    std::memcpy(accReadyCycle, s.accReadyCycle, sizeof accReadyCycle);
    std::memcpy(vfLastWriteSeq, s.vfLastWriteSeq, sizeof vfLastWriteSeq);
    std::memcpy(viLastWriteSeq, s.viLastWriteSeq, sizeof viLastWriteSeq);
    std::memcpy(accLastWriteSeq, s.accLastWriteSeq, sizeof accLastWriteSeq);
    std::copy(std::begin(s.fmacRing), std::end(s.fmacRing), fmacRing);
    std::memcpy(accPendingValue, s.accPendingValue, sizeof accPendingValue);
    accPendingReady = s.accPendingReady;
    // Restored along with `cycle`, so the ring catch-up resumes from the pass at which the save
    // found it.
    lastPipeUpdateCycle = s.lastPipeUpdateCycle;
    fmacRingMask = s.fmacRingMask;
    fmacRingSpecial = s.fmacRingMask;  // not saved: every pending result may be special
    accPendingMask = s.accPendingMask;
    cycle = s.cycle;
    writeSeq = s.writeSeq;
    maxVfReady = s.maxVfReady;
    maxViReady = s.maxViReady;
    maxAccReady = s.maxAccReady;
    flagPipeNextEvent = s.flagPipeNextEvent;
    efuBusyUntil = s.efuBusyUntil;
    flagPipeMask = s.flagPipeMask;
    pPipeMask = s.pPipeMask;
    storeQueueMask = s.storeQueueMask;
    vfWriteQueueMask = s.vfWriteQueueMask;
    viWriteQueueMask = s.viWriteQueueMask;
    accWriteQueueMask = s.accWriteQueueMask;
    clipShadow = s.clipShadow;
    currentUpperWord = s.currentUpperWord;
    viOldValue = s.viOldValue;
    viOldReg = s.viOldReg;
    viOldValid = s.viOldValid;
    halted = s.halted;
    pendingStopD = s.pendingStopD;
    pendingStopT = s.pendingStopT;

    // The run context and the binding belong to a call, not to the state.
    dataMem = nullptr;
    // Until a run binds data memory again, storeMasked drops every store. No retirement pass may
    // come before that, or pending stores would be lost.
    dataSize = 0;
    gsCore = nullptr;
    memory = nullptr;
    // Forces the pairs to be decoded again, since micro memory may hold another program after the
    // load.
    decodedValid = 0;
    boundMicro = nullptr;
    boundMemory = nullptr;
    boundMicroSize = 0;
    boundMicroVersion = 0;
    preciseMode = 1;

    if (jit) {
        VuJit& j = *jit;
        j.boundMicro = nullptr;
        j.boundMemory = nullptr;
        j.boundVersion = 0;
        // The cautious value: in vuEntryStateFor, a program that reads flags also has JR and JALR
        // counted as dangerous.
        j.programReadsFlags = 1;
        // These tables describe the program analysed before the load and would be wrong for
        // another one.
        std::memset(j.entryStates, 0, sizeof j.entryStates);
        std::memset(j.deadResult, 0, sizeof j.deadResult);
        std::memset(static_cast<void*>(j.analysis), 0, sizeof j.analysis);
        // Rebuilt from the loaded slots, because the old value belongs to another timeline and
        // could lie beyond a result that is now pending. The sources are those counted at the end
        // of retirePipelines; a new kind of pending result has to be added in both places.
        uint64_t next = VuJit::kNoEvent;
        if (qPending.pending) next = std::min(next, qPending.ready);
        for (const VuPSlot& e : pPipe)
            if (e.active) next = std::min(next, e.ready);
        for (const VuStoreSlot& e : storeQueue)
            if (e.active) next = std::min(next, e.ready);
        for (const VuVfWrite& e : vfWriteQueue)
            if (e.active) next = std::min(next, e.ready);
        for (const VuViWrite& e : viWriteQueue)
            if (e.active) next = std::min(next, e.ready);
        for (const VuAccWrite& e : accWriteQueue)
            if (e.active) next = std::min(next, e.ready);
        j.nextEventCycle = next;
        // Compiled blocks were made from the earlier micro memory and must not run against the
        // loaded state.
        j.flushBlocks();
    }
    consumed = a.rd.position();
    return true;
}
