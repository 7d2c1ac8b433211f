// The debugger's snapshot of a live core and the lines it prints from it; the event
// fields of a primitive and of a transfer.

#include <gtest/gtest.h>

#include "tests/gs/gs_state_rig.h"

namespace {

using namespace gsstate_test;

TEST(GSHistory, DebuggerLines) {
    GSDebugSnapshot s;
    s.transfer.rrw = 16;
    s.transfer.rrh = 8;
    s.direction = 0;
    s.copied = 5;
    s.total = 128;
    s.x = 3;
    s.y = 1;
    EXPECT_EQ(gsDebugTransferLine(s), "TRXREG 16x8 TRXDIR=0 copied=5/128 at=(3,1)");

    s.readbackValid = 1;
    s.readbackWidth = 640;
    s.readbackHeight = 448;
    // The presentation line mixes number bases: both frame pointers print in decimal, 0x70 as 112
    // and 0x2000 as 8192, while the base address prints as eight hex digits.
    s.readbackDisplayFbp = 0x70;
    s.readbackSourceFbp = 0x2000;
    s.readbackPreferred = 1;
    s.lastDisplayBaseBytes = 0xE0000;
    s.pending = 4096;
    EXPECT_EQ(gsDebugPresentationLine(s),
              "Host presentation: has=1 size=640x448 displayFbp=112 sourceFbp=8192 preferred=1 "
              "lastDisplayBaseBytes=0x000E0000 localToHostPending=4096");

    s.hasPreferredSource = 1;
    s.preferredSource.base = 0x1A40;
    s.preferredSource.width = 10;
    s.preferredSource.psm = 0x1B;
    s.preferredDestFbp = 0x46;
    EXPECT_EQ(gsDebugPreferredSourceLine(s), "Preferred source: has=1 frame fbp=6720 fbw=10 psm=0x1B destFbp=70");
}

// sceneFirstHalf stops in the middle of an upload, so the snapshot has to describe a transfer
// still in progress.
TEST(GSHistory, SnapshotOfALiveCore) {
    StateRig rig(BackendKind::Cpu);
    sceneFirstHalf(rig);
    const GSDebugSnapshot s = rig.core->debugSnapshot();
    // The PSMCT24 upload of 4 x 4 at (3, 2) is two whole pixels in.
    EXPECT_EQ(s.direction, 0u);
    EXPECT_EQ(s.total, 16u);
    EXPECT_EQ(s.copied, 2u);
    // Starting column 3 plus two pixels; the row stays 2 until four pixels are done.
    EXPECT_EQ(s.x, 5u);
    EXPECT_EQ(s.y, 2u);
    EXPECT_EQ(s.transfer.rrw, 4);
    EXPECT_EQ(s.transfer.dpsm, GSPsm::PSMCT24);
    EXPECT_EQ(s.transfer.xdir, 0u);
    EXPECT_EQ(s.contexts[0].tex0.tbp0, kTextureBlock);
    EXPECT_EQ(s.contexts[1].fbp, 0x40u);
    EXPECT_EQ(s.prim.type, GS_PRIM_TRIANGLE);
    EXPECT_EQ(s.ta1, 0x70);
    EXPECT_EQ(s.aem, 1);
    EXPECT_EQ(s.texclut.cou, 5);
    EXPECT_EQ(s.scanmsk, 2u);
    EXPECT_EQ(s.colclamp, 1u);
    EXPECT_EQ(s.readbackValid, 0);
    EXPECT_EQ(gsDebugTransferLine(s), "TRXREG 4x4 TRXDIR=0 copied=2/16 at=(5,2)");
}

TEST(GSHistory, PrimitiveAndTransferEvents) {
    StateRig rig(BackendKind::Cpu);
    rig.core->setHistoryPaused(false);
    // The count is 41 while the triangle is drawn and 42 for the transfer, so prim->frame shows
    // that an event takes the count current when it is recorded.
    rig.priv[GSPrivRegs::VBLANK_COUNT] = 41;
    GifPacketBuilder b;
    b.packed(9, {GSDesc::AD});
    b.ad(FRAME_2, 0x22 | uint64_t(4) << 16);
    b.ad(PRIM, GS_PRIM_TRIANGLE | 1 << 9); // context 2
    // RGBAQ precedes each XYZ2 because a vertex takes the current alpha; the third XYZ2 completes
    // the triangle.
    b.ad(RGBAQ, uint64_t(0x20) << 24);
    // The extremes are spread over the vertices: x is largest here and smallest in the second, z
    // is largest in the third, so bounds taken from a single vertex would fail.
    b.ad(XYZ2, xyz2Value(16 * 30, 16 * 5, 100));
    b.ad(RGBAQ, uint64_t(0x90) << 24);
    b.ad(XYZ2, xyz2Value(16 * 10, 16 * 50, 7));
    b.ad(RGBAQ, uint64_t(0x40) << 24);
    b.ad(XYZ2, xyz2Value(16 * 20, 16 * 25, 300));
    // 8 x 2 pixels give the total of 16; nothing starts until TRXDIR is written.
    b.ad(TRXREG, 8 | uint64_t(2) << 32);
    rig.send(b);
    rig.priv[GSPrivRegs::VBLANK_COUNT] = 42;
    rig.reg(TRXDIR, 0);

    const std::vector<GSHistoryEntry> h = rig.core->copyHistory();
    const GSHistoryEntry* prim = nullptr;
    for (const GSHistoryEntry& e : h)
        if (e.kind == GS_HISTORY_PRIMITIVE) prim = &e;
    ASSERT_NE(prim, nullptr);
    EXPECT_EQ(prim->vertexCount, 3u);
    EXPECT_EQ(prim->minX, 10.0f);
    EXPECT_EQ(prim->maxX, 30.0f);
    EXPECT_EQ(prim->minY, 5.0f);
    EXPECT_EQ(prim->maxY, 50.0f);
    EXPECT_EQ(prim->minZ, 7.0);
    EXPECT_EQ(prim->maxZ, 300.0);
    EXPECT_EQ(prim->minA, 0x20);
    EXPECT_EQ(prim->maxA, 0x90);
    EXPECT_EQ(prim->frameReg.fbp, 0x22u); // the active context's FRAME
    EXPECT_EQ(prim->frame, 41u);
    EXPECT_EQ(prim->reg, 0);
    EXPECT_EQ(prim->gifBytes, 0u);

    // On a shorter list h.size() - 2 would wrap around.
    ASSERT_GE(h.size(), 2u);
    // The TRXDIR write starts the transfer, whose event goes in before the one for the register
    // itself, hence second from the end.
    const GSHistoryEntry& transfer = h[h.size() - 2];
    EXPECT_EQ(transfer.kind, GS_HISTORY_TRANSFER);
    EXPECT_EQ(transfer.transferDirection, 0u);
    EXPECT_EQ(transfer.transferTotal, 16u);
    EXPECT_EQ(transfer.tick, 1u);
    EXPECT_EQ(h.back().kind, GS_HISTORY_REGISTER);
    EXPECT_EQ(h.back().reg, GSReg::TRXDIR);
}

}  // namespace
