/*
 * Brings a movie's CD bytes into playback and marks where a stream begins and ends. A start raises
 * the generation and empties the shared queues; a refill then demuxes the bytes for handles of
 * that generation, forwards the audio and stages the packets for guest callbacks, or keeps the
 * bytes as prefetch when no handle is current. The end drains the decoders and wakes the waiting
 * handles. A start must come before refills, which are refused at generation 0 and after the
 * source has stopped.
 */
#include <algorithm>

#include "audio/host_audio.h"
#include "io/cdvd_movie_hooks.h"
#include "movie/mpeg_demux.h"
#include "movie/mpeg_playback.h"
#include "runtime/ps2_runtime.h"

namespace {

constexpr size_t kPrefetchLimit = 0x400000;

class MpegCdvdHooks final : public CdvdMovieHooks {
public:
    void onCdStreamStart(PS2Runtime* runtime) override { mpegOnCdStreamStart(runtime); }
    void onCdStreamRead(uint64_t bytes, bool atEnd) override { mpegOnCdStreamRead(bytes, atEnd); }
    void onCdStreamEnd(PS2Runtime* runtime) override { mpegOnCdStreamEnd(runtime); }
    uint64_t liveRefill(const uint8_t* data, uint64_t length, PS2Runtime* runtime) override {
        return mpegLiveRefill(data, length, runtime);
    }
};

}  // namespace

CdvdMovieHooks& mpegCdvdHooks() {
    static MpegCdvdHooks hooks;
    return hooks;
}

void mpegOnCdStreamStart(PS2Runtime* runtime) {
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        mpegStartStreamLocked();
    }
    // A new movie's sound starts from its own header.
    if (runtime) runtime->hostAudio().rearmMovieAudio();
}

// The caller holds the MPEG mutex, which is not recursive.
void mpegStartStreamLocked() {
    MpegGlobalState& g = mpegGlobalState();
    g.generation += 1;
    g.bytesStreamed = g.bytesDemuxed = 0;
    g.streamEndSeen = g.sourceStopped = 0;
    g.prefetch.clear();
    g.staged.clear();
    g.callbackInFlight = 0;
    g.prefetchOverflow = 0;
    g.framesLogged = 0;
    for (auto& [handle, state] : g.handles) mpegRestartHandleKeepingPicture(state);
}

void mpegOnCdStreamRead(uint64_t bytes, bool reachedEnd) {
    std::lock_guard<std::mutex> lock(mpegMutex());
    MpegGlobalState& g = mpegGlobalState();
    g.bytesStreamed += bytes;
    if (reachedEnd) g.streamEndSeen = 1;
}

// The caller holds the MPEG mutex. Every handle is listed in finished, but changed is set only if
// one with input ends here.
void mpegFinishAllHandles(std::vector<uint32_t>& finished, bool& changed) {
    MpegGlobalState& g = mpegGlobalState();
    g.streamEndSeen = 0;
    g.sourceStopped = 1;
    for (auto& [handle, state] : g.handles) {
        finished.push_back(handle);
        if (!state.sawInput || state.streamEnded) continue;
        // The packets this last demux yields are dropped with the vector instead of being staged.
        std::vector<MpegStreamCallbackEvent> discarded;
        mpegDemuxProgramStream(handle, state, discarded, true);
        state.streamEnded = 1;
        state.generation = g.generation;
        if (state.decoder) state.decoder->flush(state.frames);
        changed = true;
    }
}

void mpegOnCdStreamEnd(PS2Runtime* runtime) {
    std::vector<uint32_t> finished;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mpegMutex());
        MpegGlobalState& g = mpegGlobalState();
        g.sourceStopped = 1;
        g.prefetch.clear();
        g.prefetchOverflow = 0;
        mpegFinishAllHandles(finished, changed);
    }
    // The wakes come after the lock is released, from a copied list of handles.
    if (runtime)
        for (uint32_t handle : finished) mpegWakeHandleWaiters(*runtime, handle, 0);
}

uint64_t mpegLiveRefill(const uint8_t* bytes, uint64_t length, PS2Runtime* runtime) {
    if (!bytes || length == 0) return 0;
    std::lock_guard<std::mutex> lock(mpegMutex());
    MpegGlobalState& g = mpegGlobalState();
    if (g.generation == 0 || g.sourceStopped) return 0;
    std::vector<MpegStreamCallbackEvent> packets;
    bool fed = false;
    for (auto& [handle, state] : g.handles) {
        if (state.generation != g.generation) continue;
        fed = true;
        state.sawInput = 1;
        // An ended handle still counts as fed, so its bytes are not kept as prefetch.
        if (state.streamEnded) continue;
        state.input.insert(state.input.end(), bytes, bytes + length);
        mpegDemuxProgramStream(handle, state, packets, false);
    }
    // Comes before the staging loop, which moves the packets out.
    if (runtime) mpegForwardDemuxedAudio(*runtime, packets, "live-refill");
    for (MpegStreamCallbackEvent& e : packets)
        if (!e.payload.empty()) g.staged.push_back(std::move(e));
    if (!fed && !g.prefetchOverflow) {
        if (g.prefetchGeneration != g.generation) {
            g.prefetch.clear();
            g.prefetchGeneration = g.generation;
        }
        // Too much empties the prefetch rather than cutting it: 0x3F0000 held plus 0x20000 passes
        // 0x400000, and nothing more is kept until a start or end clears the flag.
        if (g.prefetch.size() + length <= kPrefetchLimit) {
            g.prefetch.insert(g.prefetch.end(), bytes, bytes + length);
        } else {
            g.prefetch.clear();
            g.prefetchOverflow = 1;
        }
    }
    return length;
}
