// The batch's vertex array: room handed out at the end keeps what came before through
// growth, new vertices from resize hold the defaults, and clear keeps the room.

#include <gtest/gtest.h>

#include "gs/vulkan/vk_vertex_buffer.h"

namespace {

GpuVertex numbered(uint32_t i) {
    GpuVertex v;
    v.x = float(i);
    v.colour = i * 7;
    v.fog = float(i) / 2;
    return v;
}

TEST(VertexBuffer, GrowthKeepsEveryVertexWritten) {
    VertexBuffer b;
    EXPECT_TRUE(b.empty());
    uint32_t next = 0;
    for (int round = 0; round < 2000; ++round) {
        const size_t n = size_t(round % 7);
        GpuVertex* at = b.grow(n);
        for (size_t k = 0; k < n; ++k) at[k] = numbered(next++);
        if (round % 5 == 0) b.push_back(numbered(next++));
        if (round % 11 == 0) {
            const GpuVertex run[3] = {numbered(next), numbered(next + 1), numbered(next + 2)};
            b.append(run, 3);
            next += 3;
        }
    }
    ASSERT_EQ(b.size(), next);
    for (uint32_t i = 0; i < next; ++i) {
        ASSERT_EQ(b[i].x, float(i));
        ASSERT_EQ(b[i].colour, i * 7);
    }
    // Cleared, the room stays: as many vertices again go where the first ones were.
    const GpuVertex* room = b.data();
    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.grow(next), room);
    EXPECT_EQ(b.data(), room);
}

TEST(VertexBuffer, ResizeFillsDefaultsAndShrinks) {
    VertexBuffer b;
    b.push_back(numbered(5));
    b.resize(40);
    ASSERT_EQ(b.size(), 40u);
    EXPECT_EQ(b[0].x, 5.0f);
    const GpuVertex d{};
    for (size_t i = 1; i < 40; ++i) {
        ASSERT_EQ(b[i].q, d.q);
        ASSERT_EQ(b[i].x, d.x);
        ASSERT_EQ(b[i].colour, d.colour);
    }
    // Written and dropped, then regrown: the regrown vertices are the defaults again.
    b[20] = numbered(9);
    b.resize(10);
    b.resize(30);
    EXPECT_EQ(b[20].x, d.x);
    EXPECT_EQ(b.size(), 30u);
}

}  // namespace
