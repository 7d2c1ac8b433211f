/*
 * Carries demuxed stream packets from the host to the guest's registered callbacks.
 * mpegTakeStagedEvents moves staged events that have a callback out to its caller;
 * dispatchGuestStreamCallback copies a payload into the guest's ring, builds a 32-byte record and
 * queues an invocation frame. The frame's completion frees the record, puts the ring's old bytes
 * back and clears callbackInFlight. That flag, set and cleared under the MPEG mutex, admits one
 * placed packet at a time and holds back further takes, because a second placement would save the
 * first one's bytes as if they were the guest's.
 */
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kernel/ee_scheduler.h"
#include "movie/mpeg_guest_words.h"
#include "movie/mpeg_playback.h"
#include "movie/mpeg_demux.h"
#include "runtime/function_tables.h"
#include "runtime/guest_memory_access.h"
#include "runtime/ps2_runtime.h"

namespace {

constexpr uint32_t kRingWords = 12;   // write position, bytes used, capacity

// A host packet placed into the guest's ring: the ring's own bytes it covered.
struct PlacedPacket {
    uint32_t ring = 0;          // the callback's data word: the ring's guest address
    uint32_t writePosition = 0;
    // As long as the payload and in payload order: the part up to the ring's end first, then the
    // part from its start.
    std::vector<uint8_t> saved;
    uint32_t hash = 0;   // FNV-1a of the payload, for the diagnostics
};

// The saved bytes go back from the saved write position, wrapping at the capacity the
// ring states now; nothing when the ring no longer translates or states no room there.
void restoreRing(uint8_t* rdram, const PlacedPacket& placed) {
    // The three words lie directly behind the ring's kMpegRingBytes of data; capacity is the
    // third, at byte 8.
    uint8_t* words = guestToHostPointer(rdram, placed.ring + kMpegRingBytes, kRingWords);
    if (!words) return;
    uint32_t capacity = 0;
    std::memcpy(&capacity, words + 8, 4);
    if (capacity == 0 || placed.writePosition >= capacity) return;
    uint8_t* ring = guestToHostPointer(rdram, placed.ring, capacity);
    if (!ring) return;
    const size_t n = placed.saved.size();
    // With capacity 100, position 90 and 30 saved bytes, 10 go to the end and 20 to the start.
    const size_t first = std::min<size_t>(n, capacity - placed.writePosition);
    std::memcpy(ring + placed.writePosition, placed.saved.data(), first);
    // A payload longer than the stated capacity cannot wrap more than once.
    const size_t rest = std::min<size_t>(n - first, capacity);
    std::memcpy(ring, placed.saved.data() + first, rest);
}

}  // namespace

// Takes no lock itself, so the caller must hold the MPEG mutex that guards the staged list. Events
// of this handle leave in staging order up to maxCount; nothing moves while a placed packet is
// still with the guest.
void mpegTakeStagedEvents(uint32_t handle, std::vector<MpegStreamCallbackEvent>& out, size_t maxCount) {
    MpegGlobalState& g = mpegGlobalState();
    if (maxCount == 0 || g.callbackInFlight) return;
    size_t taken = 0;
    for (auto it = g.staged.begin(); it != g.staged.end() && taken < maxCount;) {
        if (uint32_t(it->handle) == handle) {
            std::vector<MpegRegisteredCallback> callbacks = mpegFindStreamCallbacks(handle, it->streamType);
            // An event without a callback stays staged in its place, so a callback registered
            // later can still receive it.
            if (!callbacks.empty()) {
                it->callbacks = std::move(callbacks);
                out.push_back(std::move(*it));
                it = g.staged.erase(it);
                ++taken;
                continue;
            }
        }
        ++it;
    }
}

MpegPlaybackHooks mpegDefaultPlaybackHooks() {
    MpegPlaybackHooks h;
    h.finishAllHandles = &mpegFinishAllHandles;
    h.takeStagedEvents = &mpegTakeStagedEvents;
    h.dispatchStreamCallback = &ps2_stubs::dispatchGuestStreamCallback;
    h.finalSyncReport = &mpegFinalSyncReport;
    return h;
}

namespace ps2_stubs {

namespace {

// The callback diagnostics: every line only with verbose logs; counters over the run.
struct CallbackLog {
    std::atomic<uint32_t> inspected{0};   // shared by "inspect" and "non-pcm-skip"
    std::atomic<uint32_t> completions{0};
    std::atomic<uint32_t> palCount{0};
    uint32_t successes = 0;               // under the MPEG mutex
    uint64_t successGeneration = 0;
    uint32_t materialized = 0;
    // A value the stream generation, counted up by one, does not reach in practice, so the first
    // placed packet starts the count anew.
    uint64_t materializedGeneration = ~0ull;
};
CallbackLog& callbackLog() {
    static CallbackLog log;
    return log;
}

uint32_t fnv1a(const uint8_t* p, size_t n) {
    // Unsigned arithmetic wraps modulo 2^32, as the hash requires; an empty input returns the
    // starting value.
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x01000193u;
    return h;
}

// The ring's write position, bytes used and capacity; false (all 0) when they do not
// translate.
bool ringWords(uint8_t* rdram, uint32_t ring, uint32_t out[3]) {
    const uint8_t* words = guestToHostPointer(rdram, ring + kMpegRingBytes, kRingWords);
    // Zeroed first so that the log lines print zeros, not indeterminate values, when the words do
    // not translate.
    out[0] = out[1] = out[2] = 0;
    if (words) std::memcpy(out, words, kRingWords);
    return words != nullptr;
}

// A guest word, or `fallback` when it does not translate.
int64_t guestWord(uint8_t* rdram, uint32_t address, int64_t fallback) {
    // The word is widened without a sign: 0xFFFFFFFF comes back as 4294967295, so a fallback of -1
    // cannot be mistaken for guest data.
    uint32_t v = 0;
    return mpegGetWord(rdram, address, v) ? int64_t(v) : fallback;
}

// The game's own records after a placed packet's callback: its audio state (found
// through gp for its two stream callbacks) and its video-out counters.
void logPostPcm(uint8_t* rdram, uint32_t n, uint32_t function, uint32_t gp, const PlacedPacket& placed,
                uint32_t dataAddress) {
    // Stays 0 for other callbacks, which makes audioValid false and the record's fields come out
    // as -1.
    uint32_t ad = 0;
    if (function == 0x40B140u) ad = uint32_t(guestWord(rdram, gp - 0x6D38u, 0));
    else if (function == 0x30FE20u) ad = uint32_t(guestWord(rdram, gp - 0x6C50u, 0));
    // 0x5C bytes cover the last word read, the 4 bytes at 0x58.
    const bool audioValid = ad != 0 && guestToHostPointer(rdram, ad, 0x5C) != nullptr;
    auto f = [&](uint32_t off) { return audioValid ? guestWord(rdram, ad + off, -1) : -1; };
    uint32_t ring[3];
    const bool words = ringWords(rdram, placed.ring, ring);
    std::fprintf(stderr,
                 "[lumbrel:boot151-post-pcm] n=%u user=0x%x data=0x%x ad=0x%x audioValid=%d state=%lld f2c=%lld "
                 "f30=0x%llx f34=%lld f38=%lld f3c=%lld f44=0x%llx f48=%lld f4c=%lld f50=%lld f54=%lld f58=%lld "
                 "ringValid=%d ringWritePos=%u ringUsed=%u ringCapacity=%u\n",
                 n, placed.ring, dataAddress, ad, audioValid ? 1 : 0, static_cast<long long>(f(0x28)),
                 static_cast<long long>(f(0x2C)), static_cast<unsigned long long>(f(0x30)),
                 static_cast<long long>(f(0x34)), static_cast<long long>(f(0x38)), static_cast<long long>(f(0x3C)),
                 static_cast<unsigned long long>(f(0x44)), static_cast<long long>(f(0x48)),
                 static_cast<long long>(f(0x4C)), static_cast<long long>(f(0x50)), static_cast<long long>(f(0x54)),
                 static_cast<long long>(f(0x58)), words ? 1 : 0, ring[0], ring[1], ring[2]);
}

}  // namespace

// Queues one guest call for one event and callback. A payload is first laid into the ring at the
// guest's write position and lent for the length of the call; an event without one passes its
// guestData and length through and touches neither the ring nor callbackInFlight. The MPEG mutex
// must not be held on entry, as this function locks it itself.
void dispatchGuestStreamCallback(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime,
                                 const MpegStreamCallbackEvent& original, const MpegRegisteredCallback& callback) {
    EeScheduler* scheduler = runtime.eeScheduler();
    // Checked before anything is allocated or placed, so there is nothing to undo yet.
    if (!rdram || !scheduler || callback.function == 0 || !tryLookupRecompiledFunction(runtime, callback.function))
        return;
    const bool verbose = mpegVerboseLogs();
    CallbackLog& log = callbackLog();
    const MpegStreamCallbackEvent event = original;
    const uint32_t handle = uint32_t(event.handle);
    uint32_t dataAddress = event.guestData, length = event.length;
    std::shared_ptr<PlacedPacket> placed;

    if (!event.payload.empty()) {
        const size_t n = event.payload.size();
        if (callback.data == 0) {
            if (verbose)
                std::fprintf(stderr, "[lumbrel:boot153-eight-packet] stage=no-userdata mpeg=0x%x func=0x%x len=%zu\n",
                             handle, callback.function, n);
            return;
        }
        if (event.streamType != 1 && event.streamType != 2) {
            const uint32_t k = log.inspected.fetch_add(1) + 1;
            if (verbose && k <= 64)
                std::fprintf(stderr,
                             "[lumbrel:boot153-eight-packet] stage=non-pcm-skip n=%u mpeg=0x%x func=0x%x type=0x%x len=%zu\n",
                             k, handle, callback.function, uint32_t(event.streamType), n);
            return;
        }
        // A payload no longer than the ring wraps at most once and cannot overwrite its own start.
        if (n < 4 || n > kMpegRingBytes) return;
        // The data and the three words behind it must translate as one range, since the words are
        // read through the same pointer.
        uint8_t* ring = guestToHostPointer(rdram, callback.data, kMpegRingBytes + kRingWords);
        if (!ring) {
            if (verbose)
                std::fprintf(stderr, "[lumbrel:boot153-eight-packet] stage=invalid-user-pointer mpeg=0x%x user=0x%x len=%zu\n",
                             handle, callback.data, n);
            return;
        }
        uint32_t words[3];
        std::memcpy(words, ring + kMpegRingBytes, sizeof words);
        const uint32_t writePosition = words[0], used = words[1], capacity = words[2];
        const uint32_t k = log.inspected.fetch_add(1) + 1;
        if (verbose && k <= 64) {
            uint32_t successes = 0;
            {
                std::lock_guard<std::mutex> lock(mpegMutex());
                successes = log.successes;
            }
            std::fprintf(stderr,
                         "[lumbrel:boot153-eight-packet] stage=inspect n=%u successes=%u mpeg=0x%x type=0x%x func=0x%x "
                         "user=0x%x writePos=%u used=%u capacity=%u free=%u hostLen=%zu\n",
                         k, successes, handle, uint32_t(event.streamType), callback.function, callback.data,
                         writePosition, used, capacity, capacity > used ? capacity - used : 0u, n);
        }
        // These bounds keep the copies below inside the ring: a write position under
        // kMpegRingBytes leaves at least one byte before the wrap.
        if (capacity != kMpegRingBytes || writePosition >= kMpegRingBytes || used > kMpegRingBytes) {
            if (verbose)
                std::fprintf(stderr,
                             "[lumbrel:boot153-eight-packet] stage=invalid-ring-state mpeg=0x%x user=0x%x writePos=%u "
                             "used=%u capacity=%u\n",
                             handle, callback.data, writePosition, used, capacity);
            return;
        }
        placed = std::make_shared<PlacedPacket>();
        placed->ring = callback.data;
        placed->writePosition = writePosition;
        // Save first, then overwrite: both copies split at the same place, so saved byte i is the
        // one payload byte i covers. Position kMpegRingBytes - 100 and 300 bytes give 100 at the
        // end and 200 from the start.
        placed->saved.resize(n);
        const size_t first = std::min<size_t>(n, kMpegRingBytes - writePosition);
        std::memcpy(placed->saved.data(), ring + writePosition, first);
        std::memcpy(placed->saved.data() + first, ring, n - first);
        std::memcpy(ring + writePosition, event.payload.data(), first);
        std::memcpy(ring, event.payload.data() + first, n - first);
        // One address and the full length, even when the payload wraps; the ring's three words are
        // left as the guest had them.
        dataAddress = callback.data + writePosition;
        length = uint32_t(n);
        placed->hash = fnv1a(event.payload.data(), n);
        {
            std::lock_guard<std::mutex> lock(mpegMutex());
            const uint64_t generation = mpegGlobalState().generation;
            if (log.successGeneration != generation) {
                log.successGeneration = generation;
                log.successes = 0;
            }
            ++log.successes;
            if (log.materializedGeneration != generation) {
                log.materializedGeneration = generation;
                log.materialized = 0;
            }
            const uint32_t m = ++log.materialized;
            if (verbose && m <= 16)
                std::fprintf(stderr,
                             "[lumbrel:boot153-eight-packet] stage=materialized sequence=%u mpeg=0x%x func=0x%x user=0x%x "
                             "data=0x%x len=%zu firstLen=%zu wrapped=%d metadataUnchanged=1\n",
                             m, handle, callback.function, callback.data, dataAddress, n, first, first < n ? 1 : 0);
        }
    }
    // Every way out after the placement gives the guest its ring bytes back.
    auto drop = [&](const char* stage) {
        // Takes no lock, so it may run while the mutex is held, as in the in-flight check below.
        if (verbose && stage) std::fprintf(stderr, "[lumbrel:boot153-eight-packet] stage=%s mpeg=0x%x\n", stage, handle);
        if (placed) restoreRing(rdram, *placed);
    };

    const uint32_t record = runtime.guestMalloc(32, 16);
    if (record == 0) return drop("cbdata-alloc-failed");
    uint8_t* r = guestToHostPointer(rdram, record, 32);
    if (!r) {
        runtime.guestFree(record);
        return drop("write-cbdata-failed");
    }
    // Record layout: stream type, a zero word, data address and length in the first 16 bytes, then
    // pts and dts as 64-bit values at 16 and 24.
    const uint32_t head[4] = {uint32_t(event.streamType), 0, dataAddress, length};
    const int64_t stamps[2] = {event.pts, event.dts};
    std::memcpy(r, head, sizeof head);
    std::memcpy(r + 16, stamps, sizeof stamps);

    EeInvocationFrame frame;
    frame.kind = kFrameSifRpc;   // kind 3: the movie's stream callbacks share it
    // A copy of the caller's registers; those not set below, gp among them, keep the caller's
    // values.
    frame.context = ctx;
    auto set = [&](int reg, uint32_t v) {
        // 32-bit values sit sign-extended in a register's low 64 bits: 0x80000000 becomes
        // 0xFFFFFFFF80000000.
        frame.context.gpr[reg] = GuestQuad{uint64_t(int64_t(int32_t(v))), 0};
    };
    set(r5900::kRegA0, handle);
    set(r5900::kRegA0 + 1, record);
    set(r5900::kRegA0 + 2, callback.data);
    set(r5900::kRegA0 + 3, 0);
    set(r5900::kRegSp, 0);
    set(r5900::kRegRa, 0);
    frame.context.pc = callback.function;

    if (placed) {
        // Testing and setting the flag under one lock lets a single placed packet through; a loser
        // frees its record and restores the ring before leaving.
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegGlobalState& g = mpegGlobalState();
        if (g.callbackInFlight) {
            runtime.guestFree(record);
            drop("inflight-race-skip");
            return;
        }
        g.callbackInFlight = 1;
        if (verbose)
            std::fprintf(stderr,
                         "[lumbrel:boot153-eight-packet] stage=queued mpeg=0x%x func=0x%x user=0x%x data=0x%x cbData=0x%x\n",
                         handle, callback.function, callback.data, dataAddress, record);
    }
    PS2Runtime* rt = &runtime;
    const uint32_t function = callback.function, gp = static_cast<uint32_t>(ctx.gpr[r5900::kRegGp].lo);
    // May run after this function has returned, so what it needs is captured by value, and the
    // shared pointer keeps the saved bytes alive until then.
    frame.completion = [rt, rdram, record, placed, dataAddress, function, gp, verbose](const R5900Context&,
                                                                                       R5900Context&) {
        // The record goes back for both kinds of event; the rest concerns placed packets.
        rt->guestFree(record);
        if (!placed) return;
        restoreRing(rdram, *placed);
        if (verbose) {
            CallbackLog& l = callbackLog();
            const uint32_t n = l.completions.fetch_add(1) + 1;
            if (n <= 16) {
                std::fprintf(stderr, "[lumbrel:boot153-eight-packet] stage=complete data=0x%x\n", dataAddress);
                const uint8_t* back = guestToHostPointer(rdram, dataAddress, uint32_t(placed->saved.size()));
                const uint32_t observed = back ? fnv1a(back, placed->saved.size()) : 0;
                uint32_t ring[3];
                ringWords(rdram, placed->ring, ring);
                std::fprintf(stderr,
                             "[lumbrel:boot152-source-stability] user=0x%x data=0x%x expected=0x%x observed=0x%x "
                             "payloadLen=%zu writePos=%u hashValid=%d sourceStable=%d ringWritePos=%u ringUsed=%u "
                             "ringCapacity=%u\n",
                             placed->ring, dataAddress, placed->hash, observed, placed->saved.size(),
                             placed->writePosition, back ? 1 : 0, observed == placed->hash ? 1 : 0, ring[0], ring[1],
                             ring[2]);
                logPostPcm(rdram, n, function, gp, *placed, dataAddress);
            }
            if ((function == 0x40B140u || function == 0x30FE20u)) {
                // Counts calls of both functions but prints for one of them, when the count is 1
                // to 15 or a multiple of 50.
                const uint32_t count = l.palCount.fetch_add(1) + 1;
                if (function == 0x30FE20u && (count < 16 || count % 50 == 0)) {
                    const uint32_t voBuf = uint32_t(guestWord(rdram, gp - 0x6C3Cu, 0));
                    std::fprintf(stderr, "[pal-mpeg-diag] n=%u gp=0x%x voBuf=0x%x voCount=%lld voSize=%lld hasAud=%lld\n",
                                 count, gp, voBuf, static_cast<long long>(guestWord(rdram, voBuf + 12, -1)),
                                 static_cast<long long>(guestWord(rdram, voBuf + 16, -1)),
                                 static_cast<long long>(guestWord(rdram, gp - 0x75D0u, -1)));
                }
            }
        }
        // Cleared last, once the ring has been given its own bytes again; a take admitted earlier
        // could lead to a placement that saves this payload as ring content.
        std::lock_guard<std::mutex> lock(mpegMutex());
        mpegGlobalState().callbackInFlight = 0;
    };
    scheduler->queueInterruptInvocation(std::move(frame));
}

}  // namespace ps2_stubs
