#pragma once
// The movie layer's state: one process-wide MpegGlobalState under the MPEG mutex, one
// MpegHandleState per guest sceMpeg record (keyed by the record's guest address, the a0
// of every library call), and the registered callbacks.
//
// Lock order: the MPEG mutex before the host audio's. Holding it the layer calls FFmpeg
// and HostAudio::submitMovieAudio, never the scheduler, the guest heap or guest code:
// wake-ups, guest writes and callback dispatch happen after it is released.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "movie/mpeg_decoder.h"

class PS2Runtime;
struct R5900Context;

// 32.32 fixed-point vsync counts.
inline constexpr uint64_t kMpegVsyncUnset = ~0ull;
inline constexpr uint64_t kMpegTwoVsyncs = 0x200000000ull;

struct MpegRegisteredCallback {
    int32_t type = 0;        // callback type, or stream type for stream callbacks
    int32_t channel = 0;     // stream channel; stored, never compared
    uint32_t function = 0;   // guest address of the callback
    uint32_t data = 0;       // the callback's third argument
    int32_t id = 0;
    uint8_t isStream = 0;    // only stream callbacks are ever called
};

// One demultiplexed packet on its way to the guest's stream callbacks.
struct MpegStreamCallbackEvent {
    int32_t handle = 0;
    int32_t streamType = 0;   // 0 video; 1 and 2 audio (each audio packet yields both)
    uint32_t guestData = 0;   // payload's guest address; 0 for a host packet
    uint32_t length = 0;
    int64_t pts = -1, dts = -1;
    std::vector<MpegRegisteredCallback> callbacks;
    std::vector<uint8_t> payload;   // host copy; empty for a packet in guest memory
};

struct MpegHandleState {
    uint32_t served = 0;
    int32_t width = 320;
    int32_t height = 240;
    int32_t optionWord = 0;
    uint8_t sawInput = 0;
    uint8_t sawSequenceEnd = 0;
    uint8_t streamEnded = 0;
    uint8_t decoderFailed = 0;
    uint64_t generation = 0;
    uint8_t awaitingSequenceHeader = 1;
    std::vector<uint8_t> resyncBuffer;
    std::vector<uint8_t> input;
    std::vector<uint32_t> inputAddresses;
    std::deque<MpegDecodedFrame> frames;
    std::unique_ptr<MpegDecoder> decoder;
    std::vector<uint8_t> videoHistory;
    uint64_t vsyncsPerFrame = kMpegTwoVsyncs;
    uint64_t nextEligibleVsync = kMpegVsyncUnset;
    uint64_t displayEndVsync = kMpegVsyncUnset;
    int64_t basePts = -1;
    uint64_t baseVsync = 0;
    uint8_t avSyncArmed = 0;
    double audioBase = 0.0;
    uint64_t sourceBase = 0;
    uint64_t dropped = 0;
    uint8_t finalReported = 0;

    // Drops the first min(n, input size) bytes of input, and as many addresses while
    // inputAddresses keeps pace with it (else all of them).
    void consumeInput(size_t n);
    // Closes and frees the decoder (a no-op without one).
    void dropDecoder();
};

struct MpegGlobalState {
    int32_t nextCallbackId = 1;
    uint64_t generation = 0;
    uint64_t bytesStreamed = 0;
    uint64_t bytesDemuxed = 0;
    uint8_t streamEndSeen = 0;
    uint8_t sourceStopped = 0;
    std::vector<uint8_t> prefetch;
    uint64_t prefetchGeneration = 0;
    uint8_t prefetchOverflow = 0;
    std::vector<MpegStreamCallbackEvent> staged;
    uint8_t callbackInFlight = 0;
    uint32_t framesLogged = 0;
    std::unordered_map<uint32_t, std::vector<MpegRegisteredCallback>> callbacks;
    std::unordered_map<uint32_t, MpegHandleState> handles;
};

MpegGlobalState& mpegGlobalState();
std::mutex& mpegMutex();

// The default state with the current generation.
MpegHandleState mpegFreshHandleState();
// The handle's state, a default one created when none exists (caller holds the mutex).
MpegHandleState& mpegHandleStateFor(uint32_t handle);
// Restarts a handle in place with a fresh state that keeps width, height and optionWord.
void mpegRestartHandleKeepingPicture(MpegHandleState& state);

// Drops everything (caller holds the mutex).
void mpegResetLocked();
// The reset under the mutex: start-up, after a restore.
void mpegResetAll();
// Whether a movie is still playing: a callback in flight, staged packets, or a handle
// not ended or with pictures or bytes still queued. Saves are refused while it is true.
bool mpegHasActivePlayback();

// LUMBREL_VERBOSE_LOGS set, not empty and not beginning with "0"; read once.
bool mpegVerboseLogs();

// Wakes the guest threads blocked on the handle's pictures (no-op without a scheduler).
// Never call it with the MPEG mutex held.
void mpegWakeHandleWaiters(PS2Runtime& runtime, uint32_t handle, int32_t result);

// The playback stages the stubs call through: the CD-stream finishing, the staged
// packets' hand-over, the guest stream-callback dispatch and the final A/V report. The
// real ones are installed from the start (mpegDefaultPlaybackHooks); tests put
// recording fakes in their place. An empty entry does nothing.
struct MpegPlaybackHooks {
    // Caller holds the mutex: finishes every handle, lists them in `finished` and sets
    // `changed` when one of them ended now.
    void (*finishAllHandles)(std::vector<uint32_t>& finished, bool& changed) = nullptr;
    // Caller holds the mutex: moves up to maxCount staged packets of the handle to out.
    void (*takeStagedEvents)(uint32_t handle, std::vector<MpegStreamCallbackEvent>& out, size_t maxCount) = nullptr;
    // Queues one guest call of the callback for the packet.
    void (*dispatchStreamCallback)(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime,
                                   const MpegStreamCallbackEvent& event, const MpegRegisteredCallback& callback) = nullptr;
    // Caller holds the mutex: the final synchronisation report of a handle that ended.
    void (*finalSyncReport)(uint32_t handle, MpegHandleState& state, double audioClock) = nullptr;
};
void mpegSetPlaybackHooks(const MpegPlaybackHooks& hooks);
// Hands every packet to each of its callbacks, in order (never with the mutex held).
void mpegDispatchStreamEvents(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime,
                              const std::vector<MpegStreamCallbackEvent>& events);
MpegPlaybackHooks mpegDefaultPlaybackHooks();
const MpegPlaybackHooks& mpegPlaybackHooks();
