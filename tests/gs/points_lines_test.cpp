// Points and lines: the per-pixel pipeline of plotPixel, the line walk and the marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/gs_memory_model.h"

namespace {

// A page is 32 blocks, so the helpers below pass kZbp * 32 = 256 as the base block of the Z
// buffer.
constexpr uint32_t kZbp = 8;  // pages; the Z buffer sits after the frame buffer

// TEST register fields.
constexpr uint64_t ATE = 1;
constexpr uint64_t atst(uint64_t v) { return v << 1; }
// Nothing is masked here: a value of 256 or more would spill into the AFAIL field at bit 12.
constexpr uint64_t aref(uint64_t v) { return v << 4; }
constexpr uint64_t afail(uint64_t v) { return v << 12; }
constexpr uint64_t DATE = 1u << 14;
constexpr uint64_t DATM = 1u << 15;
constexpr uint64_t ZTE = 1u << 16;
constexpr uint64_t ztst(uint64_t v) { return v << 17; }
// ALPHA register.
constexpr uint64_t blend(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t fix = 0) {
    // Shifts bind tighter than the ors, so each selector gets its own two bits and FIX starts at
    // bit 32. For example, blend(0, 1, 0, 1) is 4 | 64 = 0x44.
    return a | b << 2 | c << 4 | d << 6 | fix << 32;
}

class PointsLinesTest : public ::testing::Test {
protected:
    // Declared before the backend so that it is destroyed after it: SetUp hands the backend a raw
    // pointer into this vector. For the same reason it must not be resized during a test.
    std::vector<uint8_t> mem = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCpuBackend> be = std::make_unique<GSCpuBackend>();
    void SetUp() override { be->attachMemory(mem.data(), kGSMemorySize); }

    // A one-page-wide frame at page 0 with a 64 x 64 scissor and depth writes on; tests change
    // what they need afterwards. The vertex count is 1 for points and 2 for anything else, so this
    // suits points and lines but not triangles.
    static GSDrawRecord record(uint8_t type, uint8_t psm = GSPsm::PSMCT32) {
        GSDrawRecord r;
        r.vertexCount = type == GS_PRIM_POINT ? 1 : 2;
        r.state.prim.type = type;
        GSDrawContext& c = r.state.context;
        c.fbp = 0;
        c.fbw = 1;
        c.psm = psm;
        c.scax0 = 0, c.scax1 = 63, c.scay0 = 0, c.scay1 = 63;
        c.zbp = kZbp;
        c.zpsm = GSPsm::PSMZ32;
        c.zmsk = 0;
        return r;
    }
    static GSVertex vertex(float x, float y, uint8_t r = 0, uint8_t g = 0, uint8_t b = 0, uint8_t a = 0,
                           double z = 0, uint8_t fog = 0) {
        GSVertex v;
        v.x = x, v.y = y, v.z = z;
        v.r = r, v.g = g, v.b = b, v.a = a;
        v.fog = fog;
        return v;
    }
    // Reads memory through gsmodel instead of the backend, so an addressing mistake in the backend
    // cannot cancel itself out. The format and base come from the record, with fbp turned from
    // pages into blocks.
    uint32_t frame(const GSDrawRecord& r, uint32_t x, uint32_t y) const {
        const GSDrawContext& c = r.state.context;
        return gsmodel::read(mem.data(), c.psm, c.fbp * 32, c.fbw, x, y);
    }
    void setFrame(const GSDrawRecord& r, uint32_t x, uint32_t y, uint32_t v) {
        const GSDrawContext& c = r.state.context;
        gsmodel::write(mem.data(), c.psm, c.fbp * 32, c.fbw, x, y, v);
    }
    // Takes no record: it reads PSMZ32 at kZbp whatever the draw used, so it fits only draws that
    // keep the depth settings of record().
    uint32_t depth(uint32_t x, uint32_t y) const { return gsmodel::read(mem.data(), GSPsm::PSMZ32, kZbp * 32, 1, x, y); }
    void setDepth(uint32_t x, uint32_t y, uint32_t v) { gsmodel::write(mem.data(), GSPsm::PSMZ32, kZbp * 32, 1, x, y, v); }
    // Blocks of the frame buffer (fbp 0, width 1) that hold the given pixels.
    static std::set<uint32_t> blocksOf(uint8_t psm, uint32_t base, const std::vector<std::pair<uint32_t, uint32_t>>& px) {
        std::set<uint32_t> s;
        // A block is 256 bytes, so the byte address divided by 256 is the block number. Pixels
        // that share a block collapse into one entry of the set.
        for (auto [x, y] : px) s.insert(gsmodel::place(*gsmodel::find(psm), base, 1, x, y).byte / 256);
        return s;
    }
    // Scans the whole of memory, so a mark in an unexpected place makes the comparison fail just
    // as a missing one does.
    std::set<uint32_t> committedBlocks() const {
        std::set<uint32_t> s;
        for (uint32_t b = 0; b < kGSBlockCount; ++b)
            if (rasterOf(*be).committed.blockMarked(b)) s.insert(b);
        return s;
    }
};

// One point through the whole pipeline; every case starts from stored frame and depth
// values and says what each must hold afterwards.
struct PixelCase {
    const char* name;
    uint8_t psm;
    // Raw register values, built with the constants above.
    uint64_t test, alpha, fba;
    uint32_t fbmsk;
    uint8_t abe, pabe, fge, fog;
    uint8_t fogcol[3];
    // Listed as R, G, B, A, while frame words have A on top: {10, 20, 30, 40} is expected as
    // 0x281E140A.
    uint8_t src[4];
    // The frame words are in the case's own format, so a CT16 case gives 16-bit values here and in
    // wantFrame.
    uint32_t storedFrame, storedZ, z;
    uint8_t zmsk;
    uint32_t wantFrame, wantZ;
};

// Most cases store depth 5 and draw at depth 9, so the final depth tells whether Z was written: 9
// if it was, 5 if it was kept. The frame word tells the same for colour, which separates the four
// AFAIL modes.
TEST_F(PointsLinesTest, PlotPixelRunsTheGsPixelPipeline) {
    // Its four bytes all differ and alpha bit 7 is set, so a partly written pixel can be told from
    // a kept one.
    const uint32_t S = 0xDEADBEEF;  // a stored frame pixel
    // Rows are filled by position, in the field order of PixelCase. In the fog case the source
    // weighs 128 and FOGCOL 255 - 128 = 127: red is (100*128 >> 8) + (255*127 >> 8) = 50 + 126 =
    // 176 = 0xB0, and green is 50 = 0x32. In the FBMSK case the set mask bits keep 0xDE00BE00 of
    // the stored pixel and the rest takes 0x00030001 from the source.
    const PixelCase cases[] = {
        {"plain write", 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {10, 20, 30, 40}, S, 5, 9, 0, 0x281E140A, 9},
        {"fog toward FOGCOL", 0, 0, 0, 0, 0, 0, 0, 1, 128, {255, 0, 0}, {100, 100, 100, 7}, S, 5, 9, 0,
         0x073232B0, 9},
        {"zmsk keeps depth", 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {1, 2, 3, 4}, S, 5, 9, 1, 0x04030201, 5},
        {"AFAIL KEEP", 0, ATE | atst(0) | afail(0), 0, 0, 0, 0, 0, 0, 0, {}, {1, 2, 3, 4}, S, 5, 9, 0, S, 5},
        {"AFAIL FB_ONLY", 0, ATE | atst(0) | afail(1), 0, 0, 0, 0, 0, 0, 0, {}, {1, 2, 3, 4}, S, 5, 9, 0,
         0x04030201, 5},
        {"AFAIL ZB_ONLY", 0, ATE | atst(0) | afail(2), 0, 0, 0, 0, 0, 0, 0, {}, {1, 2, 3, 4}, S, 5, 9, 0, S, 9},
        {"AFAIL RGB_ONLY keeps CT32 alpha", 0, ATE | atst(0) | afail(3), 0, 0, 0, 0, 0, 0, 0, {}, {1, 2, 3, 4},
         0xAB000000, 5, 9, 0, 0xAB030201, 5},
        {"AFAIL RGB_ONLY writes a whole CT16 pixel", 2, ATE | atst(0) | afail(3), 0, 0, 0, 0, 0, 0, 0, {},
         {0xF8, 0, 0, 0x80}, 0x7C00, 5, 9, 0, 0x801F, 5},
        {"alpha test passes GEQUAL", 0, ATE | atst(5) | aref(0x40), 0, 0, 0, 0, 0, 0, 0, {}, {1, 2, 3, 0x40}, S, 5,
         9, 0, 0x40030201, 9},
        {"alpha test fails LESS", 0, ATE | atst(2) | aref(0x40), 0, 0, 0, 0, 0, 0, 0, {}, {1, 2, 3, 0x40}, S, 5, 9,
         0, S, 5},
        {"DATE DATM 0 drawn on clear bit", 0, DATE, 0, 0, 0, 0, 0, 0, 0, {}, {1, 2, 3, 4}, 0x7F000000, 5, 9, 0,
         0x04030201, 9},
        {"DATE DATM 0 refused on set bit", 0, DATE, 0, 0, 0, 0, 0, 0, 0, {}, {1, 2, 3, 4}, 0x80000000, 5, 9, 0,
         0x80000000, 5},
        {"DATE DATM 1 on CT16", 2, DATE | DATM, 0, 0, 0, 0, 0, 0, 0, {}, {8, 0, 0, 0}, 0x0000, 5, 9, 0, 0x0000, 5},
        {"DATE ignored on CT24", 1, DATE, 0, 0, 0, 0, 0, 0, 0, {}, {1, 2, 3, 4}, 0xFFFFFF, 5, 9, 0, 0x030201, 9},
        {"ZTE clear draws below the stored depth", 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {1, 2, 3, 4}, S, 100, 9, 0,
         0x04030201, 9},
        {"ZTST NEVER", 0, ZTE | ztst(0), 0, 0, 0, 0, 0, 0, 0, {}, {1, 2, 3, 4}, S, 5, 9, 0, S, 5},
        {"GEQUAL equal passes", 0, ZTE | ztst(2), 0, 0, 0, 0, 0, 0, 0, {}, {1, 2, 3, 4}, S, 9, 9, 0, 0x04030201, 9},
        {"GEQUAL below fails", 0, ZTE | ztst(2), 0, 0, 0, 0, 0, 0, 0, {}, {1, 2, 3, 4}, S, 10, 9, 0, S, 10},
        {"GREATER equal fails", 0, ZTE | ztst(3), 0, 0, 0, 0, 0, 0, 0, {}, {1, 2, 3, 4}, S, 9, 9, 0, S, 9},
        {"depth compare is unsigned", 0, ZTE | ztst(3), 0, 0, 0, 0, 0, 0, 0, {}, {1, 2, 3, 4}, S, 0x7FFFFFFF,
         0x80000000, 0, 0x04030201, 0x80000000},
        // (Cs - Cd) * As >> 7 + Cd: 100 + (100*64 >> 7) = 150; 100 + (-49*64 >> 7) = 75 (arithmetic shift).
        {"blend Cs over Cd by As", 0, 0, blend(0, 1, 0, 1), 0, 0, 1, 0, 0, 0, {}, {200, 51, 100, 0x40}, 0xFF646464,
         5, 9, 0, 0x40644B96, 9},
        {"blend by FIX clamps", 0, 0, blend(0, 2, 2, 1, 0x80), 0, 0, 1, 0, 0, 0, {}, {200, 10, 0, 0x40}, 0x00646464,
         5, 9, 0, 0x40646EFF, 9},
        {"PABE with low alpha writes unblended", 0, 0, blend(2, 2, 2, 2), 0, 0, 1, 1, 0, 0, {}, {7, 8, 9, 0x7F}, S,
         5, 9, 0, 0x7F090807, 9},
        {"PABE with high alpha blends", 0, 0, blend(2, 2, 2, 2), 0, 0, 1, 1, 0, 0, {}, {7, 8, 9, 0x80}, S, 5, 9, 0,
         0x80000000, 9},
        // 16-bit destination 0x8004: R expands to 32 (no repeated bits) and A to 0x80,
        // so R = 32 + (7 * 0x80 >> 7) = 39, packed back to 4.
        {"CT16 destination expanded and packed", 2, 0, blend(0, 2, 1, 1), 0, 0, 1, 0, 0, 0, {}, {7, 0, 0, 0},
         0x8004, 5, 9, 0, 0x0004, 9},
        {"FBA sets alpha bit 7", 0, 0, 0, 1, 0, 0, 0, 0, 0, {}, {1, 2, 3, 4}, S, 5, 9, 0, 0x84030201, 9},
        {"FBA on CT16 sets the alpha bit", 2, 0, 0, 1, 0, 0, 0, 0, 0, {}, {0, 0, 0, 0}, 0, 5, 9, 0, 0x8000, 9},
        {"FBMSK keeps masked bits", 0, 0, 0, 0, 0xFF00FF00, 0, 0, 0, 0, {}, {1, 2, 3, 4}, S, 5, 9, 0, 0xDE03BE01,
         9},
    };
    // In the FIX case a factor of 0x80 means one, so the result is Cs + Cd: red 200 + 100 clamps
    // to 255 and green 10 + 100 gives 0x6E. The PABE cases use an equation that yields black, so
    // source colours in the result mean that blending was skipped.
    for (const PixelCase& pc : cases) {
        SCOPED_TRACE(pc.name);
        std::fill(mem.begin(), mem.end(), uint8_t(0));
        GSDrawRecord r = record(GS_PRIM_POINT, pc.psm);
        GSDrawContext& c = r.state.context;
        c.test = pc.test, c.alpha = pc.alpha, c.fba = pc.fba, c.fbmsk = pc.fbmsk, c.zmsk = pc.zmsk;
        r.state.prim.abe = pc.abe, r.state.prim.fge = pc.fge, r.state.pabe = pc.pabe;
        std::copy(pc.fogcol, pc.fogcol + 3, r.state.fogcol);
        r.vertices[0] = vertex(5, 6, pc.src[0], pc.src[1], pc.src[2], pc.src[3], pc.z, pc.fog);
        // The stored values must be in place before the draw, because the destination alpha test,
        // blending, FBMSK and the depth test depend on them. They must also follow record(), which
        // sets the format they are packed in.
        setFrame(r, 5, 6, pc.storedFrame);
        setDepth(5, 6, pc.storedZ);
        be->drawPrimitive(r);
        EXPECT_EQ(frame(r, 5, 6), pc.wantFrame);
        EXPECT_EQ(depth(5, 6), pc.wantZ);
    }
}

TEST_F(PointsLinesTest, PointPositionDropsTheOffsetFraction) {
    GSDrawRecord r = record(GS_PRIM_POINT);
    r.state.context.ofx = 8;        // half a pixel: ignored
    r.state.context.ofy = 2 * 16;  // two pixels
    // OFX and OFY count sixteenths of a pixel. Column 10.9 lands in 10 and is not rounded up to
    // 11; row 7.5 drops to 7 and moves up two whole pixels to 5.
    r.vertices[0] = vertex(10.9f, 7.5f, 0xFF, 0, 0, 0);
    be->drawPrimitive(r);
    EXPECT_EQ(frame(r, 10, 5), 0xFFu);
    EXPECT_EQ(frame(r, 11, 5), 0u);
}

TEST_F(PointsLinesTest, PointsAtTheScissorEdgeDrawAndMarkOrNeither) {
    GSDrawRecord r = record(GS_PRIM_POINT);
    // The scissor bounds are inclusive: column 20 is still drawn, column 21 is not.
    r.state.context.scax1 = 20;
    r.vertices[0] = vertex(20, 3, 9, 9, 9, 9);
    be->drawPrimitive(r);
    EXPECT_EQ(frame(r, 20, 3), 0x09090909u);
    std::set<uint32_t> want = blocksOf(GSPsm::PSMCT32, 0, {{20, 3}});
    const std::set<uint32_t> z = blocksOf(GSPsm::PSMZ32, kZbp * 32, {{20, 3}});
    // Depth writes are on, so one point has to mark a block in each buffer.
    want.insert(z.begin(), z.end());
    EXPECT_EQ(committedBlocks(), want);

    // Drops the marks of the first point; otherwise the check for an empty set below would find
    // them.
    be->reset();
    r.vertices[0] = vertex(21, 3, 9, 9, 9, 9);
    be->drawPrimitive(r);
    EXPECT_EQ(frame(r, 21, 3), 0u);
    EXPECT_TRUE(committedBlocks().empty());

    // The mark follows the scissor even when every test refuses the pixel; masked
    // buffers are not marked.
    r.state.context.test = ZTE | ztst(0);
    r.state.context.fbmsk = 0xFFFFFFFF;
    r.vertices[0] = vertex(20, 3);
    be->drawPrimitive(r);
    // Only the depth block is expected: NEVER refuses the pixel but the mark stays, while the full
    // FBMSK removes the frame's mark. No reset is needed before this draw, since the previous one
    // left no marks.
    EXPECT_EQ(committedBlocks(), z);
}

// In the first case y passes 0, 1/3, 2/3 and 1, which round to rows 0, 0, 1 and 1. The second case
// is the same line from the other end and must light the same pixels, with the colours running the
// other way.
TEST_F(PointsLinesTest, LinesWalkBothEndPointsWithTFromVertexZero) {
    struct Case {
        float x0, y0, x1, y1;
        std::vector<std::pair<uint32_t, uint32_t>> pixels;  // in walk order
    };
    const Case cases[] = {
        {0, 0, 3, 1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {3, 1, 0, 0, {{3, 1}, {2, 1}, {1, 0}, {0, 0}}},
        {2, 0, 2, 3, {{2, 0}, {2, 1}, {2, 2}, {2, 3}}},
        {0, 3, 3, 0, {{0, 3}, {1, 2}, {2, 1}, {3, 0}}},
    };
    for (const Case& lc : cases) {
        std::fill(mem.begin(), mem.end(), uint8_t(0));
        GSDrawRecord r = record(GS_PRIM_LINE);
        // Without iip the line would take the flat colour of vertex 1, and red could no longer
        // show the walk order.
        r.state.prim.iip = 1;
        // Red runs 0 -> 255 and t steps by thirds: 0, 85, 170, 255 in walk order.
        r.vertices[0] = vertex(lc.x0, lc.y0, 0, 1, 0, 0x80);
        // Green 1 and alpha 0x80 are constant, so even the first pixel, whose red is 0, is
        // non-zero and gets counted below.
        r.vertices[1] = vertex(lc.x1, lc.y1, 255, 1, 0, 0x80);
        be->drawPrimitive(r);
        uint32_t lit = 0;
        // The count over 8 x 8 pixels catches strays; the loop after it then checks that each
        // listed pixel has the red of its step.
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) lit += frame(r, x, y) != 0;
        EXPECT_EQ(lit, lc.pixels.size());
        const uint32_t reds[] = {0, 85, 170, 255};
        for (size_t i = 0; i < lc.pixels.size(); ++i)
            EXPECT_EQ(frame(r, lc.pixels[i].first, lc.pixels[i].second), 0x80000100u | reds[i]) << i;
    }
}

TEST_F(PointsLinesTest, LineAttributesInterpolate) {
    GSDrawRecord r = record(GS_PRIM_LINE_STRIP);
    r.state.prim.fge = 1;  // fog interpolates whatever iip says
    r.state.fogcol[1] = 255;
    r.vertices[0] = vertex(0, 0, 200, 0, 0, 1, 0.0, 255);
    // All three pixels take red 100 and alpha 2 from this vertex. At t = 0.5 fog is 127.5, cut to
    // 127, which leaves FOGCOL a weight of 128. Depth is interpolated even though the colour is
    // flat: 0, 1.5e9, 3e9.
    r.vertices[1] = vertex(2, 0, 100, 0, 0, 2, 3e9, 0);
    be->drawPrimitive(r);
    // Flat colour is vertex 1's; fog 255, 127, 0.
    EXPECT_EQ(frame(r, 0, 0), 0x02000063u);            // 100*255>>8 = 99
    EXPECT_EQ(frame(r, 1, 0), 0x02007F31u);            // 100*127>>8 = 49, 255*128>>8 = 127
    EXPECT_EQ(frame(r, 2, 0), 0x0200FE00u);            // 255*255>>8 = 254
    EXPECT_EQ(depth(0, 0), 0u);
    EXPECT_EQ(depth(1, 0), 1500000000u);
    EXPECT_EQ(depth(2, 0), 3000000000u);  // above 2^31: the unsigned low 32 bits

    // Coincident end points: one pixel with t = 0 (vertex 0's colour when iip is set).
    std::fill(mem.begin(), mem.end(), uint8_t(0));
    r = record(GS_PRIM_LINE);
    r.vertices[0] = vertex(4, 4, 10, 0, 0, 0);
    r.vertices[1] = vertex(4, 4, 20, 0, 0, 0);
    be->drawPrimitive(r);
    EXPECT_EQ(frame(r, 4, 4), 20u);
    // Drawn over the pixel of the flat line without clearing: had this draw done nothing, the 20
    // would still be there.
    r.state.prim.iip = 1;
    be->drawPrimitive(r);
    EXPECT_EQ(frame(r, 4, 4), 10u);
    EXPECT_EQ(frame(r, 5, 4), 0u);
}

TEST_F(PointsLinesTest, LinesMarkTheirBoxClippedToTheScissor) {
    GSDrawRecord r = record(GS_PRIM_LINE);
    // With depth masked, only frame blocks should be marked.
    r.state.context.zmsk = 1;
    r.state.context.scax0 = 2, r.state.context.scax1 = 9, r.state.context.scay0 = 0, r.state.context.scay1 = 9;
    r.vertices[0] = vertex(0, 0, 1, 1, 1, 1);
    r.vertices[1] = vertex(20, 1, 1, 1, 1, 1);
    be->drawPrimitive(r);
    // The marks cover the clipped bounding box, not the pixels walked: columns 2 to 9 and rows 0
    // to 1. CT32 blocks are 8 x 8 pixels, so that is two blocks, split at column 8.
    std::vector<std::pair<uint32_t, uint32_t>> box;
    for (uint32_t y = 0; y <= 1; ++y)
        for (uint32_t x = 2; x <= 9; ++x) box.push_back({x, y});
    EXPECT_EQ(committedBlocks(), blocksOf(GSPsm::PSMCT32, 0, box));
    EXPECT_EQ(frame(r, 1, 0), 0u);
    EXPECT_EQ(frame(r, 10, 0), 0u);
    EXPECT_NE(frame(r, 2, 0), 0u);

    // An inverted scissor or a box wholly outside draws and marks nothing.
    for (int variant = 0; variant < 2; ++variant) {
        std::fill(mem.begin(), mem.end(), uint8_t(0));
        be->reset();
        // Works on a copy, so the changes of one variant do not carry over to the next. Variant 0
        // puts scax0 at 30, past scax1 at 9; variant 1 moves the line to row 12, below the last
        // scissor row 9.
        GSDrawRecord q = r;
        if (variant == 0) q.state.context.scax0 = 30;
        else q.vertices[0].y = q.vertices[1].y = 12;
        be->drawPrimitive(q);
        EXPECT_TRUE(committedBlocks().empty()) << variant;
        EXPECT_TRUE(std::all_of(mem.begin(), mem.end(), [](uint8_t b) { return b == 0; })) << variant;
    }
}

TEST_F(PointsLinesTest, OddFormatsAndMissingMemoryAreHarmless) {
    GSDrawRecord r = record(GS_PRIM_POINT, 0x15);  // not a pixel format
    r.state.context.zpsm = 0x3F;
    // Turning the depth test on gives the odd zpsm a reason to be looked at.
    r.state.context.test = ZTE | ztst(2);
    r.vertices[0] = vertex(1, 1, 1, 2, 3, 4);
    be->drawPrimitive(r);
    EXPECT_TRUE(std::all_of(mem.begin(), mem.end(), [](uint8_t b) { return b == 0; }));

    // Coordinates no register can hold still land off-screen.
    r = record(GS_PRIM_LINE);
    // These lie far outside the range of int, where a bare cast from float is undefined in C++.
    // The draw only has to return and leave memory untouched.
    r.vertices[0] = vertex(1e30f, -1e30f);
    r.vertices[1] = vertex(-1e30f, 1e30f);
    r.state.context.scax0 = 5;  // inverted: nothing to walk
    r.state.context.scax1 = 4;
    be->drawPrimitive(r);

    // From here on the backend has no memory: reads must give 0 and draws must do nothing. The
    // vector itself is still alive and zero, so the last check also shows that nothing was written
    // through the old pointer.
    be->attachMemory(nullptr, 0);
    EXPECT_EQ(rasterOf(*be).readPixelNoLock(GSPsm::PSMCT32, 0, 1, 0, 0), 0u);
    r = record(GS_PRIM_POINT);
    r.vertices[0] = vertex(1, 1, 1, 2, 3, 4);
    be->drawPrimitive(r);
    EXPECT_TRUE(std::all_of(mem.begin(), mem.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace
