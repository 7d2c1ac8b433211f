// CD streaming at the simulated drive's pace.
#include "io/cdvd_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "io/cdvd.h"
#include "io/cdvd_movie_feed.h"
#include "io/cdvd_movie_hooks.h"
#include "io/cdvd_stubs.h"
#include "iop/ps2_iop_host_adapter.h"
#include "runtime/ee_guest_kernel.h"
#include "runtime/guest_memory_access.h"
#include "runtime/guest_stub.h"
#include "runtime/ps2_runtime.h"
#include "runtime/stub_address.h"

namespace {

constexpr uint64_t kTickDenominator = 60000;  // sectors per tick = rate * 1001 / 60000
// Marks a stream without a known end and also caps a produced count that exceeds 64 bits.
constexpr uint64_t kNoLimit = ~0ull;

uint64_t nowOf(const CdStreamClock* clock) { return clock ? clock->now() : 0; }
PS2Runtime* runtimeOf(const CdStreamClock* clock) { return clock ? clock->runtime() : nullptr; }

// At least 1, because callers use the result as a divisor.
uint32_t bank(const CdvdState& s) { return std::max<uint32_t>(s.bankSectors, 1); }

// The buffer exists only as two running totals; their difference is what the drive has ready. A
// difference of 2^32 or more saturates instead of being cut down to a small count.
uint32_t bufferedCount(const CdvdState& s) {
    const uint64_t diff = s.producedSectors - s.consumedSectors;
    return diff >= 0x100000000ull ? 0xFFFFFFFFu : static_cast<uint32_t>(diff);
}

// consumed + the sectors left to the end of the file; kNoLimit without a known end.
uint64_t endLimit(const CdvdState& s) {
    // A position past the end counts as no limit, since the subtraction below would wrap.
    if (s.endLbn == kCdNoEndLbn || s.endLbn < s.streamingLbn) return kNoLimit;
    // A read moves streamingLbn and consumedSectors by the same amount, so this total stays fixed
    // until a reposition. With 100 consumed, position 1100 and end 1130, production stops at 130.
    return s.consumedSectors + (s.endLbn - s.streamingLbn);
}

void reportEnd(CdStreamClock* clock) {
    if (CdvdMovieHooks* hooks = cdvdMovieHooks()) hooks->onCdStreamEnd(runtimeOf(clock));
}

// Stores the word little-endian byte by byte, independent of host byte order and alignment. An
// address that does not translate is skipped silently.
void writeErrorWord(uint8_t* rdram, uint32_t address, int32_t error) {
    if (uint8_t* p = stubHostPointer(rdram, address, 4)) {
        const uint32_t v = static_cast<uint32_t>(error);
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// The return value is the number of sectors delivered, even after a failure; the error itself
// travels only through the guest's error word.
int32_t finishRead(uint8_t* rdram, const CdStreamReadRequest& r, int32_t error) {
    writeErrorWord(rdram, r.errorAddress, error);
    return static_cast<int32_t>(r.accumulated);
}

// Delivers the request in as many rounds as the drive and memory allow. When it must wait, the
// progress in r goes into the resume record and cdvdStReadResume enters again from the top, so
// nothing in this frame has to survive. Callers hold the CDVD lock.
int32_t readLoop(uint8_t* rdram, CdStreamClock* clock, CdStreamReadRequest r) {
    CdvdState& s = cdvdState();
    // Also reached after a wait: if the stream was stopped meanwhile, the read ends with what it
    // had already delivered.
    if (!s.streamActive || r.requested == 0) return finishRead(rdram, r, 0);
    for (;;) {
        const uint32_t remaining = r.requested - r.accumulated;
        uint32_t chunk = remaining;
        if (s.endLbn != kCdNoEndLbn) {
            // The end is reported by a read that starts with nothing left. The read that delivers
            // the last sector only passes atEnd to the hook.
            if (s.streamingLbn >= s.endLbn) {
                reportEnd(clock);
                return finishRead(rdram, r, 0);
            }
            chunk = std::min(chunk, s.endLbn - s.streamingLbn);
        }
        if (chunk == 0) return finishRead(rdram, r, 0);
        const uint32_t avail = clock ? cdvdStreamReadableSectors(clock) : chunk;
        if (avail == 0) {
            if (!clock) return finishRead(rdram, r, 0);
            const uint32_t need = std::min(chunk, bank(s));
            const uint32_t buffered = bufferedCount(s);
            // Aims at one bank, or less if less is wanted: with 40 wanted, a bank of 16 and 5
            // buffered, the shortfall is 11. With 5 wanted and 10 buffered nothing is readable
            // although need is met, so it asks for one more sector and looks again after the wait.
            const uint32_t shortfall = need > buffered ? need - buffered : 1;
            const uint64_t target = cdvdStreamTickForSectors(clock, shortfall);
            // The target lies at least one tick ahead, so target - 1 is not before the current
            // tick. The call does not return, so the code below can rely on avail being nonzero.
            clock->waitForTick(target - 1,
                               makeCdStreamResumeRecord(r.requested, r.buffer, r.errorAddress, r.accumulated));
        }
        uint32_t n = std::min(avail, chunk);
        const uint32_t dest = (r.buffer + r.accumulated * kCdSectorBytes) & kGuestRdramMask;
        // Keeps one copy inside RDRAM: with room for 3 whole sectors, a chunk of 16 becomes 3 and
        // the loop takes the rest in another round. With less than one sector of room n is 0 and
        // the read fails.
        n = std::min<uint32_t>(n, (kGuestRdramSize - dest) / kCdSectorBytes);
        if (n == 0) {
            s.lastError = -1;
            return finishRead(rdram, r, -1);
        }
        uint8_t* dst = guestToHostPointer(rdram, dest, n * kCdSectorBytes);
        // Kept for the log line, which is printed after the position has moved.
        const uint32_t lbnBefore = s.streamingLbn;
        if (!dst) {
            s.lastError = -1;
            return finishRead(rdram, r, -1);
        }
        // The counters have not moved yet, so a failure here reports only the sectors of earlier
        // rounds.
        if (!cdvdReadSectors(s.streamingLbn, n, dst, static_cast<uint64_t>(n) * kCdSectorBytes))
            return finishRead(rdram, r, s.lastError);
        s.streamingLbn += n;
        s.consumedSectors += n;
        // Without a clock nothing else produces sectors, so both totals advance together and their
        // difference is unchanged.
        if (!clock) s.producedSectors += n;
        r.accumulated += n;
        const bool atEnd = s.endLbn != kCdNoEndLbn && s.streamingLbn >= s.endLbn;
        if (CdvdMovieHooks* hooks = cdvdMovieHooks())
            hooks->onCdStreamRead(static_cast<uint64_t>(n) * kCdSectorBytes, atEnd);
        // At most 32 lines until cdvdStStart or a restored state resets the count.
        if (cdvdVerboseLogs() && s.readLogCount < 32) {
            std::fprintf(stderr, "[sceCdStRead] requested=%u accumulated=%u chunk=%u buffered=%u lbn=0x%x end=0x%x\n",
                         r.requested, r.accumulated, n, clock ? cdvdStreamReadableSectors(clock) : 0u, lbnBefore,
                         s.endLbn);
            ++s.readLogCount;
        }
        if (r.accumulated >= r.requested || atEnd) return finishRead(rdram, r, 0);
    }
}

}  // namespace

uint64_t RuntimeCdStreamClock::now() const {
    const EeGuestKernel* s = runtimeEeKernel(&runtime_);
    // Without a kernel the tick stays 0, and cdvdAdvanceStream then produces nothing.
    return s ? s->vsyncCount() : 0;
}

void RuntimeCdStreamClock::waitForTick(uint64_t targetTick, const std::array<uint32_t, 5>& record) {
    // Drops the leading kind; the scheduler is given only the four values that sceCdStReadWithArgs
    // takes back.
    const uint32_t values[4] = {record[1], record[2], record[3], record[4]};
    EeGuestKernel* s = runtimeEeKernel(&runtime_);
    if (!s) throw std::logic_error("CD stream wait without an EE scheduler");
    s->waitVSyncForCdStream(targetTick, 0, values);
    // The wait unwinds to the dispatch loop; a call through the interface is not known
    // to the compiler as one that never returns.
    std::abort();
}

std::array<uint32_t, 5> makeCdStreamResumeRecord(uint32_t requested, uint32_t buffer, uint32_t errorAddress,
                                                 uint32_t delivered) {
    // The four values after the kind are read back by position in sceCdStReadWithArgs, so the
    // order must match there.
    return {2u, requested, buffer, errorAddress, delivered};
}

void cdvdResetStreamFields(CdvdState& s) {
    s.streamInitialised = false;
    s.streamActive = false;
    s.streamPaused = false;
    s.bufferSectors = 64;
    s.bankCount = 4;
    // Must stay equal to bufferSectors / bankCount, here 64 / 4, the rule cdvdStInit applies.
    s.bankSectors = 16;
    s.streamRate = 2700;
    s.producedSectors = 0;
    s.consumedSectors = 0;
    s.clockRemainder = 0;
    s.lastTick = 0;
}

// No background task fills the buffer. Each query calls this first, and it turns the ticks since
// lastTick into sectors; a second call within the same tick adds nothing.
void cdvdAdvanceStream(CdStreamClock* clock) {
    CdvdLock lock(cdvdStateMutex());
    CdvdState& s = cdvdState();
    if (!s.streamActive || s.streamPaused || !clock) return;
    const uint64_t now = clock->now();
    if (now <= s.lastTick) return;
    const uint64_t old = s.lastTick;
    s.lastTick = now;
    // 128 bits: a long gap (a state restored far ahead) must not wrap into a small grant.
    const unsigned __int128 x =
        static_cast<unsigned __int128>(now - old) * s.streamRate * 1001u + s.clockRemainder;
    // At rate 2700 one tick gives 2702700 / 60000, which is 45 sectors with 2700 left over. The
    // leftovers add up, so starting from zero the 23rd tick yields 46.
    s.clockRemainder = static_cast<uint64_t>(x % kTickDenominator);
    const unsigned __int128 wide = x / kTickDenominator;
    const uint64_t produced = wide > kNoLimit ? kNoLimit : static_cast<uint64_t>(wide);
    // The remainder and lastTick are already stored, so time too short for a whole sector still
    // counts later.
    if (produced == 0) return;
    const uint64_t capacity = std::max<uint32_t>(s.bufferSectors, 1);
    const uint64_t held = s.producedSectors - s.consumedSectors;
    const uint64_t space = held < capacity ? capacity - held : 0;
    uint64_t grant = std::min(space, produced);
    if (const uint64_t limit = endLimit(s); limit != kNoLimit)
        grant = std::min(grant, limit > s.producedSectors ? limit - s.producedSectors : 0);
    s.producedSectors += grant;
    // A drive held back by a full buffer or the file's end gets no credit for it. With capacity 64
    // and 45 held, a tick worth 45 adds 19; the other 26 and the fraction are dropped.
    if (grant < produced) s.clockRemainder = 0;
}

uint32_t cdvdStreamBufferedSectors(CdStreamClock* clock) {
    CdvdLock lock(cdvdStateMutex());
    // Takes the lock again while this function holds it, so CdvdLock has to allow nesting on one
    // thread.
    cdvdAdvanceStream(clock);
    return bufferedCount(cdvdState());
}

uint32_t cdvdStreamReadableSectors(CdStreamClock* clock) {
    CdvdLock lock(cdvdStateMutex());
    cdvdAdvanceStream(clock);
    const CdvdState& s = cdvdState();
    const uint32_t b = bufferedCount(s);
    if (b == 0) return 0;
    // Once everything up to the end is produced no further sector can fill the bank, so the
    // partial one is released.
    if (const uint64_t limit = endLimit(s); limit != kNoLimit && s.producedSectors >= limit) return b;
    // With 45 buffered and a bank of 16 this gives 32.
    return b - b % bank(s);
}

// The inverse of cdvdAdvanceStream, rounded up to a whole tick. It does not advance the stream, so
// clockRemainder should be current; readLoop queries the readable count just before.
uint64_t cdvdStreamTickForSectors(CdStreamClock* clock, uint64_t need) {
    CdvdLock lock(cdvdStateMutex());
    const CdvdState& s = cdvdState();
    const uint64_t now = nowOf(clock);
    if (need == 0 || s.streamRate == 0) return now;
    const uint64_t wanted = need * kTickDenominator;
    const uint64_t numerator = wanted > s.clockRemainder ? wanted - s.clockRemainder : 0;
    const uint64_t per = static_cast<uint64_t>(s.streamRate) * 1001u;
    // For 16 sectors at rate 675 with no remainder, 960000 / 675675 rounds up to 2 ticks; one tick
    // would bring only 11.
    return now + std::max<uint64_t>(1, (numerator + per - 1) / per);
}

// Discards whatever was buffered, but leaves the active and paused flags and the rate alone.
void cdvdStreamReposition(CdStreamClock* clock, uint32_t lbn) {
    CdvdLock lock(cdvdStateMutex());
    CdvdState& s = cdvdState();
    s.streamingLbn = lbn;
    s.endLbn = kCdNoEndLbn;
    for (const auto& [key, f] : s.registeredFiles) {
        // The first comparison keeps the unsigned subtraction from wrapping. A file at 300 with 20
        // sectors matches 300 to 319 and sets the end to 320.
        if (f.baseLbn <= lbn && lbn - f.baseLbn < f.sectors) {
            s.endLbn = f.baseLbn + f.sectors;
            break;
        }
    }
    s.producedSectors = 0;
    s.consumedSectors = 0;
    s.clockRemainder = 0;
    // Counting restarts now, so time before the move produces no sectors at the new position.
    s.lastTick = nowOf(clock);
}

int32_t cdvdStInit(CdStreamClock* clock, uint32_t bufferSectors, uint32_t bankCount, uint32_t bufferAddress) {
    CdvdLock lock(cdvdStateMutex());
    // The division rejects more banks than sectors, such as 4 / 8, which would give an empty bank.
    // The buffer address is only tested for zero, as reads copy to the address given with each
    // read.
    if (bufferSectors == 0 || bankCount == 0 || bufferAddress == 0 || bufferSectors / bankCount == 0) return 0;
    CdvdState& s = cdvdState();
    s.bankCount = bankCount;
    s.streamInitialised = true;
    s.streamActive = false;
    s.streamPaused = false;
    s.bufferSectors = bufferSectors;
    s.bankSectors = bufferSectors / bankCount;
    s.producedSectors = 0;
    s.consumedSectors = 0;
    s.clockRemainder = 0;
    s.lastTick = nowOf(clock);
    return 1;
}

int32_t cdvdStStart(uint8_t* rdram, CdStreamClock* clock, uint32_t lbn, uint32_t modeAddress) {
    CdvdLock lock(cdvdStateMutex());
    CdvdState& s = cdvdState();
    const uint8_t* spindle = stubHostPointer(rdram, modeAddress + 1, 1);
    const uint8_t control = spindle ? *spindle : 0;
    cdvdStreamReposition(clock, lbn);
    s.streamActive = true;
    s.streamPaused = false;
    // Any other control value, including the 0 used when the byte cannot be reached, selects 2700.
    s.streamRate = control == 2 ? 675 : control == 3 ? 1350 : control == 11 ? 1080 : 2700;
    s.readLogCount = 0;
    // Called once position, flags and rate are set, so the hook and the movie feed meet a started
    // stream.
    if (CdvdMovieHooks* hooks = cdvdMovieHooks()) hooks->onCdStreamStart(runtimeOf(clock));
    cdvdArmMovieFeed(lbn, runtimeOf(clock));
    if (cdvdVerboseLogs())
        std::fprintf(stderr, "[sceCdStStart] lbn=0x%x endLbn=0x%x rate=%u sectors/s buffer=%u sectors bank=%u sectors\n",
                     s.streamingLbn, s.endLbn, s.streamRate, s.bufferSectors, s.bankSectors);
    return 1;
}

int32_t cdvdStRead(uint8_t* rdram, CdStreamClock* clock, uint32_t sectors, uint32_t buffer, uint32_t mode,
                   uint32_t errorAddress) {
    CdvdLock lock(cdvdStateMutex());
    CdvdState& s = cdvdState();
    writeErrorWord(rdram, errorAddress, 0);
    if (!s.streamActive || sectors == 0) return 0;
    // Mode 1 may wait for the full count. Other modes cut the request to what is readable now, so
    // readLoop can begin copying at once.
    if (mode == 1) return readLoop(rdram, clock, CdStreamReadRequest{sectors, buffer, errorAddress, 0});
    uint32_t want = sectors;
    if (s.endLbn != kCdNoEndLbn) want = s.streamingLbn >= s.endLbn ? 0 : std::min(want, s.endLbn - s.streamingLbn);
    const uint32_t avail = clock ? cdvdStreamReadableSectors(clock) : want;
    const uint32_t n = std::min(avail, want);
    if (n > 0) return readLoop(rdram, clock, CdStreamReadRequest{n, buffer, errorAddress, 0});
    // An empty buffer and the end of the file both return 0; only the end is reported.
    if (s.endLbn != kCdNoEndLbn && s.streamingLbn >= s.endLbn) reportEnd(clock);
    return 0;
}

// Continues at the shared streamingLbn, not at a position saved with the request, so a seek during
// the wait changes where it goes on.
int32_t cdvdStReadResume(uint8_t* rdram, CdStreamClock* clock, const CdStreamReadRequest& request) {
    CdvdLock lock(cdvdStateMutex());
    return readLoop(rdram, clock, request);
}

int32_t cdvdStStop(CdStreamClock* clock) {
    CdvdLock lock(cdvdStateMutex());
    // Credits the ticks up to the stop while the stream is still active; cdvdStStat can still
    // report those sectors afterwards.
    cdvdAdvanceStream(clock);
    cdvdState().streamActive = false;
    cdvdState().streamPaused = false;
    reportEnd(clock);
    return 1;
}

int32_t cdvdStPause(CdStreamClock* clock) {
    CdvdLock lock(cdvdStateMutex());
    // Must come before the flag, because a paused stream is no longer advanced. Sectors already
    // buffered stay readable during the pause.
    cdvdAdvanceStream(clock);
    cdvdState().streamPaused = true;
    return 1;
}

int32_t cdvdStResume(CdStreamClock* clock) {
    CdvdLock lock(cdvdStateMutex());
    cdvdState().streamPaused = false;
    // Skips the paused time, which the next advance would otherwise turn into sectors.
    cdvdState().lastTick = nowOf(clock);
    return 1;
}

int32_t cdvdStSeek(CdStreamClock* clock, uint32_t lbn) {
    CdvdLock lock(cdvdStateMutex());
    cdvdStreamReposition(clock, lbn);
    return 1;
}

int32_t cdvdStStat(CdStreamClock* clock) {
    CdvdLock lock(cdvdStateMutex());
    cdvdAdvanceStream(clock);
    const CdvdState& s = cdvdState();
    const uint32_t b = bufferedCount(s);
    // Whole banks only, even at the end of a file, where cdvdStreamReadableSectors would include
    // the partial bank.
    return static_cast<int32_t>(b - b % bank(s));
}

namespace ps2_stubs {

void sceCdStInit(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    RuntimeCdStreamClock clock(runtime);
    setResultS32(ctx, cdvdStInit(&clock, argU32(ctx, 0), argU32(ctx, 1), argU32(ctx, 2)));
}
void sceCdStStart(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    RuntimeCdStreamClock clock(runtime);
    setResultS32(ctx, cdvdStStart(rdram, &clock, argU32(ctx, 0), argU32(ctx, 1)));
}
void sceCdStRead(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    RuntimeCdStreamClock clock(runtime);
    // When the read waits, control leaves before the result is set; the continuation below sets it
    // instead.
    setResultS32(ctx, cdvdStRead(rdram, &clock, argU32(ctx, 0), argU32(ctx, 1), argU32(ctx, 2), argU32(ctx, 3)));
}
void sceCdStReadWithArgs(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, const uint32_t values[4]) {
    RuntimeCdStreamClock clock(runtime);
    setResultS32(ctx, cdvdStReadResume(rdram, &clock, CdStreamReadRequest{values[0], values[1], values[2], values[3]}));
}
void sceCdStStop(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    RuntimeCdStreamClock clock(runtime);
    setResultS32(ctx, cdvdStStop(&clock));
}
void sceCdStPause(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    RuntimeCdStreamClock clock(runtime);
    setResultS32(ctx, cdvdStPause(&clock));
}
void sceCdStResume(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    RuntimeCdStreamClock clock(runtime);
    setResultS32(ctx, cdvdStResume(&clock));
}
void sceCdStSeek(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    RuntimeCdStreamClock clock(runtime);
    setResultS32(ctx, cdvdStSeek(&clock, argU32(ctx, 0)));
}
void sceCdStStat(uint8_t*, R5900Context& ctx, PS2Runtime& runtime) {
    RuntimeCdStreamClock clock(runtime);
    setResultS32(ctx, cdvdStStat(&clock));
}

}  // namespace ps2_stubs
