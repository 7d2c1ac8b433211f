#pragma once
// The per-frame voice step, its envelope and its volume sweeps, defined inline for the
// two translation units that run them per sample: the voice generator's own entry
// points and the mixer. All envelope and volume arithmetic is single precision.

#include <algorithm>
#include <cmath>

#include "spu2/spu2.h"
#include "spu2/spu2_detail.h"

namespace spu2_detail {

// At or below this a releasing envelope is silent.
constexpr float kReleaseFloor = 1.5259254723787308e-05f;

// Rate of one envelope or sweep step: (8 - step) when decreasing, (7 - step) when
// increasing, scaled by 2^(11 - shift) (shifts above 11 divide, at most by 2^20).
inline float envelopeRate(uint32_t shift, uint32_t stepBits, bool decreasing) {
    const int m = (decreasing ? 8 : 7) - static_cast<int>(stepBits & 3);
    if (shift <= 11) return static_cast<float>(m << (11 - shift)) / 32767.0f;
    const float scale = static_cast<float>(1u << std::min<uint32_t>(shift - 11, 20));
    return static_cast<float>(m) / scale / 32767.0f;
}

// The smallest step an exponential decrease may take at this shift.
inline float envelopeMinStep(uint32_t shift) {
    if (shift <= 11) return 1.0f / 32767.0f;
    return 1.0f / (static_cast<float>(1u << std::min<uint32_t>(shift - 11, 20)) * 32767.0f);
}

inline void sweepVolume(uint16_t r, float& volume) {
    if (!(r & 0x8000)) return;
    const bool decreasing = (r >> 13) & 1;
    float rate = envelopeRate((r >> 2) & 0x1F, r & 3, decreasing);
    float a = std::fabs(volume);
    if (!decreasing) {
        if ((r & 0x4000) && a > 0.75f) rate *= 0.25f;
        a = std::min(a + rate, 1.0f);
    } else {
        a = (r & 0x4000) ? a - rate * std::max(0.02f, a) : a - rate;
        a = std::max(a, 0.0f);
    }
    volume = (r & 0x1000) ? -a : a;
}

[[gnu::always_inline]] inline void stepEnvelope(Spu2Voice& v) {
    const uint16_t a1 = v.adsr1, a2 = v.adsr2;
    switch (v.phase) {
        case 1: {
            float rate = envelopeRate((a1 >> 10) & 0x1F, (a1 >> 8) & 3, false);
            if ((a1 & 0x8000) && v.envelope > 0.75f) rate *= 0.25f;
            v.envelope += rate;
            if (v.envelope >= 1.0f) {
                v.envelope = 1.0f;
                v.phase = 2;
            }
            break;
        }
        case 2: {
            const uint32_t shift = (a1 >> 4) & 0xF;
            const float rate = envelopeRate(shift, 0, true);
            v.envelope -= std::max(envelopeMinStep(shift), v.envelope * rate);
            const float sustain = static_cast<float>((a1 & 0xF) + 1) * 0.0625f;
            if (v.envelope <= sustain) {
                v.envelope = sustain;
                v.phase = 3;
            }
            break;
        }
        case 3: {
            const uint32_t shift = (a2 >> 8) & 0x1F;
            if (shift == 31) break;  // an infinite sustain holds the level
            const bool decreasing = (a2 >> 14) & 1;
            float rate = envelopeRate(shift, (a2 >> 6) & 3, decreasing);
            if (decreasing) {
                if (a2 & 0x8000) rate = std::max(envelopeMinStep(shift), rate * v.envelope);
                v.envelope = std::max(v.envelope - rate, 0.0f);
            } else {
                if ((a2 & 0x8000) && v.envelope > 0.75f) rate *= 0.25f;
                v.envelope = std::min(v.envelope + rate, 1.0f);
            }
            break;
        }
        case 4: {
            const uint32_t shift = a2 & 0x1F;
            float rate = envelopeRate(shift, 0, true);
            if (a2 & 0x20) rate = std::max(envelopeMinStep(shift), rate * v.envelope);
            v.envelope -= rate;
            if (v.envelope <= kReleaseFloor) {
                v.envelope = 0.0f;
                v.phase = 0;
                v.active = 0;
            }
            break;
        }
        default:
            v.envelope = 0.0f;
            v.active = 0;
            break;
    }
}

// The pieces of the voice step that both of its loops run: Spu2::stepVoice below (one
// frame, any voice) and Spu2::runVoice in spu2_mixer.cpp (a stretch of frames of one
// voice). They differ only in where the four source samples come from.

// The four-point kernel over source samples x[0..3], summed left to right.
template <typename T>
[[gnu::always_inline]] inline float interpolate(const T* x, const std::array<float, 4>& w) {
    return static_cast<float>(x[0]) * w[0] + static_cast<float>(x[1]) * w[1] + static_cast<float>(x[2]) * w[2] +
           static_cast<float>(x[3]) * w[3];
}

// A frame's step through the source: the pitch, at most 0x3FFF; under modulation the
// pitch register scaled by the output of the voice below in the same frame.
[[gnu::always_inline]] inline uint32_t plainPitch(uint16_t pitch) { return std::min<uint32_t>(pitch, 0x3FFF); }
[[gnu::always_inline]] inline uint32_t modulatedPitch(uint16_t pitch, int16_t previous) {
    const int64_t modulated = (int64_t{previous} + 0x8000) * pitch >> 15;
    return static_cast<uint32_t>(std::min<int64_t>(modulated, 0x3FFF));
}
// The same in 32 bits, where loops over frames take it four or eight at a time: the
// product is below 2^32.
[[gnu::always_inline]] inline uint32_t modulatedPitch32(uint16_t pitch, int16_t previous) {
    const uint32_t modulated = static_cast<uint32_t>(int32_t{previous} + 0x8000) * pitch >> 15;
    return std::min<uint32_t>(modulated, 0x3FFF);
}
[[gnu::always_inline]] inline void advancePosition(uint32_t& index, uint32_t& fraction, uint32_t pitch) {
    const uint32_t f = fraction + pitch;
    index += f >> 12;
    fraction = f & 0xFFF;
}

}  // namespace spu2_detail

// After a pitch step took the voice past its block's last sample: the block's end flag
// loops or stops the voice; otherwise the samples stepped past the end count in the
// blocks that follow.
[[gnu::always_inline]] inline void Spu2::passBlockEnd(Spu2Core& core, uint32_t n, Spu2Voice& v) {
    // A stopped voice is silent until a key-on, which sets the index to 28 before any
    // step reads it; stopping at 28 keeps an index a pitch above 0x1000 ran past the
    // block (up to 31) out of the saved state, whose reader takes at most 28.
    const auto stop = [&v] {
        v.active = 0;
        v.phase = 0;
        v.envelope = 0.0f;
        v.sampleIndex = 28;
    };
    if (v.blockFlags & 1) {
        core.endFlags |= 1u << n;
        if (!(v.blockFlags & 2)) return stop();
        v.sampleIndex = 28;
        v.nextAddress = v.loopAddress & kAddressMask;
        return;
    }
    while (v.sampleIndex > 27) {
        v.sampleIndex -= 28;
        decodeBlock(v);
        if (v.blockFlags & 1) {
            core.endFlags |= 1u << n;
            if (!(v.blockFlags & 2)) return stop();
            v.nextAddress = v.loopAddress & kAddressMask;
        }
    }
}

// A voice whose volumes do not sweep and whose envelope stays where it is (held in
// sustain, or sustaining upward at full level): stepping it moves only its position.
inline bool Spu2::voiceIsSteady(const Spu2Voice& v) {
    if ((v.volumeLeftReg | v.volumeRightReg) & 0x8000 || v.phase != 3) return false;
    const uint32_t shift = (v.adsr2 >> 8) & 0x1F;
    return shift == 31 || (!((v.adsr2 >> 14) & 1) && v.envelope == 1.0f);
}

// Inlined into the mixer's frame-by-frame voice loop, where it runs up to 48 times a
// frame. Its stretch-long twin is Spu2::runVoice in spu2_mixer.cpp: a change to the
// step's rules goes into both.
[[gnu::always_inline]] inline int16_t Spu2::stepVoice(uint32_t c, uint32_t n, bool needOutput, int16_t previous, float& s, bool rounded) {
    Spu2Core& core = cores_[c & 1];
    Spu2Voice& v = core.voices[n];
    if (v.sampleIndex > 27) {
        decodeBlock(v);
        v.sampleIndex = 0;
    }

    const bool modulatesNext = n + 1 < 24 && ((core.pitchModMask >> (n + 1)) & 1) && core.voices[n + 1].active;
    int16_t out = 0;
    s = 0.0f;
    if (needOutput || modulatesNext) {
        if ((core.noiseMask >> n) & 1) {
            s = static_cast<float>(static_cast<int16_t>(core.noiseState));
        } else {
            const auto& w = (*gaussian_)[(v.pitchFraction >> 4) & 0xFF];
            const uint32_t i = v.sampleIndex;
            int16_t joined[4];
            const int16_t* x = joined;
            if (i >= 3) {
                x = &v.samples[i - 3];
            } else {
                // Source samples before the block's first come from the previous block's end.
                for (uint32_t k = 0; k < 4; ++k) joined[k] = i + k < 3 ? v.tail[i + k] : v.samples[i + k - 3];
            }
            s = spu2_detail::interpolate(x, w);
        }
        s = s * v.envelope;
        if (rounded || modulatesNext) out = spu2_detail::roundSample(s);
    }

    spu2_detail::sweepVolume(v.volumeLeftReg, v.volumeLeft);
    spu2_detail::sweepVolume(v.volumeRightReg, v.volumeRight);
    spu2_detail::stepEnvelope(v);

    const bool modulated = n > 0 && ((core.pitchModMask >> n) & 1);
    spu2_detail::advancePosition(v.sampleIndex, v.pitchFraction,
                                 modulated ? spu2_detail::modulatedPitch(v.pitch, previous)
                                           : spu2_detail::plainPitch(v.pitch));
    if (v.sampleIndex > 27) passBlockEnd(core, n, v);
    return out;
}
