// The table-driven unit walk (bases on a page boundary) against the walk that locates
// every unit through the GS addressing: the same units in the same order.

#include <gtest/gtest.h>

#include <random>

#include "gs/gs_memory.h"
#include "gs/vulkan/vk_coherence.h"

namespace {

class UnitWalks : public ::testing::TestWithParam<uint8_t> {};

TEST_P(UnitWalks, TableAndAddressWalksAgree) {
    gsEnsureSwizzleTables();
    std::mt19937 rng(GetParam());
    for (int i = 0; i < 300; ++i) {
        const uint32_t bw = 1 + rng() % 16;
        const uint32_t base = (rng() % 512) * 32;
        const uint32_t w = 1 + rng() % 200, h = 1 + rng() % 150;
        const uint32_t x = rng() % (bw * 64), y = rng() % 300;
        const TexturePageSpan r = texturePageSpan(base, bw, w, h, GetParam(), x, y);
        const std::vector<uint32_t> fast = listUnitsByTable(r), plain = listUnitsByAddress(r);
        ASSERT_FALSE(plain.empty());
        ASSERT_EQ(fast, plain) << "bw " << bw << " base " << base << " " << w << "x" << h << " at " << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, UnitWalks,
                         ::testing::Values(GSPsm::PSMCT32, GSPsm::PSMCT24, GSPsm::PSMCT16, GSPsm::PSMCT16S,
                                           GSPsm::PSMT8, GSPsm::PSMT4, GSPsm::PSMT8H, GSPsm::PSMT4HH, GSPsm::PSMZ32,
                                           GSPsm::PSMZ16, GSPsm::PSMZ16S),
                         [](const ::testing::TestParamInfo<uint8_t>& i) { return "Psm" + std::to_string(i.param); });

}  // namespace

namespace {

TEST(TextureUnitList, OneSortedEntryPerBitmapWord) {
    gsEnsureSwizzleTables();
    // A whole CT32 page: its 128 units are two full words.
    UnitList list;
    ASSERT_TRUE(textureUnitList(texturePageSpan(3 * 32, 1, 64, 32, GSPsm::PSMCT32, 0, 0), list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], std::make_pair(6u, ~uint64_t(0)));
    EXPECT_EQ(list[1], std::make_pair(7u, ~uint64_t(0)));
    // One 8 x 2 unit of page 511 and eight of page 0 (a region past the end wraps),
    // sorted by word.
    ASSERT_TRUE(textureUnitList(texturePageSpan(511 * 32, 2, 72, 2, GSPsm::PSMCT32, 56, 0), list));
    ASSERT_GE(list.size(), 2u);
    int units = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) {
            EXPECT_LT(list[i - 1].first, list[i].first);
        }
        units += __builtin_popcountll(list[i].second);
    }
    EXPECT_EQ(units, 9);
    EXPECT_LE(list.front().first, 1u);   // page 0
    EXPECT_GE(list.back().first, 1022u);  // page 511
    EXPECT_FALSE(textureUnitList(texturePageSpan(0, 1, 8, 8, 0x35, 0, 0), list));
}

}  // namespace
