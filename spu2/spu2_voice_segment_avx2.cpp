// The eight-lane forms of a steady voice's frames inside a block and of the additions
// of a voice's frames to the sums; built with -mavx2 and called only where the host has
// AVX2 (spu2_detail::hostHasAvx2). Each lane does the narrower form's operations in its
// order, so every float and rounded sample is the same. Only the types of
// spu2_voice_segment.h are used here: its inline functions are built for the baseline,
// and a copy of them built for AVX2 must not stand in for theirs.
#include <immintrin.h>

#include "spu2/spu2_voice_segment.h"

namespace spu2_detail {

namespace {

// roundSamples4 on eight lanes.
__m256i roundSamples8(__m256 s) {
    s = _mm256_max_ps(_mm256_min_ps(s, _mm256_set1_ps(32767.0f)), _mm256_set1_ps(-32768.0f));
    const __m256i i = _mm256_cvttps_epi32(s);
    const __m256 fraction = _mm256_sub_ps(s, _mm256_cvtepi32_ps(i));
    const __m256i up = _mm256_castps_si256(_mm256_cmp_ps(fraction, _mm256_set1_ps(0.5f), _CMP_GE_OS));
    const __m256i down = _mm256_castps_si256(_mm256_cmp_ps(fraction, _mm256_set1_ps(-0.5f), _CMP_LE_OS));
    return _mm256_add_epi32(_mm256_sub_epi32(i, up), down);
}

}  // namespace

void addFramesAvx2(float* sum, const float* x, uint32_t count) {
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(sum + i, _mm256_add_ps(_mm256_loadu_ps(sum + i), _mm256_loadu_ps(x + i)));
    for (; i < count; ++i) sum[i] += x[i];
}

uint32_t renderGroupsAvx2(const SegmentFrames& f, const std::array<float, 4>* gauss, SegmentGains g,
                          const SegmentOut& o) {
    // The rows read as plain floats: no member of the library's array is built here.
    static_assert(sizeof(std::array<float, 4>) == 4 * sizeof(float));
    const float* const weights = reinterpret_cast<const float*>(gauss);
    const __m256 envelope = _mm256_set1_ps(g.envelope), left = _mm256_set1_ps(g.left), right = _mm256_set1_ps(g.right);
    uint32_t k = 0;
    for (; k + 8 <= f.count; k += 8) {
        __m256 s;
        if (f.noise) {
            s = _mm256_loadu_ps(f.noise + k);
        } else {
            // Row j holds frame j's four products in its low half and frame j + 4's in
            // its high half; turned within each half, a lane per frame.
            const auto products = [&](uint32_t j) {
                const uint32_t a = f.position[k + j], b = f.position[k + j + 4];
                const __m256 x = _mm256_loadu2_m128(f.seq + (b >> 12), f.seq + (a >> 12));
                const __m256 w = _mm256_loadu2_m128(weights + 4 * ((b >> 4) & 0xFF), weights + 4 * ((a >> 4) & 0xFF));
                return _mm256_mul_ps(x, w);
            };
            const __m256 p0 = products(0), p1 = products(1), p2 = products(2), p3 = products(3);
            const __m256 t0 = _mm256_unpacklo_ps(p0, p1), t1 = _mm256_unpacklo_ps(p2, p3);
            const __m256 t2 = _mm256_unpackhi_ps(p0, p1), t3 = _mm256_unpackhi_ps(p2, p3);
            const __m256 c0 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
            const __m256 c1 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
            const __m256 c2 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
            const __m256 c3 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
            s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(c0, c1), c2), c3);
        }
        s = _mm256_mul_ps(s, envelope);
        if (o.l) {
            _mm256_storeu_ps(o.l + k, _mm256_mul_ps(s, left));
            _mm256_storeu_ps(o.r + k, _mm256_mul_ps(s, right));
        }
        if (o.mod) {
            const __m256i rounded = roundSamples8(s);
            const __m128i packed =
                _mm_packs_epi32(_mm256_castsi256_si128(rounded), _mm256_extracti128_si256(rounded, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o.mod + k), packed);
        }
    }
    return k;
}

}  // namespace spu2_detail
