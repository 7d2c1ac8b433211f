/*
 * Checks that the writer appends integers low byte first and that the reader returns them in the
 * same order. A read that doesn't fit, or a tag that doesn't match, fails and leaves the position
 * where it was, so the caller can try something else.
 */
#include "platform/byte_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ByteStreamTest, WritesLittleEndianAndReadsBack) {
    std::vector<uint8_t> out = {0x99};
    ByteWriter w(out);
    w.bytes("ABCD", 4);
    w.u8(0x01);
    w.u16(0x0302);
    w.u32(0x07060504);
    w.u64(0x0F0E0D0C0B0A0908ull);
    const std::vector<uint8_t> want = {0x99, 'A', 'B', 'C', 'D', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(out, want);

    // Starts at offset 1 because the writer appended after the 0x99 already in the vector.
    ByteReader r(out.data(), out.size(), 1);
    EXPECT_FALSE(r.tag("ABCE"));
    EXPECT_EQ(r.position(), 1u);   // a mismatching tag is not consumed
    EXPECT_TRUE(r.tag("ABCD"));
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    uint64_t d = 0;
    EXPECT_TRUE(r.u8(a) && r.u16(b) && r.u32(c) && r.u64(d));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0x0302);
    EXPECT_EQ(c, 0x07060504u);
    EXPECT_EQ(d, 0x0F0E0D0C0B0A0908ull);
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteStreamTest, ShortReadsFailWithoutMoving) {
    const uint8_t data[3] = {1, 2, 3};
    ByteReader r(data, sizeof(data));
    uint32_t v = 0;
    EXPECT_FALSE(r.u32(v));
    EXPECT_EQ(r.position(), 0u);
    uint8_t buf[4];
    EXPECT_FALSE(r.bytes(buf, 4));
    EXPECT_FALSE(r.skip(4));
    EXPECT_TRUE(r.skip(3));
    uint8_t b = 0;
    EXPECT_FALSE(r.u8(b));

    ByteReader past(data, sizeof(data), 10);   // offset past the end
    EXPECT_FALSE(past.u8(b));
    EXPECT_EQ(past.remaining(), 0u);
    // A null buffer counts as empty whatever length is given.
    ByteReader none(nullptr, 100);
    EXPECT_FALSE(none.u8(b));
}

}  // namespace
