#pragma once
// The SPU2's building blocks for tests and benchmarks, which the IOP side never calls (it
// writes registers, transfers, advances the clock and pulls frames): the frame-by-frame
// mixer, the noise clock, the voice step and its pieces, and the reverb step. The
// caller holds the model's mutex(), as the mixer does.

#include <cstdint>

#include "spu2/spu2.h"

struct Spu2TestAccess {
    // The frames of mixFrames always mixed frame by frame: its plain twin.
    static void mixFramesFrameByFrame(Spu2& s, StereoFrame* out, uint64_t count) {
        s.mixFramesFrameByFrame(out, count);
    }
    // Once per frame per core, before its voices.
    static void clockNoise(Spu2& s, uint32_t core) { s.clockNoise(core); }
    // One frame of voice n. previous is the output of voice n-1 in this frame (0 when
    // that voice was not stepped); the unrounded sample goes to *sample when asked for.
    static int16_t stepVoice(Spu2& s, uint32_t core, uint32_t n, bool needOutput, int16_t previous,
                             float* sample = nullptr) {
        return s.stepVoice(core, n, needOutput, previous, sample);
    }
    static void decodeBlock(Spu2& s, Spu2Voice& voice) { s.decodeBlock(voice); }
    static void stepEnvelope(Spu2& s, Spu2Voice& voice) { s.stepEnvelope(voice); }
    static void sweepVolume(uint16_t reg, float& volume) { Spu2::sweepVolume(reg, volume); }
    // One 48 kHz frame of a core's reverb; answers the return pair.
    static StereoFrame processReverb(Spu2& s, uint32_t core, int16_t wetLeft, int16_t wetRight) {
        return s.processReverb(core, wetLeft, wetRight);
    }
};
