#pragma once
// The arithmetic of a steady voice's frames once their positions are known: each
// frame's source sample (the four-point kernel over its blocks' converted samples, laid
// one after another, or the core's noise), times the envelope, times each volume, and
// the rounded sample a modulated next voice takes. A steady voice's envelope and
// volumes do not move inside a stretch and the positions are a running sum of pitches,
// so the frames are independent of each other: the vector form runs four of them at
// once, each lane doing the scalar form's operations in the scalar form's order, so
// every float is the same.

#include <algorithm>
#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "spu2/spu2_detail.h"
#include "spu2/spu2_voice_step.h"

namespace spu2_detail {

// Frame k sits at position[k]: the index into seq times 0x1000 plus the pitch fraction.
// It reads seq[index .. index + 3] with the weights of the fraction's top eight bits, or
// noise[k] where noise is given (position is then not read); l, r and mod may each be
// null. With overrun the four-lane form runs the last frames as a whole group: it reads
// up to three frames past count (position and noise hold three more) and writes l and r
// up to three entries past count, never mod.
struct SegmentFrames {
    const float* seq = nullptr;
    const uint32_t* position = nullptr;
    const float* noise = nullptr;
    uint32_t count = 0;
    bool overrun = false;
};
struct SegmentGains {
    float envelope, left, right;
};
struct SegmentOut {
    float* l = nullptr;
    float* r = nullptr;
    int16_t* mod = nullptr;
};

inline void renderSegmentScalar(const SegmentFrames& f, const std::array<float, 4>* gauss, SegmentGains g,
                                const SegmentOut& o, uint32_t first = 0) {
    for (uint32_t k = first; k < f.count; ++k) {
        float s = f.noise ? f.noise[k]
                          : interpolate(f.seq + (f.position[k] >> 12), gauss[(f.position[k] >> 4) & 0xFF]);
        s = s * g.envelope;
        if (o.l) {
            o.l[k] = s * g.left;
            o.r[k] = s * g.right;
        }
        if (o.mod) o.mod[k] = roundSample(s);
    }
}

#if defined(__SSE2__)
// roundSample on four lanes: the limits first (a clamped lane rounds to the limit), then
// the truncated integer and the exact fraction. The samples are finite: integers times
// weights and gains of at most 1.
inline __m128i roundSamples4(__m128 s) {
    s = _mm_max_ps(_mm_min_ps(s, _mm_set1_ps(32767.0f)), _mm_set1_ps(-32768.0f));
    const __m128i i = _mm_cvttps_epi32(s);
    const __m128 fraction = _mm_sub_ps(s, _mm_cvtepi32_ps(i));
    // The compares give -1 where true.
    const __m128i up = _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f)));
    const __m128i down = _mm_castps_si128(_mm_cmple_ps(fraction, _mm_set1_ps(-0.5f)));
    return _mm_add_epi32(_mm_sub_epi32(i, up), down);
}

// The groups of four frames from first on; answers the frames done.
[[gnu::always_inline]] inline uint32_t renderGroupsSse2(const SegmentFrames& f, const std::array<float, 4>* gauss,
                                                         SegmentGains g, const SegmentOut& o, uint32_t first,
                                                         uint32_t groups) {
    const __m128 envelope = _mm_set1_ps(g.envelope), left = _mm_set1_ps(g.left), right = _mm_set1_ps(g.right);
    uint32_t k = first;
    for (uint32_t group = 0; group < groups; ++group, k += 4) {
        __m128 s;
        if (f.noise) {
            s = _mm_loadu_ps(f.noise + k);
        } else {
            // A row per frame of the four products, turned into a lane per frame: the
            // sum then runs left to right in each lane, as interpolate's does.
            const auto products = [&](uint32_t j) {
                const uint32_t p = f.position[k + j];
                return _mm_mul_ps(_mm_loadu_ps(f.seq + (p >> 12)), _mm_loadu_ps(gauss[(p >> 4) & 0xFF].data()));
            };
            __m128 p0 = products(0), p1 = products(1), p2 = products(2), p3 = products(3);
            _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
            s = _mm_add_ps(_mm_add_ps(_mm_add_ps(p0, p1), p2), p3);
        }
        s = _mm_mul_ps(s, envelope);
        if (o.l) {
            _mm_storeu_ps(o.l + k, _mm_mul_ps(s, left));
            _mm_storeu_ps(o.r + k, _mm_mul_ps(s, right));
        }
        if (o.mod) {
            const __m128i r = roundSamples4(s);
            if (k + 4 <= f.count) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o.mod + k), _mm_packs_epi32(r, r));
            } else {
                alignas(16) int32_t lanes[4];
                _mm_store_si128(reinterpret_cast<__m128i*>(lanes), r);
                for (uint32_t j = k; j < f.count; ++j) o.mod[j] = static_cast<int16_t>(lanes[j - k]);
            }
        }
    }
    return std::min(k, f.count);
}

// The frames from first on (first at most count). Kept out of line: inlined into each
// form of the voice loop it makes them larger and run more instructions.
[[gnu::noinline]] inline void renderSegmentSse2(const SegmentFrames& f, const std::array<float, 4>* gauss,
                                                SegmentGains g, const SegmentOut& o, uint32_t first = 0) {
    const uint32_t rest = f.count - first;
    const uint32_t groups = f.overrun ? (rest + 3) / 4 : rest / 4;
    renderSegmentScalar(f, gauss, g, o, renderGroupsSse2(f, gauss, g, o, first, groups));
}
#endif

// The frames from the first in whole groups of eight, for a host with AVX2 only
// (spu2_voice_segment_avx2.cpp); answers the frames done, a multiple of eight.
uint32_t renderGroupsAvx2(const SegmentFrames& f, const std::array<float, 4>* gauss, SegmentGains g,
                          const SegmentOut& o);
// sum[i] += x[i] for the count frames, eight at a time, for a host with AVX2 only.
void addFramesAvx2(float* sum, const float* x, uint32_t count);
// Whether the host runs AVX2, asked once per process.
bool hostHasAvx2();

// The segment is taken where it lies, never copied: its fields are stored one by one
// just before the call, and a copy's wider loads of them would wait on those stores.
inline void renderSegment(const SegmentFrames& f, const std::array<float, 4>* gauss, SegmentGains g,
                          const SegmentOut& o) {
#if defined(__SSE2__)
    // The eight-lane groups first where the host has them, the rest in groups of four.
    const uint32_t done = f.count >= 8 && hostHasAvx2() ? renderGroupsAvx2(f, gauss, g, o) : 0;
    renderSegmentSse2(f, gauss, g, o, done);
#else
    renderSegmentScalar(f, gauss, g, o);
#endif
}

}  // namespace spu2_detail
