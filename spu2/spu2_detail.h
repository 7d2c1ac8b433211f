#pragma once
// Helpers of the voice generator and the reverb that tests and benchmarks reach on their
// own: the envelope rates, the interpolation kernel and the reverb's half-band filters.

#include <array>
#include <cstdint>

struct StereoFrame;

namespace spu2_detail {

// The envelope rates (envelopeRate, envelopeMinStep) are inline in spu2_voice_step.h.

// Four Gaussian weights per 1/256 of a sample, built once per process.
const std::array<std::array<float, 4>, 256>& gaussianTable();

// A block's 28 nibbles (at block + 2, low nibble first), each put in the top of a
// halfword and shifted down with its sign by shift (0 to 12) into x[0..27]; x has 32
// entries, the last four are scratch. The vector form where the host has one; the
// plain form is its reference.
void expandNibbles(const uint8_t* block, int shift, int32_t* x);
void expandNibblesPlain(const uint8_t* block, int shift, int32_t* x);

// The reverb's 39-tap decimator over the 64-entry input history ending at index, and
// its 20-tap interpolator over the 32-entry output history ending at index.
int16_t reverbDecimate(const std::array<int16_t, 64>& history, uint32_t index);
int16_t reverbInterpolate(const std::array<int16_t, 32>& history, uint32_t index);
// Both channels of each at once, with the same integers: what the reverb step runs. The
// decimator takes the rings before newest goes in at index, as if it were there.
StereoFrame reverbDecimatePair(const std::array<int16_t, 64>& left, const std::array<int16_t, 64>& right,
                               uint32_t index, StereoFrame newest);
StereoFrame reverbInterpolatePair(const std::array<int16_t, 32>& left, const std::array<int16_t, 32>& right,
                                  uint32_t index);

// Trace lines of the register window, decided once per process by LUMBREL_SPU2_TRACE.
void traceWrite(uint32_t offset, uint16_t value);
void traceRead(uint32_t offset);

inline int16_t clamp16(int64_t v) {
    return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// Half away from zero, then limited. Inside the range the truncated integer and the
// exact fraction give roundf's result without the library call; flag arithmetic rather
// than branches, since the fraction's sign follows the sound.
inline int16_t roundSample(float s) {
    if (s <= -32768.0f) return -32768;
    if (s >= 32767.0f) return 32767;
    const int i = static_cast<int>(s);
    const float fraction = s - static_cast<float>(i);
    return static_cast<int16_t>(i + static_cast<int>(fraction >= 0.5f) - static_cast<int>(fraction <= -0.5f));
}

// The output limiter: one core at full scale comes out at half scale, and the sum of
// both approaches full scale softly above 0.85 of the range. limitSampleCurve works the
// curve out at every sum; limitSample gives the same results, skipping the curve where
// its result is known.
int16_t limitSample(float sum);
int16_t limitSampleCurve(float sum);
// The magnitudes (sums over 65536) from the first at which the curve reaches full scale
// (the float after 104287.8515625 / 65536) to the last that limitSample takes as full
// scale without working the curve out.
constexpr float kLimiterFullScaleFrom = 0x1.975fdcp+0f;
constexpr float kLimiterFullScaleTo = 32.0f;

}  // namespace spu2_detail
