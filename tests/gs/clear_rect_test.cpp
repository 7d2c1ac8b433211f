/*
 * Checks the rectangle clear against a plain model that visits each pixel. The fixture fills GS
 * memory with random bytes and attaches it to the backend, which writes straight into that vector;
 * the main test works out the wanted memory first, clears, then compares the whole of it, so stray
 * writes outside the rectangle show as well. The other tests look at the page and block marks a
 * clear leaves and at the inputs it refuses.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/gs_memory_model.h"

namespace {

class ClearRectTest : public ::testing::Test {
protected:
    // The backend is given a pointer into this vector, so it must not be resized; being declared
    // first, it also outlives the backend.
    std::vector<uint8_t> mem = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    void SetUp() override {
        gsmodel::Rng(21).fill(mem);
        be->attachMemory(mem.data(), kGSMemorySize);
    }
    // Scissor bounds are inclusive: x0 = 0 and x1 = 639 cover 640 pixels.
    static GSDrawContext context(uint8_t psm, uint32_t fbp, uint32_t fbw, uint16_t x0, uint16_t x1, uint16_t y0,
                                 uint16_t y1, uint32_t fbmsk = 0, uint64_t fba = 0) {
        GSDrawContext c;
        c.psm = psm;
        c.fbp = fbp;
        c.fbw = fbw;
        c.scax0 = x0, c.scax1 = x1, c.scay0 = y0, c.scay1 = y1;
        c.fbmsk = fbmsk;
        c.fba = fba;
        return c;
    }
    // What the clear must leave: every pixel of the rectangle through the model.
    std::vector<uint8_t> expected(const GSDrawContext& c, uint32_t value, uint32_t keepMask) const {
        std::vector<uint8_t> e = mem;
        // 24-bit pixels go through the 32-bit layout, so the top byte is visible and keepMask can
        // preserve it.
        const uint8_t modelPsm = c.psm == GSPsm::PSMCT24 ? GSPsm::PSMCT32 : c.psm;
        // An inverted scissor shrinks to its first column and row: x 9..2 and y 4..1 leave the
        // single pixel (9, 4).
        const uint32_t x1 = std::max(c.scax0, c.scax1), y1 = std::max(c.scay0, c.scay1);
        for (uint32_t y = c.scay0; y <= y1; ++y)
            for (uint32_t x = c.scax0; x <= x1; ++x) {
                // fbp counts pages and the model takes blocks, 32 to a page.
                const uint32_t old = gsmodel::read(e.data(), modelPsm, c.fbp * 32, c.fbw, x, y);
                gsmodel::write(e.data(), modelPsm, c.fbp * 32, c.fbw, x, y, (old & keepMask) | (value & ~keepMask));
            }
        return e;
    }
};

struct ClearCase {
    const char* name;
    uint8_t psm;
    uint32_t fbp, fbw;
    uint16_t x0, x1, y0, y1;
    uint32_t fbmsk;
    uint64_t fba;
    uint32_t rgba;
    uint32_t stored;   // the value written
    uint32_t keep;     // bits that keep their old value
};

TEST_F(ClearRectTest, ClearsMatchThePixelByPixelResult) {
    const ClearCase cases[] = {
        {"full screen black", GSPsm::PSMCT32, 0, 10, 0, 639, 0, 447, 0, 0, 0, 0, 0},
        {"ragged left edge", GSPsm::PSMCT32, 0, 10, 8, 639, 0, 447, 0, 0, 0x80402010, 0x80402010, 0},
        {"ragged all round", GSPsm::PSMCT32, 70, 8, 3, 300, 5, 100, 0, 0, 0x11223344, 0x11223344, 0},
        {"smaller than a page", GSPsm::PSMCT32, 3, 2, 10, 40, 3, 20, 0, 0, 0xCAFEBABE, 0xCAFEBABE, 0},
        {"masked alpha", GSPsm::PSMCT32, 0, 4, 0, 200, 0, 100, 0xFF000000, 0, 0x11223344, 0x11223344, 0xFF000000},
        {"ct24 keeps alpha", GSPsm::PSMCT24, 0, 10, 0, 639, 0, 63, 0, 0, 0x11223344, 0x223344, 0xFF000000},
        {"fba on ct32", GSPsm::PSMCT32, 0, 1, 0, 7, 0, 7, 0, 1, 0x00123456, 0x80123456, 0},
        {"fba ignored on ct24", GSPsm::PSMCT24, 0, 1, 0, 7, 0, 7, 0, 1, 0x00123456, 0x123456, 0xFF000000},
        {"ct16 alpha 0x40", GSPsm::PSMCT16, 0, 10, 0, 639, 0, 99, 0, 0, 0x40F88040, 0x8000 | 0x1F << 10 | 0x10 << 5 | 8, 0},
        {"ct16 alpha 0x3f", GSPsm::PSMCT16S, 32, 3, 5, 100, 7, 90, 0, 0, 0x3FFFFFFF, 0x7FFF, 0},
        {"ct16 fba", GSPsm::PSMCT16, 0, 2, 0, 20, 0, 20, 0, 1, 0x00000000, 0x8000, 0},
        {"ct16 masked red", GSPsm::PSMCT16, 0, 2, 0, 20, 0, 20, 0x1F, 0, 0xFFFFFFFF, 0xFFFF, 0x1F},
        {"inverted scissor", GSPsm::PSMCT32, 0, 1, 9, 2, 4, 1, 0, 0, 0x1, 0x1, 0},
        {"wraps past the end", GSPsm::PSMCT32, 500, 4, 0, 255, 0, 127, 0, 0, 0x7, 0x7, 0},
    };
    for (const ClearCase& c : cases) {
        SCOPED_TRACE(c.name);
        const GSDrawContext ctx = context(c.psm, c.fbp, c.fbw, c.x0, c.x1, c.y0, c.y1, c.fbmsk, c.fba);
        // Has to come before the clear, which changes mem in place. The cases run one after
        // another on the same memory, each starting from what the last one left.
        const std::vector<uint8_t> want = expected(ctx, c.stored, c.keep);
        EXPECT_TRUE(be->clearRect(ctx, c.rgba));
        ASSERT_TRUE(mem == want);
    }
}

TEST_F(ClearRectTest, FullScreenClearMarksItsPages) {
    EXPECT_TRUE(be->clearRect(context(GSPsm::PSMCT32, 0, 10, 0, 639, 0, 447), 0));
    // 640 x 448 pixels in 64 x 32 pages make 10 * 14 = 140 pages, each with all 32 blocks marked.
    for (uint32_t p = 0; p < 140; ++p) EXPECT_EQ(rasterOf(*be).committed.blockMasks[p], 0xFFFFFFFFu) << p;
    EXPECT_FALSE(rasterOf(*be).committed.pageMarked(140));
    for (uint32_t i = 0; i < 140 * kGSPageBytes; ++i) ASSERT_EQ(mem[i], 0) << i;
}

TEST_F(ClearRectTest, OtherFormatsRefuseButStillMark) {
    for (uint8_t psm : {GSPsm::PSMZ32, GSPsm::PSMT8}) {
        // Drops the marks of the round before, which would otherwise satisfy the check below.
        be->reset();
        const std::vector<uint8_t> before = mem;
        EXPECT_FALSE(be->clearRect(context(psm, 0, 2, 0, 15, 0, 15), 0x12345678));
        EXPECT_TRUE(mem == before);
        EXPECT_TRUE(rasterOf(*be).committedDirtyAny);
    }
    be->reset();
    // A buffer width of zero is refused and, unlike an unsupported format, marks nothing.
    EXPECT_FALSE(be->clearRect(context(GSPsm::PSMCT32, 0, 0, 0, 15, 0, 15), 0));
    EXPECT_FALSE(rasterOf(*be).committedDirtyAny);
    be->attachMemory(nullptr, 0);
    EXPECT_FALSE(be->clearRect(context(GSPsm::PSMCT32, 0, 1, 0, 15, 0, 15), 0));
}

}  // namespace
