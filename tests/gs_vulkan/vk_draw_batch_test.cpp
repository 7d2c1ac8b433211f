// The draw path's batching, vertex conversion, texture selection, frame-target and
// depth-copy cases, read from the batch the backend builds.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "gs/gs_memory.h"
#include "gs/vulkan/vk_draw.h"
#include "gs/vulkan/vk_draw_state.h"
#include "gs/vulkan/vk_pixel_rect.h"
#include "gs/vulkan/vk_recording.h"
#include "gs/vulkan/vk_targets.h"
#include "gs/vulkan/vk_texture_select.h"
#include "tests/gs_vulkan/vulkan_test_support.h"

namespace {

using namespace vktest;

// The baseline state the cases start from: a frame at page 0, fbw units of 64 pixels wide, with an
// inclusive scissor (fbw 10 gives columns 0 to 639, rows 0 to 447). Depth writes are masked, and
// the two TEST bits turn the depth test on with ALWAYS, so depth rejects no pixel until a case
// changes it.
GSDrawState frameState(uint8_t type, uint32_t fbw = 10, uint8_t psm = GSPsm::PSMCT32) {
    GSDrawState s;
    s.prim.type = type;
    s.context.fbp = 0;
    s.context.fbw = fbw;
    s.context.psm = psm;
    s.context.scax1 = uint16_t(fbw * 64 - 1);
    s.context.scay1 = 447;
    s.context.zbp = 0x96;
    s.context.zpsm = GSPsm::PSMZ24;
    s.context.zmsk = 1;
    s.context.test = uint64_t(1) << 16 | uint64_t(1) << 17;
    return s;
}

// The colour is packed with red in the low byte and alpha in the top one: 0x80102030 gives r 0x30,
// g 0x20, b 0x10, a 0x80. Texture coordinates and fog keep the defaults of GSVertex, so textured
// cases set them afterwards.
GSVertex vtx(float x, float y, uint32_t rgba = 0x80808080, double z = 0) {
    GSVertex v;
    v.x = x;
    v.y = y;
    v.z = z;
    v.r = rgba & 0xFF;
    v.g = (rgba >> 8) & 0xFF;
    v.b = (rgba >> 16) & 0xFF;
    v.a = uint8_t(rgba >> 24);
    return v;
}

// The list must fit the record's vertex array, as nothing here checks it; callers pass two
// vertices for a sprite or line and three for a triangle.
GSDrawRecord record(const GSDrawState& s, std::initializer_list<GSVertex> vs) {
    GSDrawRecord r;
    r.state = s;
    r.vertexCount = uint8_t(vs.size());
    int i = 0;
    for (const GSVertex& v : vs) r.vertices[i++] = v;
    return r;
}

// An FST texture of 2^log2 x 2^log2 texels at tbp0 (width one buffer unit).
void useFstTexture(GSDrawState& s, uint32_t tbp0, uint8_t log2) {
    // The size is stored twice, as a log2 in TEX0 and as a texel count, and the two must agree:
    // log2 6 gives 64. Format and clamp stay as the state had them.
    s.prim.tme = 1;
    s.prim.fst = 1;
    s.context.tex0.tbp0 = tbp0;
    s.context.tex0.tbw = 1;
    s.context.tex0.tw = s.context.tex0.th = log2;
    s.texWidth = s.texHeight = uint16_t(1u << log2);
}

class DrawBatch : public VulkanTest {
protected:
    // Declared before the backend, which is given a raw pointer to it: members are destroyed in
    // reverse order, so the memory outlives the backend.
    std::vector<uint8_t> memory = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSVulkanBackend> vk;
    GSVulkanBackend::Impl* impl = nullptr;
    void SetUp() override {
        VulkanTest::SetUp();
        vk = makeBackend({}, 1, 1);
        // The skip returns from SetUp at once and leaves impl null. GoogleTest still runs TearDown
        // after a skip, which is why TearDown tests the pointer.
        if (!vk->isActive()) GTEST_SKIP() << "no Vulkan device";
        vk->attachMemory(memory.data(), kGSMemorySize);
        impl = vk->impl();
    }
    void TearDown() override {
        // Whatever a case left recorded is submitted while the backend still exists, before the
        // base fixture's tear-down.
        if (impl) submitFrameSlot(*impl, true);
        VulkanTest::TearDown();
    }
};

TEST(VertexConversion, DepthFormats) {
    // Bits above the format's width are dropped, not clamped: 0x12345 in a 16-bit buffer becomes
    // 0x2345.
    EXPECT_FLOAT_EQ(gpuDepth(0x12345, 0xFFFF, 1.0 / 65535.0), float(0x2345 / 65535.0));
    EXPECT_EQ(gpuDepth(-5.0, 0xFFFFFF, 1.0 / 16777215.0), 0.0f);
    EXPECT_EQ(gpuDepth(std::nan(""), 0xFFFFFF, 1.0 / 16777215.0), 0.0f);
    // 1e30 fits no 64-bit integer while 9.0e18 still fits a signed one, so equal results show that
    // the huge value is brought into range before it is converted.
    EXPECT_EQ(gpuDepth(1e30, 0xFFFFFFFFu, 1.0 / 4294967295.0), gpuDepth(9.0e18, 0xFFFFFFFFu, 1.0 / 4294967295.0));
    GSDrawState s = frameState(GS_PRIM_TRIANGLE);
    s.context.zpsm = GSPsm::PSMZ16;
    const VertexFrame f = vertexFrameOf(s);
    EXPECT_EQ(f.zMask, 0xFFFFu);
    // The same wrap seen through the vertex path, where the mask comes from the state's depth
    // format and not from an argument.
    EXPECT_FLOAT_EQ(makeGpuVertex(vtx(0, 0, 0, 0x12345), vtx(0, 0), f).z, float(0x2345 / 65535.0));
}

TEST(DepthCopy, DeviceRectClampsAnyGuestValueBeforeConverting) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN and the negative end become 0 and the huge end stops at the 1280 limit. The NaN bottom
    // edge would give an empty rectangle, so it is raised to one past the top, hence y1 = 1.
    const DeviceRect a = deviceRect(nan, -1e300, 1e300, nan, 2, 2, 1280, 1024);
    EXPECT_EQ(a.x0, 0);
    EXPECT_EQ(a.y0, 0);
    EXPECT_EQ(a.x1, 1280);
    EXPECT_EQ(a.y1, 1);
    // Scaling comes before truncation, at both ends: 10.7 * 2 = 21.4 gives 21, and 20.9 * 2 = 41.8
    // gives 41. Truncating first would give 20 and 40.
    const DeviceRect b = deviceRect(10.7, 3.2, 20.9, 8.0, 2, 2, 1280, 1024);
    EXPECT_EQ(b.x0, 21);
    EXPECT_EQ(b.y0, 6);
    EXPECT_EQ(b.x1, 41);
    EXPECT_EQ(b.y1, 16);
}

TEST(SpriteSnapping, NearestAndLinear) {
    float u0 = 0, u1 = 64;
    // The far end lands just under 64, so a nearest lookup at the sprite's edge stays on texel 63
    // instead of stepping onto texel 64.
    snapSpriteUvNearest(0, 64, u0, u1);
    EXPECT_FLOAT_EQ(u0, 0.0f);
    EXPECT_NEAR(u1, 63.9999f, 1e-4f);
    u0 = 0;
    u1 = 64;
    snapSpriteUvLinear(0, 64, u0, u1, 1);
    // First and last texel centres, each widened by half a texel step.
    EXPECT_FLOAT_EQ(u0, -0.5f);
    EXPECT_FLOAT_EQ(u1, 63.5f);
}

// The narrowing of a sprite axis against the rule it stands for, bit for bit (the sign
// of a zero included), over the values where a shortcut could go wrong: negatives, both
// zeros, halves, the magnitudes where subtracting 0.5 rounds (2^23, 2^24 and around),
// huge, infinite and NaN ends, widths near the shortcut's limit, and random pairs.
TEST(SpriteNarrowing, MatchesTheCeilingRuleOverEdgeValues) {
    // Pixel p is covered when its centre p + 0.5 lies in the span, so the first is ceil(lo - 0.5)
    // and the last ceil(hi - 0.5) - 1. A span covering one pixel or none becomes exactly one
    // pixel: 10.2 to 10.6 gives c = 10 and a last pixel of 10, so 10 to 11. For 10 to 12 the last
    // is 11 and the span is left alone. A NaN end makes the comparison false, so it too is left
    // alone.
    auto rule = [](float& lo, float& hi) {
        const float c = std::ceil(lo - 0.5f);
        if (c >= std::ceil(hi - 0.5f) - 1.0f) {
            lo = c;
            hi = c + 1.0f;
        }
    };
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> edges = {0.0f, -0.0f, 0.5f, -0.5f, 0.49999997f, -0.49999997f, 1.0f, -1.0f, 1.5f, -1.5f,
                                2.5f, -2.5f, 10.2f, 10.6f, 1e-30f, -1e-30f, 1e-45f, 3e38f, -3e38f, inf, -inf, nan};
    // From 2^23 on, neighbouring floats are 1 or more apart and halves no longer exist, so some of
    // these sums round to a neighbour. 2^22 is the last of these magnitudes where a half is still
    // exact.
    for (float m : {8388608.0f, 16777216.0f, 33554432.0f, 4194304.0f})
        for (float d : {-3.0f, -2.0f, -1.5f, -1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f})
            for (float sign : {1.0f, -1.0f}) edges.push_back(sign * (m + d));
    std::vector<std::pair<float, float>> pairs;
    for (float a : edges) {
        for (float b : edges) pairs.push_back({a, b});
        for (float w : {0.0f, 0.4f, 1.0f, 1.9999999f, 2.0f, 2.5f, 3.0f, 3.4999998f, 3.5f, 3.9999998f, 4.0f, 4.5f,
                        8.0f})
            pairs.push_back({a, a + w});
    }
    // A fixed seed and wrapping 32-bit arithmetic repeat the same sequence on each run, so a
    // failing pair can be found again.
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int i = 0; i < 200000; ++i) {
        // Dividing by a power of two from 2^0 to 2^30 spreads the values over many magnitudes. The
        // widths run from 0 to just under 8 in steps of 1/512, on both sides of the narrow spans
        // where the rule acts.
        const float a = float(int32_t(next())) / float(1u << (next() % 31));
        pairs.push_back({a, a + float(next() % 4096) / 512.0f});
        // Raw bit patterns reach denormals, infinities and NaNs that arithmetic would seldom
        // produce. They are copied with memcpy because reading an integer through a float pointer
        // is undefined behaviour.
        uint32_t ra = next(), rb = next();
        float fa, fb;
        std::memcpy(&fa, &ra, 4);
        std::memcpy(&fb, &rb, 4);
        pairs.push_back({fa, fb});
    }
    size_t checked = 0;
    for (auto [a, b] : pairs) {
        // A NaN compares false, so such a pair goes through in the order it was made.
        if (b < a) std::swap(a, b);  // the caller orders the axis first
        float lo = a, hi = b, rlo = a, rhi = b;
        narrowSpriteAxis(lo, hi);
        rule(rlo, rhi);
        // Bytes are compared because == would take -0 for 0 and would call a NaN different from
        // itself.
        ASSERT_EQ(0, std::memcmp(&lo, &rlo, 4)) << "lo " << a << " hi " << b;
        ASSERT_EQ(0, std::memcmp(&hi, &rhi, 4)) << "lo " << a << " hi " << b;
        ++checked;
    }
    // The random loop alone adds exactly 400000 pairs, so going past that number shows that the
    // edge pairs were built and checked as well.
    EXPECT_GT(checked, 400000u);
}

// The mask has one bit per corner of the bounds: 1 top left, 2 top right, 4 bottom left, 8 bottom
// right. The halves here give 7 and 14, which together cover all four corners and share the
// diagonal 2 | 4.
TEST(QuadHalves, BoundsAndCorners) {
    const GSDrawState s = frameState(GS_PRIM_TRIANGLE);
    float b[4];
    uint32_t m = 0;
    ASSERT_TRUE(quadHalfBounds(record(s, {vtx(0, 0), vtx(640, 0), vtx(0, 448)}), 0, 0, b, m));
    EXPECT_EQ(m, 1u | 2u | 4u);
    ASSERT_TRUE(quadHalfBounds(record(s, {vtx(640, 0), vtx(640, 448), vtx(0, 448)}), 0, 0, b, m));
    EXPECT_EQ(m, 2u | 8u | 4u);
    // This triangle is a proper half of a narrower rectangle, so either answer is allowed. What
    // must not happen is success with the right edge of 640 that the earlier calls left in b.
    EXPECT_FALSE(quadHalfBounds(record(s, {vtx(0, 0), vtx(320, 0), vtx(0, 448)}), 0, 0, b, m) && b[2] == 640);
    // The vertex at (10, 5) lies on the right edge of the bounds but at no corner, so the triangle
    // is no half of a rectangle.
    EXPECT_FALSE(quadHalfBounds(record(s, {vtx(0, 0), vtx(10, 5), vtx(0, 448)}), 0, 0, b, m));
}

TEST_F(DrawBatch, QuadHalvesMergeUnlessFogColourDiffers) {
    const GSDrawState s = frameState(GS_PRIM_TRIANGLE);
    // The first half is held back: it is marked as pending and no command exists until the next
    // draw decides whether the two join.
    vk->drawPrimitive(record(s, {vtx(0, 0), vtx(640, 0), vtx(0, 448)}));
    EXPECT_TRUE(impl->pendingQuad);
    EXPECT_TRUE(impl->batchCommands.empty());
    vk->drawPrimitive(record(s, {vtx(640, 0), vtx(640, 448), vtx(0, 448)}));
    EXPECT_FALSE(impl->pendingQuad);
    ASSERT_EQ(impl->batchCommands.size(), 1u);
    EXPECT_EQ(impl->batchCommands[0].vertexCount, 6u);
    // Recorded as one rectangle: a large colour fill, which two lone triangles are not.
    EXPECT_EQ(impl->batchCommands[0].drawClass & drawclass::kFill, drawclass::kFill);
    // The first recorded as soon as the second arrives with another FOGCOL.
    vk->flush();
    // The two triangles still complete a rectangle and only one fog colour byte differs, so that
    // byte alone must prevent the merge.
    GSDrawState other = s;
    other.fogcol[0] = 9;
    vk->drawPrimitive(record(s, {vtx(0, 0), vtx(640, 0), vtx(0, 448)}));
    vk->drawPrimitive(record(other, {vtx(640, 0), vtx(640, 448), vtx(0, 448)}));
    // Two commands of one triangle each (the target is in use now: no second hold).
    EXPECT_FALSE(impl->pendingQuad);
    ASSERT_EQ(impl->batchCommands.size(), 2u);
    EXPECT_EQ(impl->batchCommands[0].vertexCount, 3u);
    EXPECT_EQ(impl->batchCommands[1].vertexCount, 3u);
}

TEST_F(DrawBatch, APendingHalfIsRecordedBeforeATransfer) {
    vk->drawPrimitive(record(frameState(GS_PRIM_TRIANGLE), {vtx(0, 0), vtx(640, 0), vtx(0, 448)}));
    ASSERT_TRUE(impl->pendingQuad);
    GSTransferRegs r;
    // The destination lies at page 0x3000 / 32 = 384, well past the 140 pages of the 640 by 448
    // frame. The held half must be recorded even though the transfer does not touch its target,
    // which keeps the guest's order of work.
    r.dbp = 0x3000;
    r.dbw = 1;
    r.rrw = 8;
    r.rrh = 8;
    r.xdir = 0;
    const uint64_t drawsBefore = impl->recordedDrawCalls;
    vk->beginTransfer(r);
    EXPECT_FALSE(impl->pendingQuad);
    // The half may still sit in the open batch, or starting the transfer may already have closed
    // that batch into recorded draws; both count.
    EXPECT_TRUE(!impl->batchCommands.empty() || impl->recordedDrawCalls > drawsBefore);
}

TEST_F(DrawBatch, SpriteCornersSnapAndReverse) {
    vk->drawPrimitive(record(frameState(GS_PRIM_SPRITE), {vtx(10.2f, 5), vtx(10.6f, 9)}));
    ASSERT_EQ(impl->batchVertices.size(), 6u);
    // The span 10.2 to 10.6 contains no more than one pixel centre, so the sprite is widened to
    // the whole pixel 10 to 11.
    EXPECT_EQ(impl->batchVertices[0].x, 10.0f);
    EXPECT_EQ(impl->batchVertices[1].x, 11.0f);
    // A reversed sprite gives the same corners, each edge with its own vertex's texel.
    GSDrawState t = frameState(GS_PRIM_SPRITE);
    t.prim.tme = 1;
    t.prim.fst = 1;
    // The first vertex is the bottom right corner. FST coordinates are in sixteenths of a texel,
    // hence the factors of 16 below.
    GSVertex a = vtx(100, 50), b = vtx(20, 10);
    a.u = 64 * 16;
    a.v = 32 * 16;
    b.u = 0;
    b.v = 0;
    GpuVertex out[6];
    const uint32_t n = expandPrimitive(*impl, record(t, {a, b}), nullptr, vertexFrameOf(t), out);
    ASSERT_EQ(n, 6u);
    // Corner 0 is the top left and corner 2 the bottom right, so the sprite's second vertex
    // supplies out[0] with its texel 0. Swapping positions without the texels would mirror the
    // image.
    EXPECT_EQ(out[0].x, 20.0f);
    EXPECT_EQ(out[0].y, 10.0f);
    EXPECT_EQ(out[0].s, 0.0f);
    EXPECT_EQ(out[2].x, 100.0f);
    EXPECT_EQ(out[2].y, 50.0f);
    EXPECT_NEAR(out[2].s, 63.9999f, 1e-3f);
}

TEST_F(DrawBatch, LineQuads) {
    GpuVertex out[6];
    const GSDrawState s = frameState(GS_PRIM_LINE);
    // Columns move by half a pixel, 0 to 0.5 and 10 to 10.5, while the one-pixel thickness spans y
    // 5 to 6.
    ASSERT_EQ(expandPrimitive(*impl, record(s, {vtx(0, 5), vtx(10, 5)}), nullptr, vertexFrameOf(s), out), 6u);
    // Centred on the row the GS draws: rows 5 to 6 in pixel-centre terms.
    EXPECT_EQ(out[0].y, 5.0f);
    EXPECT_EQ(out[2].y, 6.0f);
    EXPECT_EQ(out[0].x, 0.5f);
    EXPECT_EQ(out[1].x, 10.5f);
    // A zero-length line: two triangles of no area.
    ASSERT_EQ(expandPrimitive(*impl, record(s, {vtx(3, 3), vtx(3, 3)}), nullptr, vertexFrameOf(s), out), 6u);
    EXPECT_EQ(out[0].x, out[1].x);
    EXPECT_EQ(out[0].y, out[1].y);
}

TEST_F(DrawBatch, TwoSpritesWithTheSameStateShareOneCommand) {
    const GSDrawState s = frameState(GS_PRIM_SPRITE);
    vk->drawPrimitive(record(s, {vtx(0, 0), vtx(10, 10)}));
    vk->drawPrimitive(record(s, {vtx(20, 0), vtx(30, 10)}));
    ASSERT_EQ(impl->batchCommands.size(), 1u);
    EXPECT_EQ(impl->batchCommands[0].vertexCount, 12u);
}

// Sprites appended to the open batch are written in place: each one's six vertices
// equal its expansion on its own, and the rows the command writes follow the sprites'
// bottom edges, whichever corner holds them.
TEST_F(DrawBatch, AppendedSpritesEqualTheirOwnExpansion) {
    struct Case {
        GSVertex a, b;
    };
    std::vector<Case> cases;
    // The spots mix plain, reversed, sub-pixel and zero-size sprites, one starting left of the
    // frame and one whose bottom edge reaches 447.5 near the scissor's last row. Several end
    // higher than an earlier one, which tests that the row count never falls.
    const float spots[][4] = {{0, 0, 10, 10},        {30, 40, 20, 12},       {10.2f, 5, 10.6f, 9},
                              {50.5f, 60.5f, 50.7f, 61}, {-3.5f, 100, 4.25f, 90}, {600, 400, 610, 447.5f},
                              {5, 5, 5, 5},          {300.25f, 2, 299.75f, 3}, {100, 200, 130, 230}};
    for (const auto& p : spots) {
        GSVertex a = vtx(p[0], p[1], 0x80102030, 77), b = vtx(p[2], p[3], 0x80405060, 1234.5);
        b.fog = 9;
        cases.push_back({a, b});
    }
    for (bool textured : {false, true}) {
        GSDrawState s = frameState(GS_PRIM_SPRITE);
        // Offsets are in sixteenths of a pixel: 56 is 3.5 columns and 32 is 2 rows. The half
        // column changes which pixel centres an edge takes in, so a path that skips or rounds the
        // offset gives other vertices.
        s.context.ofx = 16 * 3 + 8;
        s.context.ofy = 16 * 2;
        if (textured) useFstTexture(s, 0x3000, 6);
        // The second pass changes the state, so the batch of the first must go; otherwise its
        // command would still be there and the count of one below would fail.
        resetBatch(*impl);
        impl->batchContinues = false;
        uint32_t rows = 0;
        for (size_t i = 0; i < cases.size(); ++i) {
            GSDrawRecord r = record(s, {cases[i].a, cases[i].b});
            r.vertices[0].u = uint16_t(16 * i);
            r.vertices[1].u = uint16_t(16 * (40 - i));
            r.vertices[1].v = uint16_t(8 * i + 3);
            // An index is kept and not a pointer, since appending may move the vector's storage.
            const size_t before = impl->batchVertices.size();
            vk->drawPrimitive(r);
            ASSERT_EQ(impl->batchCommands.size(), 1u) << "sprite " << i << (textured ? " textured" : "");
            ASSERT_EQ(impl->batchVertices.size(), before + 6);
            GpuVertex out[6];
            ASSERT_EQ(expandPrimitive(*impl, r, nullptr, vertexFrameOf(s), out), 6u);
            EXPECT_EQ(0, std::memcmp(out, &impl->batchVertices[before], sizeof(out)))
                << "sprite " << i << (textured ? " textured" : "");
            Bounds bounds;
            for (const GpuVertex& v : out) bounds.add(v);
            // Scissor and pixel rectangle have inclusive ends, so bottom + 1 turns the last row
            // into a count. A sprite clipped away entirely adds no rows.
            const PixelRect pr = pixelRect(bounds, Scissor{0, 0, 639, 447});
            if (!pr.empty) rows = std::max(rows, pr.bottom + 1);
            EXPECT_EQ(impl->batchCommands[0].rowsWritten, rows) << "sprite " << i;
        }
    }
}

// The pages a batch writes follow its appended sprites down the frame: a sprite reaching
// further marks the pages of its rows, one inside rows marked before marks nothing new.
TEST_F(DrawBatch, WrittenPagesFollowTheDeepestAppendedRow) {
    const GSDrawState s = frameState(GS_PRIM_SPRITE);
    struct Step {
        float top, bottom;
        // The greatest bottom edge so far, not this sprite's own: the sprite from 40 to 50 keeps
        // the 120 of the one before.
        uint32_t deepestRows;
    };
    const Step steps[] = {{0, 8, 8}, {100, 120, 120}, {40, 50, 120}, {300, 310, 310}, {119, 121, 310}, {400, 448, 448}};
    for (const Step& st : steps) {
        vk->drawPrimitive(record(s, {vtx(16, st.top), vtx(24, st.bottom)}));
        ASSERT_EQ(impl->batchCommands.size(), 1u);
        // The expected map is built afresh from the deepest row, and the whole map is compared, so
        // a page marked too many fails as well as one missed. The range uses the full frame width
        // although the sprites are 8 pixels wide: in 32-row pages, 120 rows of a 10-unit frame are
        // 4 * 10 = 40 pages.
        PageMap expected{};
        markPageRange(expected, 0, pageCount(10, st.deepestRows, GSPsm::PSMCT32));
        EXPECT_EQ(impl->batchWrittenPages, expected) << "after the sprite down to " << st.bottom;
    }
}

TEST_F(DrawBatch, AlphaLeavingTheRangeStartsANewBatch) {
    GSDrawState s = frameState(GS_PRIM_SPRITE);
    s.prim.abe = 1;
    // The blend is (Cs - Cd) * As / 128 + Cd, so an alpha of 128 is a factor of 1.0.
    s.context.alpha = 0 | 1 << 2 | 0 << 4 | 1 << 6;  // Cs Cd As Cd
    vk->drawPrimitive(record(s, {vtx(0, 0, 0x40FFFFFF), vtx(10, 10, 0x40FFFFFF)}));
    EXPECT_TRUE(impl->batchContinues);
    EXPECT_TRUE(impl->batch.blendAlphaLimit);
    // The batch keeps the limit it may grow to, not the largest alpha seen: the sprite has 0x40,
    // yet 0x80 may still join. 0xC0 is a factor of 1.5, more than a clamped blend factor can
    // express.
    EXPECT_EQ(impl->batch.alphaHigh, 128);
    EXPECT_TRUE(canExtendBatch(*impl, record(s, {vtx(0, 0, 0x80FFFFFF), vtx(10, 10, 0x80FFFFFF)})));
    EXPECT_FALSE(canExtendBatch(*impl, record(s, {vtx(0, 0, 0xC0FFFFFF), vtx(10, 10, 0xC0FFFFFF)})));
    vk->drawPrimitive(record(s, {vtx(20, 0, 0xC0FFFFFF), vtx(30, 10, 0xC0FFFFFF)}));
    ASSERT_EQ(impl->batchCommands.size(), 2u);
    EXPECT_EQ(impl->batchCommands[1].needsDestination, 1);  // above 1.0: the pixel stage blends
}

TEST_F(DrawBatch, DepthStates) {
    GSDrawState s = frameState(GS_PRIM_SPRITE);
    s.context.zmsk = 1;
    vk->drawPrimitive(record(s, {vtx(0, 0), vtx(10, 10)}));
    ASSERT_EQ(impl->batchCommands.size(), 1u);
    // With ALWAYS and masked writes, depth can neither reject a pixel nor change, so the test is
    // switched off altogether.
    EXPECT_EQ(impl->batchCommands[0].depthTest, 0);
    vk->flush();
    s.context.zmsk = 0;
    vk->drawPrimitive(record(s, {vtx(0, 0), vtx(10, 10)}));
    ASSERT_EQ(impl->batchCommands.size(), 1u);
    // Vulkan writes depth only while the depth test is enabled, so a draw that just writes Z needs
    // the test on with ALWAYS.
    EXPECT_EQ(impl->batchCommands[0].depthTest, 1);
    EXPECT_EQ(impl->batchCommands[0].depthWrite, 1);
    EXPECT_EQ(impl->batchCommands[0].depthCompare, VK_COMPARE_OP_ALWAYS);
}

TEST_F(DrawBatch, HundredThousandTrianglesFlushNearTheVertexLimit) {
    const GSDrawState s = frameState(GS_PRIM_TRIANGLE);
    vk->drawPrimitive(record(s, {vtx(0, 0), vtx(10, 0), vtx(0, 10)}));
    ASSERT_TRUE(impl->batchContinues);
    // Only 10 triangles of room are left, which forces a flush almost at once without drawing the
    // first 262114 vertices.
    impl->batchVertices.resize(0x40000 - 30);
    // The command must account for the vertices just added, or its count and the buffer would
    // disagree when the batch is flushed.
    impl->batchCommands.back().vertexCount = uint32_t(impl->batchVertices.size());
    std::vector<GSVertex> tris;
    for (int i = 0; i < 100000; ++i) {
        const float x = float(i % 600);
        tris.push_back(vtx(x, 0));
        tris.push_back(vtx(x + 5, 0));
        tris.push_back(vtx(x, 5));
    }
    const uint64_t serial = impl->batchSerial;
    // The count is in triangles, so the array holds three times as many vertices, 300000.
    vk->drawTriangleBatch(s, tris.data(), 100000);
    EXPECT_GT(impl->batchSerial, serial);  // flushed once the buffer was full
    uint64_t vertices = 0;
    for (const DrawCommand& c : impl->batchCommands) vertices += c.vertexCount;
    EXPECT_EQ(vertices, impl->batchVertices.size());
    EXPECT_LT(impl->batchVertices.size(), 0x40000u);
    // About 300000 - 262144 = 37856 vertices should remain after the last flush. The bound of
    // 34856 allows 1000 triangles of slack for where the flushes fall, but a larger loss would
    // show.
    EXPECT_GT(impl->batchVertices.size(), 3u * 99000u - 0x40000u);
}

TEST_F(DrawBatch, ClearRectCases) {
    GSDrawContext c = frameState(GS_PRIM_SPRITE, 10, GSPsm::PSMCT16).context;
    EXPECT_TRUE(vk->clearRect(c, 0x40102030));
    ASSERT_FALSE(impl->batchVertices.empty());
    // A 16-bit frame has a single alpha bit, so the clear's alpha ends as 0x80 or 0. The test puts
    // the step between 0x3F and 0x40.
    EXPECT_EQ(impl->batchVertices[0].colour >> 24, 0x80u);
    EXPECT_EQ(impl->batchVertices[0].colour & 0xFF, 0x30u & 0xF8u);
    vk->flush();
    EXPECT_TRUE(vk->clearRect(c, 0x3F102030));
    EXPECT_EQ(impl->batchVertices[0].colour >> 24, 0u);
    vk->flush();
    GSDrawContext zero = c;
    zero.fbw = 0;
    // A zero-width frame is refused with false, while the masked clear below reports success and
    // records nothing; callers can tell the two apart.
    EXPECT_FALSE(vk->clearRect(zero, 0));
    GSDrawContext masked = c;
    masked.fbmsk = 0xFFFF;
    EXPECT_TRUE(vk->clearRect(masked, 0));
    EXPECT_TRUE(impl->batchCommands.empty());
}

TEST_F(DrawBatch, FbwZeroAndFullyMaskedDrawsRecordNothing) {
    GSDrawState s = frameState(GS_PRIM_SPRITE);
    s.context.fbw = 0;
    vk->drawPrimitive(record(s, {vtx(0, 0), vtx(10, 10)}));
    // The state is rebuilt before each draw so that every one has a single reason to be dropped.
    // The one check at the end covers all three.
    s = frameState(GS_PRIM_SPRITE);
    s.context.fbmsk = 0xFFFFFFFFu;
    vk->drawPrimitive(record(s, {vtx(0, 0), vtx(10, 10)}));
    s = frameState(GS_PRIM_SPRITE);
    s.context.test |= 1 | 0 << 1;  // ATE, NEVER, KEEP
    vk->drawPrimitive(record(s, {vtx(0, 0), vtx(10, 10)}));
    EXPECT_TRUE(impl->batchCommands.empty());
}

TEST_F(DrawBatch, AFullFrameOverwriteResetsTheTarget) {
    GSDrawState s = frameState(GS_PRIM_SPRITE);
    vk->drawPrimitive(record(s, {vtx(0, 0), vtx(10, 100)}));  // a first use, 100 rows
    vk->flush();
    RenderTarget* t = findTarget(*impl, 0, 10, GSPsm::PSMCT32);
    ASSERT_NE(t, nullptr);
    // Set by hand to make the target look out of date against guest memory. The next draw covers
    // the whole scissor, so loading the old contents would be wasted work and the flag must simply
    // be dropped.
    t->needsReload = 1;
    const uint64_t readBacks = impl->readBacks;
    // The last row is inclusive, so the scissor is 256 rows high and the sprite fills it exactly.
    s.context.scay1 = 255;
    vk->drawPrimitive(record(s, {vtx(0, 0), vtx(640, 256)}));
    EXPECT_EQ(t->usedHeight, 256u);
    EXPECT_EQ(t->needsReload, 0);
    EXPECT_EQ(t->staleRowLimit, 0u);
    EXPECT_EQ(impl->readBacks, readBacks);
}

TEST_F(DrawBatch, TheBindingCacheSkipsASecondDecode) {
    GSDrawState s = frameState(GS_PRIM_SPRITE);
    s.prim.tme = 1;
    s.prim.fst = 1;
    s.context.tex0.tbp0 = 0x2000;
    s.context.tex0.tbw = 1;
    s.context.tex0.psm = GSPsm::PSMCT32;
    s.context.tex0.tw = s.context.tex0.th = 6;
    s.texWidth = s.texHeight = 64;
    GSVertex a = vtx(0, 0), b = vtx(64, 64);
    b.u = b.v = 64 * 16;
    // Three draws use one texture: within the open batch, in a command for another frame, and
    // after the flush has emptied the upload list. The decode counter must stay at 1 throughout.
    vk->drawPrimitive(record(s, {a, b}));
    EXPECT_EQ(impl->textureDecodes, 1u);
    EXPECT_EQ(impl->uploads.size(), 1u);
    GSDrawState t = s;
    t.context.fbp = 0x40;  // another frame: a new command, the same texture
    vk->drawPrimitive(record(t, {a, b}));
    EXPECT_EQ(impl->textureDecodes, 1u);
    EXPECT_EQ(impl->uploads.size(), 1u);
    vk->flush();
    vk->drawPrimitive(record(s, {a, b}));  // uploaded now: found in the table
    EXPECT_EQ(impl->textureDecodes, 1u);
    EXPECT_TRUE(impl->uploads.empty());
}

TEST_F(DrawBatch, CollidingKeysAreUploadedApart) {
    GSDrawState s = frameState(GS_PRIM_SPRITE);
    useFstTexture(s, 0x2000, 4);
    // The two textures get different contents, so sharing an upload by mistake would show the
    // wrong texels.
    for (uint32_t i = 0; i < 16 * 16; ++i) vk->writePixel(GSPsm::PSMCT32, 0x2000, 1, i % 16, i / 16, i * 0x01010101u);
    for (uint32_t i = 0; i < 16 * 16; ++i) vk->writePixel(GSPsm::PSMCT32, 0x2100, 1, i % 16, i / 16, ~i);
    GSVertex a = vtx(0, 0), b = vtx(16, 16);
    b.u = b.v = 16 * 16;
    vk->drawPrimitive(record(s, {a, b}));
    ASSERT_EQ(impl->uploads.size(), 1u);
    // The second texture's key is made to name the first's upload.
    GSDrawState t = s;
    t.context.tex0.tbp0 = 0x2100;
    uint64_t ka, kb;
    int32_t w, h;
    const uint32_t* texels = impl->cpu.lookupTextureLocked(t, ka, kb, w, h);
    ASSERT_NE(texels, nullptr);
    const TextureHash hash = textureContentHash(16, 16, texels);
    // Plants a collision: the second texture's key leads to upload 0. The key must be computed
    // from the same hash, size and pack generation as the backend uses, or the draw would not find
    // the entry. The backend then has to compare content hashes and make a second upload.
    impl->uploadByKey[textureKeyHash(hash.a, hash.b, 16, 16, impl->packGeneration)] = 0;
    vk->drawPrimitive(record(t, {a, b}));
    ASSERT_EQ(impl->uploads.size(), 2u);
    EXPECT_NE(impl->uploads[0].contentHashA, impl->uploads[1].contentHashA);
    EXPECT_EQ(impl->batchCommands.back().uploadIndex, 1u);
}

TEST_F(DrawBatch, RepeatNarrowerThanATargetBecomesRegionRepeat) {
    GSDrawState s = frameState(GS_PRIM_SPRITE);
    vk->drawPrimitive(record(s, {vtx(0, 0), vtx(640, 448)}));  // a 640-wide target at page 0
    GSDrawState t = frameState(GS_PRIM_SPRITE);
    // The second draw goes to page 256, beyond the 140 pages of the first target, so it does not
    // sample the frame it draws into.
    t.context.fbp = 0x100;
    t.prim.tme = 1;
    t.prim.fst = 1;
    t.context.tex0.tbp0 = 0;
    t.context.tex0.tbw = 10;
    t.context.tex0.psm = GSPsm::PSMCT32;
    t.context.tex0.tw = 8;
    t.context.tex0.th = 8;
    t.texWidth = t.texHeight = 256;
    t.context.clamp = 0;  // REPEAT both ways
    GSVertex a = vtx(0, 0), b = vtx(64, 64);
    b.u = b.v = 64 * 16;
    vk->drawPrimitive(record(t, {a, b}));
    ASSERT_FALSE(impl->batchCommands.empty());
    const DrawCommand& c = impl->batchCommands.back();
    ASSERT_EQ(c.textureFromTarget, 1);
    EXPECT_EQ(c.push.texWord & 3, gsreg::kRegionRepeat);
    // A plain repeat would wrap at the target's 640 pixels and not at the texture's 256. Masking
    // the coordinate wraps at the right place: texel 300 & 255 = 44.
    EXPECT_EQ(c.push.regionU, 255u);  // MSK 255, FIX 0
}

TEST_F(DrawBatch, APalettisedTextureOverGpuPagesIsReadBackFirst) {
    GSDrawState s = frameState(GS_PRIM_SPRITE, 1);
    s.context.fbp = 0x100;
    // One page of a 32-bit frame is 64 by 32 pixels, so this sprite fills exactly the page the
    // texture is then read from.
    vk->drawPrimitive(record(s, {vtx(0, 0, 0x80112233), vtx(64, 32, 0x80112233)}));
    vk->flush();
    const uint64_t before = impl->readBacks;
    GSDrawState t = frameState(GS_PRIM_SPRITE);
    t.prim.tme = 1;
    t.prim.fst = 1;
    // FBP counts pages and TBP0 counts blocks, 32 to a page, so both name the same memory.
    t.context.tex0.tbp0 = 0x100 * 32;
    t.context.tex0.tbw = 1;
    t.context.tex0.psm = GSPsm::PSMT8;
    t.context.tex0.tw = t.context.tex0.th = 4;
    t.texWidth = t.texHeight = 16;
    GSVertex a = vtx(0, 0), b = vtx(16, 16);
    b.u = b.v = 16 * 16;
    vk->drawPrimitive(record(t, {a, b}));
    EXPECT_GT(impl->readBacks, before);
    // An 8-bit indexed texture reads the same bytes in another layout, so the colour target cannot
    // be sampled as it stands. Its pages go back to guest memory and the texture is decoded from
    // there.
    EXPECT_EQ(impl->batchCommands.back().textureFromTarget, 0);
}

TEST_F(DrawBatch, DepthSpriteCopiesFromAPageAlignedZBufferOnly) {
    // Two depth buffers drawn into: page 0x96 (the draws') and page 256 (TBP0 0x2000).
    GSDrawState d = frameState(GS_PRIM_SPRITE);
    d.context.zmsk = 0;
    // Page 256 is block 0x2000, the TBP0 used below. Depth writes are enabled so that the buffer
    // has contents to copy.
    d.context.zbp = 256;
    vk->drawPrimitive(record(d, {vtx(0, 0, 0x80000000, 0x123456), vtx(64, 64, 0x80000000, 0x123456)}));
    vk->flush();
    ASSERT_NE(impl->depthByPage[256], nullptr);
    GSDrawState z = frameState(GS_PRIM_SPRITE);
    // A depth format as the frame format makes the draw's destination a depth buffer, named by FBP
    // instead of ZBP.
    z.context.psm = GSPsm::PSMZ24;
    z.context.fbp = 0x96;
    z.prim.tme = 1;
    z.prim.fst = 1;
    z.context.tex0.tbp0 = 0x2000;
    z.context.tex0.psm = GSPsm::PSMZ24;
    z.context.tex0.tbw = 10;
    z.texWidth = z.texHeight = 64;
    GSVertex a = vtx(0, 0), b = vtx(64, 64);
    b.u = b.v = 64 * 16;
    vk->drawPrimitive(record(z, {a, b}));
    ASSERT_NE(impl->depthByPage[0x96], nullptr);
    EXPECT_EQ(impl->depthByPage[0x96]->initialised, 1);
    // The copy is not a batched draw, so success shows in the destination being initialised and
    // not in a command.
    EXPECT_TRUE(impl->batchCommands.empty());
    // TBP0 0x2010 is no page boundary: nothing is drawn and the buffer stays unwritten.
    GSDrawState y = z;
    // A page no earlier draw used as depth, so an initialised buffer there could only come from
    // this draw. 0x2010 is 16 blocks into page 256. The destination entry is still created.
    y.context.fbp = 0x50;
    y.context.tex0.tbp0 = 0x2010;
    vk->drawPrimitive(record(y, {a, b}));
    ASSERT_NE(impl->depthByPage[0x50], nullptr);
    EXPECT_EQ(impl->depthByPage[0x50]->initialised, 0);
    // A NaN or huge texture coordinate is clamped, not converted blindly.
    GSDrawState q = z;
    // Without FST the coordinates come from s, t and q, which are floats and can hold a NaN or
    // 1e30. Nothing is asserted afterwards: the case passes if the conversion and the flush
    // complete.
    q.prim.fst = 0;
    GSVertex n0 = vtx(0, 0), n1 = vtx(64, 64);
    n0.s = std::numeric_limits<float>::quiet_NaN();
    n1.s = 1e30f;
    n1.t = -1e30f;
    n0.q = n1.q = 1.0f;
    vk->drawPrimitive(record(q, {n0, n1}));
    vk->flush();
}

}  // namespace
