// Each core's reverb: a 48 kHz input history, the delay network at 24 kHz over the work
// area in sound RAM, and a half-band interpolator back to 48 kHz. Integer arithmetic
// only; a product x·y is (x * y) >> 15 with an arithmetic shift.
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "spu2/spu2.h"
#include "spu2/spu2_detail.h"

namespace {
constexpr std::array<int32_t, 39> kDecimator = {
    -1, 0, 2, 0, -10, 0, 35, 0, -103, 0, 266, 0, -616, 0, 1332, 0, -2960, 0, 10246, 16384,
    10246, 0, -2960, 0, 1332, 0, -616, 0, 266, 0, -103, 0, 35, 0, -10, 0, 2, 0, -1};
constexpr std::array<int32_t, 20> kInterpolator = {-1,    2,     -10,  35,   -103, 266, -616, 1332, -2960, 10246,
                                                   10246, -2960, 1332, -616, 266,  -103, 35,  -10,  2,     -1};

int64_t mul(int64_t x, int64_t y) { return (x * y) >> 15; }

// The network's taps as offsets from the position: tap register add, less tap register
// subtract (none when negative), plus bias.
struct TapSource {
    int8_t add, subtract, bias;
};
constexpr std::array<TapSource, 28> kTapSources = {{
    {8, -1, 0}, {17, -1, 0}, {9, -1, 0}, {16, -1, 0},                                   // inputs
    {2, -1, 0}, {2, -1, -1}, {3, -1, 0}, {3, -1, -1},                                   // same-side writes
    {10, -1, 0}, {10, -1, -1}, {11, -1, 0}, {11, -1, -1},                               // cross writes
    {14, -1, 0}, {4, -1, 0}, {6, -1, 0}, {12, -1, 0},                                   // left comb
    {15, -1, 0}, {13, -1, 0}, {7, -1, 0}, {5, -1, 0},                                   // right comb
    {18, 0, 0}, {18, -1, 0}, {20, 1, 0}, {20, -1, 0},                                   // left all-pass
    {19, 0, 0}, {19, -1, 0}, {21, 1, 0}, {21, -1, 0}}};                                 // right all-pass
constexpr int kTapSameLeft = 0, kTapCrossLeft = 1, kTapSameRight = 2, kTapCrossRight = 3;
// Each write's tap is followed by the tap one halfword before it.
constexpr int kTapSameLeftWrite = 4, kTapSameRightWrite = 6, kTapCrossLeftWrite = 8, kTapCrossRightWrite = 10;
constexpr int kTapCombLeft = 12, kTapCombRight = 16, kTapAllPassLeft = 20, kTapAllPassRight = 24;
using spu2_detail::clamp16;
}  // namespace

namespace spu2_detail {

// Both kernels are symmetric and every other tap but the centre is zero: sums of
// sample pairs give the same integers with a third of the products.
int16_t reverbDecimate(const std::array<int16_t, 64>& history, uint32_t index) {
    int32_t sum = kDecimator[19] * history[(index - 19) & 63];
    for (uint32_t k = 0; k < 19; k += 2)
        sum += kDecimator[k] * (history[(index - k) & 63] + history[(index - (38 - k)) & 63]);
    return clamp16(sum >> 15);
}

int16_t reverbInterpolate(const std::array<int16_t, 32>& history, uint32_t index) {
    int32_t sum = 0;
    for (uint32_t k = 0; k < 10; ++k)
        sum += kInterpolator[k] * (history[(index - k) & 31] + history[(index - (19 - k)) & 31]);
    return clamp16(sum >> 14);
}

#if defined(__SSE2__)
namespace {
// A filter's kernel turned so that it lines up with its ring: row i holds, at each ring
// entry, the coefficient of that entry when the newest sample is entry i (0 where no tap
// falls). The sum over the whole ring is then the filter's sum; the integers stay far from
// overflowing (at most the sum of the kernel's magnitudes times 32768, below 2^31), so
// the order of the additions cannot change it.
template <uint32_t kRing, size_t kTaps>
struct RingKernel {
    alignas(16) int16_t rows[kRing][kRing];
    explicit RingKernel(const std::array<int32_t, kTaps>& kernel) : rows{} {
        for (uint32_t i = 0; i < kRing; ++i)
            for (uint32_t k = 0; k < kTaps; ++k) rows[i][(i - k) & (kRing - 1)] = static_cast<int16_t>(kernel[k]);
    }
};
const RingKernel<64, 39> kDecimatorRows(kDecimator);
const RingKernel<32, 20> kInterpolatorRows(kInterpolator);

int32_t sumLanes(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

// Both channels' sums over their rings with one row of a turned kernel.
template <uint32_t kRing>
std::pair<int32_t, int32_t> ringSums(const int16_t* row, const int16_t* left, const int16_t* right) {
    __m128i l = _mm_setzero_si128(), r = _mm_setzero_si128();
    for (uint32_t k = 0; k < kRing; k += 8) {
        const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(row + k));
        l = _mm_add_epi32(l, _mm_madd_epi16(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(left + k))));
        r = _mm_add_epi32(r, _mm_madd_epi16(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(right + k))));
    }
    return {sumLanes(l), sumLanes(r)};
}
}  // namespace

StereoFrame reverbDecimatePair(const std::array<int16_t, 64>& left, const std::array<int16_t, 64>& right,
                               uint32_t index, StereoFrame newest) {
    auto [l, r] = ringSums<64>(kDecimatorRows.rows[index & 63], left.data(), right.data());
    // The rings still hold the entries newest replaces, whose coefficient is the kernel's
    // first: the sums move by it times the difference, exactly.
    l += kDecimator[0] * (int32_t{newest.left} - left[index & 63]);
    r += kDecimator[0] * (int32_t{newest.right} - right[index & 63]);
    return {clamp16(l >> 15), clamp16(r >> 15)};
}

StereoFrame reverbInterpolatePair(const std::array<int16_t, 32>& left, const std::array<int16_t, 32>& right,
                                  uint32_t index) {
    const auto [l, r] = ringSums<32>(kInterpolatorRows.rows[index & 31], left.data(), right.data());
    return {clamp16(l >> 14), clamp16(r >> 14)};
}
#else
StereoFrame reverbDecimatePair(const std::array<int16_t, 64>& left, const std::array<int16_t, 64>& right,
                               uint32_t index, StereoFrame newest) {
    std::array<int16_t, 64> l = left, r = right;
    l[index & 63] = newest.left;
    r[index & 63] = newest.right;
    return {reverbDecimate(l, index), reverbDecimate(r, index)};
}

StereoFrame reverbInterpolatePair(const std::array<int16_t, 32>& left, const std::array<int16_t, 32>& right,
                                  uint32_t index) {
    return {reverbInterpolate(left, index), reverbInterpolate(right, index)};
}
#endif

}  // namespace spu2_detail

void Spu2::fillReverbTaps(ReverbTaps& taps, const std::array<uint32_t, 22>& addresses, uint32_t size) {
    taps.filled = true;
    for (size_t k = 0; k < kTapSources.size(); ++k) {
        const TapSource& t = kTapSources[k];
        const int64_t x = int64_t{addresses[t.add]} - (t.subtract < 0 ? 0 : int64_t{addresses[t.subtract]}) + t.bias;
        int64_t m = x % size;
        if (m < 0) m += size;
        taps.offsets[k] = static_cast<uint32_t>(m);
    }
}

StereoFrame Spu2::processReverb(uint32_t c, int16_t wetLeft, int16_t wetRight) {
    Spu2Core& core = cores_[c & 1];
    core.reverbInputIndex = (core.reverbInputIndex + 1) & 63;
    const uint32_t in = core.reverbInputIndex;
    if (core.reverbOddPhase) {
        core.reverbInputLeft[in] = wetLeft;
        core.reverbInputRight[in] = wetRight;
        core.reverbOddPhase = 0;
        return spu2_detail::reverbInterpolatePair(core.reverbOutputLeft, core.reverbOutputRight, core.reverbOutputIndex);
    }

    // The filter reads the history before the new pair goes in: its wide loads would
    // otherwise wait for the two narrow stores just made to reach the cache.
    const StereoFrame decimated =
        spu2_detail::reverbDecimatePair(core.reverbInputLeft, core.reverbInputRight, in, {wetLeft, wetRight});
    core.reverbInputLeft[in] = wetLeft;
    core.reverbInputRight[in] = wetRight;
    const int16_t dL = decimated.left, dR = decimated.right;
    int16_t outL = 0, outR = 0;
    if (core.reverbOn()) {
        const uint32_t first = core.reverbFirst();
        const int64_t size = int64_t{core.reverbLast()} - first + 1;
        if (core.reverbPosition >= size) core.reverbPosition = static_cast<uint32_t>(core.reverbPosition % size);
        const int64_t position = core.reverbPosition;
        const bool writes = core.attributes & 0x80;
        ReverbTaps& taps = reverbTaps_[c & 1];
        if (!taps.filled) fillReverbTaps(taps, core.reverbAddresses, static_cast<uint32_t>(size));
        // The position and every reduced tap lie within the area: one wrap at most. Each
        // tap's byte in sound RAM this step, all of them at once (below 2^21 before the
        // wrap, so the signed compares order them as unsigned ones would).
        const uint32_t at = static_cast<uint32_t>(position), span = static_cast<uint32_t>(size);
        alignas(16) uint32_t where[28];
#if defined(__SSE2__)
        const __m128i atV = _mm_set1_epi32(static_cast<int>(at)), spanV = _mm_set1_epi32(static_cast<int>(span));
        const __m128i lastV = _mm_set1_epi32(static_cast<int>(span - 1)), firstV = _mm_set1_epi32(static_cast<int>(first));
        const __m128i maskV = _mm_set1_epi32(static_cast<int>(kAddressMask));
        for (int k = 0; k < 28; k += 4) {
            __m128i m = _mm_add_epi32(atV, _mm_loadu_si128(reinterpret_cast<const __m128i*>(taps.offsets.data() + k)));
            m = _mm_sub_epi32(m, _mm_and_si128(_mm_cmpgt_epi32(m, lastV), spanV));
            m = _mm_slli_epi32(_mm_and_si128(_mm_add_epi32(m, firstV), maskV), 1);
            _mm_store_si128(reinterpret_cast<__m128i*>(where + k), m);
        }
#else
        for (int k = 0; k < 28; ++k) {
            uint32_t m = at + taps.offsets[k];
            if (m >= span) m -= span;
            where[k] = ((first + m) & kAddressMask) * 2;
        }
#endif
        // A local copy: the byte stores into sound RAM could alias anything reached
        // through this object, and would have each volume loaded again.
        const std::array<int16_t, 10> V = core.reverbVolumes;
        uint8_t* const bytes = soundRam_.data();
        auto byteAt = [&where](int k) { return where[k]; };
        // Sound RAM holds its halfwords low byte first, as this host does when it can
        // take them whole.
        auto ram = [&](int k) -> int64_t {
            const uint32_t b = byteAt(k);
            if constexpr (std::endian::native == std::endian::little) {
                int16_t v;
                std::memcpy(&v, bytes + b, 2);
                return v;
            }
            return static_cast<int16_t>(bytes[b] | bytes[b + 1] << 8);
        };
        auto store = [&](int k, int64_t value) {
            if (!writes) return;
            const uint32_t b = byteAt(k);
            if constexpr (std::endian::native == std::endian::little) {
                const int16_t v = static_cast<int16_t>(value);
                std::memcpy(bytes + b, &v, 2);
                return;
            }
            bytes[b] = static_cast<uint8_t>(value);
            bytes[b + 1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
        };

        const int64_t inL = mul(V[8], dL), inR = mul(V[9], dR);
        const int64_t sameL = clamp16(inL + mul(V[5], ram(kTapSameLeft)));
        const int64_t crossL = clamp16(inL + mul(V[5], ram(kTapCrossLeft)));
        const int64_t sameR = clamp16(inR + mul(V[5], ram(kTapSameRight)));
        const int64_t crossR = clamp16(inR + mul(V[5], ram(kTapCrossRight)));

        const int64_t keep = 0x8000 - int64_t{V[0]};
        store(kTapSameLeftWrite, clamp16(mul(ram(kTapSameLeftWrite + 1), keep) + mul(sameL, V[0])));
        store(kTapSameRightWrite, clamp16(mul(ram(kTapSameRightWrite + 1), keep) + mul(sameR, V[0])));
        store(kTapCrossLeftWrite, clamp16(mul(ram(kTapCrossLeftWrite + 1), keep) + mul(crossL, V[0])));
        store(kTapCrossRightWrite, clamp16(mul(ram(kTapCrossRightWrite + 1), keep) + mul(crossR, V[0])));

        const int64_t combL = mul(V[4], ram(kTapCombLeft)) + mul(V[1], ram(kTapCombLeft + 1)) +
                              mul(V[2], ram(kTapCombLeft + 2)) + mul(V[3], ram(kTapCombLeft + 3));
        const int64_t combR = mul(V[4], ram(kTapCombRight)) + mul(V[3], ram(kTapCombRight + 1)) +
                              mul(V[2], ram(kTapCombRight + 2)) + mul(V[1], ram(kTapCombRight + 3));

        // Each all-pass's four taps: the first stage's read and write, the second's.
        auto allPass = [&](int64_t comb, int k) {
            const int64_t t = ram(k);
            const int64_t m = clamp16(clamp16(comb) - mul(V[6], t));
            store(k + 1, m);
            const int64_t q = clamp16(mul(V[6], m) + t);
            const int64_t u = ram(k + 2);
            const int64_t r = clamp16(q - mul(V[7], u));
            store(k + 3, r);
            return clamp16(mul(V[7], r) + u);
        };
        outL = allPass(combL, kTapAllPassLeft);
        outR = allPass(combR, kTapAllPassRight);

        core.reverbPosition = static_cast<uint32_t>(position + 1 == size ? 0 : position + 1);
    }
    core.reverbOutputIndex = (core.reverbOutputIndex + 1) & 31;
    core.reverbOutputLeft[core.reverbOutputIndex] = outL;
    core.reverbOutputRight[core.reverbOutputIndex] = outR;
    core.reverbOddPhase = 1;
    const uint32_t earlier = (core.reverbOutputIndex - 10u) & 31;
    return {core.reverbOutputLeft[earlier], core.reverbOutputRight[earlier]};
}
