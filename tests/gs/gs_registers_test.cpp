// Register decoding, primitive assembly and the per-thread draw-state cache.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/gs/gif_packet_builder.h"

namespace {

using namespace GSReg;

// The type fills bits 0 to 2, so attribute bit n lands on PRIM bit n + 3. In attrs, bit 0 is iip,
// bit 1 tme, bit 3 abe, bit 5 fst and bit 6 ctxt.
uint64_t primValue(uint32_t type, uint32_t attrs = 0) { return type | (attrs << 3); }

// Kicks vertices at x = 16 * i (pixels i), and returns the x of each drawn primitive's
// vertices.
std::vector<std::vector<float>> drawnXs(const BackendLog& log) {
    std::vector<std::vector<float>> out;
    for (const GSDrawRecord& r : log.primitives) {
        std::vector<float> xs;
        // Just the first vertexCount entries belong to the primitive, so a line yields two values
        // and a triangle three.
        for (uint32_t i = 0; i < r.vertexCount; ++i) xs.push_back(r.vertices[i].x);
        out.push_back(xs);
    }
    return out;
}

// Kicks a run of vertices for each primitive type and compares which ones are grouped. Lists start
// afresh after each primitive, a strip keeps its last two vertices, and a fan keeps the first and
// the latest, so five kicks make three triangles in both of the latter. The reserved type takes
// vertices without drawing.
TEST(GSRegisters, PrimitiveAssemblyTable) {
    struct Case {
        uint32_t type;
        int kicks;
        std::vector<std::vector<float>> expected;
    } cases[] = {
        {GS_PRIM_POINT, 2, {{0}, {1}}},
        {GS_PRIM_LINE, 4, {{0, 1}, {2, 3}}},
        {GS_PRIM_LINE_STRIP, 3, {{0, 1}, {1, 2}}},
        {GS_PRIM_TRIANGLE, 6, {{0, 1, 2}, {3, 4, 5}}},
        {GS_PRIM_TRI_STRIP, 5, {{0, 1, 2}, {1, 2, 3}, {2, 3, 4}}},
        {GS_PRIM_TRI_FAN, 5, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
        {GS_PRIM_SPRITE, 4, {{0, 1}, {2, 3}}},
        {GS_PRIM_RESERVED, 9, {}},
    };
    for (const Case& c : cases) {
        // A new rig for each case starts with an empty queue and log, so leftover vertices cannot
        // complete the next case's primitive.
        GSCoreRig rig;
        rig.reg(PRIM, primValue(c.type));
        for (int i = 0; i < c.kicks; ++i) rig.reg(XYZ2, xyz2Value(16 * i, 0, 0));
        // Exact float comparison works here because 16 * i sixteenths of a pixel is a whole
        // number.
        EXPECT_EQ(drawnXs(*rig.log), c.expected) << "type " << c.type;
        EXPECT_EQ(rig.log->count("drawPrimitive"), c.expected.size());
    }
}

// A type that never completes a primitive would let the count grow past the queue, so it has to
// wrap at 6. The sixth kick (i = 5) fills slot 5 and brings the count back to 0, and after 100
// kicks it is 4. kickCount does not wrap and reaches 100.
TEST(GSRegisters, ReservedTypeKeepsVertexCountInQueueRange) {
    GSCoreRig rig;
    rig.reg(PRIM, primValue(GS_PRIM_RESERVED));
    for (int i = 0; i < 100; ++i) {
        rig.reg(XYZ2, xyz2Value(16 * i, 0, 0));
        const GSRegisterFile r = rig.regs();
        ASSERT_GE(r.vertexCount, 0);
        ASSERT_LE(r.vertexCount, 5);
        ASSERT_EQ(r.vertexCount, (i + 1) % 6);
        // The vertex went to slot i mod 6, as with an unbounded count.
        ASSERT_EQ(r.vertexQueue[i % 6].x, float(i));
        ASSERT_EQ(r.kickCount, uint32_t(i + 1));
    }
    EXPECT_EQ(rig.log->count("drawPrimitive"), 0u);
    // Changing the type must clear the 4 vertices still counted, so that the next kick is the
    // first of a new point.
    rig.reg(PRIM, primValue(GS_PRIM_POINT));
    EXPECT_EQ(rig.regs().vertexCount, 0);
    rig.reg(XYZ2, xyz2Value(0, 0, 0));
    EXPECT_EQ(rig.log->count("drawPrimitive"), 1u);
}

TEST(GSRegisters, VertexFieldsAndQ) {
    GSCoreRig rig;
    rig.reg(PRIM, primValue(GS_PRIM_POINT));
    // The offset is set to nonzero values so that subtracting it would show in the positions
    // checked below.
    rig.reg(XYOFFSET_1, 0x1000 | (uint64_t(0x2000) << 32));
    rig.reg(RGBAQ, 0x11223344u | (uint64_t(floatBits(0.0f)) << 32));
    rig.reg(ST, floatBits(0.25f) | (uint64_t(floatBits(0.75f)) << 32));
    rig.reg(UV, 0x3FFF | (uint64_t(0x1234) << 16));
    rig.reg(FOG, uint64_t(0x5A) << 56);
    // This kick carries no fog of its own and takes 0x5A from the FOG register. The XYZF2 kick
    // after it packs a 24-bit z with fog 0x77 in the top byte, which replaces the register's value
    // for that vertex.
    rig.reg(XYZ2, xyz2Value(8, 16, 0xFFFFFFFFu));
    rig.reg(XYZF2, 32 | (uint64_t(48) << 16) | (uint64_t(0xABCDEF) << 32) | (uint64_t(0x77) << 56));
    ASSERT_EQ(rig.log->primitives.size(), 2u);
    const GSVertex& a = rig.log->primitives[0].vertices[0];
    EXPECT_EQ(a.x, 0.5f);
    EXPECT_EQ(a.y, 1.0f); // XYOFFSET is not subtracted
    // The full 32-bit z must survive exactly. A float would round 4294967295 up to 4294967296, so
    // z has to be held as a double.
    EXPECT_EQ(a.z, 4294967295.0);
    // Red is the lowest byte of 0x11223344 and alpha the highest.
    EXPECT_EQ(a.r, 0x44);
    EXPECT_EQ(a.g, 0x33);
    EXPECT_EQ(a.b, 0x22);
    EXPECT_EQ(a.a, 0x11);
    EXPECT_EQ(a.q, 1.0f); // Q = 0 reads as 1
    EXPECT_EQ(a.s, 0.25f);
    EXPECT_EQ(a.t, 0.75f);
    EXPECT_EQ(a.u, 0x3FFF);
    EXPECT_EQ(a.v, 0x1234);
    EXPECT_EQ(a.fog, 0x5A);
    const GSVertex& b = rig.log->primitives[1].vertices[0];
    EXPECT_EQ(b.z, double(0xABCDEF));
    EXPECT_EQ(b.fog, 0x77);

    // Negative zero has its sign bit set, so a test of the raw bits against 0 would miss it, and
    // NaN compares unequal to everything. Both have to read as 1, like plain zero.
    for (float q : {-0.0f, std::numeric_limits<float>::quiet_NaN()}) {
        rig.reg(RGBAQ, uint64_t(floatBits(q)) << 32);
        EXPECT_EQ(rig.regs().q, 1.0f);
    }
    rig.reg(RGBAQ, uint64_t(floatBits(2.5f)) << 32);
    EXPECT_EQ(rig.regs().q, 2.5f);
}

TEST(GSRegisters, Xyz3CompletesWithoutDrawing) {
    GSCoreRig rig;
    rig.reg(PRIM, primValue(GS_PRIM_TRI_STRIP));
    rig.reg(XYZ2, xyz2Value(0, 0, 0));
    rig.reg(XYZ2, xyz2Value(16, 0, 0));
    // The third vertex would complete triangle 0, 1, 2. XYZ3 moves the queue on as a draw would
    // but draws nothing, so the next XYZ2 gives 1, 2, 3.
    rig.reg(XYZ3, xyz2Value(32, 0, 0));
    EXPECT_EQ(rig.log->count("drawPrimitive"), 0u);
    rig.reg(XYZ2, xyz2Value(48, 0, 0));
    EXPECT_EQ(drawnXs(*rig.log), (std::vector<std::vector<float>>{{1, 2, 3}}));
}

TEST(GSRegisters, PrimWriteDiscardsQueuedVertices) {
    GSCoreRig rig;
    rig.reg(PRIM, primValue(GS_PRIM_TRI_STRIP));
    for (int i = 0; i < 4; ++i) rig.reg(XYZ2, xyz2Value(16 * i, 0, 0));
    // Writing PRIM restarts the strip even when the type is unchanged. The two triangles already
    // drawn stay the only ones until three new vertices arrive, and the first new triangle is 10,
    // 11, 12 with nothing left from before.
    rig.reg(PRIM, primValue(GS_PRIM_TRI_STRIP));
    rig.reg(XYZ2, xyz2Value(160, 0, 0));
    rig.reg(XYZ2, xyz2Value(176, 0, 0));
    EXPECT_EQ(rig.log->count("drawPrimitive"), 2u);
    rig.reg(XYZ2, xyz2Value(192, 0, 0));
    EXPECT_EQ(drawnXs(*rig.log).back(), (std::vector<float>{10, 11, 12}));
    // The four kicks made before the second PRIM write are no longer counted.
    EXPECT_EQ(rig.regs().kickCount, 3u);
}

TEST(GSRegisters, PrmodeContSelectsAttributes) {
    GSCoreRig rig;
    const uint32_t primAttrs = 0b10101010; // iip 0, tme 1, fge 0, abe 1, ...
    const uint32_t prmodeAttrs = 0b01010101;
    rig.reg(PRIM, primValue(GS_PRIM_SPRITE, primAttrs));
    rig.reg(PRMODE, primValue(GS_PRIM_POINT, prmodeAttrs));
    EXPECT_EQ(rig.regs().prim.tme, 1); // AC = 1: PRMODE ignored
    // PRMODE was written while it was being ignored, yet its attributes take effect now, so the
    // write must have been remembered. Its type bits are not used: the primitive stays a sprite
    // although PRMODE held a point.
    rig.reg(PRMODECONT, 0);
    GSPrim p = rig.regs().prim;
    EXPECT_EQ(p.type, GS_PRIM_SPRITE);
    EXPECT_EQ(p.iip, 1);
    EXPECT_EQ(p.tme, 0);
    rig.reg(PRIM, primValue(GS_PRIM_LINE, primAttrs)); // only the type changes
    p = rig.regs().prim;
    EXPECT_EQ(p.type, GS_PRIM_LINE);
    EXPECT_EQ(p.iip, 1);
    EXPECT_EQ(p.tme, 0);
    // The attributes of the last PRIM write come back without writing PRIM again, so they too are
    // kept while PRMODE is in charge.
    rig.reg(PRMODECONT, 1);
    p = rig.regs().prim;
    EXPECT_EQ(p.type, GS_PRIM_LINE);
    EXPECT_EQ(p.iip, 0);
    EXPECT_EQ(p.tme, 1);
}

TEST(GSRegisters, ContextRegisterDecoding) {
    GSCoreRig rig;
    // TEX0_2 with every field distinct; TEX2_2 then changes only the palette fields.
    const uint64_t tex0 = 0x1234 | (uint64_t(0x2A) << 14) | (uint64_t(0x13) << 20) | (uint64_t(12) << 26) |
                          (uint64_t(5) << 30) | (uint64_t(1) << 34) | (uint64_t(2) << 35) | (uint64_t(0x2345) << 37) |
                          (uint64_t(0xA) << 51) | (uint64_t(1) << 55) | (uint64_t(0x1F) << 56) | (uint64_t(5) << 61);
    // TEXCLUT comes before TEX0 because the palette load that the TEX0 write triggers passes its
    // values along, as the logged cou and cov show.
    rig.reg(TEXCLUT, 7 | (3 << 6) | (0x155 << 12));
    rig.reg(TEX0_2, tex0);
    GSTex0 t = rig.regs().contexts[1].tex0;
    EXPECT_EQ(t.tbp0, 0x1234u);
    EXPECT_EQ(t.tbw, 0x2A);
    EXPECT_EQ(t.psm, 0x13);
    EXPECT_EQ(t.tw, 12);
    EXPECT_EQ(t.th, 5);
    EXPECT_EQ(t.tcc, 1);
    EXPECT_EQ(t.tfx, 2);
    EXPECT_EQ(t.cbp, 0x2345u);
    EXPECT_EQ(t.cpsm, 0xA);
    EXPECT_EQ(t.csm, 1);
    EXPECT_EQ(t.csa, 0x1F);
    EXPECT_EQ(t.cld, 5);
    ASSERT_EQ(rig.log->cluts.size(), 1u);
    EXPECT_EQ(rig.log->cluts[0].second.cov, 0x155);
    EXPECT_EQ(rig.log->cluts[0].second.cou, 3);

    // The other TEX0 fields are zero in this value, so tbp0, tbw, tw, th, tcc and tfx would be
    // wiped if TEX2 were stored whole. It also triggers a second palette load.
    rig.reg(TEX2_2, (uint64_t(0x02) << 20) | (uint64_t(0x0111) << 37) | (uint64_t(1) << 61));
    t = rig.regs().contexts[1].tex0;
    EXPECT_EQ(t.psm, 0x02);
    EXPECT_EQ(t.cbp, 0x111u);
    EXPECT_EQ(t.cpsm, 0);
    EXPECT_EQ(t.csm, 0);
    EXPECT_EQ(t.csa, 0);
    EXPECT_EQ(t.cld, 1);
    EXPECT_EQ(t.tbp0, 0x1234u);
    EXPECT_EQ(t.tbw, 0x2A);
    EXPECT_EQ(t.tw, 12);
    EXPECT_EQ(t.th, 5);
    EXPECT_EQ(t.tcc, 1);
    EXPECT_EQ(t.tfx, 2);
    EXPECT_EQ(rig.log->cluts.size(), 2u);
    EXPECT_EQ(rig.regs().contexts[0].tex0.tbp0, 0u);

    rig.reg(FRAME_1, 0x1FF | (uint64_t(0x3F) << 16) | (uint64_t(0x02) << 24) | (uint64_t(0xFF00FF00u) << 32));
    // The depth format field has four bits, and decoding places it in the 0x30 range, so 0xA
    // becomes 0x3A.
    rig.reg(ZBUF_1, 0x123 | (uint64_t(0xA) << 24) | (uint64_t(1) << 32));
    // The register order is x0, x1, y0, y1, with the fields starting at bits 0, 16, 32 and 48.
    rig.reg(SCISSOR_1, 1 | (uint64_t(2) << 16) | (uint64_t(3) << 32) | (uint64_t(0x7FF) << 48));
    const GSDrawContext c = rig.regs().contexts[0];
    EXPECT_EQ(c.fbp, 0x1FFu);
    EXPECT_EQ(c.fbw, 0x3Fu);
    EXPECT_EQ(c.psm, 0x02);
    EXPECT_EQ(c.fbmsk, 0xFF00FF00u);
    EXPECT_EQ(c.zbp, 0x123u);
    EXPECT_EQ(c.zpsm, 0x3A);
    EXPECT_EQ(c.zmsk, 1);
    EXPECT_EQ(c.scax0, 1);
    EXPECT_EQ(c.scax1, 2);
    EXPECT_EQ(c.scay0, 3);
    EXPECT_EQ(c.scay1, 0x7FF);

    // Texture size caps at 1024; the draw state takes context 2 when CTXT is set.
    rig.reg(TEX1_2, 1 << 5);
    rig.reg(PRIM, primValue(GS_PRIM_POINT, 1 << 6)); // ctxt
    rig.reg(XYZ2, 0);
    const GSDrawState& s = rig.log->primitives.back().state;
    // tw 12 asks for 4096 texels and is cut to 1024, while th 5 gives 32 and is left alone.
    EXPECT_EQ(s.texWidth, 1024);
    EXPECT_EQ(s.texHeight, 32);
    EXPECT_EQ(s.bilinear, 1);
    EXPECT_EQ(s.context.tex0.tbp0, 0x1234u);
}

TEST(GSRegisters, RawContextRegistersGoToTheirContext) {
    struct Case {
        uint8_t first; // the context-1 address; context 2 is the next one
        // A pointer to member lets one loop check each register's own field.
        uint64_t GSDrawContext::*field;
    } cases[] = {
        {CLAMP_1, &GSDrawContext::clamp},     {TEX1_1, &GSDrawContext::tex1},
        {MIPTBP1_1, &GSDrawContext::miptbp1}, {MIPTBP2_1, &GSDrawContext::miptbp2},
        {ALPHA_1, &GSDrawContext::alpha},     {TEST_1, &GSDrawContext::test},
        {FBA_1, &GSDrawContext::fba},
    };
    for (const Case& c : cases) {
        GSCoreRig rig;
        // The two contexts get different values, so a write that reaches the wrong context or both
        // is caught. The full 64 bits must be kept undecoded.
        rig.reg(c.first, 0x1111222233334444ull);
        rig.reg(uint8_t(c.first + 1), 0x5555666677778888ull);
        const GSRegisterFile r = rig.regs();
        EXPECT_EQ(r.contexts[0].*c.field, 0x1111222233334444ull) << int(c.first);
        EXPECT_EQ(r.contexts[1].*c.field, 0x5555666677778888ull) << int(c.first);
    }
    GSCoreRig rig;
    // Each offset is 16 bits wide, and the 0xFFFF above it must be dropped.
    rig.reg(XYOFFSET_2, 0xFFFF1234 | (uint64_t(0xFFFF5678) << 32));
    rig.reg(SCANMSK, 2);
    rig.reg(DIMX, 3);
    rig.reg(DTHE, 4);
    rig.reg(COLCLAMP, 5);
    // PABE keeps bit 0 alone, so 3 reads as 1, whereas COLCLAMP above is stored as given and stays
    // 5.
    rig.reg(PABE, 3);
    rig.reg(FOGCOL, 0xAABBCC);
    rig.reg(PRIM, primValue(GS_PRIM_POINT, 1 << 6));
    rig.reg(XYZ2, 0);
    const GSDrawState& st = rig.log->primitives.back().state;
    EXPECT_EQ(st.context.ofx, 0x1234);
    EXPECT_EQ(st.context.ofy, 0x5678);
    EXPECT_EQ(st.scanmsk, 2u);
    EXPECT_EQ(st.dimx, 3u);
    EXPECT_EQ(st.dthe, 4u);
    EXPECT_EQ(st.colclamp, 5u);
    EXPECT_EQ(st.pabe, 1);
    EXPECT_EQ(st.fogcol[0], 0xCC);
    EXPECT_EQ(st.fogcol[1], 0xBB);
    EXPECT_EQ(st.fogcol[2], 0xAA);
}

// Bit 5 is the magnification filter and is enough by itself. Bits 6 to 8 are the minification
// mode, where 1 and 4 filter linearly within a level while 0, 2 and 3 pick the nearest texel. The
// unused code 7 counts as bilinear here.
TEST(GSRegisters, BilinearFlag) {
    struct Case {
        uint64_t tex1;
        uint8_t bilinear;
    } cases[] = {{0, 0}, {1 << 5, 1}, {1 << 6, 1}, {2 << 6, 0}, {3 << 6, 0}, {4 << 6, 1}, {7 << 6, 1}};
    for (const Case& c : cases) EXPECT_EQ(gsBilinear(c.tex1), c.bilinear) << c.tex1;
}

TEST(GSRegisters, PrivilegedWrites) {
    GSCoreRig rig;
    struct Case {
        uint8_t address;
        GSPrivRegs::Slot slot;
    } cases[] = {{DISPFB1, GSPrivRegs::DISPFB1},
                 {DISPLAY1, GSPrivRegs::DISPLAY1},
                 {DISPFB2, GSPrivRegs::DISPFB2},
                 {DISPLAY2, GSPrivRegs::DISPLAY2},
                 {BGCOLOR, GSPrivRegs::BGCOLOR}};
    uint64_t value = 0x0123456789ABCDEFull;
    for (const Case& c : cases) {
        rig.reg(c.address, value);
        EXPECT_EQ(rig.priv[c.slot], value);
        // Flipping the value gives neighbouring registers different contents, so a write that
        // changed nothing could not pass on its predecessor's value.
        value = ~value;
    }
    rig.reg(0x5D, 1);
    rig.reg(0x5E, 1);

    rig.priv[GSPrivRegs::SIGLBLID] = 0xAAAAAAAA55555555ull;
    // The high half of SIGNAL is a mask for the low half. Mask 0xFFFF replaces the low 16 bits of
    // the signal word, so 0x55555555 becomes 0x55551234, and CSR bit 0 is set.
    rig.reg(SIGNAL, 0x00001234ull | (0x0000FFFFull << 32));
    EXPECT_EQ(rig.priv[GSPrivRegs::SIGLBLID], 0xAAAAAAAA55551234ull);
    EXPECT_EQ(rig.priv.loadCsr(), 1u);
    // LABEL merges in the same way but into the upper word: mask 0xFFFF0000 turns 0xAAAAAAAA into
    // 0xBEEFAAAA and leaves the signal word as it was.
    rig.reg(LABEL, 0xBEEF0000ull | (0xFFFF0000ull << 32));
    EXPECT_EQ(rig.priv[GSPrivRegs::SIGLBLID], 0xBEEFAAAA55551234ull);
    EXPECT_EQ(rig.priv.loadCsr(), 1u); // LABEL never sets a CSR bit
    rig.clearLog();
    rig.reg(FINISH, 0);
    // FINISH adds bit 1 to the SIGNAL bit that is still set, giving 3. The flush must come before
    // the sync so that queued drawing is included in what the sync waits for.
    EXPECT_EQ(rig.priv.loadCsr(), 3u);
    EXPECT_EQ(rig.log->ops, (std::vector<std::string>{"flush", "sync"}));
    EXPECT_EQ(rig.log->syncs, (std::vector<uint8_t>{GS_SYNC_FINISH}));

    // Without the privileged block the writes do nothing (and nothing crashes).
    GSCore bare;
    bare.setBackend(std::make_unique<RecordingBackend>(std::make_shared<BackendLog>()));
    bare.writeRegisterLocked(SIGNAL, ~0ull);
    bare.writeRegisterLocked(DISPFB1, ~0ull);
    bare.writeRegisterLocked(FINISH, 0);
}

TEST(GSRegisters, TransferRegistersAndBackendCalls) {
    GSCoreRig rig;
    rig.reg(BITBLTBUF, 0x3FFF | (uint64_t(0x3F) << 16) | (uint64_t(0x13) << 24) | (uint64_t(0x1234) << 32) |
                           (uint64_t(0x0A) << 48) | (uint64_t(0x14) << 56));
    rig.reg(TRXPOS, 0x7FF | (uint64_t(5) << 16) | (uint64_t(6) << 32) | (uint64_t(7) << 48) | (uint64_t(3) << 59));
    rig.reg(TRXREG, 0xFFF | (uint64_t(0x123) << 32));
    rig.log->status.total = 99;
    // Writing TRXDIR is what starts the transfer. The three registers before it merely set it up,
    // so exactly one transfer is logged, holding their values.
    rig.reg(TRXDIR, 0);
    ASSERT_EQ(rig.log->transfers.size(), 1u);
    const GSTransferRegs t = rig.log->transfers[0];
    EXPECT_EQ(t.sbp, 0x3FFFu);
    EXPECT_EQ(t.sbw, 0x3F);
    EXPECT_EQ(t.spsm, 0x13);
    EXPECT_EQ(t.dbp, 0x1234u);
    EXPECT_EQ(t.dbw, 0x0A);
    EXPECT_EQ(t.dpsm, 0x14);
    EXPECT_EQ(t.ssax, 0x7FF);
    EXPECT_EQ(t.ssay, 5);
    EXPECT_EQ(t.dsax, 6);
    EXPECT_EQ(t.dsay, 7);
    EXPECT_EQ(t.dir, 3);
    EXPECT_EQ(t.rrw, 0xFFF);
    EXPECT_EQ(t.rrh, 0x123);
    EXPECT_EQ(t.xdir, 0u);

    rig.reg(HWREG, 0x0807060504030201ull);
    ASSERT_EQ(rig.log->uploads.size(), 1u);
    // The lowest byte of the register is sent first.
    EXPECT_EQ(rig.log->uploads[0], (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    rig.reg(TEXFLUSH, 0);
    EXPECT_EQ(rig.log->count("textureFlush"), 1u);
}

// The generation counter tells the draw-state cache that its copy is out of date. Vertex and data
// registers are written far too often to invalidate it, and their values are not part of the
// cached state, so they must leave it unchanged.
TEST(GSRegisters, GenerationCountsStateWritesOnly) {
    GSCoreRig rig;
    for (uint8_t a : {RGBAQ, ST, UV, FOG, HWREG, XYZF2, XYZ2, XYZF3, XYZ3}) {
        // The counter is shared by all cores and carries over from earlier tests, so only the
        // change across one write is checked.
        const uint64_t before = gsStateGeneration.load();
        rig.reg(a, 0);
        EXPECT_EQ(gsStateGeneration.load(), before) << int(a);
    }
    for (uint8_t a : {PRIM, FRAME_1, TEST_2, TEXFLUSH, uint8_t(0x7F), SIGNAL}) {
        const uint64_t before = gsStateGeneration.load();
        rig.reg(a, 0);
        EXPECT_EQ(gsStateGeneration.load(), before + 1) << int(a);
    }
}

TEST(GSRegisters, DrawStateFollowsRegisterChangesBetweenKicks) {
    GSCoreRig rig;
    rig.reg(PRIM, primValue(GS_PRIM_POINT));
    rig.reg(FRAME_1, 5);
    rig.reg(XYZ2, 0);
    // Nothing changed since the previous kick, so this one may reuse the cached state. The FRAME
    // and TEXA writes that follow have to be seen by the third.
    rig.reg(XYZ2, 0);
    rig.reg(FRAME_1, 6);
    rig.reg(TEXA, 0x12 | (1 << 15) | (uint64_t(0x34) << 32));
    rig.reg(XYZ2, 0);
    ASSERT_EQ(rig.log->primitives.size(), 3u);
    EXPECT_EQ(rig.log->primitives[0].state.context.fbp, 5u);
    EXPECT_EQ(rig.log->primitives[1].state.context.fbp, 5u);
    EXPECT_EQ(rig.log->primitives[2].state.context.fbp, 6u);
    EXPECT_EQ(rig.log->primitives[2].state.ta0, 0x12);
    EXPECT_EQ(rig.log->primitives[2].state.aem, 1);
    EXPECT_EQ(rig.log->primitives[2].state.ta1, 0x34);
}

TEST(GSRegisters, DrawStateCacheTellsCoresApart) {
    GSCoreRig a, b;
    a.reg(PRIM, primValue(GS_PRIM_POINT));
    a.reg(FRAME_1, 11);
    b.reg(PRIM, primValue(GS_PRIM_POINT));
    b.reg(FRAME_1, 22);
    // No register write between these kicks: the generation stays, only the core differs.
    for (int i = 0; i < 3; ++i) {
        // Alternating the kicks makes each one follow a draw from the other core. A cache matched
        // on the generation alone would give b's points frame 11.
        a.reg(XYZ2, 0);
        b.reg(XYZ2, 0);
    }
    for (const GSDrawRecord& r : a.log->primitives) EXPECT_EQ(r.state.context.fbp, 11u);
    for (const GSDrawRecord& r : b.log->primitives) EXPECT_EQ(r.state.context.fbp, 22u);
    EXPECT_EQ(a.log->primitives.size(), 3u);
    EXPECT_EQ(b.log->primitives.size(), 3u);
}

// A full-screen textured sprite copy into context 2 with ALPHA 0x64 and FIX 0x80.
void fullScreenCopy(GSCoreRig& rig, uint32_t tbp0, uint32_t fbp, uint32_t x1 = 640 * 16, uint64_t fix = 0x80) {
    // A buffer width of 10 means 640 pixels, the same as the default right edge x1, which is given
    // in sixteenths of a pixel.
    rig.reg(FRAME_2, fbp | (10 << 16));
    rig.reg(TEX0_2, tbp0 | (uint64_t(10) << 14) | (uint64_t(0x02) << 20));
    rig.reg(ALPHA_2, 0x64 | (fix << 32));
    rig.reg(PRIM, primValue(GS_PRIM_SPRITE, (1 << 1) | (1 << 3) | (1 << 5) | (1 << 6))); // tme abe fst ctxt
    rig.reg(XYZ2, xyz2Value(0, 0, 0));
    rig.reg(XYZ2, xyz2Value(x1, 448 * 16, 0));
}

TEST(GSRegisters, PreferredSourceTracking) {
    GSCoreRig rig;
    fullScreenCopy(rig, 0x2000, 0x40);
    GSRegisterFile r = rig.regs();
    ASSERT_TRUE(r.hasPreferredSource);
    EXPECT_EQ(r.preferredSource.base, 0x2000u);
    EXPECT_EQ(r.preferredSource.width, 10u);
    EXPECT_EQ(r.preferredSource.psm, 0x02);
    EXPECT_EQ(r.preferredDestFbp, 0x40u);

    // A primitive into another buffer keeps it; one into the destination drops it.
    rig.reg(PRIM, primValue(GS_PRIM_POINT));
    // This point uses context 1, whose frame base is still 0 from reset, so it does not touch the
    // copy's destination at 0x40.
    rig.reg(XYZ2, 0);
    EXPECT_TRUE(rig.regs().hasPreferredSource);
    rig.reg(FRAME_1, 0x40);
    rig.reg(XYZ2, 0);
    EXPECT_FALSE(rig.regs().hasPreferredSource);

    struct Case {
        uint32_t tbp0, fbp, x1;
        uint64_t fix;
        bool qualifies;
    } cases[] = {
        {0x2000, 0x40, 640 * 16, 0x60, true},
        {0x2000, 0x40, 639 * 16, 0x80, false}, // one pixel short
        {0x40, 0x40, 640 * 16, 0x80, false},   // texture is the frame buffer (raw numbers)
        {0x2000, 0x40, 640 * 16, 0x70, false}, // other FIX
    };
    // Each case needs a fresh rig, since a source remembered from an earlier copy would make a
    // rejected one look accepted.
    for (const Case& c : cases) {
        GSCoreRig fresh;
        fullScreenCopy(fresh, c.tbp0, c.fbp, c.x1, c.fix);
        EXPECT_EQ(fresh.regs().hasPreferredSource, c.qualifies) << c.tbp0 << " " << c.x1 << " " << c.fix;
    }
}

TEST(GSRegisters, ResetValues) {
    GSCoreRig rig;
    // These writes move registers away from their defaults, so the checks below cannot pass merely
    // because nothing had changed.
    rig.reg(FRAME_1, 0x1234);
    rig.reg(RGBAQ, 1);
    rig.reg(PRMODECONT, 0);
    rig.reg(TRXDIR, 1);
    rig.clearLog();
    rig.core->reset();
    const GSRegisterFile r = rig.regs();
    for (const GSDrawContext& c : r.contexts) {
        EXPECT_EQ(c.fbp, 0u);
        // Width 10 and the scissor limits 639 and 447 together describe a 640 by 448 screen.
        EXPECT_EQ(c.fbw, 10u);
        EXPECT_EQ(c.scax1, 639);
        EXPECT_EQ(c.scay1, 447);
    }
    EXPECT_EQ(r.rgba[0], 0x80);
    EXPECT_EQ(r.rgba[3], 0x80);
    EXPECT_EQ(r.q, 1.0f);
    EXPECT_TRUE(r.prmodeContinuous);
    // Direction 3 means that no transfer is active, so the 1 written above must not survive.
    EXPECT_EQ(r.transfer.xdir, 3u);
    // Queued work is flushed and waited for before the backend is reset, so no earlier drawing can
    // run against the cleared state.
    EXPECT_EQ(rig.log->ops, (std::vector<std::string>{"flush", "sync", "reset"}));
    EXPECT_EQ(rig.log->syncs, (std::vector<uint8_t>{GS_SYNC_RESET}));
}

}  // namespace
