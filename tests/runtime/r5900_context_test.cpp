/*
 * Pins down the CPU context as a block of plain bytes as well as a set of fields. Reset, copying
 * and the two lookup helpers are checked on contexts built inside each test, so no state is shared
 * and the tests can run in any order. Whole-object memcmp is used on purpose: a new field with a
 * nonzero reset value must also be added to the expected image.
 */
#include "runtime/r5900_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(R5900Context, ResetGivesTheValuesOfAFreshEe) {
    R5900Context ctx;
    // Fills the object with junk first, so a field that reset() forgets keeps 0xA5 bytes and fails
    // the comparison below.
    std::memset(&ctx, 0xA5, sizeof(ctx));
    ctx.reset();
    EXPECT_EQ(ctx.status, 0x10001u);
    EXPECT_EQ(ctx.random, 47u);
    EXPECT_EQ(ctx.prid, 0x2E20u);
    EXPECT_EQ(ctx.q, 1.0f);
    for (float lane : ctx.r) EXPECT_EQ(lane, 1.0f);
    EXPECT_EQ(ctx.vf[0][0], 0.0f);
    EXPECT_EQ(ctx.vf[0][3], 1.0f);
    EXPECT_EQ(ctx.inDelaySlot, 0);
    EXPECT_EQ(ctx.branchPc, 0u);

    // Everything else is zero, reserved areas included.
    R5900Context expected;
    std::memset(&expected, 0, sizeof(expected));
    expected.status = 0x10001;
    expected.random = 47;
    expected.prid = 0x2E20;
    expected.q = 1.0f;
    for (float& lane : expected.r) lane = 1.0f;
    expected.vf[0][3] = 1.0f;
    EXPECT_EQ(std::memcmp(&ctx, &expected, sizeof(ctx)), 0);
}

TEST(R5900Context, BytesRoundTripWithReservedAreas) {
    // The context is stored byte for byte: copying it out and back keeps every byte.
    R5900Context ctx;
    ctx.reset();
    auto* bytes = reinterpret_cast<uint8_t*>(&ctx);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a shifted or
    // shortened copy shows up.
    for (size_t i = 0; i < sizeof(ctx); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> stored(bytes, bytes + sizeof(ctx));
    R5900Context back;
    std::memcpy(&back, stored.data(), stored.size());
    EXPECT_EQ(std::memcmp(&back, &ctx, sizeof(ctx)), 0);
    EXPECT_EQ(back.reserved564[127], stored[0x564 + 127]);
}

TEST(R5900Context, GuestGpr32ReadsLowWordAndZeroForR0AndOutOfRange) {
    R5900Context ctx;
    ctx.reset();
    ctx.gpr[0].lo = 0x1234;  // r0 reads zero whatever is stored
    // The upper half is set as for a sign-extended word; only 0x80001234 may come back.
    ctx.gpr[4].lo = 0xFFFFFFFF80001234ull;
    ctx.gpr[31].lo = 0x00000000DEADBEEFull;
    EXPECT_EQ(guestGpr32(ctx, 0), 0u);
    EXPECT_EQ(guestGpr32(ctx, 4), 0x80001234u);
    EXPECT_EQ(guestGpr32(ctx, 31), 0xDEADBEEFu);
    EXPECT_EQ(guestGpr32(ctx, 32), 0u);
}

TEST(R5900Context, BranchKindNames) {
    EXPECT_STREQ(guestBranchKindName(0), "DirectJump");
    EXPECT_STREQ(guestBranchKindName(1), "DirectCall");
    EXPECT_STREQ(guestBranchKindName(2), "IndirectJump");
    EXPECT_STREQ(guestBranchKindName(3), "IndirectCall");
    EXPECT_STREQ(guestBranchKindName(4), "Return");
    EXPECT_STREQ(guestBranchKindName(5), "Unknown");
    EXPECT_STREQ(guestBranchKindName(-1), "Unknown");
}
