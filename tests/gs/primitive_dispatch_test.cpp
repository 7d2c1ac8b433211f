// Primitive dispatch: the type switch, the batch entry and the no-memory rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/cpu/pixel_ops.h"
#include "tests/gs/cpu_backend_access.h"
#include "tests/gs/gs_memory_model.h"

namespace {

// Sees every primitive of a batch and whether the backend lock was free at the time.
class WatchingBackend : public GSCpuBackend {
public:
    std::vector<GSDrawRecord> seen;
    std::vector<bool> lockFree;
    // Being virtual, this also catches the calls drawTriangleBatch makes on its own object, which
    // is how the batch test sees each triangle.
    void drawPrimitive(const GSDrawRecord& record) override {
        seen.push_back(record);
        std::mutex& mutex = rasterOf(*this).mutex;
        const bool free = mutex.try_lock();
        // Released at once, so the probe leaves the lock as it found it before the base class
        // draws.
        if (free) mutex.unlock();
        lockFree.push_back(free);
        GSCpuBackend::drawPrimitive(record);
    }
};

// Depth is masked, so these tests have only the colour buffer to look at.
GSDrawState pointState() {
    GSDrawState s;
    s.context.fbw = 1;
    s.context.scax1 = 63;
    s.context.scay1 = 63;
    s.context.zmsk = 1;
    return s;
}

TEST(PrimitiveDispatch, BatchesGoThroughDrawPrimitiveOneTriangleAtATime) {
    std::vector<uint8_t> mem(kGSMemorySize);
    WatchingBackend be;
    be.attachMemory(mem.data(), kGSMemorySize);
    GSDrawState s = pointState();
    s.prim.type = GS_PRIM_TRIANGLE;
    std::vector<GSVertex> v(6);
    // Each x holds the vertex's own index, so the second triangle must show 3, 4 and 5; a wrong
    // stride or order would be visible.
    for (size_t i = 0; i < v.size(); ++i) v[i].x = float(i);
    be.drawTriangleBatch(s, v.data(), 2);
    ASSERT_EQ(be.seen.size(), 2u);
    for (size_t t = 0; t < 2; ++t) {
        EXPECT_TRUE(be.lockFree[t]);
        EXPECT_EQ(be.seen[t].vertexCount, 3);
        EXPECT_EQ(be.seen[t].state.prim.type, GS_PRIM_TRIANGLE);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(be.seen[t].vertices[k].x, float(3 * t + k));
    }
    // An empty batch and a null vertex pointer must both dispatch nothing, so the count stays at
    // 2.
    be.drawTriangleBatch(s, v.data(), 0);
    be.drawTriangleBatch(s, nullptr, 5);
    EXPECT_EQ(be.seen.size(), 2u);
}

TEST(PrimitiveDispatch, TypesReachTheirPathsAndOthersDrawNothing) {
    std::vector<uint8_t> mem(kGSMemorySize);
    GSCpuBackend be;
    be.attachMemory(mem.data(), kGSMemorySize);
    // Both vertices sit on the same spot, so a point and a line light the same pixel and one read
    // serves every type.
    const auto drawAt = [&](uint8_t type, uint8_t count) {
        GSDrawRecord r;
        r.state = pointState();
        r.state.prim.type = type;
        r.vertexCount = count;
        r.vertices[0].x = r.vertices[1].x = 3;
        r.vertices[0].r = r.vertices[1].r = 0x55;
        be.drawPrimitive(r);
        return gsmodel::read(mem.data(), GSPsm::PSMCT32, 0, 1, 3, 0);
    };
    EXPECT_EQ(drawAt(GS_PRIM_RESERVED, 2), 0u);
    EXPECT_EQ(drawAt(GS_PRIM_POINT, 0), 0u);  // no vertices: nothing
    EXPECT_EQ(drawAt(GS_PRIM_POINT, 1), 0x55u);
    // The point left 0x55 in this pixel, which would let the strip pass without drawing.
    std::fill(mem.begin(), mem.end(), uint8_t(0));
    EXPECT_EQ(drawAt(GS_PRIM_LINE_STRIP, 2), 0x55u);
}

TEST(PixelOps, BitsPerPixelAndAlphaTestTables) {
    const std::pair<uint8_t, uint32_t> sizes[] = {{0, 32},  {1, 32},  {2, 16},  {10, 16}, {19, 8},  {20, 4},
                                                  {27, 8},  {36, 4},  {44, 4},  {48, 32}, {49, 32}, {50, 16},
                                                  {58, 16}, {63, 32}};
    for (auto [psm, bits] : sizes) EXPECT_EQ(bitsPerPixel(psm), bits) << int(psm);

    // ATST against AREF 0x40 for alpha below, at and above it.
    const bool expect[8][3] = {{false, false, false}, {true, true, true},  {true, false, false},
                               {true, true, false},   {false, true, false}, {false, true, true},
                               {false, false, true},  {true, false, true}};
    for (uint64_t t = 0; t < 8; ++t)
        for (int i = 0; i < 3; ++i) {
            const uint8_t alpha = uint8_t(0x3F + i);
            // AFAIL is left at 0, which keeps both buffers on failure, so colour and depth share
            // one expected column. Alpha runs through 0x3F, 0x40 and 0x41.
            const GSAlphaTestResult r = evaluateAlphaTest(1 | t << 1 | 0x40u << 4, alpha, 0);
            EXPECT_EQ(r.writeColour, expect[t][i]) << t << " " << i;
            EXPECT_EQ(r.writeZ, expect[t][i]) << t << " " << i;
        }
    EXPECT_TRUE(evaluateAlphaTest(0, 0, 0).writeZ);  // ATE clear

    // Bit 14 alone asks for a clear alpha bit; 3 << 14 adds DATM and asks for a set one, which is
    // bit 15 in 16-bit format 10. Format 1 has no alpha, so it passes whatever the word holds.
    EXPECT_TRUE(destinationAlphaPasses(1u << 14, 0, 0x7FFFFFFF));
    EXPECT_FALSE(destinationAlphaPasses(1u << 14, 0, 0x80000000));
    EXPECT_TRUE(destinationAlphaPasses(3u << 14, 10, 0x8000));
    EXPECT_TRUE(destinationAlphaPasses(1u << 14, 1, 0xFFFFFFFF));
    // Each 0xF8 loses its low three bits and becomes 0x1F, and alpha 0x80 becomes bit 15.
    // Expanding puts zeros back in the low bits, giving 0xF8 and not 0xFF.
    EXPECT_EQ(packColour16(0x80F8F8F8), 0xFFFFu);
    EXPECT_EQ(expandColour16(0xFFFF), 0x80F8F8F8u);
}

}  // namespace
