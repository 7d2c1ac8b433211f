/*
 * Checks how writes to GS memory are recorded as marked blocks and pages, and how texture caches
 * are judged stale from those marks. Most tests mark a rectangle straight on the rasteriser state
 * inside a backend, then read the committed change set back as page numbers, block masks or a
 * footprint comparison. The last two go through the backend's own calls, where a pixel write stays
 * pending until a texture flush. Marks accumulate in the shared state, so a test calls reset
 * between independent cases.
 */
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
    // Declaration order matters here: the backend is given a pointer into mem and raster refers
    // into the backend, so mem must be built first and destroyed last.
    std::vector<uint8_t> mem = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    GSCpuRaster& raster = rasterOf(*be);
    void SetUp() override { be->attachMemory(mem.data(), kGSMemorySize); }

    // Memory is 512 pages of 32 blocks, and a page counts as soon as one of its blocks is marked.
    std::set<uint32_t> markedPages() const {
        std::set<uint32_t> s;
        for (uint32_t p = 0; p < 512; ++p)
            if (raster.committed.pageMarked(p)) s.insert(p);
        return s;
    }
};

TEST_F(DirtyTrackingTest, LargePageAlignedRectanglesMarkWholePages) {
    // A PSMCT32 page is 64 x 32 pixels and the buffer is 2 pages wide, so 128 x 64 covers 2 x 2
    // pages, numbered 0 to 3.
    raster.markWrittenRect(GSPsm::PSMCT32, 0, 2, 0, 0, 128, 64);
    EXPECT_EQ(markedPages(), (std::set<uint32_t>{0, 1, 2, 3}));
    for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(raster.committed.blockMasks[p], 0xFFFFFFFFu);
    EXPECT_TRUE(raster.committedDirtyAny);

    be->reset();
    // 640 / 64 = 10 pages across and 448 / 32 = 14 down give 140 pages, the last being 139.
    raster.markWrittenRect(GSPsm::PSMCT32, 0, 10, 0, 0, 640, 448);
    const std::set<uint32_t> pages = markedPages();
    EXPECT_EQ(pages.size(), 140u);
    EXPECT_EQ(*pages.rbegin(), 139u);

    be->reset();
    // 16 x 32 pages is the whole of memory.
    raster.markWrittenRect(GSPsm::PSMCT32, 0, 16, 0, 0, 1024, 1024);
    EXPECT_EQ(markedPages().size(), 512u);
}

TEST_F(DirtyTrackingTest, OnePageRectangleMarksItsBlocksThroughTheArrangement) {
    raster.markWrittenRect(GSPsm::PSMCT32, 0, 2, 0, 0, 64, 32);
    EXPECT_EQ(markedPages(), (std::set<uint32_t>{0}));
    EXPECT_EQ(raster.committed.blockMasks[0], 0xFFFFFFFFu);
    be->reset();
    // The top-left 16 x 8 pixels are blocks 0 and 1; in PSMZ32 blocks 24 and 25.
    raster.markWrittenRect(GSPsm::PSMCT32, 64, 1, 0, 0, 16, 8);
    // Base 64 is in blocks, and 64 / 32 puts the rectangle in page 2.
    EXPECT_EQ(raster.committed.blockMasks[2], 0x3u);
    // There is no reset before this call, so the depth blocks join the colour blocks in the same
    // mask.
    raster.markWrittenRect(GSPsm::PSMZ32, 64, 1, 0, 0, 16, 8);
    EXPECT_EQ(raster.committed.blockMasks[2], 0x3u | (0x3u << 24));
}

TEST_F(DirtyTrackingTest, EmptyRectanglesMarkNothing) {
    raster.markWrittenRect(GSPsm::PSMCT32, 0, 1, 0, 0, 0, 10);
    raster.markWrittenRect(GSPsm::PSMCT32, 0, 1, 0, 0, 10, 0);
    raster.markWrittenRect(0x03, 0, 1, 0, 0, 10, 10);   // no layout: nothing to mark
    EXPECT_TRUE(raster.committed.empty());
    EXPECT_FALSE(raster.committedDirtyAny);
}

// Below whole-page size the marks are exactly the blocks holding the rectangle's
// pixels, by the independent layout model.
TEST_F(DirtyTrackingTest, MarksEqualTheBlocksOfTheRectanglesPixels) {
    gsmodel::Rng rng(9);
    for (const gsmodel::Format& f : gsmodel::kFormats) {
        for (int i = 0; i < 40; ++i) {
            // Odd rounds start at any block, even ones on a page boundary, since a page is 32
            // blocks.
            const uint32_t base = (i % 2) ? rng.next() % 16384 : (rng.next() % 512) * 32;
            const uint32_t bw = 1 + rng.next() % 10;
            const uint32_t x = rng.next() % 300, y = rng.next() % 300;
            const uint32_t w = 1 + rng.next() % (2 * f.pageW - 1), h = 1 + rng.next() % (3 * f.pageH);
            SCOPED_TRACE(testing::Message() << f.name << " base " << base << " bw " << bw << " rect " << x << ","
                                            << y << " " << w << "x" << h);
            be->reset();
            raster.markWrittenRect(f.psm, base, bw, x, y, w, h);
            // The model gives a byte address for each pixel; dividing by the 256 bytes of a block
            // gives the block number.
            std::set<uint32_t> want;
            for (uint32_t yy = y; yy < y + h; ++yy)
                for (uint32_t xx = x; xx < x + w; ++xx) want.insert(gsmodel::place(f, base, bw, xx, yy).byte / 256);
            std::set<uint32_t> got;
            for (uint32_t b = 0; b < 16384; ++b)
                if (raster.committed.blockMarked(b)) got.insert(b);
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
    raster.markWrittenRect(GSPsm::PSMCT32, 0, 1, 32, 0, 8, 8);
    // Pixel (32, 0) is in block 16 of page 0, outside the mask 0x3. The next write, at x = 8, hits
    // block 1.
    EXPECT_FALSE(raster.isFootprintStale(small));
    raster.markWrittenRect(GSPsm::PSMCT32, 0, 1, 8, 0, 1, 1);
    EXPECT_TRUE(raster.isFootprintStale(small));

    TextureFootprint big;
    // At this size the footprint drops its page and mask pairs for one bit per page, with page p
    // at bit p % 64 of word p / 64.
    computeTextureFootprint(big, GSPsm::PSMCT32, 0, 20, 1280, 32);   // 20 pages
    EXPECT_EQ(big.count, TextureFootprint::kPageMode);
    for (uint32_t p = 0; p < 20; ++p) EXPECT_TRUE((big.pageBitmap[p >> 6] >> (p & 63)) & 1) << p;
    EXPECT_FALSE((big.pageBitmap[0] >> 20) & 1);
    be->reset();
    raster.markWrittenRect(GSPsm::PSMCT32, 19 * 32, 1, 0, 0, 1, 1);   // any block of a page counts
    EXPECT_TRUE(raster.isFootprintStale(big));
    be->reset();
    EXPECT_FALSE(raster.isFootprintStale(big));   // nothing committed

    TextureFootprint none;
    computeTextureFootprint(none, GSPsm::PSMCT32, 0, 1, 0, 8);
    EXPECT_EQ(none.count, 0u);
}

TEST_F(DirtyTrackingTest, TextureFlushCommitsPendingAndEmptiesPageCopies) {
    TexturePageCache& sprites = texturePageCacheFor(&raster);
    // Plant a tag by hand so that the flush has something to empty in this cache too.
    sprites.tags[3] = 0x6000;
    GSPageCache& own = raster.pageCache;
    // The fetch loads page 0 into the rasteriser's own page copy, which the flush must then drop.
    gsFetchTexel(&own, mem.data(), GSPsm::PSMCT32, 0, 1, 0, 0);
    ASSERT_EQ(own.tag, 0u);

    be->writePixel(GSPsm::PSMCT32, 0, 1, 0, 0, 1);
    EXPECT_FALSE(raster.committedDirtyAny);
    EXPECT_FALSE(raster.pending.empty());
    be->textureFlush();
    EXPECT_EQ(own.tag, GSPageCache::kEmpty);
    EXPECT_EQ(sprites.tags[3], TexturePageCache::kEmpty);
    EXPECT_TRUE(raster.pending.empty());
    // Committed and purged in one go: nothing is left marked.
    EXPECT_TRUE(raster.committed.empty());
    EXPECT_FALSE(raster.committedDirtyAny);
}

TEST_F(DirtyTrackingTest, InvalidateAllCountsEveryBlockWritten) {
    // Taken before the call, because the test checks that each counter moves by exactly one.
    const uint64_t epoch = raster.cacheEpoch, clutGen = raster.clutGeneration, serial = raster.serialCounter;
    raster.pageCache.tag = 0;
    be->invalidateAllTextures();
    EXPECT_EQ(raster.pageCache.tag, GSPageCache::kEmpty);
    EXPECT_EQ(raster.cacheEpoch, epoch + 1);
    EXPECT_EQ(raster.clutGeneration, clutGen + 1);
    EXPECT_EQ(raster.serialCounter, serial + 1);
    EXPECT_TRUE(raster.committedDirtyAny);
    for (uint32_t b : {0u, 8191u, 16383u}) {
        EXPECT_TRUE(raster.committed.blockMarked(b));
        EXPECT_TRUE(raster.pending.blockMarked(b));
    }
    // An arbitrary texture that was never drawn over must still be stale.
    TextureFootprint fp;
    computeTextureFootprint(fp, GSPsm::PSMT8, 1000, 2, 16, 16);
    EXPECT_TRUE(raster.isFootprintStale(fp));
    // The pending half makes the next TEXFLUSH purge again.
    be->textureFlush();
    EXPECT_TRUE(raster.pending.empty());
    EXPECT_FALSE(raster.committedDirtyAny);
}

}  // namespace
