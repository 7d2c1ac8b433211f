// The draw path's pixel rectangle against its plain form in double precision (floor of
// the minimum and ceil of the maximum, each clamped to the scissor): the same answer for
// pixel edges and centres, values beside the scissor's edges, negative, huge, infinite
// and NaN coordinates, and a spread of random bounds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "gs/vulkan/vk_pixel_rect.h"

namespace {

PixelRect plainPixelRect(const Bounds& b, const Scissor& s) {
    PixelRect r;
    if (!(b.maxX > float(s.x0) && b.minX < float(s.x1 + 1) && b.maxY > float(s.y0) && b.minY < float(s.y1 + 1)))
        return r;
    // Doubles hold both the float coordinates and the scissor edges exactly, and infinities pass
    // through floor and ceil into the clamp.
    const double x0 = s.x0, x1 = s.x1, y0 = s.y0, y1 = s.y1;
    const double left = std::clamp(std::floor(double(b.minX)), x0, x1);
    const double top = std::clamp(std::floor(double(b.minY)), y0, y1);
    // The max with left keeps at least one column when the bounds have no width: at 15.0 to 15.0
    // the ceil gives 14, which is lifted to 15. It also settles reversed bounds, which the table
    // below contains.
    const double right = std::clamp(std::max(left, std::ceil(double(b.maxX)) - 1.0), x0, x1);
    const double bottom = std::clamp(std::max(top, std::ceil(double(b.maxY)) - 1.0), y0, y1);
    // The casts come after the clamps, since converting a negative, huge or infinite value to
    // uint32_t is undefined.
    return PixelRect{false, uint32_t(left), uint32_t(top), uint32_t(right), uint32_t(bottom)};
}

void expectSame(const Bounds& b, const Scissor& s) {
    const PixelRect want = plainPixelRect(b, s), got = pixelRect(b, s);
    SCOPED_TRACE(testing::Message() << "bounds " << b.minX << "," << b.minY << " .. " << b.maxX << "," << b.maxY
                                    << " scissor " << s.x0 << "," << s.y0 << " .. " << s.x1 << "," << s.y1);
    // Emptiness is a fatal check because the edges mean nothing when the two disagree. It leaves
    // just this helper, so callers must look for a fatal failure themselves.
    ASSERT_EQ(got.empty, want.empty);
    if (want.empty) return;
    EXPECT_EQ(got.left, want.left);
    EXPECT_EQ(got.top, want.top);
    EXPECT_EQ(got.right, want.right);
    EXPECT_EQ(got.bottom, want.bottom);
}

TEST(PixelRect, MatchesThePlainFormOnEdgesAndSpecialValues) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> values = {
        -inf, -1e30f, -70000.0f, -1.5f, -1.0f, -0.5f, -0.0f, 0.0f, 0.25f, 0.5f, 0.9999999f, 1.0f, 1.0000001f,
        9.5f, 10.0f, 10.5f, 11.0f, 20.0f, 20.000002f, 20.5f, 21.0f, 21.5f, 22.0f, 63.999996f, 64.0f, 100.5f,
        511.0f, 511.5f, 512.0f, 512.5f, 639.0f, 639.5f, 640.0f, 640.5f, 1023.0f, 1024.0f, 16777216.0f,
        16777218.0f, 1e30f, inf, nan};
    // The second scissor has its edges among the table's values, so bounds fall on and just beside
    // them; the last one is a single pixel.
    const Scissor scissors[] = {{0, 0, 639, 447}, {10, 10, 20, 21}, {0, 0, 1023, 511}, {5, 7, 5, 7}};
    for (const Scissor& s : scissors)
        for (float lo : values)
            for (float hi : values) {
                // Pairing each value with each other one includes lo above hi and NaN on either
                // side, not just well-formed bounds.
                Bounds b;
                b.minX = lo;
                b.maxX = hi;
                b.minY = lo;
                b.maxY = hi;
                expectSame(b, s);
                // Rows 10.25 to 15.75 cover 10 to 15 inside the three larger scissors, so X
                // decides the result. The one-pixel scissor is at row 7 and is missed whatever X
                // is.
                b.minY = 10.25f;  // one axis inside, the other on the table
                b.maxY = 15.75f;
                expectSame(b, s);
                if (testing::Test::HasFatalFailure()) return;
            }
}

TEST(PixelRect, MatchesThePlainFormOnRandomBounds) {
    // The fixed seed repeats the same bounds on each run of a build, so a failure can be
    // reproduced.
    std::mt19937 rng(53);
    std::uniform_real_distribution<float> coord(-40.0f, 1100.0f), size(0.0f, 80.0f);
    std::uniform_int_distribution<int32_t> edge(0, 1023);
    for (int i = 0; i < 200000; ++i) {
        Scissor s;
        s.x0 = edge(rng);
        // The far edge must not fall below the near one, because std::clamp is undefined when its
        // low limit exceeds its high one. Y edges are halved to stay within 0 to 511.
        s.x1 = std::max(s.x0, edge(rng));
        s.y0 = edge(rng) / 2;
        s.y1 = std::max(s.y0, edge(rng) / 2);
        Bounds b;
        // The range runs past both ends of the possible scissors, so boxes that miss or overhang
        // them occur too.
        b.minX = coord(rng);
        b.maxX = b.minX + size(rng);
        b.minY = coord(rng) / 2;
        b.maxY = b.minY + size(rng);
        if (i % 4 == 0) {  // on pixel edges and centres
            // Doubling, rounding and halving snaps to multiples of 0.5, so 10.3 becomes 10.5.
            // Random floats would seldom land there, and that is where floor and ceil change their
            // answer.
            b.minX = std::round(b.minX * 2) / 2;
            b.maxX = std::round(b.maxX * 2) / 2;
            b.minY = std::round(b.minY * 2) / 2;
            b.maxY = std::round(b.maxY * 2) / 2;
        }
        expectSame(b, s);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
