// The voice generator: ADPCM block decoding, pitch and its modulation, the Gaussian
// interpolation, the noise generator, the ADSR envelope and the volume sweeps. All
// envelope and volume arithmetic is single precision.
#include <algorithm>
#include <cmath>

#include "spu2/spu2.h"
#include "spu2/spu2_detail.h"

namespace spu2_detail {

const std::array<std::array<float, 4>, 256>& gaussianTable() {
    static const auto table = [] {
        std::array<std::array<float, 4>, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const double c = i / 256.0;
            auto e = [c](int k) { return std::exp(-(k - c) * (k - c) * 1.1834319526627217); };
            const double em1 = e(-1), e0 = e(0), e1 = e(1), e2 = e(2);
            const double d = 1.0 / (e0 + em1 + e1 + e2);
            t[i] = {static_cast<float>(d * em1), static_cast<float>(d * e0), static_cast<float>(d * e1),
                    static_cast<float>(d * e2)};
        }
        return t;
    }();
    return table;
}

float envelopeRate(uint32_t shift, uint32_t stepBits, bool decreasing) {
    const int m = (decreasing ? 8 : 7) - static_cast<int>(stepBits & 3);
    if (shift <= 11) return static_cast<float>(m << (11 - shift)) / 32767.0f;
    const float scale = static_cast<float>(1u << std::min<uint32_t>(shift - 11, 20));
    return static_cast<float>(m) / scale / 32767.0f;
}

float envelopeMinStep(uint32_t shift) {
    if (shift <= 11) return 1.0f / 32767.0f;
    return 1.0f / (static_cast<float>(1u << std::min<uint32_t>(shift - 11, 20)) * 32767.0f);
}

}  // namespace spu2_detail

namespace {
constexpr int kFilter0[5] = {0, 60, 115, 98, 122};
constexpr int kFilter1[5] = {0, 0, -52, -55, -60};
// At or below this a releasing envelope is silent.
constexpr float kReleaseFloor = 1.5259254723787308e-05f;
}  // namespace

void Spu2::decodeBlock(Spu2Voice& v) {
    v.tail = {v.samples[25], v.samples[26], v.samples[27]};
    const uint8_t* block = soundRam_.data() + (v.nextAddress & 0xFFFF8) * 2;
    v.blockFlags = block[1];
    if (v.blockFlags & 4) v.loopAddress = v.nextAddress;
    const int k = std::min((block[0] >> 4) & 7, 4);
    int shift = block[0] & 0xF;
    if (shift > 12) shift = 9;
    const int f0 = kFilter0[k], f1 = kFilter1[k];
    // The shifted nibbles first (independent of each other), then the predictor, whose
    // chain through the history is the decoder's only serial part.
    int32_t x[28];
    for (int i = 0; i < 28; ++i) {
        const int nibble = (block[2 + i / 2] >> ((i & 1) * 4)) & 0xF;
        x[i] = static_cast<int16_t>(static_cast<uint16_t>(nibble << 12)) >> shift;
    }
    int32_t h1 = v.history1, h2 = v.history2;
    if (k == 0) {
        // Filter 0 predicts (0 + 32) >> 6 = 0: the samples are the nibbles.
        for (int i = 0; i < 28; ++i) v.samples[i] = static_cast<int16_t>(x[i]);
        h2 = x[26];
        h1 = x[27];
    } else {
        for (int i = 0; i < 28; ++i) {
            const int16_t sample = spu2_detail::clamp16(x[i] + ((h1 * f0 + h2 * f1 + 32) >> 6));
            v.samples[i] = sample;
            h2 = h1;
            h1 = sample;
        }
    }
    v.history1 = h1;
    v.history2 = h2;
    v.nextAddress = (v.nextAddress + 8) & kAddressMask;
}

void Spu2::clockNoise(uint32_t c) {
    Spu2Core& core = cores_[c & 1];
    if (!core.noiseMask) return;
    const uint32_t clock = (core.attributes >> 8) & 0x3F;
    core.noiseCounter += 4 + (clock & 3);
    const uint32_t period = 0x20000u >> (clock >> 2);
    if (core.noiseCounter < period) return;
    core.noiseCounter -= period;
    if (core.noiseCounter >= period) core.noiseCounter %= period;
    const uint16_t s = core.noiseState;
    const uint32_t bit = 1u ^ (s >> 15) ^ ((s >> 12) & 1) ^ ((s >> 11) & 1) ^ ((s >> 10) & 1);
    core.noiseState = static_cast<uint16_t>((s << 1) | bit);
}

void Spu2::sweepVolume(uint16_t r, float& volume) {
    if (!(r & 0x8000)) return;
    const bool decreasing = (r >> 13) & 1;
    float rate = spu2_detail::envelopeRate((r >> 2) & 0x1F, r & 3, decreasing);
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

void Spu2::stepEnvelope(Spu2Voice& v) {
    using spu2_detail::envelopeMinStep;
    using spu2_detail::envelopeRate;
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

int16_t Spu2::stepVoice(uint32_t c, uint32_t n, bool needOutput, int16_t previous, float* sample) {
    Spu2Core& core = cores_[c & 1];
    Spu2Voice& v = core.voices[n];
    if (v.sampleIndex > 27) {
        decodeBlock(v);
        v.sampleIndex = 0;
    }

    const bool modulatesNext = n + 1 < 24 && ((core.pitchModMask >> (n + 1)) & 1) && core.voices[n + 1].active;
    int16_t out = 0;
    float s = 0.0f;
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
            s = static_cast<float>(x[0]) * w[0] + static_cast<float>(x[1]) * w[1] + static_cast<float>(x[2]) * w[2] +
                static_cast<float>(x[3]) * w[3];
        }
        s = s * v.envelope;
        out = spu2_detail::roundSample(s);
    }
    if (sample) *sample = s;

    sweepVolume(v.volumeLeftReg, v.volumeLeft);
    sweepVolume(v.volumeRightReg, v.volumeRight);
    stepEnvelope(v);

    uint32_t p = std::min<uint32_t>(v.pitch, 0x3FFF);
    if (n > 0 && ((core.pitchModMask >> n) & 1)) {
        const int64_t modulated = (int64_t{previous} + 0x8000) * v.pitch >> 15;
        p = static_cast<uint32_t>(std::min<int64_t>(modulated, 0x3FFF));
    }
    const uint32_t f = v.pitchFraction + p;
    v.sampleIndex += f >> 12;
    v.pitchFraction = f & 0xFFF;

    if (v.sampleIndex > 27) {
        if (v.blockFlags & 1) {
            core.endFlags |= 1u << n;
            if (v.blockFlags & 2) {
                v.sampleIndex = 28;
                v.nextAddress = v.loopAddress & kAddressMask;
            } else {
                v.active = 0;
                v.phase = 0;
                v.envelope = 0.0f;
            }
        } else {
            // The samples stepped past the block's end count in the next block.
            while (v.sampleIndex > 27) {
                v.sampleIndex -= 28;
                decodeBlock(v);
                if (v.blockFlags & 1) {
                    core.endFlags |= 1u << n;
                    if (v.blockFlags & 2) {
                        v.nextAddress = v.loopAddress & kAddressMask;
                    } else {
                        v.active = 0;
                        v.phase = 0;
                        v.envelope = 0.0f;
                        break;
                    }
                }
            }
        }
    }
    return out;
}
