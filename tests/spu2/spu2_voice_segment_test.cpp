// A steady voice's frames inside a block: the four-lane form against the scalar form,
// bit for bit, over random positions (scattered or evenly stepped), samples, noise and
// gains with the extremes among them, every count of frames a stretch can have, with and
// without the spare last group, and each output on or off (and the eight-lane form the
// mixer runs first where the host has AVX2); and the
// four-lane rounding against roundSample at its edges.
#include <gtest/gtest.h>

#include <algorithm>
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
};

// With overrun the four-lane form may write l and r up to three entries past count;
// everything else must match, and nothing past those three may be touched.
bool sameOutputs(const Outputs& a, const Outputs& b, uint32_t count, bool overrun) {
    const auto floats = [&](const std::vector<float>& x, const std::vector<float>& y) {
        if (std::memcmp(x.data(), y.data(), count * sizeof(float)) != 0) return false;
        const uint32_t spare = overrun ? 3 : 0;
        return std::memcmp(x.data() + count + spare, y.data() + count + spare,
                           (x.size() - count - spare) * sizeof(float)) == 0;
    };
    return floats(a.l, b.l) && floats(a.r, b.r) && a.mod == b.mod;
}

TEST(Spu2VoiceSegment, FourLanesGiveTheScalarFloats) {
    const auto* gauss = spu2_detail::gaussianTable().data();
    std::mt19937 rng(11);
    const float extremes[] = {-32768.0f, 32767.0f, 0.0f, -1.0f, 1.0f};
    const float gains[] = {1.0f, 0.0f, -1.0f, 0.5f, 1.5259254723787308e-05f, -0.99996948f};
    const uint32_t steps[] = {0x1000, 0x3FFF, 0, 1, 0x0800, 0x1ABC};
    for (int round = 0; round < 6000; ++round) {
        float seq[31] = {};
        for (int i = 0; i < 31; ++i)
            seq[i] = rng() % 4 ? static_cast<float>(static_cast<int16_t>(rng())) : extremes[rng() % 5];
        const bool evenly = round % 2 == 1, overrun = round % 4 >= 2;
        const uint32_t count = 1 + rng() % 64;
        // Evenly stepped frames stay inside the block, and their spare ones repeat the
        // last, as the mixer lays them out.
        const uint32_t step = steps[rng() % 6];
        const uint32_t span = evenly ? (count - 1) * step : 0;
        if (span >= (28u << 12)) continue;  // the steps do not fit in a block
        const uint32_t start = rng() % ((28u << 12) - span);
        std::vector<uint32_t> position(64 + 3);
        for (uint32_t& p : position) p = rng() % (28u << 12);
        if (round % 5 == 0) position[rng() % 64] = (27u << 12) | 0xFFF;  // the last position of a block
        if (evenly) {
            for (uint32_t k = 0; k < count; ++k) position[k] = start + k * step;
            for (uint32_t k = count; k < count + 3; ++k) position[k] = position[count - 1];
        }
        std::vector<float> noise(64 + 3);
        for (float& x : noise) x = static_cast<float>(static_cast<int16_t>(rng()));
        SegmentFrames f{seq, position.data(), round % 3 == 0 ? noise.data() : nullptr, count, overrun};
        const auto gain = [&] {
            return rng() % 3 ? std::ldexp(static_cast<float>(rng() % 65536), -16) : gains[rng() % 6];
        };
        const SegmentGains g{gain(), gain(), gain()};
        for (int outs = 1; outs < 4; ++outs) {
            Outputs a(64 + 3), b(64 + 3), c(64 + 3);
            spu2_detail::renderSegmentSse2(f, gauss, g, a.out(outs & 1, outs & 2));
            spu2_detail::renderSegmentScalar(f, gauss, g, b.out(outs & 1, outs & 2));
            // The form the mixer runs: eight lanes first where the host has them.
            spu2_detail::renderSegment(f, gauss, g, c.out(outs & 1, outs & 2));
            ASSERT_TRUE(sameOutputs(a, b, count, overrun))
                << "round " << round << " count " << count << " outputs " << outs << (evenly ? " evenly" : "");
            ASSERT_TRUE(sameOutputs(c, b, count, overrun)) << "eight lanes: round " << round << " count " << count
                                                           << " outputs " << outs << (evenly ? " evenly" : "");
        }
    }
}

// A voice's frames added to a sum eight at a time against one at a time, over every
// count a stretch can have; nothing past count changes.
TEST(Spu2VoiceSegment, EightLaneAdditionsGiveThePlainSums) {
    if (!spu2_detail::hostHasAvx2()) GTEST_SKIP() << "the host has no AVX2";
    std::mt19937 rng(9);
    const auto value = [&rng] {
        return std::ldexp(static_cast<float>(static_cast<int32_t>(rng())), -static_cast<int>(rng() % 40));
    };
    for (uint32_t count = 0; count <= 64; ++count) {
        std::vector<float> sum(72), x(72);
        for (float& v : sum) v = value();
        for (float& v : x) v = value();
        std::vector<float> want = sum;
        for (uint32_t i = 0; i < count; ++i) want[i] += x[i];
        spu2_detail::addFramesAvx2(sum.data(), x.data(), count);
        ASSERT_EQ(std::memcmp(sum.data(), want.data(), sum.size() * sizeof(float)), 0) << "count " << count;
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
    while (cases.size() % 64) cases.push_back(0.25f);
    for (size_t i = 0; i < cases.size(); i += 4) {
        alignas(16) int32_t lanes[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), spu2_detail::roundSamples4(_mm_loadu_ps(&cases[i])));
        for (int k = 0; k < 4; ++k)
            ASSERT_EQ(lanes[k], spu2_detail::roundSample(cases[i + k])) << "sample " << cases[i + k];
    }
    // The same samples as noise at full gain through the form the mixer runs, whose
    // eight lanes round them where the host has AVX2.
    const float seq[4] = {};
    for (size_t i = 0; i < cases.size(); i += 64) {
        std::vector<int16_t> mod(64);
        SegmentOut o;
        o.mod = mod.data();
        spu2_detail::renderSegment(SegmentFrames{seq, nullptr, &cases[i], 64, false}, nullptr,
                                   SegmentGains{1.0f, 1.0f, 1.0f}, o);
        for (int k = 0; k < 64; ++k)
            ASSERT_EQ(mod[k], spu2_detail::roundSample(cases[i + k])) << "sample " << cases[i + k];
    }
}

}  // namespace
#endif
