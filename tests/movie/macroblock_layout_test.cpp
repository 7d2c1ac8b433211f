/*
 * Runs the plain and the vector form of the macroblock layout on the same pseudo-random image and
 * requires identical output, then checks the plain form against the layout rule. Since the two are
 * equal, those checks hold for both. The suite repeats this for each size in the table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "movie/macroblock_layout.h"

namespace {

struct Size {
    uint32_t width, height;
};

// Whole and partial columns, whole and partial bands of 16 rows, one pixel, the movie's
// own size.
const Size kSizes[] = {{1, 1},   {15, 1},  {16, 16},  {17, 15},   {31, 17},
                       {32, 33}, {100, 40}, {48, 64}, {640, 448}, {719, 481}};

class MacroblockLayout : public testing::TestWithParam<Size> {};

TEST_P(MacroblockLayout, VectorFormWritesThePlainFormsBytesAndNothingBeyond) {
    const Size z = GetParam();
    std::vector<uint32_t> rgba(size_t(z.width) * z.height);
    uint32_t x = 0x12345678u;
    // Unsigned arithmetic wraps at 32 bits, so the fixed seed gives the same pixels on each run.
    for (uint32_t& p : rgba) p = x = x * 1664525u + 1013904223u;
    const size_t bytes = size_t(macroblockLayoutBytes(z.width, z.height));
    // For 17x15 this is 2 columns of 16 rows at 64 bytes a row: 2048 bytes.
    ASSERT_EQ(bytes, size_t((z.width + 15) / 16) * ((z.height + 15) / 16 * 16) * 64);
    // The extra 64 bytes of 0xEE reveal a write past the end.
    std::vector<uint8_t> plain(bytes + 64, 0xEE), vector(bytes + 64, 0xEE);
    macroblockLayoutPlain(rgba.data(), z.width, z.height, plain.data());
    macroblockLayoutVector(rgba.data(), z.width, z.height, vector.data());
    ASSERT_EQ(plain, vector);
    for (size_t i = bytes; i < plain.size(); ++i) ASSERT_EQ(plain[i], 0xEE) << i;

    // The plain form itself: pixel (px, py) in column px / 16 at row py, alpha 0x80.
    const uint32_t rows = (z.height + 15) / 16 * 16;
    auto at = [&](uint32_t px, uint32_t py) {
        uint32_t v;
        // In 17x15, pixel (16, 14) is at (1 * 16 + 14) * 64 + 0 = 1920.
        std::memcpy(&v, plain.data() + (size_t(px / 16) * rows + py) * 64 + (px % 16) * 4, 4);
        return v;
    };
    EXPECT_EQ(at(z.width - 1, z.height - 1), (rgba.back() & 0x00FFFFFFu) | kMacroblockPadPixel);
    EXPECT_EQ(at(0, 0), (rgba.front() & 0x00FFFFFFu) | kMacroblockPadPixel);
    // With a whole last column, x = width would lie outside it, so there is no padding to read.
    if (z.width % 16) {
        EXPECT_EQ(at(z.width, 0), kMacroblockPadPixel);
    }
    if (z.height % 16) {
        EXPECT_EQ(at(0, z.height), kMacroblockPadPixel);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, MacroblockLayout, testing::ValuesIn(kSizes),
                         [](const testing::TestParamInfo<Size>& i) {
                             return std::to_string(i.param.width) + "x" + std::to_string(i.param.height);
                         });

}  // namespace
