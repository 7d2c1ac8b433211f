// Page spans, page maps on the ring of 512 pages, and the two texture hashes.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "gs/gs_memory.h"
#include "gs/vulkan/vk_pages.h"

namespace {

TEST(TexturePageSpan, A640x448FrameIsTenPagesByFourteenRows) {
    const TexturePageSpan s = texturePageSpan(0, 10, 640, 448, GSPsm::PSMCT32, 0, 0);
    EXPECT_TRUE(s.valid);
    EXPECT_TRUE(s.wholePages);
    EXPECT_EQ(s.firstPage, 0u);
    EXPECT_EQ(s.endPage, 140u);
}

struct SpanCase {
    const char* name;
    uint32_t base, bw, w, h;
    uint8_t psm;
    uint32_t x0, y0;
    uint8_t valid, whole;
    uint32_t first, end;
};

class TexturePageSpans : public ::testing::TestWithParam<SpanCase> {};

TEST_P(TexturePageSpans, PagesAndWholeness) {
    const SpanCase& c = GetParam();
    const TexturePageSpan s = texturePageSpan(c.base, c.bw, c.w, c.h, c.psm, c.x0, c.y0);
    EXPECT_EQ(s.valid, c.valid);
    EXPECT_EQ(s.wholePages, c.whole);
    EXPECT_EQ(s.firstPage, c.first);
    EXPECT_EQ(s.endPage, c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TexturePageSpans,
    ::testing::Values(
        SpanCase{"ZeroWidthIsInvalid", 0, 10, 0, 448, GSPsm::PSMCT32, 0, 0, 0, 0, 0, 0},
        SpanCase{"ZeroBufferWidthIsInvalid", 0, 0, 64, 32, GSPsm::PSMCT32, 0, 0, 0, 0, 0, 0},
        // One page row: the x offset picks the first page.
        SpanCase{"OffsetInsideOneRow", 32 * 5, 4, 16, 8, GSPsm::PSMCT32, 130, 3, 1, 0, 7, 8},
        // Two page rows: the span starts at the row's first page.
        SpanCase{"OffsetOverTwoRows", 0, 4, 16, 8, GSPsm::PSMCT32, 130, 30, 1, 0, 0, 7},
        SpanCase{"Ct24NeverWholePages", 0, 1, 64, 32, GSPsm::PSMCT24, 0, 0, 1, 0, 0, 1},
        SpanCase{"Ct16PagesAre64x64", 0, 2, 128, 64, GSPsm::PSMCT16, 0, 0, 1, 1, 0, 2},
        SpanCase{"T8PagesAre128x64", 0, 2, 128, 64, GSPsm::PSMT8, 0, 0, 1, 1, 0, 1},
        SpanCase{"T4PagesAre128x128", 0, 2, 128, 128, GSPsm::PSMT4, 0, 0, 1, 1, 0, 1},
        SpanCase{"MisalignedBaseIsNotWhole", 1, 1, 64, 32, GSPsm::PSMCT32, 0, 0, 1, 0, 0, 1},
        SpanCase{"NotReducedModulo512", 32 * 500, 10, 640, 64, GSPsm::PSMCT32, 0, 0, 1, 1, 500, 520}),
    [](const ::testing::TestParamInfo<SpanCase>& i) { return std::string(i.param.name); });

TEST(PageRanges, OverlapOnTheRing) {
    EXPECT_TRUE(pageRangesOverlap(500, 520, 2, 5));   // the first range wraps to 0-7
    EXPECT_TRUE(pageRangesOverlap(2, 5, 500, 520));
    EXPECT_FALSE(pageRangesOverlap(500, 520, 8, 20));
    EXPECT_FALSE(pageRangesOverlap(0, 10, 10, 20));   // end is exclusive
    EXPECT_TRUE(pageRangesOverlap(9, 10, 0, 10));
}

TEST(PageMaps, MarkAndTestWrapAround) {
    PageMap m{};
    markPageRange(m, 510, 4);  // 510, 511, 0, 1
    EXPECT_TRUE(testBit(m, 511));
    EXPECT_TRUE(testBit(m, 1));
    EXPECT_FALSE(testBit(m, 2));
    EXPECT_TRUE(pagesIntersect(m, 1, 2));
    EXPECT_FALSE(pagesIntersect(m, 2, 509));
    EXPECT_TRUE(pagesIntersect(m, 508, 513));  // past 511 means page 0
    EXPECT_FALSE(pagesIntersect(m, 5, 5));     // empty range
    PageMap one{};
    setBit(one, 300);
    EXPECT_TRUE(pagesIntersect(one, 301, 301 + 512));  // a whole ring sees every page
    PageMap all{};
    markPageRange(all, 7, 600);
    for (uint64_t w : all) EXPECT_EQ(w, ~uint64_t(0));
}

TEST(PageCounts, RoundUpToWholePageRows) {
    EXPECT_EQ(pageCount(10, 448, GSPsm::PSMCT32), 140u);
    EXPECT_EQ(pageCount(10, 1, GSPsm::PSMCT32), 10u);   // at least one page row
    EXPECT_EQ(pageCount(10, 33, GSPsm::PSMCT32), 20u);
    EXPECT_EQ(pageCount(10, 448, GSPsm::PSMCT16), 70u);
    EXPECT_EQ(pageCount(0, 32, GSPsm::PSMCT32), 1u);    // width 0 counts as 1
    EXPECT_EQ(pageCount(4, 129, GSPsm::PSMT4), 8u);
}

TEST(ClutPageSpans, CsmOneAndTwoRegions) {
    GSTex0 t;
    GSTexClut c;
    t.psm = GSPsm::PSMT8;
    t.cbp = 64;
    t.cpsm = GSPsm::PSMCT32;
    TexturePageSpan s = clutPageSpan(t, c);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.width, 16u);
    EXPECT_EQ(s.height, 16u);
    EXPECT_EQ(s.firstPage, 2u);
    t.psm = GSPsm::PSMT4;
    s = clutPageSpan(t, c);
    EXPECT_EQ(s.width, 8u);
    EXPECT_EQ(s.height, 2u);
    t.csm = 1;
    c.cbw = 4;
    c.cou = 3;
    c.cov = 40;
    s = clutPageSpan(t, c);
    EXPECT_EQ(s.x0, 48u);
    EXPECT_EQ(s.y0, 40u);
    EXPECT_EQ(s.width, 16u);
    EXPECT_EQ(s.height, 1u);
    EXPECT_EQ(s.bufferWidth, 4u);
    t.psm = GSPsm::PSMCT32;
    EXPECT_FALSE(clutPageSpan(t, c).valid);
}

TEST(TextureContentHash, DependsOnEveryTexelAndTheShape) {
    std::vector<uint32_t> texels(16 * 16 + 3);
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint32_t(i * 2654435761u) ^ 0x40000000u;
    const TextureHash base = textureContentHash(16, 16, texels.data());
    EXPECT_EQ(base.a, textureContentHash(16, 16, texels.data()).a);
    // Same texels, other shape.
    const TextureHash other = textureContentHash(32, 8, texels.data());
    EXPECT_NE(base.a, other.a);
    EXPECT_NE(base.b, other.b);
    // One texel in the 8-wide body and one in the tail of an odd count.
    for (size_t at : {size_t(0), size_t(7), size_t(200), size_t(255)}) {
        std::vector<uint32_t> changed(texels.begin(), texels.begin() + 256);
        changed[at] ^= 1;
        // Lanes 2 and 3 reach only one of the two halves: the pair differs.
        const TextureHash h = textureContentHash(16, 16, changed.data());
        EXPECT_TRUE(h.a != base.a || h.b != base.b) << at;
    }
    const TextureHash odd = textureContentHash(259, 1, texels.data());
    std::vector<uint32_t> tail(texels);
    tail[258] ^= 0x100;
    EXPECT_NE(textureContentHash(259, 1, tail.data()).a, odd.a);
}

TEST(TextureContentHash, AlphaRangeOfTheTopBytes) {
    std::vector<uint32_t> texels(21, 0x80112233u);
    texels[5] = 0x05FFFFFFu;   // the second half of the first block of eight
    texels[10] = 0xB0000000u;  // the second block
    texels[20] = 0x03000000u;  // in the tail
    TextureHash h = textureContentHash(21, 1, texels.data());
    EXPECT_EQ(h.alphaMin, 0x03);
    EXPECT_EQ(h.alphaMax, 0xB0);
    h = textureContentHash(20, 1, texels.data());
    EXPECT_EQ(h.alphaMin, 0x05);
    texels[19] = 0xC0000000u;  // a tail of four
    EXPECT_EQ(textureContentHash(20, 1, texels.data()).alphaMax, 0xC0);
    const TextureHash none = textureContentHash(0, 4, texels.data());
    EXPECT_EQ(none.alphaMin, 0);
    EXPECT_EQ(none.alphaMax, 0);
}

TEST(TextureKeyHash, EveryInputTakesPart) {
    const uint64_t k = textureKeyHash(1, 2, 16, 16, 0);
    EXPECT_NE(k, textureKeyHash(1, 2, 16, 16, 1));
    EXPECT_NE(k, textureKeyHash(1, 2, 16, 8, 0));
    EXPECT_NE(k, textureKeyHash(1, 3, 16, 16, 0));
    EXPECT_NE(k, textureKeyHash(0, 2, 16, 16, 0));
    // The final fold: v ^ (v >> 31).
    const uint64_t v = ((uint64_t(16) << 32 | 16) * 0xBF58476D1CE4E5B9ull) ^ (2 * 0x9E3779B97F4A7C15ull) ^ 1;
    EXPECT_EQ(k, v ^ (v >> 31));
}

}  // namespace

// Page runs marked word by word against a page-by-page model: word edges, runs past the
// ring's end, starts not reduced modulo 512, and marks over earlier marks.
TEST(PageMaps, MarkedRunsMatchPageByPageMarks) {
    const uint32_t starts[] = {0, 1, 62, 63, 64, 65, 127, 128, 200, 447, 448, 500, 510, 511, 512, 575, 1023, 1500};
    const uint32_t counts[] = {0, 1, 2, 63, 64, 65, 66, 127, 128, 129, 140, 300, 448, 510, 511, 512, 600};
    for (uint32_t before : {0u, 1u}) {
        for (uint32_t first : starts) {
            for (uint32_t count : counts) {
                PageMap fast{}, plain{};
                if (before != 0) {
                    fast[3] = plain[3] = 0x8000000000000001ull;  // pages 192 and 255
                    fast[7] = plain[7] = 0x0F0ull;
                }
                markPageRange(fast, first, count);
                for (uint32_t k = 0; k < std::min(count, kPageRing); ++k) setBit(plain, (first + k) & (kPageRing - 1));
                ASSERT_EQ(fast, plain) << "first " << first << " count " << count << " before " << before;
            }
        }
    }
}
