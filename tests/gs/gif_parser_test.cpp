// The GIF packet parser: tag rules, malformed packets, the fast paths against the
// general path, and the documented differences between them.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "tests/gs/gif_packet_builder.h"

namespace {

using namespace GSReg;

GifTagFields tagOf(uint32_t nloop, uint32_t flg, std::vector<uint8_t> regs) {
    GifTagFields s;
    s.nloop = nloop;
    s.flg = flg;
    s.regs = std::move(regs);
    return s;
}

// The first tag has no data at all, so PRIM can only come from its PRE field. FRAME_1 can only
// come from the second tag, which shows that EOP does not stop the parser.
TEST(GifParser, NloopZeroStillAppliesPreAndEopIsIgnored) {
    GSCoreRig rig;
    GifTagFields s = tagOf(0, 0, {GSDesc::AD});
    s.pre = true;
    s.prim = GS_PRIM_SPRITE;
    s.eop = true;
    GifPacketBuilder b;
    b.tag(s);
    b.packed(1, {GSDesc::AD}).ad(FRAME_1, 0x55); // after the EOP tag: still processed
    rig.send(b);
    EXPECT_EQ(rig.regs().prim.type, GS_PRIM_SPRITE);
    EXPECT_EQ(rig.regs().contexts[0].fbp, 0x55u);
}

TEST(GifParser, ShortPackedDataAppliesWholeQuadwordsAndEnds) {
    GSCoreRig rig;
    GifPacketBuilder b;
    b.packed(2, {GSDesc::AD}).ad(FRAME_1, 7);
    // The tag promises 32 bytes of data but 24 follow: the first loop is applied, the second is
    // dropped.
    b.u64(uint64_t(8)); // half a quadword: ignored
    rig.send(b);
    EXPECT_EQ(rig.regs().contexts[0].fbp, 7u);

    // A trailing piece shorter than 16 bytes after a complete tag is ignored as well.
    GifPacketBuilder c;
    c.packed(1, {GSDesc::AD}).ad(FRAME_1, 9).u64(0xFFFFFFFFFFFFFFFFull);
    rig.send(c);
    EXPECT_EQ(rig.regs().contexts[0].fbp, 9u);
}

TEST(GifParser, ReglistPadding) {
    struct Case {
        // REGLIST packs two 64-bit values per quadword, so an odd count is padded. Three values
        // end at 16 + 24 = 40 and the next tag starts at 48; two end at 32 and need no pad.
        uint32_t nreg;
        size_t nextTag;
    } cases[] = {{3, 48}, {2, 32}};
    for (const Case& c : cases) {
        GSCoreRig rig;
        GifPacketBuilder b;
        std::vector<uint8_t> regs(c.nreg, 0xF); // register 0x0F: no effect
        b.tag(tagOf(1, 1, regs));
        for (uint32_t i = 0; i < c.nreg; ++i) b.u64(0);
        // All ones, so that taking the pad for a tag or for data would not pass unnoticed as zeros
        // might.
        if (c.nreg & 1) b.u64(~0ull); // the pad, never read as data
        ASSERT_EQ(b.bytes.size(), c.nextTag);
        b.packed(1, {GSDesc::AD}).ad(FRAME_1, 3);
        rig.send(b);
        EXPECT_EQ(rig.regs().contexts[0].fbp, 3u) << c.nreg;
    }
}

TEST(GifParser, ReglistShortDataAppliesWholeQwords) {
    GSCoreRig rig;
    GifPacketBuilder b;
    // REGLIST descriptors are register addresses 0-15: RGBAQ (1) and UV (3).
    b.tag(tagOf(2, 1, {GSDesc::RGBAQ, GSDesc::UV}));
    b.u64(0x01020304);
    // The UV register holds U from bit 0 and V from bit 16, unlike the PACKED form, where V starts
    // at bit 32.
    b.u64(0x5 | (uint64_t(0x6) << 16));
    b.u64(0x0A0B0C0D); // third of four values; the fourth is missing
    rig.send(b);
    const GSRegisterFile r = rig.regs();
    // The third value is applied although it fills only half a quadword: 0x0D is its low byte,
    // where the first value would have left 0x04. REGLIST data is consumed in 8-byte units, PACKED
    // data in 16-byte units.
    EXPECT_EQ(r.rgba[0], 0x0D);
    EXPECT_EQ(r.u, 5);
    EXPECT_EQ(r.v, 6);
}

TEST(GifParser, NregZeroMeansSixteen) {
    GSCoreRig rig;
    GifTagFields s = tagOf(1, 0, std::vector<uint8_t>(16, GSDesc::NOP));
    // The only descriptor with an effect is the last one, so FRAME_1 changes only if the parser
    // walks all sixteen. The fifteen NOP quadwords before it must be skipped one by one.
    s.regs[15] = GSDesc::AD;
    s.nregField = 0;
    GifPacketBuilder b;
    b.tag(s);
    for (int i = 0; i < 15; ++i) b.qword(0, 0);
    b.ad(FRAME_1, 0x77);
    rig.send(b);
    EXPECT_EQ(rig.regs().contexts[0].fbp, 0x77u);
}

TEST(GifParser, QResetsAtEveryTag) {
    GSCoreRig rig;
    rig.reg(PRIM, GS_PRIM_POINT);
    GifPacketBuilder b;
    // ST, RGBAQ and XYZ2 are split over three tags on purpose. The 3.0 given here is lost when the
    // next tag resets Q to 1.0, while S, T and the colour last until the vertex is queued.
    b.packed(1, {GSDesc::ST}).st(0.5f, 0.25f, 3.0f);
    b.packed(1, {GSDesc::RGBAQ}).rgbaq(1, 2, 3, 4);
    b.packed(1, {GSDesc::XYZ2}).xyz2(0, 0, 0);
    rig.send(b);
    ASSERT_EQ(rig.log->primitives.size(), 1u);
    const GSVertex& v = rig.log->primitives[0].vertices[0];
    EXPECT_EQ(v.q, 1.0f);
    EXPECT_EQ(v.s, 0.5f);
    EXPECT_EQ(v.t, 0.25f);
    EXPECT_EQ(v.r, 1);
    EXPECT_EQ(v.a, 4);
}

TEST(GifParser, ImageTagUploadsWhatIsThere) {
    GSCoreRig rig;
    GifPacketBuilder b;
    // Three quadwords are declared and two supplied, so 32 of 48 bytes are uploaded.
    b.tag(tagOf(3, 2, {}));
    b.qword(1, 2).qword(3, 4);
    rig.send(b);
    ASSERT_EQ(rig.log->uploads.size(), 1u);
    EXPECT_EQ(rig.log->uploads[0].size(), 32u);
}

TEST(GifParser, NullAndShortPacketsAreIgnored) {
    GSCoreRig rig;
    rig.core->processGifPacket(nullptr, 64);
    // One byte less than a tag, the smallest thing the parser can act on.
    uint8_t small[15] = {};
    rig.core->processGifPacket(small, sizeof small);
    EXPECT_TRUE(rig.log->ops.empty());
}

// A strip of n vertices in the ST-RGBAQ-XYZ2 form (NREG 3).
GifPacketBuilder stRgbaqStrip(uint32_t n, uint32_t declaredLoops, uint32_t zBase, std::function<bool(uint32_t)> adc = nullptr) {
    // Passing declaredLoops greater than n makes the tag promise data the packet lacks.
    GifPacketBuilder b;
    b.packed(declaredLoops, {GSDesc::ST, GSDesc::RGBAQ, GSDesc::XYZ2});
    for (uint32_t i = 0; i < n; ++i) {
        // Every fourth vertex gets Q = 0, which puts the zero case into the strips of four or
        // more.
        b.st(0.125f * i, 1.0f - 0.0625f * i, i % 4 == 3 ? 0.0f : 1.0f + i);
        b.rgbaq(uint8_t(i), uint8_t(2 * i), uint8_t(3 * i), uint8_t(0x80 - i));
        // X has four fraction bits, so 16 * i is pixel i and tests can tell vertices apart by x. A
        // null adc counts as false and is not called.
        b.xyz2(uint16_t(16 * i), uint16_t(8 * (i % 3)), zBase + i, adc && adc(i));
    }
    return b;
}

// The same five vertices make three triangles either way. With history paused they reach the
// backend as one batch; while capturing, each goes through drawPrimitive so that it gets its own
// history entry.
TEST(GifParser, StripBatchesWhilePausedAndDrawsOneByOneWhileCapturing) {
    for (bool capture : {false, true}) {
        GSCoreRig rig;
        rig.core->setHistoryPaused(!capture);
        rig.reg(PRIM, GS_PRIM_TRI_STRIP);
        // Comes after the PRIM write, so that write's own event is not in the history checked
        // below.
        rig.core->clearHistory();
        rig.send(stRgbaqStrip(5, 5, 0));
        if (!capture) {
            EXPECT_EQ(rig.log->count("drawTriangleBatch"), 1u);
            EXPECT_EQ(rig.log->count("drawPrimitive"), 0u);
            ASSERT_EQ(rig.log->batches.size(), 1u);
            EXPECT_EQ(rig.log->batches[0].count, 3u);
            EXPECT_TRUE(rig.core->copyHistory().empty());
        } else {
            EXPECT_EQ(rig.log->count("drawTriangleBatch"), 0u);
            EXPECT_EQ(rig.log->count("drawPrimitive"), 3u);
            size_t prims = 0;
            for (const GSHistoryEntry& e : rig.core->copyHistory()) prims += e.kind == GS_HISTORY_PRIMITIVE;
            EXPECT_EQ(prims, 3u);
        }
    }
}

TEST(GifParser, AdcVertexAdvancesBatchedStripWithoutTriangle) {
    GSCoreRig rig;
    rig.reg(PRIM, GS_PRIM_TRI_STRIP);
    // Six vertices would give triangles ending at vertices 2, 3, 4 and 5. ADC on vertex 3
    // suppresses only the one ending there, leaving three.
    rig.send(stRgbaqStrip(6, 6, 0, [](uint32_t i) { return i == 3; }));
    const auto tris = rig.log->triangles();
    ASSERT_EQ(tris.size(), 3u);
    EXPECT_EQ(tris[0].v[2].x, 2.0f);
    EXPECT_EQ(tris[1].v[2].x, 4.0f); // (2, 3, 4): vertex 3 is part of it, its own is skipped
    EXPECT_EQ(tris[1].v[1].x, 3.0f);
    EXPECT_EQ(tris[2].v[2].x, 5.0f);
}

// Everything observable after a packet: the triangles drawn and the registers left.
struct Outcome {
    // Gathered from batches and single draws alike, so runs that submit triangles differently can
    // be compared.
    std::vector<RecordedTriangle> triangles;
    std::vector<GSDrawRecord> others;
    GSRegisterFile regs;
};

// Uses a new rig for each call, so no state passes between the two runs being compared. The log is
// cleared after setup to leave only the packet's draws, while the registers keep what setup wrote.
Outcome run(const std::function<void(GSCoreRig&)>& setup, const GifPacketBuilder& packet) {
    GSCoreRig rig;
    setup(rig);
    rig.clearLog();
    rig.send(packet);
    Outcome o;
    o.triangles = rig.log->triangles();
    // Records with three vertices are already among the triangles; this keeps the lines, sprites
    // and points.
    for (const GSDrawRecord& r : rig.log->primitives)
        if (r.vertexCount != 3) o.others.push_back(r);
    o.regs = rig.regs();
    return o;
}

// The size checks are ASSERTs because the loops after them index both sides; a mismatch leaves
// this function at once.
void expectSameOutcome(const Outcome& fast, const Outcome& general, const std::string& what) {
    ASSERT_EQ(fast.triangles.size(), general.triangles.size()) << what;
    for (size_t i = 0; i < fast.triangles.size(); ++i) {
        EXPECT_TRUE(sameState(fast.triangles[i].state, general.triangles[i].state)) << what << " triangle " << i;
        for (int k = 0; k < 3; ++k)
            EXPECT_TRUE(sameVertex(fast.triangles[i].v[k], general.triangles[i].v[k])) << what << " triangle " << i << " vertex " << k;
    }
    ASSERT_EQ(fast.others.size(), general.others.size()) << what;
    for (size_t i = 0; i < fast.others.size(); ++i)
        for (int k = 0; k < fast.others[i].vertexCount; ++k)
            EXPECT_TRUE(sameVertex(fast.others[i].vertices[k], general.others[i].vertices[k])) << what;
    const GSRegisterFile &a = fast.regs, &b = general.regs;
    EXPECT_EQ(a.vertexCount, b.vertexCount) << what;
    EXPECT_EQ(a.kickCount, b.kickCount) << what;
    // Compares every slot, also those past vertexCount, since a later tag can go on from what is
    // queued.
    for (uint32_t i = 0; i < kGSVertexQueueSize; ++i) EXPECT_TRUE(sameVertex(a.vertexQueue[i], b.vertexQueue[i])) << what << " slot " << i;
    EXPECT_EQ(std::memcmp(a.rgba, b.rgba, 4), 0) << what;
    // Compares bit patterns, so 0.0 and -0.0 count as different and identical NaNs as equal.
    EXPECT_EQ(floatBits(a.s), floatBits(b.s)) << what;
    EXPECT_EQ(floatBits(a.t), floatBits(b.t)) << what;
    EXPECT_EQ(a.u, b.u) << what;
    EXPECT_EQ(a.v, b.v) << what;
    EXPECT_EQ(a.fog, b.fog) << what;
}

// The fast paths run only when a tag's data is all present. Declaring one loop more
// than the packet holds sends the same quadwords through the general path.
TEST(GifParser, FastPathsMatchGeneralPath) {
    struct Format {
        const char* name;
        std::vector<uint8_t> regs; // with the XYZ descriptor last
    } formats[] = {
        {"fog-st-rgbaq-xyz", {GSDesc::FOG, GSDesc::ST, GSDesc::RGBAQ, 0}},
        {"st-rgbaq-xyz", {GSDesc::ST, GSDesc::RGBAQ, 0}},
        {"rgbaq-xyz", {GSDesc::RGBAQ, 0}},
        {"uv-xyz", {GSDesc::UV, 0}},
    };
    // The fixed seed makes the chosen lengths the same on each run.
    std::mt19937 rng(1234);
    for (const Format& f : formats) {
        for (uint8_t xyz : {GSDesc::XYZ2, GSDesc::XYZF2}) {
            for (uint32_t type : {GS_PRIM_TRIANGLE, GS_PRIM_TRI_STRIP, GS_PRIM_TRI_FAN, GS_PRIM_LINE_STRIP, GS_PRIM_SPRITE}) {
                for (bool capture : {false, true}) {
                    // Gives 2 to 13 vertices, so packets too short for a triangle by themselves
                    // are possible too.
                    const uint32_t n = 2 + rng() % 12;
                    std::vector<uint8_t> regs = f.regs;
                    // Replaces the 0 placeholder at the end of the format with the XYZ descriptor
                    // under test.
                    regs.back() = xyz;
                    auto build = [&](uint32_t declared) {
                        // The seed depends on n and type but not on declared, so build(n) and
                        // build(n + 1) hold the same data and differ only in the tag's NLOOP.
                        std::mt19937 data(n * 31 + type);
                        GifPacketBuilder b;
                        b.packed(declared, regs);
                        for (uint32_t i = 0; i < n; ++i) {
                            for (uint8_t d : regs) {
                                switch (d) {
                                case GSDesc::FOG: b.fog(uint8_t(data())); break;
                                // Q is 0 for vertices 2, 7 and 12, so both paths must also agree
                                // on a zero Q.
                                case GSDesc::ST: b.st(float(data() % 1000) / 7.0f, float(data() % 100), i % 5 == 2 ? 0.0f : 0.5f); break;
                                case GSDesc::RGBAQ: b.rgbaq(uint8_t(data()), uint8_t(data()), uint8_t(data()), uint8_t(data())); break;
                                case GSDesc::UV: b.uv(data() & 0x3FFF, data() & 0x3FFF); break;
                                // Z stays within 24 bits, which single precision holds exactly.
                                // Larger values would differ between paths that round and paths
                                // that do not, as ZAbove24BitsPerPath shows. About one vertex in
                                // five has ADC set.
                                default: b.qword(uint16_t(data()) | (uint64_t(uint16_t(data())) << 32),
                                                 (d == GSDesc::XYZ2 ? (data() & 0xFFFFFF) : (uint64_t(data() & 0xFFFFFF) << 4) |
                                                                                                (uint64_t(data() & 0xFF) << 36)) |
                                                     (uint64_t(data() % 5 == 0) << 47));
                                }
                            }
                        }
                        return b;
                    };
                    auto setup = [&](GSCoreRig& rig) {
                        rig.core->setHistoryPaused(!capture);
                        rig.reg(PRIM, type | (1 << 4));
                        rig.reg(FRAME_1, 0x20);
                        // Formats without a FOG descriptor go through the packet with this value,
                        // so losing it would show in the final registers.
                        rig.reg(FOG, uint64_t(0x33) << 56);
                        // The packet starts in the middle of a primitive: for a triangle, its
                        // first two vertices complete the queued one. A path that assumed an empty
                        // queue would draw something else.
                        rig.reg(XYZ2, xyz2Value(99, 98, 97)); // one vertex already queued
                    };
                    const std::string what = std::string(f.name) + (xyz == GSDesc::XYZ2 ? " xyz2" : " xyzf2") +
                                             " type " + std::to_string(type) + (capture ? " capture" : "");
                    // The first run has all the data its tag declares; the second is one loop
                    // short and must still apply the n loops present.
                    expectSameOutcome(run(setup, build(n)), run(setup, build(n + 1)), what);
                }
            }
        }
    }
}

// Paths that keep a 32-bit Z exact and paths that round it through single precision.
TEST(GifParser, ZAbove24BitsPerPath) {
    // This is 2^24 + 1 = 16777217, which a float rounds to 16777216.
    const uint32_t z = 0x01000001; // not representable in single precision
    const double exact = double(z), rounded = double(float(z));
    ASSERT_NE(exact, rounded);
    struct Case {
        const char* name;
        std::function<GifPacketBuilder()> packet;
        double expected;
    } cases[] = {
        {"A+D XYZ2", [&] { GifPacketBuilder b; b.packed(3, {GSDesc::AD}); for (int i = 0; i < 3; ++i) b.ad(XYZ2, xyz2Value(16 * i, 0, z)); return b; }, exact},
        {"REGLIST XYZ2", [&] { GifPacketBuilder b; b.tag(tagOf(3, 1, {GSDesc::XYZ2})); for (int i = 0; i < 3; ++i) b.u64(xyz2Value(16 * i, 0, z)); b.u64(0); return b; }, exact},
        {"FOG-ST-RGBAQ-XYZ2", [&] { GifPacketBuilder b; b.packed(3, {GSDesc::FOG, GSDesc::ST, GSDesc::RGBAQ, GSDesc::XYZ2}); for (int i = 0; i < 3; ++i) b.fog(0).st(0, 0, 1).rgbaq(0, 0, 0, 0).xyz2(16 * i, 0, z); return b; }, exact},
        {"RGBAQ-XYZ2", [&] { GifPacketBuilder b; b.packed(3, {GSDesc::RGBAQ, GSDesc::XYZ2}); for (int i = 0; i < 3; ++i) b.rgbaq(0, 0, 0, 0).xyz2(16 * i, 0, z); return b; }, exact},
        {"ST-RGBAQ-XYZ2 batch", [&] { return stRgbaqStrip(3, 3, z); }, exact},
        {"ST-RGBAQ-XYZ2 per vertex", [&] { return stRgbaqStrip(2, 2, z); }, rounded},
        {"UV-XYZ2", [&] { GifPacketBuilder b; b.packed(3, {GSDesc::UV, GSDesc::XYZ2}); for (int i = 0; i < 3; ++i) b.uv(0, 0).xyz2(16 * i, 0, z); return b; }, rounded},
        {"PACKED XYZ2", [&] { GifPacketBuilder b; b.packed(3, {GSDesc::XYZ2}); for (int i = 0; i < 3; ++i) b.xyz2(16 * i, 0, z); return b; }, rounded},
    };
    // The two ST-RGBAQ-XYZ2 cases differ only in length: three vertices complete a triangle and
    // keep Z exact, while two complete none and have Z rounded.
    for (const Case& c : cases) {
        GSCoreRig rig;
        rig.reg(PRIM, GS_PRIM_TRIANGLE);
        rig.send(c.packet());
        // The first vertex of the packet (the per-vertex strip of 2 draws nothing).
        EXPECT_EQ(rig.regs().vertexQueue[0].z, c.expected) << c.name;
    }
}

// BITBLTBUF, TRXPOS, TRXREG, TRXDIR as A+D, then one IMAGE tag of nloop quadwords.
GifPacketBuilder imagePacket(uint32_t nloop, uint64_t trxdir = 0, uint32_t imageFlg = 2) {
    GifPacketBuilder b;
    b.packed(4, {GSDesc::AD});
    // Puts the destination base 0x100 at bit 32 and the buffer width 4 at bit 48; the format
    // fields stay 0.
    b.ad(BITBLTBUF, uint64_t(0x100) << 32 | uint64_t(4) << 48);
    b.ad(TRXPOS, 0);
    // An area of 8 x 2 pixels at 4 bytes each is 64 bytes, exactly the four quadwords of an nloop
    // of 4.
    b.ad(TRXREG, 8 | (uint64_t(2) << 32));
    b.ad(TRXDIR, trxdir);
    b.tag(tagOf(nloop, imageFlg, {}));
    // The low half of quadword i repeats the byte 0x11 * (i + 1), so the first byte uploaded must
    // be 0x11.
    for (uint32_t i = 0; i < nloop; ++i) b.qword(0x1111111111111111ull * (i + 1), ~0ull);
    return b;
}

TEST(GifParser, FastImageUploadDifferences) {
    // Taken: one upload of all pixel bytes, Q untouched, no GIF-tag events.
    // Not taken: the general path does the same writes and upload, resets Q per tag and
    // records GIF-tag events.
    struct Case {
        const char* name;
        GifPacketBuilder packet;
        bool fast;
        size_t uploaded;
    };
    GifPacketBuilder trailing = imagePacket(4);
    // An all-zero quadword reads as a tag with NLOOP 0. It changes no pixels but breaks the exact
    // packet shape the fast path needs, and adds a third tag event.
    trailing.qword(0, 0);
    Case cases[] = {
        {"plain", imagePacket(4), true, 64},
        {"trailing quadword", trailing, false, 64},
        {"local to host", imagePacket(4, 1), false, 64},
        {"FLG 3", imagePacket(4, 0, 3), false, 64},
    };
    for (Case& c : cases) {
        GSCoreRig rig;
        rig.core->setHistoryPaused(false);
        // Q = 2.0 marks which path ran: the fast one leaves it, the general one resets it to 1.0.
        // The write comes before clearHistory so that it is not counted among the four register
        // events.
        rig.reg(RGBAQ, uint64_t(floatBits(2.0f)) << 32);
        rig.core->clearHistory();
        rig.send(c.packet);
        size_t tags = 0, transfers = 0, registers = 0;
        for (const GSHistoryEntry& e : rig.core->copyHistory()) {
            tags += e.kind == GS_HISTORY_GIF_TAG;
            transfers += e.kind == GS_HISTORY_TRANSFER;
            registers += e.kind == GS_HISTORY_REGISTER;
        }
        // The single transfer event comes from the TRXDIR write, and the four register events are
        // the A+D writes, the same on either path.
        EXPECT_EQ(transfers, 1u) << c.name;
        EXPECT_EQ(registers, 4u) << c.name;
        // The general path records the A+D tag and the IMAGE tag.
        EXPECT_EQ(tags, c.fast ? 0u : (c.name == std::string("trailing quadword") ? 3u : 2u)) << c.name;
        EXPECT_EQ(rig.regs().q, c.fast ? 2.0f : 1.0f) << c.name;
        ASSERT_EQ(rig.log->transfers.size(), 1u) << c.name;
        EXPECT_EQ(rig.log->transfers[0].dbp, 0x100u);
        EXPECT_EQ(rig.log->transfers[0].rrw, 8);
        // Sums the sizes because this check is about the bytes delivered, not how many uploads
        // carried them.
        size_t bytes = 0;
        for (const auto& u : rig.log->uploads) bytes += u.size();
        EXPECT_EQ(bytes, c.uploaded) << c.name;
        EXPECT_EQ(rig.log->uploads[0][0], 0x11) << c.name;
    }
}

// With PRE set, the first tag also writes PRIM. The rest of the packet still has the fast shape,
// so type 1 arrives only if PRE is enough to send it to the general path.
TEST(GifParser, FastImageUploadLeavesPreToGeneralPath) {
    GifPacketBuilder b = imagePacket(2);
    b.bytes[5] |= 0x40; // PRE of the first tag (bit 46)
    b.bytes[5] |= 0x80; // PRIM bit 0 (bit 47): type 1
    GSCoreRig rig;
    rig.send(b);
    EXPECT_EQ(rig.regs().prim.type, GS_PRIM_LINE);
    EXPECT_EQ(rig.regs().q, 1.0f);
    EXPECT_EQ(rig.log->uploads.size(), 1u);
}

TEST(GifParser, BatchUsesCurrentStateAndEqualsPrimitiveCalls) {
    // A fan across two tags: the second tag continues from the queued vertices.
    GSCoreRig batched, single;
    // Capturing history makes this rig draw triangle by triangle. The other keeps its default, and
    // the batch count below relies on history being paused in a new core.
    single.core->setHistoryPaused(false);
    for (GSCoreRig* rig : {&batched, &single}) {
        rig->reg(PRIM, GS_PRIM_TRI_FAN | (1 << 6));
        rig->reg(ALPHA_1, 0x44);
        rig->send(stRgbaqStrip(4, 4, 5));
        rig->send(stRgbaqStrip(3, 3, 50));
    }
    // One batch per tag: the second tag starts a new call even though the fan goes on.
    EXPECT_EQ(batched.log->count("drawTriangleBatch"), 2u);
    const auto a = batched.log->triangles(), b = single.log->triangles();
    ASSERT_EQ(a.size(), b.size());
    // Four vertices give two triangles, and the next three add one each because the fan continues,
    // 2 + 3 = 5. A restart at the second tag would give only 2 + 1 = 3.
    ASSERT_EQ(a.size(), 5u);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(sameState(a[i].state, b[i].state));
        EXPECT_EQ(a[i].state.context.alpha, 0x44u);
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(sameVertex(a[i].v[k], b[i].v[k])) << i << " " << k;
    }
}

}  // namespace
