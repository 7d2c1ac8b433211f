/*
 * Feeds the host audio device with SPU2 sound, one block at a time, until the quit flag or the
 * runtime asks it to stop. runSpu2AudioThread wraps audioLoop, which pulls frames from the IOP
 * core whenever the stream has used up a block, and trims the queue when it grows too long. The
 * pauseHold flags let another thread park the loop: it raises audioHoldRequest and watches for
 * audioHoldAcknowledged.
 */
#include "runtime/spu2_audio_thread.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "host/layer/host_layer.h"
#include "iop/iop_core.h"
#include "runtime/game_thread.h"
#include "runtime/pause_hold.h"
#include "runtime/ps2_runtime.h"

namespace hl = hostlayer;

uint32_t spu2FramesToDrop(uint32_t queued, bool fastForward) {
    // The queue is cut to a level below the trigger, so drops come rarely: at normal speed 9000
    // frames lose 6952 and leave 2048, while 8192 lose none. In fast forward 3000 lose 1464 and
    // leave 1536.
    if (fastForward) return queued > 2048 ? queued - 1536 : 0;
    return queued > 8192 ? queued - 2048 : 0;
}

namespace {

bool quitSeen(PS2Runtime& runtime, const std::atomic<bool>* audioQuit) {
    return (audioQuit && audioQuit->load(std::memory_order_acquire)) || runtime.stopRequested();
}

void sleepMs(int ms) { sleepUntilSteady(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)); }

void audioLoop(PS2Runtime& runtime, const std::atomic<bool>* audioQuit) {
    PauseHoldFlags& hold = runtime.pauseHold;
    hl::SetAudioStreamBufferSizeDefault(kSpu2BlockFrames);
    hl::AudioStream stream = hl::LoadAudioStream(48000, 16, 2);
    hl::SetAudioStreamBufferSizeDefault(0);
    if (!stream.buffer) return;

    std::vector<int16_t> block(static_cast<size_t>(kSpu2BlockFrames) * 2u, 0);
    // A silent block is queued before playback starts, so the stream has valid data from the
    // outset.
    hl::UpdateAudioStream(stream, block.data(), kSpu2BlockFrames);
    hl::PlayAudioStream(stream);

    while (!quitSeen(runtime, audioQuit)) {
        if (hold.audioHoldRequest.load(std::memory_order_acquire)) {
            // From here until the request is withdrawn the loop touches neither the IOP core nor
            // the stream.
            hold.audioHoldAcknowledged.store(1, std::memory_order_release);
            while (hold.audioHoldRequest.load(std::memory_order_acquire)) {
                if (quitSeen(runtime, audioQuit)) break;
                sleepMs(1);
            }
            hold.audioHoldAcknowledged.store(0, std::memory_order_release);
            continue;
        }
        if (runtime.paused()) {
            if (hl::IsAudioStreamProcessed(stream)) {
                // The stream keeps running on silence during a pause, so it does not play old
                // samples again.
                std::memset(block.data(), 0, block.size() * sizeof(int16_t));
                hl::UpdateAudioStream(stream, block.data(), kSpu2BlockFrames);
            } else {
                sleepMs(4);
            }
            continue;
        }
        if (!hl::IsAudioStreamProcessed(stream)) {
            sleepMs(4);
            continue;
        }
        qorv::iop::IopCore* iop = runtime.iopCore();
        if (iop) {
            iop->spu2PullFrames(block.data(), kSpu2BlockFrames);
            // Measured after the pull, so the frames just taken do not count towards the excess.
            const uint32_t drop = spu2FramesToDrop(iop->spu2QueuedFrames(), runtime.fastForward());
            if (drop) iop->spu2DropFrames(drop, kSpu2CrossfadeFrames);
        } else {
            std::memset(block.data(), 0, block.size() * sizeof(int16_t));
        }
        hl::UpdateAudioStream(stream, block.data(), kSpu2BlockFrames);
    }
    hl::StopAudioStream(stream);
    hl::UnloadAudioStream(stream);
}

}  // namespace

void runSpu2AudioThread(PS2Runtime& runtime, const std::atomic<bool>* audioQuit) {
    setHostThreadName("Spu2AudioThread");
    PauseHoldFlags& hold = runtime.pauseHold;
    hold.audioRunning.store(1, std::memory_order_release);
    try {
        audioLoop(runtime, audioQuit);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[runtime] Spu2AudioThread: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[runtime] Spu2AudioThread: unknown exception\n");
    }
    // Reached after an exception too, so the flags never report a thread that has ended as running
    // or held.
    hold.audioHoldAcknowledged.store(0, std::memory_order_release);
    hold.audioRunning.store(0, std::memory_order_release);
}
