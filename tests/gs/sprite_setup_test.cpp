// Sprite setup: covered rectangle, scissor and rejections, the texel-source choice,
// banding with page staging, the page cache's lifetime and the dirty marks.
#include <gtest/gtest.h>

#include "gs/cpu/sprite_setup.h"
#include "gs/cpu/texture_page_cache.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/sprite_test_rig.h"

using namespace spritetest;

namespace {

// The pixels of a 64 x 64 corner an untextured sprite changed on a zeroed memory.
std::vector<std::pair<int, int>> drawnPixels(Rig& rig) {
    // The colour is non-zero, so a drawn pixel reads back as 0x04030201 and can't be confused with
    // zeroed memory.
    rig.colour(1, 2, 3, 4);
    rig.draw();
    std::vector<std::pair<int, int>> out;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            if (rig.frame(x, y) != 0) out.emplace_back(x, y);
    return out;
}

// Both corners are inclusive, and the row-by-row order matches drawnPixels because the two vectors
// are compared element by element.
std::vector<std::pair<int, int>> rectPixels(int x0, int y0, int x1, int y1) {
    std::vector<std::pair<int, int>> out;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) out.emplace_back(x, y);
    return out;
}

}  // namespace

// Near edges round up and far edges are left out: 4 to 20 gives columns 4..19. No pixel centre
// lies between 10.6 and 10.9, yet column 11 is still expected. ofx and ofy count sixteenths of a
// pixel, so with 100 * 16 an x range of 110..120 becomes 10..19.
TEST(SpriteSetup, CoveredRectangleFollowsPixelCentres) {
    struct Case {
        float x0, y0, x1, y1;
        uint16_t ofx, ofy;
        int ex0, ey0, ex1, ey1;
    } cases[] = {
        {10.0f, 10.0f, 10.0f, 10.0f, 0, 0, 10, 10, 10, 10},     // a point still covers one pixel
        {10.6f, 5.0f, 10.9f, 7.0f, 0, 0, 11, 5, 11, 6},         // narrower than a pixel centre
        {20.0f, 30.0f, 4.0f, 2.0f, 0, 0, 4, 2, 19, 29},         // corners in either order
        {4.0f, 2.0f, 20.0f, 30.0f, 0, 0, 4, 2, 19, 29},
        {110.0f, 52.0f, 120.0f, 60.0f, 100 * 16, 50 * 16, 10, 2, 19, 9},   // XYOFFSET removed
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.rect(c.x0, c.y0, c.x1, c.y1);
        rig.ctx().ofx = c.ofx;
        rig.ctx().ofy = c.ofy;
        EXPECT_EQ(drawnPixels(rig), rectPixels(c.ex0, c.ey0, c.ex1, c.ey1)) << c.x0 << "," << c.y0;
    }
}

// No case can reach a pixel: x0 101 lies just past scax1 100, a scissor range runs backwards, or a
// test can't pass. In TEST, bit 16 alone enables the depth test with ZTST 0; bit 0 alone enables
// the alpha test with ATST 0 and AFAIL 0, which keeps both buffers.
TEST(SpriteSetup, RejectedSpritesChangeAndMarkNothing) {
    struct Case {
        const char* name;
        float x0;
        uint16_t scax0, scax1, scay0, scay1;
        uint64_t test;
    } cases[] = {
        {"left of the scissor", 101, 0, 100, 0, 100, 0},
        {"inverted scissor x", 0, 60, 50, 0, 100, 0},
        {"inverted scissor y", 0, 0, 200, 40, 30, 0},
        {"ZTST NEVER", 0, 0, 2047, 0, 2047, 1ull << 16},
        {"ATST NEVER with KEEP", 0, 0, 2047, 0, 2047, 1},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.rect(c.x0, 0.0f, 140.0f, 100.0f);
        rig.ctx().scax0 = c.scax0;
        rig.ctx().scax1 = c.scax1;
        rig.ctx().scay0 = c.scay0;
        rig.ctx().scay1 = c.scay1;
        rig.ctx().test = c.test;
        rig.ctx().zmsk = 0;
        rig.colour(9, 9, 9, 9);
        // Earlier marks are cleared so that a flag set after the draw can only come from this
        // sprite.
        rasterOf(*rig.be).committedDirtyAny = false;
        rasterOf(*rig.be).committed.clear();
        const std::vector<uint8_t> before = rig.mem;
        rig.draw();
        EXPECT_TRUE(rig.mem == before) << c.name;
        EXPECT_FALSE(rasterOf(*rig.be).committedDirtyAny) << c.name;
    }
}

// A full fbmsk protects the colour and zmsk 1 the depth. Only with both in force is there nothing
// to write, so one open buffer is enough to expect a mark.
TEST(SpriteSetup, MarksFrameAndDepthOnlyWhenWritten) {
    struct Case {
        uint32_t fbmsk;
        uint8_t zmsk;
        bool marked;
    } cases[] = {{0xFFFFFFFFu, 1, false}, {0xFFFFFFFFu, 0, true}, {0, 1, true}};
    for (const Case& c : cases) {
        Rig rig;
        rig.rect(0, 0, 16, 16);
        rig.ctx().fbmsk = c.fbmsk;
        rig.ctx().zmsk = c.zmsk;
        rasterOf(*rig.be).committedDirtyAny = false;
        rasterOf(*rig.be).committed.clear();
        rig.draw();
        EXPECT_EQ(rasterOf(*rig.be).committedDirtyAny, c.marked) << std::hex << c.fbmsk;
    }
}

// Banded lanes take whole pages of what the rows write or test: lanes storing into
// blocks of one page slow each other far below memory speed.
TEST(SpriteSetup, LanesTakeWholePagesOfWhatTheRowsTouch) {
    // A 32-bit page is 64 x 32 pixels and a 16-bit page 64 x 64, so one 16-bit buffer in use
    // raises the band to 64 rows. The first case has a 16-bit Z format but neither tests nor
    // writes it, so 32 stands. The last case only tests depth, and that already counts.
    struct Case {
        const char* name;
        uint8_t psm, zpsm;
        uint8_t zmsk;
        uint64_t test;
        int32_t bandRows;
    } cases[] = {
        {"32-bit frame", GSPsm::PSMCT32, GSPsm::PSMZ16, 1, 0, 32},
        {"16-bit frame", GSPsm::PSMCT16, GSPsm::PSMZ32, 1, 0, 64},
        {"16-bit depth written", GSPsm::PSMCT32, GSPsm::PSMZ16, 0, 0, 64},
        {"16-bit depth tested", GSPsm::PSMCT32, GSPsm::PSMZ16S, 1, (1ull << 16) | (2ull << 17), 64},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.ctx().psm = c.psm;
        rig.ctx().zpsm = c.zpsm;
        rig.ctx().zmsk = c.zmsk;
        rig.ctx().test = c.test;
        rig.rect(0, 0, 256, 128);
        SpriteSetup s;
        ASSERT_TRUE(buildSpriteSetup(rasterOf(*rig.be), rig.rec, s)) << c.name;
        EXPECT_TRUE(s.banded) << c.name;
        EXPECT_EQ(s.bandRows, c.bandRows) << c.name;
    }
}

TEST(SpriteSetup, DepthAndAlphaTestOutcomes) {
    // ZTE clear: drawn as ALWAYS, and Z still written with ZMSK 0.
    {
        Rig rig;
        rig.rect(0, 0, 4, 1);
        rig.ctx().zmsk = 0;
        rig.ctx().test = 3ull << 17;   // ZTST GREATER, but ZTE clear
        rig.rec.vertices[1].z = 0x1234;
        // The stored depth is the largest possible, so GREATER would fail for 0x1234. The pixels
        // appear only if the clear ZTE bit makes ZTST irrelevant.
        for (int x = 0; x < 4; ++x) rig.setDepth(x, 0, 0xFFFFFFFFu);
        rig.colour(0x10, 0x20, 0x30, 0x40);
        rig.draw();
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(rig.frame(x, 0), 0x40302010u);
            EXPECT_EQ(rig.depth(x, 0), 0x1234u);
        }
    }
    // The sprite's depth is vertex 1's Z truncated, low 32 bits kept.
    for (const auto& [z, stored] : {std::pair<double, uint32_t>{1234.9, 1234u}, {4294967296.0 + 77.5, 77u}}) {
        // 1234.9 is cut to 1234, not rounded up. 4294967296 + 77.5 is cut to 2^32 + 77, whose low
        // 32 bits are 77.
        Rig rig;
        rig.rect(0, 0, 1, 1);
        rig.ctx().zmsk = 0;
        rig.rec.vertices[0].z = 5.0;
        rig.rec.vertices[1].z = z;
        rig.draw();
        EXPECT_EQ(rig.depth(0, 0), stored) << z;
    }
    // ATST NEVER with FB_ONLY: colour without Z.
    {
        Rig rig;
        rig.rect(0, 0, 4, 1);
        rig.ctx().zmsk = 0;
        // Bit 0 enables the alpha test, ATST 0 fails every pixel, and AFAIL 1 in bits 12-13 lets
        // colour through but holds back Z, so depth keeps its initial zero instead of 0x55.
        rig.ctx().test = 1 | (1ull << 12);
        rig.rec.vertices[1].z = 0x55;
        rig.colour(1, 2, 3, 4);
        rig.draw();
        EXPECT_EQ(rig.frame(2, 0), 0x04030201u);
        EXPECT_EQ(rig.depth(2, 0), 0u);
    }
}

// tw and th are exponents: 9 means 512 texels. A 64 x 64 CT32 texture is expected decoded for a
// sprite of 4096 pixels but read directly for one of 64. Textures at block 0 share memory with the
// frame, so no decoded source is expected there. Block 1025 is not a multiple of the 32 blocks in
// a page, which rules out the direct path.
TEST(SpriteSetup, TexelSourceChoice) {
    struct Case {
        const char* name;
        uint8_t psm, tw, th;
        uint32_t tbp0;
        bool bilinear;
        float w, h;
        SpriteTexelSource source;
        bool pageCache;
    } cases[] = {
        {"512x512 CT32 unfiltered", GSPsm::PSMCT32, 9, 9, 1024, false, 640, 448, SpriteTexelSource::Direct32, true},
        {"512x512 CT32 filtered, big", GSPsm::PSMCT32, 9, 9, 1024, true, 640, 448, SpriteTexelSource::DecodedBilinear,
         false},
        {"512x512 CT32 filtered, small", GSPsm::PSMCT32, 9, 9, 1024, true, 64, 64, SpriteTexelSource::General, false},
        {"PSMT8 256x256 tiny sprite", GSPsm::PSMT8, 8, 8, 1024, false, 4, 4, SpriteTexelSource::DecodedNearest, false},
        {"CT32 small texture, big sprite", GSPsm::PSMCT32, 6, 6, 1024, false, 64, 64, SpriteTexelSource::DecodedNearest,
         false},
        {"CT32 small texture, small sprite", GSPsm::PSMCT32, 6, 6, 1024, false, 8, 8, SpriteTexelSource::Direct32, true},
        {"CT32 at the frame", GSPsm::PSMCT32, 6, 6, 0, false, 64, 64, SpriteTexelSource::Direct32, false},
        {"CT32 at the frame, filtered", GSPsm::PSMCT32, 6, 6, 0, true, 64, 64, SpriteTexelSource::FrameBilinear,
         false},
        {"CT32 off a page boundary", GSPsm::PSMCT32, 6, 6, 1025, false, 8, 8, SpriteTexelSource::General, false},
        {"CT16 large", GSPsm::PSMCT16, 9, 9, 1024, false, 64, 64, SpriteTexelSource::Direct16, false},
        {"PSMT8 at the frame", GSPsm::PSMT8, 6, 6, 0, false, 64, 64, SpriteTexelSource::General, false},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.texture(c.tbp0, 8, c.psm, c.tw, c.th);
        rig.st().bilinear = c.bilinear;
        rig.rect(0, 0, c.w, c.h);
        rig.uv(0, 0, c.w, c.h);
        SpriteSetup s;
        ASSERT_TRUE(buildSpriteSetup(rasterOf(*rig.be), rig.rec, s)) << c.name;
        EXPECT_EQ(int(s.source), int(c.source)) << c.name;
        EXPECT_EQ(s.texturePages != nullptr, c.pageCache) << c.name;
    }
}

// With the texture lying on the frame at v0 0, each pixel reads its own address, so lanes don't
// depend on one another. At v0 3, row 31 reads row 34, which the lane of the next band may already
// have overwritten, so banding must be refused.
TEST(SpriteSetup, BandsOnlyWhatLanesCanReadSafely) {
    struct Case {
        const char* name;
        uint32_t tbp0;
        float v0;
        bool banded, staged;
    } cases[] = {
        {"page cache staged", 1024, 0, true, true},
        {"own frame, same rows", 0, 0, true, false},
        {"own frame, rows shifted", 0, 3, false, false},
    };
    for (const Case& c : cases) {
        Rig rig;
        // Equal widths put texel (x, y) and pixel (x, y) at the same address when tbp0 is 0. With
        // fbw 10 they would part from the second row of pages on.
        rig.ctx().fbw = 8;
        rig.texture(c.tbp0, 8, GSPsm::PSMCT32, 9, 9);   // 512 x 512: read from memory
        rig.rect(0, 0, 256, 128);
        rig.uv(0, c.v0, 256, c.v0 + 128);
        SpriteSetup s;
        ASSERT_TRUE(buildSpriteSetup(rasterOf(*rig.be), rig.rec, s)) << c.name;
        EXPECT_EQ(s.source, SpriteTexelSource::Direct32) << c.name;
        EXPECT_EQ(s.banded, c.banded) << c.name;
        EXPECT_EQ(s.pagesStaged, c.staged) << c.name;
        if (c.staged) {
            // Texel columns 0..255 and rows 0..127: page columns 0-3 of page rows 0-3,
            // pages 32 + column + 8 x row.
            for (uint32_t slot = 0; slot < 256; ++slot) {
                // Slot 35 is column 3 of the first page row and must be filled; slot 36 is column
                // 4, past texel 255, and must stay empty.
                const bool want = slot >= 32 && slot < 64 && (slot & 7) < 4;
                EXPECT_EQ(s.texturePages->tags[slot], want ? slot : TexturePageCache::kEmpty) << slot;
            }
        }
    }
}

TEST(SpriteSetup, PageCacheKeepsTexturesUntilTexflush) {
    Rig rig;
    rig.texture(1024, 1, GSPsm::PSMCT32, 3, 3);
    // DECAL with TCC 1 passes the texel through unchanged, so the frame can be compared with the
    // texture's value directly.
    rig.ctx().tex0.tfx = 1;   // DECAL
    rig.ctx().tex0.tcc = 1;
    rig.rect(0, 0, 8, 8);
    rig.uv(0, 0, 8, 8);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) gsmodel::write(rig.mem.data(), GSPsm::PSMCT32, 1024, 1, x, y, 0x11111111u);
    rig.draw();
    EXPECT_EQ(rig.frame(3, 3), 0x11111111u);
    // The model writes straight into memory, so the backend isn't told of the change and the next
    // draw must still show the old texels.
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) gsmodel::write(rig.mem.data(), GSPsm::PSMCT32, 1024, 1, x, y, 0x22222222u);
    rig.draw();
    EXPECT_EQ(rig.frame(3, 3), 0x11111111u) << "a cached page shows memory as it was copied";
    rig.be->textureFlush();
    rig.draw();
    EXPECT_EQ(rig.frame(3, 3), 0x22222222u);
}
