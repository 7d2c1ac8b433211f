/*
 * Holds the movie layer's shared state in function-local statics and provides the small operations
 * the stubs build on: creating, restarting and dropping handle states, resetting everything, and
 * asking whether playback is still going on. Functions with Locked in their name, and those that
 * hand out handle state, expect the caller to hold the MPEG mutex, while mpegResetAll and
 * mpegHasActivePlayback take it themselves. Playback stages are reached through a replaceable
 * table of function pointers.
 */
#include "movie/mpeg_state.h"

#include "movie/mpeg_playback.h"

#include <cstdlib>

#include "app/app_env.h"
#include "kernel/ee_scheduler.h"
#include "runtime/ps2_runtime.h"

namespace {

MpegPlaybackHooks& hooks() {
    static MpegPlaybackHooks installed = mpegDefaultPlaybackHooks();
    return installed;
}

}  // namespace

MpegGlobalState& mpegGlobalState() {
    static MpegGlobalState state;
    return state;
}

std::mutex& mpegMutex() {
    static std::mutex mutex;
    return mutex;
}

// Input bytes and their guest addresses run in parallel, so both lose the same count from the
// front. With 10 bytes, 10 addresses and n = 4, six of each remain; with only 3 addresses the
// pairing is already lost and the list is emptied.
void MpegHandleState::consumeInput(size_t n) {
    const size_t take = std::min(n, input.size());
    input.erase(input.begin(), input.begin() + ptrdiff_t(take));
    if (inputAddresses.size() >= take)
        inputAddresses.erase(inputAddresses.begin(), inputAddresses.begin() + ptrdiff_t(take));
    else
        inputAddresses.clear();
}

void MpegHandleState::dropDecoder() {
    if (decoder) decoder->close();
    decoder.reset();
}

MpegHandleState mpegFreshHandleState() {
    MpegHandleState state;
    state.generation = mpegGlobalState().generation;
    return state;
}

// The map is node-based, so the reference stays valid while other handles are added and dies only
// when this entry is erased.
MpegHandleState& mpegHandleStateFor(uint32_t handle) { return mpegGlobalState().handles[handle]; }

void mpegRestartHandleKeepingPicture(MpegHandleState& state) {
    MpegHandleState fresh = mpegFreshHandleState();
    fresh.width = state.width;
    fresh.height = state.height;
    fresh.optionWord = state.optionWord;
    // The old decoder is closed explicitly before the assignment replaces it. Registered callbacks
    // live in the global map, so they survive the restart.
    state.dropDecoder();
    state = std::move(fresh);
}

void mpegResetLocked() {
    MpegGlobalState& g = mpegGlobalState();
    g.nextCallbackId = 1;
    g.generation = g.bytesStreamed = g.bytesDemuxed = g.prefetchGeneration = 0;
    g.streamEndSeen = g.sourceStopped = g.prefetchOverflow = g.callbackInFlight = 0;
    g.framesLogged = 0;
    g.prefetch.clear();
    g.staged.clear();
    g.callbacks.clear();
    for (auto& [handle, state] : g.handles) {
        state.dropDecoder();
        state.frames.clear();
        state.input.clear();
        state.inputAddresses.clear();
    }
    g.handles.clear();
    mpegDropSparePictures();
}

void mpegResetAll() {
    std::lock_guard<std::mutex> lock(mpegMutex());
    mpegResetLocked();
}

bool mpegHasActivePlayback() {
    std::lock_guard<std::mutex> lock(mpegMutex());
    const MpegGlobalState& g = mpegGlobalState();
    if (g.callbackInFlight || !g.staged.empty()) return true;
    for (const auto& [handle, state] : g.handles)
        if (!state.streamEnded || !state.frames.empty() || !state.input.empty()) return true;
    return false;
}

bool mpegVerboseLogs() {
    static const bool verbose = envOn(app_env::kVerboseLogs);
    return verbose;
}

void mpegWakeHandleWaiters(PS2Runtime& runtime, uint32_t handle, int32_t result) {
    if (EeScheduler* scheduler = runtime.eeScheduler()) scheduler->wakeExternalWaiters(1, handle, result);
}

// The parameter hides the accessor of the same name, hence the :: in the assignment.
void mpegSetPlaybackHooks(const MpegPlaybackHooks& hooks) {
    std::lock_guard<std::mutex> lock(mpegMutex());
    ::hooks() = hooks;
}

const MpegPlaybackHooks& mpegPlaybackHooks() { return hooks(); }

void mpegDispatchStreamEvents(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime,
                              const std::vector<MpegStreamCallbackEvent>& events) {
    const auto dispatch = mpegPlaybackHooks().dispatchStreamCallback;
    if (!dispatch) return;
    // Packet order comes first, then registration order: packets 1 and 2 with callbacks A and B
    // give 1A, 1B, 2A, 2B.
    for (const MpegStreamCallbackEvent& e : events)
        for (const MpegRegisteredCallback& c : e.callbacks) dispatch(rdram, ctx, runtime, e, c);
}
