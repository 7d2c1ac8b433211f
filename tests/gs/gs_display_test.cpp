// Display readback end to end: GIF packets draw through the software backend, the
// privileged registers describe the display, and the readback hands the picture on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "gs/gs_core.h"
#include "gs/gs_memory.h"
#include "tests/gs/gif_packet_builder.h"

namespace {

using namespace GSReg;

// The core keeps pointers to vram and priv, so both are declared first and outlive it. Tests
// change priv directly, and the next refreshDisplayReadback sees it.
struct CpuCoreRig {
    std::vector<uint8_t> vram = std::vector<uint8_t>(kGSMemorySize);
    GSPrivRegs priv;
    GSCore core;
    CpuCoreRig() { core.attachMemory(vram.data(), kGSMemorySize, &priv); }

    // Both contexts: 640-wide CT32 frames at pages 0 and 0x100, no Z writes.
    GifPacketBuilder setup() {
        GifPacketBuilder b;
        b.packed(10, {GSDesc::AD, GSDesc::AD, GSDesc::AD, GSDesc::AD, GSDesc::AD, GSDesc::AD, GSDesc::AD,
                      GSDesc::AD, GSDesc::AD, GSDesc::AD});
        // Inclusive limits in pixels, x 0 to 639 and y 0 to 511, so a line ending at x = 639 is
        // drawn whole.
        const uint64_t scissor = 639ull << 16 | 511ull << 48;
        // Width counts in units of 64 pixels, so 10 is 640. A 640 x 512 CT32 frame takes 160
        // pages, and the second frame at page 256 cannot overlap the first.
        b.ad(FRAME_1, 0 | 10u << 16).ad(FRAME_2, 0x100 | 10u << 16);
        b.ad(SCISSOR_1, scissor).ad(SCISSOR_2, scissor);
        b.ad(ZBUF_1, 1ull << 32).ad(ZBUF_2, 1ull << 32);
        b.ad(XYOFFSET_1, 0).ad(XYOFFSET_2, 0).ad(TEST_1, 0).ad(TEST_2, 0);
        return b;
    }
    // One point (type 0) or line (type 1) in context ctx.
    static GifPacketBuilder draw(uint32_t type, uint32_t ctx, uint8_t r, uint8_t g, uint8_t b,
                                 std::initializer_list<std::pair<uint16_t, uint16_t>> xy) {
        GifPacketBuilder p;
        p.packed(uint32_t(2 + xy.size()), std::vector<uint8_t>(2 + xy.size(), GSDesc::AD));
        // Must come before the vertices, which take the type, the context and the colour current
        // when XYZ2 is written.
        p.ad(PRIM, type | ctx << 9);
        p.ad(RGBAQ, r | uint64_t(g) << 8 | uint64_t(b) << 16 | 0x80ull << 24);
        // XYZ2 coordinates are 12.4 fixed point: 639 becomes 10224, which still fits 16 bits.
        for (auto [x, y] : xy) p.ad(XYZ2, xyz2Value(x * 16u, y * 16u, 0));
        return p;
    }
    void send(const GifPacketBuilder& b) { core.processGifPacket(b.bytes.data(), uint32_t(b.bytes.size())); }
    void showSingle(uint32_t fbp, uint32_t dh) {
        priv[GSPrivRegs::PMODE] = 1;
        // The buffer width uses the same unit as FRAME, 10 x 64 pixels, placed at bit 9. DISPLAY1
        // stores size minus one, so 639 and dh = 447 show 640 x 448.
        priv[GSPrivRegs::DISPFB1] = fbp | 10u << 9;
        priv[GSPrivRegs::DISPLAY1] = 639ull << 32 | uint64_t(dh) << 44;
    }
};

// The rows in tight have no padding and four bytes a pixel. On a little-endian host red is the low
// byte, so opaque red reads 0xFF0000FF.
uint32_t pixelAt(const std::vector<uint8_t>& tight, uint32_t width, uint32_t x, uint32_t y) {
    uint32_t v;
    std::memcpy(&v, tight.data() + (size_t(y) * width + x) * 4, 4);
    return v;
}

TEST(GSDisplay, PointsAndLinesInBothContextsReachTheReadback) {
    CpuCoreRig rig;
    rig.send(rig.setup());
    rig.send(CpuCoreRig::draw(0, 0, 0xFF, 0, 0, {{10, 20}}));
    rig.send(CpuCoreRig::draw(1, 0, 0, 0xFF, 0, {{0, 100}, {639, 100}}));
    rig.send(CpuCoreRig::draw(0, 1, 0, 0, 0xFF, {{30, 40}}));
    for (uint32_t dh : {447u, 511u}) {
        rig.showSingle(0, dh);
        rig.core.refreshDisplayReadback();
        std::vector<uint8_t> out;
        uint32_t w = 0, h = 0, dfbp = 9, sfbp = 9;
        bool pref = true;
        ASSERT_TRUE(rig.core.copyDisplayReadback(out, w, h, &dfbp, &sfbp, &pref));
        EXPECT_EQ(w, 640u);
        EXPECT_EQ(h, dh + 1);
        ASSERT_EQ(out.size(), size_t(w) * h * 4);
        EXPECT_EQ(dfbp, 0u);
        EXPECT_EQ(sfbp, 0u);
        EXPECT_FALSE(pref);
        // The vertex alpha was 0x80, yet the readback returns full alpha, as it does for the
        // undrawn pixel at (11, 20).
        EXPECT_EQ(pixelAt(out, w, 10, 20), 0xFF0000FFu);
        EXPECT_EQ(pixelAt(out, w, 0, 100), 0xFF00FF00u);
        EXPECT_EQ(pixelAt(out, w, 639, 100), 0xFF00FF00u);
        EXPECT_EQ(pixelAt(out, w, 11, 20), 0xFF000000u);
    }
    // Context 2's frame buffer through circuit 2.
    rig.priv[GSPrivRegs::PMODE] = 2;
    // Circuit 2 has its own register pair; PMODE 2 turns it on and circuit 1 off, so the blue
    // point can only come from page 0x100.
    rig.priv[GSPrivRegs::DISPFB2] = 0x100 | 10u << 9;
    rig.priv[GSPrivRegs::DISPLAY2] = 639ull << 32 | 447ull << 44;
    rig.core.refreshDisplayReadback();
    std::vector<uint8_t> scratch;
    uint32_t seen = 0;
    EXPECT_TRUE(rig.core.withDisplayReadback(scratch, [&](const uint8_t* p, uint32_t w, uint32_t h, uint32_t dfbp,
                                                          uint32_t, bool) {
        EXPECT_EQ(h, 448u);
        EXPECT_EQ(dfbp, 0x100u);
        std::memcpy(&seen, p + (size_t(40) * w + 30) * 4, 4);
    }));
    EXPECT_EQ(seen, 0xFFFF0000u);
}

TEST(GSDisplay, PresentEventsFollowHistoryCapture) {
    CpuCoreRig rig;
    rig.showSingle(0, 447);
    rig.core.refreshDisplayReadback();  // capture starts paused
    EXPECT_TRUE(rig.core.copyHistory().empty());
    rig.core.setHistoryPaused(false);
    rig.core.refreshDisplayReadback();
    rig.core.refreshDisplayReadback();
    rig.priv[GSPrivRegs::PMODE] = 0;  // nothing shown: no image, no event
    rig.core.refreshDisplayReadback();
    const auto h = rig.core.copyHistory();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].kind, GS_HISTORY_PRESENT);
    EXPECT_EQ(h[0].width, 640u);
    EXPECT_EQ(h[0].height, 448u);
    std::vector<uint8_t> out;
    uint32_t w = 1, hh = 1;
    // The earlier image is gone after the refresh that showed nothing, and the failed copy sets
    // the width to 0 instead of leaving 1.
    EXPECT_FALSE(rig.core.copyDisplayReadback(out, w, hh));
    EXPECT_EQ(w, 0u);
}

TEST(GSDisplay, CallbacksCannotReenterTheReadback) {
    CpuCoreRig rig;
    rig.showSingle(0, 447);
    rig.core.refreshDisplayReadback();
    std::vector<uint8_t> scratch, inner, innerScratch;
    bool called = false;
    EXPECT_TRUE(rig.core.withDisplayReadback(scratch, [&](const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, bool) {
        called = true;
        uint32_t w = 5, h = 5;
        // The refused call returns at once and clears the width, where waiting for the outer call
        // to finish would hang this thread.
        EXPECT_FALSE(rig.core.copyDisplayReadback(inner, w, h));
        EXPECT_EQ(w, 0u);
        EXPECT_FALSE(rig.core.withDisplayReadback(innerScratch, nullptr));
        rig.core.refreshDisplayReadback();  // refused, not deadlocked
    }));
    EXPECT_TRUE(called);
    // Outside the callback everything works again.
    uint32_t w = 0, h = 0;
    EXPECT_TRUE(rig.core.copyDisplayReadback(inner, w, h));
    EXPECT_EQ(w, 640u);
}

// GameThread draws through GIF packets while this thread refreshes and reads the
// display; run under ThreadSanitizer this checks the lock discipline end to end.
TEST(GSDisplay, ReadbackRunsWhileTheGameThreadDraws) {
    CpuCoreRig rig;
    rig.send(rig.setup());
    rig.showSingle(0, 447);
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> lines{0};
    std::thread game([&] {
        // Rows 0 to 447 in turn, then round again. The first packet draws row 0, the row checked
        // at the end.
        for (uint16_t i = 0; !stop.load(); i = uint16_t((i + 1) % 448)) {
            rig.send(CpuCoreRig::draw(1, 0, 0x40, 0x80, uint8_t(i | 1), {{0, i}, {639, i}}));
            lines.fetch_add(1);
        }
    });
    std::vector<uint8_t> scratch;
    // At least 15 rounds, and more until the game thread has sent a line; without that a late
    // start could leave row 0 undrawn.
    for (int k = 0; k < 15 || lines.load() == 0; ++k) {
        rig.core.refreshDisplayReadback();
        // EXPECT rather than ASSERT matters here: leaving the test early would destroy a joinable
        // std::thread, which ends the program.
        EXPECT_TRUE(rig.core.withDisplayReadback(scratch, [](const uint8_t* p, uint32_t w, uint32_t h, uint32_t,
                                                             uint32_t, bool) {
            EXPECT_EQ(w, 640u);
            EXPECT_EQ(h, 448u);
            EXPECT_EQ(p[3], 255);
        }));
    }
    stop.store(true);
    game.join();
    rig.core.refreshDisplayReadback();
    std::vector<uint8_t> out;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(rig.core.copyDisplayReadback(out, w, h));
    // The mask keeps red 0x40 and green 0x80 and drops blue and alpha.
    EXPECT_EQ(pixelAt(out, w, 5, 0) & 0x0000FFFFu, 0x8040u);
}

}  // namespace
