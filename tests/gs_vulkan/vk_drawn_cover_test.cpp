// The drawn-pixel record of a render target against a plain pixel set: the same answer
// for every rectangle, across word and tile edges, the area's edges and clears.

#include <gtest/gtest.h>

#include <vector>

#include "gs/vulkan/vk_drawn_cover.h"

namespace {

struct PixelSet {
    std::vector<uint8_t> on = std::vector<uint8_t>(size_t(DrawnCover::kWidth) * DrawnCover::kHeight);
    void add(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
        for (uint64_t j = y; j < uint64_t(y) + h && j < DrawnCover::kHeight; ++j)
            for (uint64_t i = x; i < uint64_t(x) + w && i < DrawnCover::kWidth; ++i)
                on[j * DrawnCover::kWidth + i] = 1;
    }
    bool covers(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const {
        if (w == 0 || h == 0) return false;
        for (uint64_t j = y; j < uint64_t(y) + h; ++j)
            for (uint64_t i = x; i < uint64_t(x) + w; ++i)
                if (i >= DrawnCover::kWidth || j >= DrawnCover::kHeight || !on[j * DrawnCover::kWidth + i]) return false;
        return true;
    }
};

struct Rect {
    uint32_t x, y, w, h;
};

// Rectangles whose edges sit on and beside word and tile edges and the area's edges.
const std::vector<Rect> kEdgeRects = {
    {0, 0, 1, 1},     {63, 0, 1, 1},     {63, 0, 2, 1},     {64, 0, 64, 2},    {60, 5, 72, 3},
    {0, 10, 1024, 1}, {1023, 511, 1, 1}, {1000, 500, 24, 12}, {1000, 500, 25, 12}, {1020, 0, 8, 4},
    {0, 508, 4, 8},   {5, 5, 0, 3},      {5, 5, 3, 0},      {1024, 0, 1, 1},   {0, 512, 1, 1},
    {130, 40, 190, 17}, {7, 7, 1, 1},     {7, 7, 2, 2},      {8, 8, 8, 8},      {6, 9, 11, 6},
    {15, 15, 2, 17},  {0, 7, 8, 1},      {504, 503, 9, 9},  {9, 1, 6, 6},      {16, 24, 1, 8},
};

TEST(DrawnCover, AnswersLikeAPixelSetForEdgeRectangles) {
    DrawnCover cover;
    PixelSet model;
    for (const Rect& a : kEdgeRects) {
        cover.add(a.x, a.y, a.w, a.h);
        model.add(a.x, a.y, a.w, a.h);
        for (const Rect& q : kEdgeRects)
            ASSERT_EQ(cover.covers(q.x, q.y, q.w, q.h), model.covers(q.x, q.y, q.w, q.h))
                << "after " << a.x << "," << a.y << " " << a.w << "x" << a.h << ", asking " << q.x << "," << q.y
                << " " << q.w << "x" << q.h;
    }
}

TEST(DrawnCover, AnswersLikeAPixelSetForManySmallSprites) {
    DrawnCover cover;
    PixelSet model;
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 400; ++i) {
            const uint32_t x = next(1040), y = next(520), w = 1 + next(70), h = 1 + next(12);
            if (i % 3 != 0) {
                cover.add(x, y, w, h);
                model.add(x, y, w, h);
            }
            ASSERT_EQ(cover.covers(x, y, w, h), model.covers(x, y, w, h)) << round << " " << i;
            const uint32_t sx = x + next(8), sy = y + next(4), sw = 1 + next(16), sh = 1 + next(4);
            ASSERT_EQ(cover.covers(sx, sy, sw, sh), model.covers(sx, sy, sw, sh)) << round << " " << i;
        }
        cover.clear();
        model = PixelSet{};
        for (const Rect& q : kEdgeRects) ASSERT_FALSE(cover.covers(q.x, q.y, q.w, q.h));
    }
}

// Every rectangle of up to 10 x 10 pixels at every place inside a 2 x 2 block of tiles
// (the question answered tile by tile for at most two tiles across and two down, and
// the general walk just past that), over marks with a one-pixel hole at each place of
// the block, and near the area's right and bottom edges.
TEST(DrawnCover, AnswersLikeAPixelSetForEveryRectangleOfAFewTiles) {
    const Rect blocks[] = {{16, 8, 16, 16}, {1008, 496, 16, 16}};
    for (const Rect& block : blocks) {
        for (uint32_t hole = 0; hole <= 16 * 16; hole += 7) {
            DrawnCover cover;
            PixelSet model;
            for (uint32_t j = 0; j < 16; ++j)
                for (uint32_t i = 0; i < 16; ++i)
                    if (j * 16 + i != hole) {
                        cover.add(block.x + i, block.y + j, 1, 1);
                        model.add(block.x + i, block.y + j, 1, 1);
                    }
            for (uint32_t y = block.y - 2; y < block.y + 16; ++y)
                for (uint32_t x = block.x - 2; x < block.x + 16; ++x)
                    for (uint32_t h = 1; h <= 10; ++h)
                        for (uint32_t w = 1; w <= 10; ++w)
                            ASSERT_EQ(cover.covers(x, y, w, h), model.covers(x, y, w, h))
                                << "hole " << hole << ", asking " << x << "," << y << " " << w << "x" << h;
        }
    }
}

// A one-pixel hole anywhere in a rectangle many tiles wide and high (edge tiles, inner
// tiles, each pixel place inside a tile) is seen by the question over the whole of it.
TEST(DrawnCover, SeesAOnePixelHoleInAnyTileOfALargeRectangle) {
    const uint32_t x0 = 3, y0 = 5, w = 45, h = 37;  // tiles 0-5 across, 0-5 down
    for (uint32_t hy = y0; hy < y0 + h; hy += 3) {
        for (uint32_t hx = x0; hx < x0 + w; hx += 2) {
            DrawnCover cover;
            PixelSet model;
            const Rect around[] = {{x0, y0, w, hy - y0},
                                   {x0, hy + 1, w, y0 + h - hy - 1},
                                   {x0, hy, hx - x0, 1},
                                   {hx + 1, hy, x0 + w - hx - 1, 1}};
            for (const Rect& a : around) {
                cover.add(a.x, a.y, a.w, a.h);
                model.add(a.x, a.y, a.w, a.h);
            }
            ASSERT_FALSE(cover.covers(x0, y0, w, h)) << "hole at " << hx << "," << hy;
            ASSERT_TRUE(cover.covers(x0, hy + 1, w, y0 + h - hy - 1) == model.covers(x0, hy + 1, w, y0 + h - hy - 1));
            ASSERT_FALSE(cover.covers(hx, y0, 1, h)) << "hole at " << hx << "," << hy;
        }
    }
}

TEST(DrawnCover, ClearForgetsEveryRowItMarked) {
    DrawnCover cover;
    cover.add(0, 0, 1024, 512);
    EXPECT_TRUE(cover.covers(0, 0, 1024, 512));
    cover.clear();
    EXPECT_FALSE(cover.covers(0, 0, 1, 1));
    EXPECT_FALSE(cover.covers(1023, 511, 1, 1));
    cover.add(10, 300, 4, 2);
    EXPECT_TRUE(cover.covers(10, 300, 4, 2));
    EXPECT_FALSE(cover.covers(10, 299, 4, 2));
    // Rows set before the second clear, and below the second mark, are gone as well.
    cover.clear();
    cover.add(0, 0, 1, 1);
    EXPECT_FALSE(cover.covers(10, 300, 4, 2));
}

}  // namespace
