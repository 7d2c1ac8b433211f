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

namespace {

// A rectangle is unit-aligned when its corner and its size are whole units of its
// format in both directions; PSMCT24 only through its own test.
struct AlignCase {
    uint8_t psm;
    uint32_t x, y, w, h;
    bool aligned, aligned24;
};

TEST(UnitAlignment, CornerAndSizeInWholeUnits) {
    const AlignCase cases[] = {
        {GSPsm::PSMCT32, 8, 2, 16, 4, true, false},   {GSPsm::PSMCT32, 4, 2, 16, 4, false, false},
        {GSPsm::PSMCT32, 8, 1, 16, 4, false, false},  {GSPsm::PSMCT32, 8, 2, 12, 4, false, false},
        {GSPsm::PSMCT32, 8, 2, 16, 3, false, false},  {GSPsm::PSMCT32, 0, 0, 0, 2, false, false},
        {GSPsm::PSMCT16, 16, 2, 16, 2, true, false},  {GSPsm::PSMCT16, 8, 2, 16, 2, false, false},
        {GSPsm::PSMT8, 16, 4, 16, 4, true, false},    {GSPsm::PSMT8, 16, 2, 16, 4, false, false},
        {GSPsm::PSMT4, 32, 4, 32, 4, true, false},    {GSPsm::PSMT4, 16, 4, 32, 4, false, false},
        {GSPsm::PSMCT24, 8, 2, 8, 2, false, true},    {GSPsm::PSMCT24, 4, 2, 8, 2, false, false},
        {GSPsm::PSMCT24, 8, 1, 8, 2, false, false},   {GSPsm::PSMCT24, 8, 2, 8, 0, false, false},
    };
    for (const AlignCase& c : cases) {
        EXPECT_EQ(isUnitAligned(c.psm, c.x, c.y, c.w, c.h), c.aligned)
            << int(c.psm) << " " << c.x << "," << c.y << " " << c.w << "x" << c.h;
        EXPECT_EQ(isUnitAligned24(c.psm, c.x, c.y, c.w, c.h), c.aligned24)
            << int(c.psm) << " " << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
}

}  // namespace
