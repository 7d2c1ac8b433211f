// The software backend's operations for the Vulkan backend: frame rectangles in and out
// of local memory (checked against the independent memory model), the locked display
// capture and the texture lookup with its cache identity.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/gs_memory_model.h"

namespace {

// Local memory filled with a fixed pattern, and a software backend attached to it. Each instance
// gets the same bytes, so runs repeat exactly, and the uneven contents let a read from a wrong
// address show up. vram is declared before cpu, so it outlives the backend that was given its
// pointer.
struct Backend {
    std::vector<uint8_t> vram = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> cpu = std::make_unique<GSCpuBackend>();
    Backend() {
        for (size_t i = 0; i < vram.size(); ++i) vram[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        cpu->attachMemory(vram.data(), static_cast<uint32_t>(vram.size()));
    }
};

TEST(VulkanOps, ReadFrameRectMatchesTheModel) {
    Backend b;
    // The widths of 130 at fbw 2 go two pixels past the 128-pixel row, so both sides must also
    // agree on where x 128 and 129 land. In the last case a PSMCT32 page is 32 rows high, so rows
    // 32 to 39 fall in page 512, which is page 0 again.
    struct Case {
        uint8_t psm;
        uint32_t fbp, fbw, width, height;
    };
    // fbw 0 reads as 1; the last case wraps past the end of memory.
    const Case cases[] = {{GSPsm::PSMCT32, 3, 2, 130, 70},  {GSPsm::PSMCT24, 10, 3, 100, 40},
                          {GSPsm::PSMCT32, 7, 0, 64, 65},   {GSPsm::PSMCT16, 20, 2, 70, 70},
                          {GSPsm::PSMCT16S, 21, 1, 64, 64}, {GSPsm::PSMT8, 40, 2, 130, 65},
                          {GSPsm::PSMZ16, 50, 1, 33, 33},   {GSPsm::PSMCT32, 511, 1, 64, 40}};
    for (const Case& c : cases) {
        std::vector<uint32_t> out(size_t(c.width) * c.height, 0xDEADBEEF);
        b.cpu->readFrameRect(c.fbp, c.fbw, c.psm, c.width, c.height, out.data());
        const uint32_t width = c.fbw ? c.fbw : 1;
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                uint32_t expected;
                // The 24-bit read returns the whole stored word with bit 31 forced on, so the
                // model is asked for PSMCT32 here. A page is 32 blocks, hence the base of fbp *
                // 32.
                if (c.psm == GSPsm::PSMCT24)
                    expected = gsmodel::read(b.vram.data(), GSPsm::PSMCT32, c.fbp * 32, width, x, y) | 0x80000000u;
                else
                    expected = gsmodel::read(b.vram.data(), c.psm, c.fbp * 32, width, x, y);
                ASSERT_EQ(out[size_t(y) * c.width + x], expected) << int(c.psm) << " " << x << "," << y;
            }
    }
}

TEST(VulkanOps, ReadFrameRectEdges) {
    Backend b;
    // PSMCT24: the colour as stored, bit 31 set over whatever the top byte holds.
    gsmodel::write(b.vram.data(), GSPsm::PSMCT32, 0, 1, 0, 0, 0x00123456);
    // A top byte of 0x00 becomes 0x80 and one of 0x7F becomes 0xFF, which shows that the bit is
    // ORed in and the byte isn't replaced by a constant.
    gsmodel::write(b.vram.data(), GSPsm::PSMCT32, 0, 1, 1, 0, 0x7F654321);
    uint32_t two[2] = {};
    b.cpu->readFrameRect(0, 1, GSPsm::PSMCT24, 2, 1, two);
    EXPECT_EQ(two[0], 0x80123456u);
    EXPECT_EQ(two[1], 0xFF654321u);

    // With fbw 0, row 32 lies in page fbp + 1.
    gsmodel::write(b.vram.data(), GSPsm::PSMCT32, 32 * 5, 1, 0, 0, 0xCAFEF00D);
    // 33 rows is the least that leaves the first 32-row page: the last one comes from page 4 + 1 =
    // 5, block 160, where the marker lies.
    std::vector<uint32_t> column(33);
    b.cpu->readFrameRect(4, 0, GSPsm::PSMCT32, 1, 33, column.data());
    EXPECT_EQ(column[32], 0xCAFEF00Du);

    // Nothing happens for an empty rectangle, a null array or without memory.
    uint32_t keep = 0x11111111;
    b.cpu->readFrameRect(0, 1, GSPsm::PSMCT32, 0, 1, &keep);
    b.cpu->readFrameRect(0, 1, GSPsm::PSMCT32, 1, 0, &keep);
    b.cpu->readFrameRect(0, 1, GSPsm::PSMCT32, 1, 1, nullptr);
    GSCpuBackend detached;
    detached.readFrameRect(0, 1, GSPsm::PSMCT32, 1, 1, &keep);
    EXPECT_EQ(keep, 0x11111111u);
}

TEST(VulkanOps, WriteFrameRectStoresAndMarks) {
    Backend b;
    // 70 by 40 crosses a page edge both ways in the 32-bit formats, so those writes cover pages 2
    // to 5 and 9 to 12, while the 16-bit ones take two pages each. The ranges don't overlap, so
    // all four can be written first and checked together.
    const uint32_t w = 70, h = 40;
    std::vector<uint32_t> pixels(size_t(w) * h);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint32_t>(i * 0x9E3779B1u);

    // PSMCT32 and PSMCT24 (top byte kept), then the 16-bit and Z16 formats.
    const std::vector<uint8_t> before = b.vram;
    b.cpu->writeFrameRect(2, 2, GSPsm::PSMCT32, w, h, pixels.data());
    b.cpu->writeFrameRect(9, 2, GSPsm::PSMCT24, w, h, pixels.data());
    b.cpu->writeFrameRect(16, 2, GSPsm::PSMCT16, w, h, pixels.data());
    b.cpu->writeFrameRect(30, 2, GSPsm::PSMZ16, w, h, pixels.data());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t p = pixels[size_t(y) * w + x];
            // The top byte to expect comes from the copy taken before the writes, since b.vram has
            // already changed.
            const uint32_t was24 = gsmodel::read(before.data(), GSPsm::PSMCT32, 9 * 32, 2, x, y);
            const uint32_t r = (p & 0xFF) >> 3, g = ((p >> 8) & 0xFF) >> 3, bl = ((p >> 16) & 0xFF) >> 3;
            // Each colour keeps its upper five bits and alpha shrinks to its top bit: 0x80402010
            // gives r 2, g 4, bl 8 and the alpha bit, so 0xA082.
            const uint32_t p16 = r | g << 5 | bl << 10 | (p >= 0x80000000u ? 0x8000u : 0);
            ASSERT_EQ(gsmodel::read(b.vram.data(), GSPsm::PSMCT32, 2 * 32, 2, x, y), p);
            ASSERT_EQ(gsmodel::read(b.vram.data(), GSPsm::PSMCT32, 9 * 32, 2, x, y),
                      (was24 & 0xFF000000u) | (p & 0xFFFFFF));
            ASSERT_EQ(gsmodel::read(b.vram.data(), GSPsm::PSMCT16, 16 * 32, 2, x, y), p16);
            ASSERT_EQ(gsmodel::read(b.vram.data(), GSPsm::PSMZ16, 30 * 32, 2, x, y), p & 0xFFFF);
        }
    EXPECT_TRUE(rasterOf(*b.cpu).committedDirtyAny);
    EXPECT_TRUE(rasterOf(*b.cpu).committed.blockMarked(2 * 32));
    EXPECT_TRUE(rasterOf(*b.cpu).committed.blockMarked(16 * 32));

    // Blue 255 with alpha 128 is 0xFC00 in PSMCT16; alpha 127 drops the alpha bit.
    const uint32_t blue[2] = {0x80FF0000u, 0x7FFF0000u};
    b.cpu->writeFrameRect(60, 1, GSPsm::PSMCT16, 2, 1, blue);
    EXPECT_EQ(gsmodel::read(b.vram.data(), GSPsm::PSMCT16, 60 * 32, 1, 0, 0), 0xFC00u);
    EXPECT_EQ(gsmodel::read(b.vram.data(), GSPsm::PSMCT16, 60 * 32, 1, 1, 0), 0x7C00u);

    // Width 0 marks nothing and writes nothing.
    Backend c;
    // A fresh backend is used because b already carries marks from the writes above. A null source
    // with a full size must do as little as a zero width.
    const std::vector<uint8_t> untouched = c.vram;
    c.cpu->writeFrameRect(2, 2, GSPsm::PSMCT32, 0, h, pixels.data());
    c.cpu->writeFrameRect(2, 2, GSPsm::PSMCT32, w, h, nullptr);
    EXPECT_FALSE(rasterOf(*c.cpu).committedDirtyAny);
    EXPECT_TRUE(rasterOf(*c.cpu).committed.empty());
    EXPECT_TRUE(c.vram == untouched);
}

TEST(VulkanOps, WriteThenReadIsTheIdentityFor32Bits) {
    Backend b;
    std::vector<uint32_t> pixels(128 * 64), back(128 * 64);
    // All 8192 values differ, as the largest, 8191 * 7919 + 13, is well below 2^32, so swapped or
    // repeated pixels can't compare equal. Where the pixels land is left to the model checks
    // above.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint32_t>(i * 7919u + 13);
    b.cpu->writeFrameRect(100, 2, GSPsm::PSMCT32, 128, 64, pixels.data());
    b.cpu->readFrameRect(100, 2, GSPsm::PSMCT32, 128, 64, back.data());
    EXPECT_EQ(back, pixels);
}

TEST(VulkanOps, LookupTextureLockedReportsTheSlot) {
    Backend b;
    GSDrawState draw;
    draw.context.tex0.tbp0 = 0x800;
    draw.context.tex0.tbw = 1;
    draw.context.tex0.psm = GSPsm::PSMCT32;
    draw.context.tex0.tcc = 1;
    draw.context.tex0.tw = 3;
    draw.context.tex0.th = 2;
    draw.prim.tme = 1;

    // A size of 0: nothing is looked up, the request's size comes back.
    draw.texWidth = 0;
    draw.texHeight = 4;
    // The outputs start at values the call must not leave behind, so the checks prove they are
    // written even when the result is null.
    uint64_t serial = 9, keyHash = 9;
    int32_t width = -1, height = -1;
    EXPECT_EQ(b.cpu->lookupTextureLocked(draw, serial, keyHash, width, height), nullptr);
    EXPECT_EQ(serial, 0u);
    EXPECT_EQ(keyHash, 0u);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 4);

    draw.texWidth = 8;
    const uint32_t* texels = b.cpu->lookupTextureLocked(draw, serial, keyHash, width, height);
    ASSERT_NE(texels, nullptr);
    EXPECT_EQ(width, 8);
    EXPECT_EQ(height, 4);
    EXPECT_NE(keyHash, 0u);
    const TextureCacheSlot& slot = rasterOf(*b.cpu).textureSlots[rasterOf(*b.cpu).mruSlot];
    EXPECT_EQ(serial, slot.serial);
    EXPECT_EQ(keyHash, slot.keyHash);
    // Texels are packed in rows of 8. With tcc 1 the stored alpha is kept, so the whole 32-bit
    // word must match.
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            ASSERT_EQ(texels[y * 8 + x], gsmodel::read(b.vram.data(), GSPsm::PSMCT32, 0x800, 1, x, y));

    // The same request hits the same slot; after the texture is written and flushed
    // the slot is filled again and its serial changes.
    uint64_t serial2 = 0, keyHash2 = 0;
    b.cpu->lookupTextureLocked(draw, serial2, keyHash2, width, height);
    EXPECT_EQ(serial2, serial);
    EXPECT_EQ(keyHash2, keyHash);
    const uint32_t white[1] = {0xFFFFFFFFu};
    // tbp0 counts blocks and fbp counts pages of 32 blocks, so 0x800 / 32 = 64 is the texture's
    // own page and the write replaces texel (0, 0).
    b.cpu->writeFrameRect(0x800 / 32, 1, GSPsm::PSMCT32, 1, 1, white);
    b.cpu->textureFlush();
    texels = b.cpu->lookupTextureLocked(draw, serial2, keyHash2, width, height);
    ASSERT_NE(texels, nullptr);
    EXPECT_NE(serial2, serial);
    EXPECT_EQ(texels[0], 0xFFFFFFFFu);

    GSCpuBackend detached;
    EXPECT_EQ(detached.lookupTextureLocked(draw, serial, keyHash, width, height), nullptr);
    EXPECT_EQ(serial, 0u);
    EXPECT_EQ(width, 8);
}

TEST(VulkanOps, CaptureDisplayLockedComposesLikeCaptureDisplay) {
    Backend b;
    GSDisplayState state;
    state.pmode = 1;                                      // circuit 1
    state.dispfb1 = 8 | uint64_t(10) << 9;                // FBP 8, FBW 10, PSMCT32
    // The display size is stored minus one: 639 and 447 describe 640 by 448, and FBW 10 gives 10 *
    // 64 = 640 pixels per row to match.
    state.display1 = uint64_t(639) << 32 | uint64_t(447) << 44;
    GSDisplayImage locked;
    GSDisplayImage& returned = b.cpu->captureDisplayLocked(locked, state);
    EXPECT_EQ(&returned, &locked);
    const GSDisplayImage copied = b.cpu->captureDisplay(state);
    EXPECT_EQ(locked.width, copied.width);
    EXPECT_EQ(locked.height, copied.height);
    EXPECT_EQ(locked.displayFbp, copied.displayFbp);
    EXPECT_TRUE(locked.pixels == copied.pixels);
}

}  // namespace
