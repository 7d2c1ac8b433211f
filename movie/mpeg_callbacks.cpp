#include <cstdio>
#include <cstring>
#include <memory>

#include "kernel/ee_scheduler.h"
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
    std::vector<uint8_t> saved;
};

// The saved bytes go back from the saved write position, wrapping at the capacity the
// ring states now; nothing when the ring no longer translates or states no room there.
void restoreRing(uint8_t* rdram, const PlacedPacket& placed) {
    uint8_t* words = guestToHostPointer(rdram, placed.ring + kMpegRingBytes, kRingWords);
    if (!words) return;
    uint32_t capacity = 0;
    std::memcpy(&capacity, words + 8, 4);
    if (capacity == 0 || placed.writePosition >= capacity) return;
    uint8_t* ring = guestToHostPointer(rdram, placed.ring, capacity);
    if (!ring) return;
    const size_t n = placed.saved.size();
    const size_t first = std::min<size_t>(n, capacity - placed.writePosition);
    std::memcpy(ring + placed.writePosition, placed.saved.data(), first);
    // A payload longer than the stated capacity cannot wrap more than once.
    const size_t rest = std::min<size_t>(n - first, capacity);
    std::memcpy(ring, placed.saved.data() + first, rest);
}

}  // namespace

void mpegTakeStagedEvents(uint32_t handle, std::vector<MpegStreamCallbackEvent>& out, size_t maxCount) {
    MpegGlobalState& g = mpegGlobalState();
    if (maxCount == 0 || g.callbackInFlight) return;
    size_t taken = 0;
    for (auto it = g.staged.begin(); it != g.staged.end() && taken < maxCount;) {
        if (uint32_t(it->handle) == handle) {
            std::vector<MpegRegisteredCallback> callbacks = mpegFindStreamCallbacks(handle, it->streamType);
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

void dispatchGuestStreamCallback(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime,
                                 const MpegStreamCallbackEvent& original, const MpegRegisteredCallback& callback) {
    EeScheduler* scheduler = runtime.eeScheduler();
    if (!rdram || !scheduler || callback.function == 0 || !tryLookupRecompiledFunction(runtime, callback.function))
        return;
    const MpegStreamCallbackEvent event = original;
    uint32_t dataAddress = event.guestData, length = event.length;
    std::shared_ptr<PlacedPacket> placed;

    if (!event.payload.empty()) {
        const size_t n = event.payload.size();
        if (callback.data == 0 || (event.streamType != 1 && event.streamType != 2) || n < 4 || n > kMpegRingBytes)
            return;
        uint8_t* ring = guestToHostPointer(rdram, callback.data, kMpegRingBytes + kRingWords);
        if (!ring) return;
        uint32_t words[3];
        std::memcpy(words, ring + kMpegRingBytes, sizeof words);
        const uint32_t writePosition = words[0], used = words[1], capacity = words[2];
        if (capacity != kMpegRingBytes || writePosition >= kMpegRingBytes || used > kMpegRingBytes) return;
        placed = std::make_shared<PlacedPacket>();
        placed->ring = callback.data;
        placed->writePosition = writePosition;
        placed->saved.resize(n);
        const size_t first = std::min<size_t>(n, kMpegRingBytes - writePosition);
        std::memcpy(placed->saved.data(), ring + writePosition, first);
        std::memcpy(placed->saved.data() + first, ring, n - first);
        std::memcpy(ring + writePosition, event.payload.data(), first);
        std::memcpy(ring, event.payload.data() + first, n - first);
        dataAddress = callback.data + writePosition;
        length = uint32_t(n);
    }
    // Every way out after the placement gives the guest its ring bytes back.
    auto drop = [&] {
        if (placed) restoreRing(rdram, *placed);
    };

    const uint32_t record = runtime.guestMalloc(32, 16);
    if (record == 0) return drop();
    uint8_t* r = guestToHostPointer(rdram, record, 32);
    if (!r) {
        runtime.guestFree(record);
        return drop();
    }
    const uint32_t head[4] = {uint32_t(event.streamType), 0, dataAddress, length};
    const int64_t stamps[2] = {event.pts, event.dts};
    std::memcpy(r, head, sizeof head);
    std::memcpy(r + 16, stamps, sizeof stamps);

    EeInvocationFrame frame;
    frame.kind = kFrameSifRpc;   // kind 3: the movie's stream callbacks share it
    frame.context = ctx;
    auto set = [&](int reg, uint32_t v) {
        frame.context.gpr[reg] = GuestQuad{uint64_t(int64_t(int32_t(v))), 0};
    };
    set(r5900::kRegA0, uint32_t(event.handle));
    set(r5900::kRegA0 + 1, record);
    set(r5900::kRegA0 + 2, callback.data);
    set(r5900::kRegA0 + 3, 0);
    set(r5900::kRegSp, 0);
    set(r5900::kRegRa, 0);
    frame.context.pc = callback.function;

    if (placed) {
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegGlobalState& g = mpegGlobalState();
        if (g.callbackInFlight) {
            runtime.guestFree(record);
            drop();
            return;
        }
        g.callbackInFlight = 1;
    }
    PS2Runtime* rt = &runtime;
    frame.completion = [rt, rdram, record, placed](const R5900Context&, R5900Context&) {
        rt->guestFree(record);
        if (!placed) return;
        restoreRing(rdram, *placed);
        std::lock_guard<std::mutex> lock(mpegMutex());
        mpegGlobalState().callbackInFlight = 0;
    };
    scheduler->queueInterruptInvocation(std::move(frame));
}

}  // namespace ps2_stubs
