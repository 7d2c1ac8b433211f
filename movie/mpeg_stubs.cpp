/*
 * Answers the guest's sceMpeg calls from host-side state while keeping the library's guest-visible
 * words filled in. Stream bytes enter through the demux stubs or sceMpegAddBs, become queued
 * pictures and packet events, and the end of the movie is reported by sceMpegIsEnd once the queue
 * is empty and the last picture has had its time. The stubs change state in a block that holds the
 * MPEG mutex; wake-ups, guest writes and callback dispatch follow after that block. Most calls
 * create a default state for a handle not seen before.
 */
#include "movie/mpeg_stubs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "audio/host_audio.h"
#include "kernel/ee_scheduler.h"
#include "movie/mpeg_demux.h"
#include "movie/mpeg_guest_words.h"
#include "movie/mpeg_state.h"
#include "runtime/guest_memory_access.h"
#include "runtime/ps2_runtime.h"
#include "stubs/unimplemented_stub.h"

namespace ps2_stubs {
namespace {

using Events = std::vector<MpegStreamCallbackEvent>;

uint32_t handleOf(const R5900Context& ctx) { return argU32(ctx, 0); }

// The wake rule after bytes reached a handle: new pictures, or no more to come.
bool picturesMoved(const MpegHandleState& s, size_t framesBefore) {
    // A changed count is enough because the caller holds the mutex from the earlier count to this
    // check, so pictures cannot be taken in between. An ended or failed handle also wakes its
    // waiters, or they would sleep on for pictures that never come.
    return s.frames.size() != framesBefore || s.streamEnded || s.decoderFailed;
}

// Carries the results of the locked part out to afterDemux, which needs them once the mutex is
// released. When heldBack is set the other fields keep their defaults, so the guest is told that 0
// bytes were taken.
struct DemuxOutcome {
    bool heldBack = false;
    uint32_t taken = 0;
    bool framesChanged = false;
    bool changed = false;
    std::vector<uint32_t> finished;
    Events events;
};

// The shared body of both demux stubs: under the mutex, take the pieces unless eight
// pictures wait while the source still runs; finish every handle once the guest has
// taken all its stream reads delivered.
template <typename TakeBytes>
DemuxOutcome demuxLocked(uint32_t handle, TakeBytes&& take) {
    DemuxOutcome out;
    MpegGlobalState& g = mpegGlobalState();
    MpegHandleState& state = mpegHandleStateFor(handle);
    const size_t before = state.frames.size();
    // Back-pressure: with eight pictures waiting nothing is consumed, and the guest has to offer
    // the same bytes again. Once the source has stopped the limit no longer applies, so the tail
    // of the stream can always be taken in.
    if (!g.sourceStopped && state.frames.size() >= 8) {
        out.heldBack = true;
        return out;
    }
    out.taken = take(state, out.events);
    g.bytesDemuxed += out.taken;
    // The end of the disc reads alone is not enough, since the guest may still hold unread bytes.
    // With 0x8000 bytes streamed and 0x7800 demuxed the handles stay open; the next 0x800 taken
    // finishes them all.
    if (g.streamEndSeen && g.bytesDemuxed >= g.bytesStreamed)
        if (const auto finish = mpegPlaybackHooks().finishAllHandles) finish(out.finished, out.changed);
    // The finishing may have changed other handles, never erased this one.
    out.framesChanged = mpegHandleStateFor(handle).frames.size() != before;
    return out;
}

// Call it with the mutex released, since it wakes threads and queues guest callbacks. The calling
// handle is woken at most once, even when it is also in the finished list, and the other finished
// handles are woken separately because their waiters would otherwise miss the end.
void afterDemux(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, uint32_t handle, const DemuxOutcome& out) {
    if (out.heldBack) return;
    const bool listed = std::find(out.finished.begin(), out.finished.end(), handle) != out.finished.end();
    if (out.framesChanged || out.changed || listed) mpegWakeHandleWaiters(runtime, handle, 0);
    for (uint32_t other : out.finished)
        if (other != handle) mpegWakeHandleWaiters(runtime, other, 0);
    mpegDispatchStreamEvents(rdram, ctx, runtime, out.events);
}

}  // namespace

// The reset zeroes the stream counters too, but a CD stream may already be running when the guest
// initialises the library. Its generation, byte counts and end flags are therefore saved and put
// back; handles, callbacks, staged packets and the prefetch are still dropped.
void sceMpegInit(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegGlobalState& g = mpegGlobalState();
        const uint64_t generation = g.generation, streamed = g.bytesStreamed, demuxed = g.bytesDemuxed;
        const uint8_t endSeen = g.streamEndSeen, stopped = g.sourceStopped;
        mpegResetLocked();
        g.generation = generation;
        g.bytesStreamed = streamed;
        g.bytesDemuxed = demuxed;
        g.streamEndSeen = endSeen;
        g.sourceStopped = stopped;
    }
    setResultS32(ctx, 0);
}

void sceMpegCreate(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t handle = handleOf(ctx), area = argU32(ctx, 1), areaSize = argU32(ctx, 2);
    // Rounds the work area up to a multiple of 4 and takes the skipped bytes off its size: area
    // 0x1001 with 300 bytes gives 0x1004 and 297. The 64-bit arithmetic lets a too small area go
    // negative instead of wrapping.
    const uint32_t w = (area + 3) & ~3u;
    const int64_t size = int64_t(area) + int64_t(areaSize) - int64_t(w);
    // The library's own words take the first 280 bytes, so a smaller area fails with 0 before any
    // state or guest memory is touched.
    if (size <= 279) return setResultS32(ctx, 0);

    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegGlobalState& g = mpegGlobalState();
        MpegHandleState& state = mpegHandleStateFor(handle);
        state.dropDecoder();
        state = mpegFreshHandleState();
        // Movie bytes read before a handle existed are fed to this one, provided the prefetch is
        // complete and belongs to the current stream. Address 0 marks them as host bytes, without
        // a place in guest memory.
        if (!g.prefetch.empty() && !g.prefetchOverflow && g.prefetchGeneration == state.generation) {
            Events events;
            std::vector<uint8_t> bytes = std::move(g.prefetch);
            // A moved-from vector has no guaranteed content, so the clear makes sure the next
            // handle does not get these bytes again.
            g.prefetch.clear();
            mpegAppendInput(handle, state, bytes.data(), bytes.size(), 0, events, false);
            // Audio is forwarded while the events still own their payloads; the loop below moves
            // them into the staged list. sceMpegDemuxPssRing later hands them out one per call.
            mpegForwardDemuxedAudio(runtime, events, "staged-startup");
            for (MpegStreamCallbackEvent& e : events)
                if (!e.payload.empty()) g.staged.push_back(std::move(e));
        }
    }

    mpegPutWord(rdram, handle + 64, w);
    // The four words from offset 264 describe the space behind the 280-byte header: its start, its
    // size, and two positions that both begin at the start. For the 297-byte example the size is
    // 17.
    mpegPutWord(rdram, w + 264, w + 280);
    mpegPutWord(rdram, w + 268, uint32_t(size - 280));
    mpegPutWord(rdram, w + 272, w + 280);
    mpegPutWord(rdram, w + 276, w + 280);
    // The allocation happens here, after the locked block, because the guest heap must not be
    // entered with the mutex held.
    mpegPutWord(rdram, w + 68, runtime.guestMalloc(1536, 8));
    for (uint32_t off : {0u, 4u, 8u}) mpegPutWord(rdram, handle + off, 0);
    mpegPutDword(rdram, handle + 16, ~0ull);
    mpegPutDword(rdram, handle + 24, ~0ull);
    mpegPutDword(rdram, handle + 32, 0);
    mpegPutDword(rdram, handle + 40, ~0ull);
    mpegPutDword(rdram, handle + 48, ~0ull);
    mpegPutDword(rdram, handle + 56, 0);
    for (uint32_t off : {0xB4u, 0xB8u, 0xBCu, 0xC0u, 0xC4u, 0xC8u, 0xCCu, 0xD0u, 0xD4u, 0xD8u, 0xDCu, 0xE0u, 0xE4u,
                         0xE8u, 0xF8u, 0x0Cu, 0x14u, 0x2Cu, 0x34u, 0x3Cu, 0x48u, 0xFCu, 0x100u, 0x104u, 0x70u, 0x90u,
                         0xACu})
        mpegPutWord(rdram, w + off, 0);
    mpegPutDword(rdram, w + 0x78, 0);
    mpegPutDword(rdram, w + 0x88, 0);
    mpegPutDword(rdram, w + 0xF0, ~0ull);
    mpegPutWord(rdram, w + 0x1C, 0x1209F8);
    mpegPutWord(rdram, w + 0x24, 0x120A08);
    mpegPutWord(rdram, w + 0xB0, 1);
    for (uint32_t off : {0x9Cu, 0x80u, 0x94u, 0x98u}) mpegPutWord(rdram, w + off, 0xFFFFFFFFu);
    // Words of the guest executable's own library data.
    mpegPutWord(rdram, 0x1717BC, handle);
    static constexpr uint32_t kRecords[9] = {0x171A50, 0x171C58, 0x171CC0, 0x171D28, 0x171D90,
                                             0x171AB8, 0x171B20, 0x171B88, 0x171BF0};
    // Fills the nine-entry pointer table at 0x171800 to 0x171820, which mpegStubClearRecords later
    // reads.
    for (uint32_t i = 0; i < 9; ++i) mpegPutWord(rdram, 0x171800 + 4 * i, kRecords[i]);

    uint32_t result = 0;
    mpegGetWord(rdram, w + 272, result);
    mpegPutWord(rdram, w + 276, result);
    setResultS32(ctx, int32_t(result));
}

// Removes all that is keyed by the handle, including staged packets that would otherwise be
// delivered for a deleted record. Spare pictures go with the last handle. Threads still blocked on
// the handle are woken with -425 rather than the 0 used for ordinary progress.
void sceMpegDelete(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t handle = handleOf(ctx);
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegGlobalState& g = mpegGlobalState();
        g.callbacks.erase(handle);
        if (auto it = g.handles.find(handle); it != g.handles.end()) {
            it->second.dropDecoder();
            g.handles.erase(it);
        }
        std::erase_if(g.staged, [&](const MpegStreamCallbackEvent& e) { return uint32_t(e.handle) == handle; });
        if (g.handles.empty()) mpegDropSparePictures();
    }
    mpegWakeHandleWaiters(runtime, handle, -425);
    setResultS32(ctx, 0);
}

void sceMpegAddBs(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t handle = handleOf(ctx), address = argU32(ctx, 1), count = argU32(ctx, 2);
    uint32_t fed = 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegHandleState& state = mpegHandleStateFor(handle);
        const size_t before = state.frames.size();
        // A guest range may come back as several host pieces, so the loop advances by what each
        // one covers. An address that cannot be resolved ends it, and the guest gets the count fed
        // so far. These bytes carry no time stamps, hence the two -1 values, and do not count as
        // demuxed.
        while (fed < count) {
            const MpegGuestPiece piece = mpegGuestPiece(rdram, address + fed, count - fed);
            if (!piece.bytes) break;
            mpegFeedVideo(state, piece.bytes, piece.length, -1, -1);
            fed += piece.length;
        }
        wake = picturesMoved(state, before);
    }
    if (wake) mpegWakeHandleWaiters(runtime, handle, 0);
    setResultS32(ctx, int32_t(fed));
}

void sceMpegAddCallback(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t handle = handleOf(ctx);
    int32_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegGlobalState& g = mpegGlobalState();
        mpegHandleStateFor(handle);
        id = g.nextCallbackId++;
        // The closing 0 marks a callback that is stored but not called for packets. The id is
        // returned to the guest, unlike in sceMpegAddStrCallback, which draws from the same
        // counter but returns 0.
        g.callbacks[handle].push_back({argS32(ctx, 1), 0, argU32(ctx, 2), argU32(ctx, 3), id, 0});
    }
    setResultS32(ctx, id);
}

void sceMpegAddStrCallback(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t handle = handleOf(ctx);
    uint32_t data = argU32(ctx, 4);
    // The fifth argument is taken from its register first; a zero there makes the stub read the
    // stack slot at sp + 16 instead. The mask keeps that address within guest RAM.
    if (data == 0 && rdram) {
        const uint32_t sp = static_cast<uint32_t>(ctx.gpr[r5900::kRegSp].lo);
        data = readGuestU32(rdram, (sp + 16) & kGuestRdramMask);
    }
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegGlobalState& g = mpegGlobalState();
        mpegHandleStateFor(handle);
        const int32_t id = g.nextCallbackId++;
        g.callbacks[handle].push_back({argS32(ctx, 1), argS32(ctx, 2), argU32(ctx, 3), data, id, 1});
    }
    setResultS32(ctx, 0);
}

void sceMpegDemuxPss(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t handle = handleOf(ctx), address = argU32(ctx, 1), size = argU32(ctx, 2);
    DemuxOutcome out;
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        out = demuxLocked(handle, [&](MpegHandleState& state, Events& events) {
            return mpegDemuxGuestRange(handle, state, rdram, address, size, events);
        });
    }
    afterDemux(rdram, ctx, runtime, handle, out);
    setResultS32(ctx, int32_t(out.taken));
}

void sceMpegDemuxPssRing(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t handle = handleOf(ctx), data = argU32(ctx, 1), available = argU32(ctx, 2), base = argU32(ctx, 3);
    uint32_t ringSize = argU32(ctx, 4);
    if (ringSize == 0) ringSize = argSlotU32(rdram, ctx, 8);

    // One staged host packet per call goes to its callbacks first.
    Events staged;
    size_t pending = 0;
    bool inFlight = false;
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegGlobalState& g = mpegGlobalState();
        inFlight = g.callbackInFlight != 0;
        // Staged packets came from the start of the movie, so one is dispatched before this call
        // demuxes newer bytes. The mutex is released in between because dispatching must not
        // happen under it.
        if (const auto take = mpegPlaybackHooks().takeStagedEvents) take(handle, staged, 1);
        pending = g.staged.size();
    }
    if (mpegVerboseLogs()) {
        // The counters are static, so the limits of 96 and 32 lines hold for the whole run and not
        // per handle.
        static std::atomic<uint32_t> dispatchLines{0}, idleLines{0};
        if (!staged.empty()) {
            const uint32_t n = dispatchLines.fetch_add(1) + 1;
            if (n <= 96)
                std::fprintf(stderr,
                             "[lumbrel:boot157b-ring-pump] stage=dispatch n=%u mpeg=0x%x data=0x%x ringBase=0x%x "
                             "available=%u ringSize=%u events=%zu pending=%zu inFlightBeforeDispatch=%d\n",
                             n, handle, data, base, available, ringSize, staged.size(), pending, inFlight ? 1 : 0);
        } else if (pending > 0 || inFlight) {
            const uint32_t n = idleLines.fetch_add(1) + 1;
            if (n <= 32)
                std::fprintf(stderr, "[lumbrel:boot157b-ring-pump] stage=idle n=%u mpeg=0x%x pending=%zu inFlight=%d\n",
                             n, handle, pending, inFlight ? 1 : 0);
        }
    }
    mpegDispatchStreamEvents(rdram, ctx, runtime, staged);

    DemuxOutcome out;
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        out = demuxLocked(handle, [&](MpegHandleState& state, Events& events) {
            // Both addresses are masked first, so different mirrors of the same memory compare
            // equal. With base 0x100000, size 0x50000 and data 0x148000 the offset is 0x48000.
            const uint32_t offset = ((data & kGuestRdramMask) - (base & kGuestRdramMask)) & kGuestRdramMask;
            // Without a usable ring description, or with data outside the ring, the bytes are read
            // as one straight range.
            if (available == 0 || base == 0 || ringSize == 0 || ringSize > 0x2000000u || offset >= ringSize)
                return mpegDemuxGuestRange(handle, state, rdram, data, available, events);
            // Continuing the example, 0xC000 available bytes split into 0x8000 up to the ring's
            // end and 0x4000 from its base.
            const uint32_t first = std::min(ringSize - offset, available);
            uint32_t taken = mpegDemuxGuestRange(handle, state, rdram, data, first, events);
            // The wrapped part is read only when the first was taken whole; otherwise the guest's
            // count would cover bytes that were skipped.
            if (taken == first && taken < available)
                taken += mpegDemuxGuestRange(handle, state, rdram, base, available - first, events);
            return taken;
        });
    }
    afterDemux(rdram, ctx, runtime, handle, out);
    setResultS32(ctx, int32_t(out.taken));
}

void sceMpegGetPictureRAW8(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    reportUnimplementedStub("sceMpegGetPictureRAW8", rdram, ctx, runtime);
}

void sceMpegGetPictureRAW8xy(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    reportUnimplementedStub("sceMpegGetPictureRAW8xy", rdram, ctx, runtime);
}

void sceMpegIsEnd(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t handle = handleOf(ctx);
    const double audioClock = runtime.hostAudio().movieAudioClock();
    const EeScheduler* scheduler = runtime.eeScheduler();
    // Vsyncs are compared in 32.32 fixed point. Without a scheduler the time is the largest value,
    // so no picture can hold the end back.
    const uint64_t now = scheduler ? scheduler->vsyncCount() << 32 : ~0ull;
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        const MpegGlobalState& g = mpegGlobalState();
        MpegHandleState& s = mpegHandleStateFor(handle);
        // Settled means that the source has stopped and the handle belongs to the current stream.
        // Then an ended stream, or a failed decoder that had input, is enough; otherwise the video
        // must also have shown its sequence end. Both cases need an empty queue and the last
        // picture's time to be over: a display end at vsync 100 answers 0 at 99 and 1 at 100.
        const bool settled = g.sourceStopped && s.generation == g.generation;
        const bool shown = s.displayEndVsync == kMpegVsyncUnset || s.displayEndVsync <= now;
        const bool idle = s.frames.empty() && shown;
        const bool a = settled && (s.streamEnded || (s.decoderFailed && s.sawInput)) && idle;
        const bool b = !settled && s.streamEnded && s.sawInput && s.sawSequenceEnd && idle;
        ended = a || b;
        // The guest may poll this repeatedly, so the flag limits the report to one per handle
        // state.
        if (ended && s.avSyncArmed && !s.finalReported) {
            s.finalReported = 1;
            if (const auto report = mpegPlaybackHooks().finalSyncReport) report(handle, s, audioClock);
        }
    }
    setResultS32(ctx, ended ? 1 : 0);
}

void sceMpegIsRefBuffEmpty(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    std::lock_guard<std::mutex> lock(mpegMutex());
    setResultS32(ctx, mpegHandleStateFor(handleOf(ctx)).frames.empty() ? 1 : 0);
}

void mpegStubPictureHeight(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    std::lock_guard<std::mutex> lock(mpegMutex());
    setResultS32(ctx, mpegHandleStateFor(handleOf(ctx)).height);
}

void mpegStubPictureWidth(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    std::lock_guard<std::mutex> lock(mpegMutex());
    setResultS32(ctx, mpegHandleStateFor(handleOf(ctx)).width);
}

void mpegStubGetOption(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    std::lock_guard<std::mutex> lock(mpegMutex());
    setResultS32(ctx, mpegHandleStateFor(handleOf(ctx)).optionWord);
}

void mpegStubSetOption(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        mpegHandleStateFor(handleOf(ctx)).optionWord = argS32(ctx, 1);
    }
    setResultS32(ctx, 0);
}

void mpegStubAcceptValue(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        mpegHandleStateFor(handleOf(ctx));
    }
    setResultS32(ctx, 0);
}

void mpegStubDrainDecoder(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t handle = handleOf(ctx);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegHandleState& state = mpegHandleStateFor(handle);
        const size_t before = state.frames.size();
        // Pushes the pictures the decoder still holds into the queue without marking the stream as
        // ended.
        if (state.decoder) state.decoder->flush(state.frames);
        wake = picturesMoved(state, before);
    }
    if (wake) mpegWakeHandleWaiters(runtime, handle, 0);
    setResultS32(ctx, 0);
}

void mpegStubResetHandle(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t handle = handleOf(ctx);
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegHandleState& state = mpegHandleStateFor(handle);
        const bool ended = state.streamEnded || state.decoderFailed;
        const uint64_t oldGeneration = state.generation;
        mpegRestartHandleKeepingPicture(state);
        // A handle that was already over stays over after the restart. It keeps its old
        // generation, so a handle ended in stream 3 is not counted as settled when stream 4 stops.
        if (ended) {
            state.sawInput = 1;
            state.streamEnded = 1;
            state.generation = oldGeneration;
        }
    }
    uint32_t w = 0;
    // The host state is already restarted here; only the guest words depend on a work area that
    // sceMpegCreate has recorded at handle + 64.
    if (!rdram || !mpegGetWord(rdram, handle + 64, w) || w == 0) return;
    for (uint32_t address : {handle, handle + 4, handle + 8, w, w + 4, w + 8}) mpegPutWord(rdram, address, 0);
    mpegPutWord(rdram, w + 0x80, 0xFFFFFFFFu);
    mpegPutWord(rdram, w + 0xAC, 0);
    mpegPutWord(rdram, 0x171904, 0);
}

void mpegStubClearRecords(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    // Visits entries 0, 3, 6, 1, 4 and 7 of the pointer table and clears the word 40 bytes into
    // each record, skipping null entries. Entry 3 at 0x17180C, for example, points to 0x171D28
    // after sceMpegCreate, so 0x171D50 is cleared.
    for (uint32_t slot : {0x171800u, 0x17180Cu, 0x171818u, 0x171804u, 0x171810u, 0x17181Cu}) {
        uint32_t p = 0;
        if (mpegGetWord(rdram, slot, p) && p != 0) mpegPutWord(rdram, p + 40, 0);
    }
    setResultS32(ctx, 1);
}

}  // namespace ps2_stubs
