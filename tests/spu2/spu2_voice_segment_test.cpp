// A steady voice's frames inside a block: the four-lane form against the scalar form,
// bit for bit, over random positions, samples, noise and gains with the extremes among
// them, every count of frames a stretch can have, and each output on or off; and the
// four-lane rounding against roundSample at its edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "spu2/spu2_detail.h"
#include "spu2/spu2_voice_segment.h"

#if defined(__SSE2__)
namespace {

using spu2_detail::SegmentFrames;
using spu2_detail::SegmentGains;
using spu2_detail::SegmentOut;

struct Outputs {
    std::vector<float> l, r;
    std::vector<int16_t> mod;
    explicit Outputs(size_t n) : l(n, -7.0f), r(n, -7.0f), mod(n, 0x5555) {}
    SegmentOut out(bool sums, bool modulates) {
        SegmentOut o;
        if (sums) {
            o.l = l.data();
            o.r = r.data();
        }
        if (modulates) o.mod = mod.data();
        return o;
    }
    bool operator==(const Outputs& b) const {
        return std::memcmp(l.data(), b.l.data(), l.size() * sizeof(float)) == 0 &&
               std::memcmp(r.data(), b.r.data(), r.size() * sizeof(float)) == 0 && mod == b.mod;
    }
};

TEST(Spu2VoiceSegment, FourLanesGiveTheScalarFloats) {
    const auto* gauss = spu2_detail::gaussianTable().data();
    std::mt19937 rng(11);
    const float extremes[] = {-32768.0f, 32767.0f, 0.0f, -1.0f, 1.0f};
    const float gains[] = {1.0f, 0.0f, -1.0f, 0.5f, 1.5259254723787308e-05f, -0.99996948f};
    for (int round = 0; round < 3000; ++round) {
        float seq[31];
        for (float& x : seq)
            x = rng() % 4 ? static_cast<float>(static_cast<int16_t>(rng())) : extremes[rng() % 5];
        std::vector<uint32_t> position(64);
        for (uint32_t& p : position) p = rng() % (28u << 12);
        if (round % 5 == 0) position[rng() % 64] = (27u << 12) | 0xFFF;  // the last position of a block
        std::vector<float> noise(64);
        for (float& x : noise) x = static_cast<float>(static_cast<int16_t>(rng()));
        const uint32_t count = round % 65;
        const SegmentFrames f{seq, position.data(), round % 3 == 0 ? noise.data() : nullptr, count};
        const auto gain = [&] {
            return rng() % 3 ? std::ldexp(static_cast<float>(rng() % 65536), -16) : gains[rng() % 6];
        };
        const SegmentGains g{gain(), gain(), gain()};
        for (int outs = 1; outs < 4; ++outs) {
            Outputs a(64), b(64);
            spu2_detail::renderSegmentSse2(f, gauss, g, a.out(outs & 1, outs & 2));
            spu2_detail::renderSegmentScalar(f, gauss, g, b.out(outs & 1, outs & 2));
            ASSERT_TRUE(a == b) << "round " << round << " count " << count << " outputs " << outs;
        }
    }
}

TEST(Spu2VoiceSegment, FourLaneRoundingIsRoundSample) {
    std::vector<float> cases = {0.0f,     -0.0f,    0.5f,      -0.5f,     1.5f,      -1.5f,     32766.5f,
                                32767.0f, 32767.5f, 32768.0f,  -32767.5f, -32768.0f, -32768.5f, -32769.0f,
                                1e9f,     -1e9f,    3.0e38f,   -3.0e38f,  1e-40f,    -1e-40f,   12345.499f};
    for (size_t i = 0, n = cases.size(); i < n; ++i) {
        cases.push_back(std::nextafter(cases[i], 1e30f));
        cases.push_back(std::nextafter(cases[i], -1e30f));
    }
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> wide(-40000.0f, 40000.0f);
    for (int i = 0; i < 100000; ++i) cases.push_back(wide(rng));
    while (cases.size() % 4) cases.push_back(0.25f);
    for (size_t i = 0; i < cases.size(); i += 4) {
        alignas(16) int32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), spu2_detail::roundSamples4(_mm_loadu_ps(&cases[i])));
        for (int k = 0; k < 4; ++k)
            ASSERT_EQ(lanes[k], spu2_detail::roundSample(cases[i + k])) << "sample " << cases[i + k];
    }
}

}  // namespace
#endif
