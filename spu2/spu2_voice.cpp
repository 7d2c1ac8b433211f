// The voice generator: ADPCM block decoding, pitch and its modulation, the Gaussian
// interpolation, the noise generator, the ADSR envelope and the volume sweeps. All
// envelope and volume arithmetic is single precision.
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "spu2/spu2.h"
#include "spu2/spu2_detail.h"
#include "spu2/spu2_voice_step.h"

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

void expandNibblesPlain(const uint8_t* block, int shift, int32_t* x) {
    for (int j = 0; j < 14; ++j) {
        // Low nibble first; each lands in the top of a halfword, then shifts down signed.
        const uint32_t byte = block[2 + j];
        x[2 * j] = static_cast<int16_t>(static_cast<uint16_t>(byte << 12)) >> shift;
        x[2 * j + 1] = static_cast<int16_t>(static_cast<uint16_t>((byte & 0xF0) << 8)) >> shift;
    }
}

#if defined(__SSE2__)
// The same halfwords eight at a time. The block's 16 bytes are read whole and moved
// down past the header, so nothing beyond the block (and sound RAM) is read.
void expandNibbles(const uint8_t* block, int shift, int32_t* x) {
    const __m128i bytes = _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), 2);
    const __m128i zero = _mm_setzero_si128(), count = _mm_cvtsi32_si128(shift);
    const __m128i highNibble = _mm_set1_epi16(static_cast<int16_t>(0xF000));
    const __m128i words[2] = {_mm_unpacklo_epi8(bytes, zero), _mm_unpackhi_epi8(bytes, zero)};
    for (int h = 0; h < 2; ++h) {
        const __m128i low = _mm_slli_epi16(words[h], 12);
        const __m128i high = _mm_and_si128(_mm_slli_epi16(words[h], 8), highNibble);
        const __m128i halves[2] = {_mm_sra_epi16(_mm_unpacklo_epi16(low, high), count),
                                   _mm_sra_epi16(_mm_unpackhi_epi16(low, high), count)};
        for (int q = 0; q < 2; ++q) {
            // Widened with their signs: each halfword into the top of a word, shifted down.
            const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(zero, halves[q]), 16);
            const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(zero, halves[q]), 16);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(x + 16 * h + 8 * q), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(x + 16 * h + 8 * q + 4), hi);
        }
    }
}
#else
void expandNibbles(const uint8_t* block, int shift, int32_t* x) { expandNibblesPlain(block, shift, x); }
#endif

bool hostHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
#else
    return false;
#endif
}

}  // namespace spu2_detail

namespace {
constexpr int kFilter0[5] = {0, 60, 115, 98, 122};
constexpr int kFilter1[5] = {0, 0, -52, -55, -60};

// The predictor over a block's 28 shifted nibbles, whose chain through the history is
// the decoder's only serial part. The chain is run without the 16-bit limit first (in 64
// bits: 28 steps of a gain below 3 stay far inside them); when every sample stayed in
// range the limit never acted and those are the samples. Otherwise the block is decoded
// again with the limit applied at each step. The filter comes as values rather than one
// copy per filter: the filters follow each other at random from block to block, and a
// branch among them costs more than multiplying by a register.
void predictBlock(const int32_t* x, int64_t F0, int64_t F1, std::array<int16_t, 28>& samples, int32_t& history1,
                  int32_t& history2) {
    int64_t h1 = history1, h2 = history2;
    // The samples' low 32 bits. Until the first sample beyond 16 bits every one is a
    // 16-bit sample, and that first one (from two of them and a nibble) is far inside
    // 32 bits: the words show whether the limit acted anywhere, and hold the samples
    // when it did not.
    alignas(16) int32_t y[28];
    // Unrolled whole, the history moves between registers by renaming alone.
#pragma GCC unroll 28
    for (int i = 0; i < 28; ++i) {
        // x + ((a + 32) >> 6) is ((a + 32 + 64 x) >> 6): everything but h1's product is
        // known a step early, which leaves a multiply, an add and a shift between samples.
        const int64_t early = h2 * F1 + 32 + int64_t{x[i]} * 64;
        const int64_t sample = (h1 * F0 + early) >> 6;
        y[i] = static_cast<int32_t>(sample);
        h2 = h1;
        h1 = sample;
    }
#if defined(__SSE2__)
    // Each word plus 2^15 stays below 2^16 exactly when it is a 16-bit sample.
    __m128i outside = _mm_setzero_si128();
    for (int k = 0; k < 28; k += 4) {
        const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(y + k));
        outside = _mm_or_si128(outside, _mm_srli_epi32(_mm_add_epi32(w, _mm_set1_epi32(32768)), 16));
    }
    const bool inRange = _mm_movemask_epi8(_mm_cmpeq_epi32(outside, _mm_setzero_si128())) == 0xFFFF;
#else
    uint32_t outside = 0;
    for (int k = 0; k < 28; ++k) outside |= (static_cast<uint32_t>(y[k]) + 32768u) >> 16;
    const bool inRange = outside == 0;
#endif
    if (inRange) {
#if defined(__SSE2__)
        // Every value fits, so the saturating packs only narrow them.
        for (int i = 0; i < 24; i += 8) {
            const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(y + i));
            const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(y + i + 4));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(samples.data() + i), _mm_packs_epi32(a, b));
        }
        const __m128i last = _mm_load_si128(reinterpret_cast<const __m128i*>(y + 24));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(samples.data() + 24), _mm_packs_epi32(last, last));
#else
        for (int i = 0; i < 28; ++i) samples[i] = static_cast<int16_t>(y[i]);
#endif
        history1 = static_cast<int32_t>(h1);
        history2 = static_cast<int32_t>(h2);
        return;
    }
    const int32_t f0 = static_cast<int32_t>(F0), f1 = static_cast<int32_t>(F1);
    int32_t c1 = history1, c2 = history2;
    for (int i = 0; i < 28; ++i) {
        const int16_t sample = spu2_detail::clamp16(x[i] + ((c1 * f0 + c2 * f1 + 32) >> 6));
        samples[i] = sample;
        c2 = c1;
        c1 = sample;
    }
    history1 = c1;
    history2 = c2;
}
}  // namespace

void Spu2::decodeBlock(Spu2Voice& v) {
    v.tail = {v.samples[25], v.samples[26], v.samples[27]};
    const uint32_t address = v.nextAddress & 0xFFFF8;
    const uint8_t* block = soundRam_.data() + address * 2;
    v.blockFlags = block[1];
    if (v.blockFlags & 4) v.loopAddress = v.nextAddress;
    v.nextAddress = (v.nextAddress + 8) & kAddressMask;
    // A filter-0 block's samples and the history after it follow from its bytes alone:
    // its entry serves every history before it. An entry matches only the same bytes, so
    // a block of another filter never takes it.
    // The history's bits that count, as a mask: the filter follows the sound, so no
    // branch does.
    const uint32_t counted = 0u - static_cast<uint32_t>(((block[0] >> 4) & 7) != 0);
    const uint32_t h1 = static_cast<uint32_t>(v.history1), h2 = static_cast<uint32_t>(v.history2);
    uint32_t key = (address >> 3) * 0x9E3779B1u ^ (h1 & counted) * 0x85EBCA77u ^ (h2 & counted);
    DecodedBlock& d = decoded_[(key ^ key >> 16) % kDecodedBlocks];
    const uint32_t differs = (static_cast<uint32_t>(d.history1) ^ h1) | (static_cast<uint32_t>(d.history2) ^ h2);
    if ((differs & counted) == 0 && std::memcmp(d.bytes.data(), block, 16) == 0) {
        v.samples = d.samples;
        v.history1 = d.after1;
        v.history2 = d.after2;
        return;
    }
    std::memcpy(d.bytes.data(), block, 16);
    d.history1 = v.history1;
    d.history2 = v.history2;
    decodeSamples(block, v);
    d.samples = v.samples;
    d.after1 = v.history1;
    d.after2 = v.history2;
}

// The block's samples and the history after them, from the history before.
void Spu2::decodeSamples(const uint8_t* block, Spu2Voice& v) {
    const int k = std::min((block[0] >> 4) & 7, 4);
    int shift = block[0] & 0xF;
    if (shift > 12) shift = 9;
    // The shifted nibbles first (independent of each other), then the predictor.
    int32_t x[32];
    spu2_detail::expandNibbles(block, shift, x);
    if (k == 0) {
        // Filter 0's samples are the nibbles: no chain to run.
        for (int i = 0; i < 28; ++i) v.samples[i] = static_cast<int16_t>(x[i]);
        v.history2 = x[26];
        v.history1 = x[27];
    } else {
        predictBlock(x, kFilter0[k], kFilter1[k], v.samples, v.history1, v.history2);
    }
}

namespace {
// One frame of a core's noise generator: the counter runs at the clock's rate and shifts
// the generator once each time it passes the clock's period.
struct NoiseClock {
    uint32_t step, period;
    explicit NoiseClock(uint16_t attributes) {
        const uint32_t clock = (attributes >> 8) & 0x3F;
        step = 4 + (clock & 3);
        period = 0x20000u >> (clock >> 2);
    }
    [[gnu::always_inline]] void tick(uint32_t& counter, uint16_t& state) const {
        counter += step;
        if (counter < period) return;
        counter -= period;
        if (counter >= period) counter %= period;
        const uint16_t s = state;
        const uint32_t bit = 1u ^ (s >> 15) ^ ((s >> 12) & 1) ^ ((s >> 11) & 1) ^ ((s >> 10) & 1);
        state = static_cast<uint16_t>((s << 1) | bit);
    }
};
}  // namespace

void Spu2::clockNoise(uint32_t c) {
    Spu2Core& core = cores_[c & 1];
    if (!core.noiseMask) return;
    NoiseClock(core.attributes).tick(core.noiseCounter, core.noiseState);
}

void Spu2::clockNoiseFrames(uint32_t c, float* samples, uint32_t frames) {
    Spu2Core& core = cores_[c & 1];
    if (!core.noiseMask) return;
    // The counter and the generator in registers for all the frames.
    const NoiseClock clock(core.attributes);
    uint32_t counter = core.noiseCounter;
    uint16_t state = core.noiseState;
    for (uint32_t i = 0; i < frames; ++i) {
        clock.tick(counter, state);
        samples[i] = static_cast<float>(static_cast<int16_t>(state));
    }
    core.noiseCounter = counter;
    core.noiseState = state;
}

void Spu2::sweepVolume(uint16_t r, float& volume) { spu2_detail::sweepVolume(r, volume); }

void Spu2::stepEnvelope(Spu2Voice& v) { spu2_detail::stepEnvelope(v); }

int16_t Spu2::stepVoice(uint32_t c, uint32_t n, bool needOutput, int16_t previous, float* sample) {
    float s = 0;
    const int16_t out = stepVoice(c, n, needOutput, previous, s, true);
    if (sample) *sample = s;
    return out;
}

