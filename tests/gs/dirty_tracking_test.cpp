#include "gs/cpu/dirty_tracking.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/texture_page_cache.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/gs_memory_model.h"

namespace {

class DirtyTrackingTest : public ::testing::Test {
protected:
    std::vector<uint8_t> mem = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    void SetUp() override { be->attachMemory(mem.data(), kGSMemorySize); }

    std::set<uint32_t> markedPages() const {
        std::set<uint32_t> s;
        for (uint32_t p = 0; p < 512; ++p)
            if (rasterOf(*be).committed.pageMarked(p)) s.insert(p);
        return s;
    }
};

TEST_F(DirtyTrackingTest, LargePageAlignedRectanglesMarkWholePages) {
    rasterOf(*be).markWrittenRect(GSPsm::PSMCT32, 0, 2, 0, 0, 128, 64);
    EXPECT_EQ(markedPages(), (std::set<uint32_t>{0, 1, 2, 3}));
    for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(rasterOf(*be).committed.blockMasks[p], 0xFFFFFFFFu);
    EXPECT_TRUE(rasterOf(*be).committedDirtyAny);

    be->reset();
    rasterOf(*be).markWrittenRect(GSPsm::PSMCT32, 0, 10, 0, 0, 640, 448);
    const std::set<uint32_t> pages = markedPages();
    EXPECT_EQ(pages.size(), 140u);
    EXPECT_EQ(*pages.rbegin(), 139u);

    be->reset();
    rasterOf(*be).markWrittenRect(GSPsm::PSMCT32, 0, 16, 0, 0, 1024, 1024);
    EXPECT_EQ(markedPages().size(), 512u);
}

TEST_F(DirtyTrackingTest, OnePageRectangleMarksItsBlocksThroughTheArrangement) {
    rasterOf(*be).markWrittenRect(GSPsm::PSMCT32, 0, 2, 0, 0, 64, 32);
    EXPECT_EQ(markedPages(), (std::set<uint32_t>{0}));
    EXPECT_EQ(rasterOf(*be).committed.blockMasks[0], 0xFFFFFFFFu);
    be->reset();
    // The top-left 16 x 8 pixels are blocks 0 and 1; in PSMZ32 blocks 24 and 25.
    rasterOf(*be).markWrittenRect(GSPsm::PSMCT32, 64, 1, 0, 0, 16, 8);
    EXPECT_EQ(rasterOf(*be).committed.blockMasks[2], 0x3u);
    rasterOf(*be).markWrittenRect(GSPsm::PSMZ32, 64, 1, 0, 0, 16, 8);
    EXPECT_EQ(rasterOf(*be).committed.blockMasks[2], 0x3u | (0x3u << 24));
}

TEST_F(DirtyTrackingTest, EmptyRectanglesMarkNothing) {
    rasterOf(*be).markWrittenRect(GSPsm::PSMCT32, 0, 1, 0, 0, 0, 10);
    rasterOf(*be).markWrittenRect(GSPsm::PSMCT32, 0, 1, 0, 0, 10, 0);
    rasterOf(*be).markWrittenRect(0x03, 0, 1, 0, 0, 10, 10);   // no layout: nothing to mark
    EXPECT_TRUE(rasterOf(*be).committed.empty());
    EXPECT_FALSE(rasterOf(*be).committedDirtyAny);
}

// Below whole-page size the marks are exactly the blocks holding the rectangle's
// pixels, by the independent layout model.
TEST_F(DirtyTrackingTest, MarksEqualTheBlocksOfTheRectanglesPixels) {
    gsmodel::Rng rng(9);
    for (const gsmodel::Format& f : gsmodel::kFormats) {
        for (int i = 0; i < 40; ++i) {
            const uint32_t base = (i % 2) ? rng.next() % 16384 : (rng.next() % 512) * 32;
            const uint32_t bw = 1 + rng.next() % 10;
            const uint32_t x = rng.next() % 300, y = rng.next() % 300;
            const uint32_t w = 1 + rng.next() % (2 * f.pageW - 1), h = 1 + rng.next() % (3 * f.pageH);
            SCOPED_TRACE(testing::Message() << f.name << " base " << base << " bw " << bw << " rect " << x << ","
                                            << y << " " << w << "x" << h);
            be->reset();
            rasterOf(*be).markWrittenRect(f.psm, base, bw, x, y, w, h);
            std::set<uint32_t> want;
            for (uint32_t yy = y; yy < y + h; ++yy)
                for (uint32_t xx = x; xx < x + w; ++xx) want.insert(gsmodel::place(f, base, bw, xx, yy).byte / 256);
            std::set<uint32_t> got;
            for (uint32_t b = 0; b < 16384; ++b)
                if (rasterOf(*be).committed.blockMarked(b)) got.insert(b);
            ASSERT_EQ(got, want);
        }
    }
}

TEST_F(DirtyTrackingTest, FootprintsUsePairsThenPages) {
    TextureFootprint small;
    computeTextureFootprint(small, GSPsm::PSMCT32, 0, 1, 16, 8);   // blocks 0 and 1
    ASSERT_EQ(small.count, 1u);
    EXPECT_EQ(small.pages[0], 0);
    EXPECT_EQ(small.blockMasks[0], 0x3u);

    // A draw into other blocks of that page leaves it fresh; into its blocks, stale.
    rasterOf(*be).markWrittenRect(GSPsm::PSMCT32, 0, 1, 32, 0, 8, 8);
    EXPECT_FALSE(rasterOf(*be).isFootprintStale(small));
    rasterOf(*be).markWrittenRect(GSPsm::PSMCT32, 0, 1, 8, 0, 1, 1);
    EXPECT_TRUE(rasterOf(*be).isFootprintStale(small));

    TextureFootprint big;
    computeTextureFootprint(big, GSPsm::PSMCT32, 0, 20, 1280, 32);   // 20 pages
    EXPECT_EQ(big.count, TextureFootprint::kPageMode);
    for (uint32_t p = 0; p < 20; ++p) EXPECT_TRUE((big.pageBitmap[p >> 6] >> (p & 63)) & 1) << p;
    EXPECT_FALSE((big.pageBitmap[0] >> 20) & 1);
    be->reset();
    rasterOf(*be).markWrittenRect(GSPsm::PSMCT32, 19 * 32, 1, 0, 0, 1, 1);   // any block of a page counts
    EXPECT_TRUE(rasterOf(*be).isFootprintStale(big));
    be->reset();
    EXPECT_FALSE(rasterOf(*be).isFootprintStale(big));   // nothing committed

    TextureFootprint none;
    computeTextureFootprint(none, GSPsm::PSMCT32, 0, 1, 0, 8);
    EXPECT_EQ(none.count, 0u);
}

TEST_F(DirtyTrackingTest, TextureFlushCommitsPendingAndEmptiesPageCopies) {
    TexturePageCache& sprites = texturePageCacheFor(&rasterOf(*be));
    sprites.tags[3] = 0x6000;
    GSPageCache& own = rasterOf(*be).pageCache;
    gsFetchTexel(&own, mem.data(), GSPsm::PSMCT32, 0, 1, 0, 0);
    ASSERT_EQ(own.tag, 0u);

    be->writePixel(GSPsm::PSMCT32, 0, 1, 0, 0, 1);
    EXPECT_FALSE(rasterOf(*be).committedDirtyAny);
    EXPECT_FALSE(rasterOf(*be).pending.empty());
    be->textureFlush();
    EXPECT_EQ(own.tag, GSPageCache::kEmpty);
    EXPECT_EQ(sprites.tags[3], TexturePageCache::kEmpty);
    EXPECT_TRUE(rasterOf(*be).pending.empty());
    // Committed and purged in one go: nothing is left marked.
    EXPECT_TRUE(rasterOf(*be).committed.empty());
    EXPECT_FALSE(rasterOf(*be).committedDirtyAny);
}

TEST_F(DirtyTrackingTest, InvalidateAllCountsEveryBlockWritten) {
    const uint64_t epoch = rasterOf(*be).cacheEpoch, clutGen = rasterOf(*be).clutGeneration, serial = rasterOf(*be).serialCounter;
    rasterOf(*be).pageCache.tag = 0;
    be->invalidateAllTextures();
    EXPECT_EQ(rasterOf(*be).pageCache.tag, GSPageCache::kEmpty);
    EXPECT_EQ(rasterOf(*be).cacheEpoch, epoch + 1);
    EXPECT_EQ(rasterOf(*be).clutGeneration, clutGen + 1);
    EXPECT_EQ(rasterOf(*be).serialCounter, serial + 1);
    EXPECT_TRUE(rasterOf(*be).committedDirtyAny);
    for (uint32_t b : {0u, 8191u, 16383u}) {
        EXPECT_TRUE(rasterOf(*be).committed.blockMarked(b));
        EXPECT_TRUE(rasterOf(*be).pending.blockMarked(b));
    }
    TextureFootprint fp;
    computeTextureFootprint(fp, GSPsm::PSMT8, 1000, 2, 16, 16);
    EXPECT_TRUE(rasterOf(*be).isFootprintStale(fp));
    // The pending half makes the next TEXFLUSH purge again.
    be->textureFlush();
    EXPECT_TRUE(rasterOf(*be).pending.empty());
    EXPECT_FALSE(rasterOf(*be).committedDirtyAny);
}

}  // namespace
