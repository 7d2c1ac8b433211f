// Guest memory-block functions: in-region results against glibc on random buffers,
// region-end wrapping, the size clamp, and the untranslatable-pointer answers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "stubs/libc/memory_functions.h"
#include "tests/stubs/stub_fixture.h"

namespace {

using namespace ps2_stubs;
using stub_test::StubTest;

class MemoryFunctions : public StubTest {
protected:
    // A fixed seed makes the bytes repeatable; range limits them to 0 up to range - 1.
    void fillRandom(uint8_t* p, size_t n, uint32_t seed, int range = 256) {
        std::mt19937 gen(seed);
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(gen() % range);
    }
};

TEST_F(MemoryFunctions, InRegionResultsMatchTheHostLibrary) {
    std::mt19937 gen(7);
    for (int round = 0; round < 200; ++round) {
        // The length may be 0. The two areas start 1 MiB apart and the longest block is 299 bytes,
        // so they cannot overlap.
        const uint32_t len = gen() % 300;
        const uint32_t a = 0x100000 + gen() % 4096, b = 0x200000 + gen() % 4096;
        fillRandom(rdram_ + a, len, round, 4);  // few byte values: equal prefixes happen
        std::memcpy(rdram_ + b, rdram_ + a, len);
        // XOR with 1 to 255 is certain to change the byte, so about half the rounds compare blocks
        // with exactly one difference and the rest compare equal ones.
        if (len && gen() % 2) rdram_[b + gen() % len] ^= static_cast<uint8_t>(1 + gen() % 255);
        const int host = std::memcmp(rdram_ + a, rdram_ + b, len);
        // One pointer goes through the 0x80000000 segment and the other does not, yet both reach
        // RDRAM. Only signs are compared, since the host's memcmp promises no more than that.
        const int64_t guest = callS(ps2_stubs::memcmp, {0x80000000u | a, b, len});
        EXPECT_EQ(guest < 0, host < 0);
        EXPECT_EQ(guest > 0, host > 0);
        // memchr through the 0x20000000 mirror: the guest address keeps its segment.
        const uint8_t c = static_cast<uint8_t>(gen() % 4);
        const void* hit = std::memchr(rdram_ + a, c, len);
        const uint32_t expected = hit ? 0x20000000u + static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - rdram_) : 0;
        // The search value carries extra bits above its low byte, which must be ignored.
        EXPECT_EQ(call(ps2_stubs::memchr, {0x20000000u | a, 0xFF00u | c, len}).lo, expected);
    }
    // memcpy, memset and memclr against a host copy of the same operations.
    std::vector<uint8_t> model(rdram_ + 0x300000, rdram_ + 0x310000);
    for (int round = 0; round < 100; ++round) {
        const uint32_t len = gen() % 2000, d = gen() % 0x8000, s = gen() % 0x8000;
        // Writes the same fresh source bytes to the model and the guest, so both sides are
        // identical before the operation. Offsets stay below 0x8000 and lengths below 2000, well
        // inside the 64 KiB model.
        fillRandom(model.data() + s, len, round);
        std::memcpy(rdram_ + 0x300000 + s, model.data() + s, len);
        switch (round % 3) {
        case 0:
            // The random ranges may overlap, where the host's memcpy is undefined. The guest
            // memcpy is held to the result of memmove.
            std::memmove(model.data() + d, model.data() + s, len);
            call(ps2_stubs::memcpy, {0x300000 + d, 0x300000 + s, len});
            break;
        case 1:
            std::memset(model.data() + d, 0x3C, len);
            call(ps2_stubs::memset, {0x300000 + d, 0x13C, len});  // only the low byte fills
            break;
        default:
            std::memset(model.data() + d, 0, len);
            call(ps2_stubs::memclr, {0x300000 + d, len});
        }
        // Comparing the whole 64 KiB also catches bytes written outside the target range. It
        // asserts because one mismatch would carry into the later rounds.
        ASSERT_EQ(std::memcmp(model.data(), rdram_ + 0x300000, model.size()), 0) << "round " << round;
    }
}

TEST_F(MemoryFunctions, BlockFunctionsAnswerTheirFirstArgument) {
    // Set once for all three functions, so each must also leave a0 intact. The address is
    // sign-extended and the upper half non-zero, to show that v0 receives the whole register.
    ctx_.gpr[r5900::kRegA0] = GuestQuad{0xFFFFFFFF80100000ull, 0x55};
    for (GuestStub f : {&ps2_stubs::memcpy, &ps2_stubs::memmove, &ps2_stubs::memset}) {
        // Clears the previous function's answer, which would otherwise satisfy the checks.
        ctx_.gpr[r5900::kRegV0] = GuestQuad{};
        ctx_.gpr[r5900::kRegA1].lo = 0x100100;
        ctx_.gpr[r5900::kRegA2].lo = 8;
        f(rdram_, ctx_, *runtime_);
        EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 0xFFFFFFFF80100000ull);
        EXPECT_EQ(ctx_.gpr[r5900::kRegV0].hi, 0x55u);
    }
}

TEST_F(MemoryFunctions, CopiesContinueAtTheStartOfRdram) {
    for (uint32_t i = 0; i < 0x10; ++i) rdram_[0x1FFFFF0 + i] = static_cast<uint8_t>(0x80 + i);
    for (uint32_t i = 0; i < 0x10; ++i) rdram_[i] = static_cast<uint8_t>(0x40 + i);
    // The source has 0x10 bytes left before RDRAM ends at 0x2000000; the other 0x10 must come from
    // offset 0.
    call(ps2_stubs::memcpy, {0x00100000, 0x01FFFFF0, 0x20});
    for (uint32_t i = 0; i < 0x10; ++i) EXPECT_EQ(rdram_[0x100000 + i], 0x80 + i);
    for (uint32_t i = 0; i < 0x10; ++i) EXPECT_EQ(rdram_[0x100010 + i], 0x40 + i);
    // A fill off the end of the scratchpad continues at 0x70004000 = RDRAM offset 0.
    call(ps2_stubs::memset, {0x70003FF8, 0xEE, 0x10});
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(scratchpad_[0x3FF8 + i], 0xEE);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(rdram_[i], 0xEE);
    // 0x48 is the earlier pattern, 0x40 + 8: eight of the sixteen filled bytes went to the
    // scratchpad and only eight to RDRAM.
    EXPECT_EQ(rdram_[8], 0x48);
    // A fill off the end of RDRAM wraps and never touches the guards.
    call(ps2_stubs::memclr, {0x81FFFFFC, 8});
    // Four bytes reach the end of RDRAM and four land at offsets 0 to 3, so byte 4 keeps 0xEE from
    // the previous fill.
    EXPECT_EQ(rdram_[0x1FFFFFC], 0);
    EXPECT_EQ(rdram_[3], 0);
    EXPECT_EQ(rdram_[4], 0xEE);
}

TEST_F(MemoryFunctions, SizesAbove32MiBAreClampedWithALimitedReport) {
    testing::internal::CaptureStderr();
    // The clamped size is exactly the 32 MiB of RDRAM, so both its first and last byte must be
    // filled.
    call(ps2_stubs::memset, {0x00000000, 0x11, 0x3000000});
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, "[memset] size clamp from 0x3000000 to 0x2000000\n");
    EXPECT_EQ(rdram_[0], 0x11);
    EXPECT_EQ(rdram_[0x1FFFFFF], 0x11);
    // The limit itself passes unchanged; one byte more, as in the loop below, is clamped.
    EXPECT_EQ(clampGuestMemopSize(0x2000000, "memset"), 0x2000000u);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) clampGuestMemopSize(0x2000001, "memset");
    const std::string more = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char c : more) lines += c == '\n';
    EXPECT_EQ(lines, 15u);  // 16 lines per name, the first one printed above
    testing::internal::CaptureStderr();
    // A null name is reported as memop, and its line still prints although the memset lines are
    // used up, so the count is kept per name.
    EXPECT_EQ(clampGuestMemopSize(0xFFFFFFFF, nullptr), 0x2000000u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[memop] size clamp from 0xffffffff to 0x2000000\n");
}

TEST_F(MemoryFunctions, MemmoveShiftsOverlappingBlocksBothWays) {
    const uint8_t bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::memcpy(rdram_ + 0x1000, bytes, 9);
    // The destination lies one above the source, so a plain ascending copy would spread the first
    // 1 over the whole block; it has to run from the end.
    call(ps2_stubs::memmove, {0x1001, 0x1000, 8});
    const uint8_t up[9] = {1, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(rdram_ + 0x1000, up, 9), 0);
    // Now the destination is below and the copy must ascend. Eight bytes move, so the ninth stays
    // 8 and appears twice.
    call(ps2_stubs::memmove, {0x1000, 0x1001, 8});
    const uint8_t down[9] = {1, 2, 3, 4, 5, 6, 7, 8, 8};
    EXPECT_EQ(std::memcmp(rdram_ + 0x1000, down, 9), 0);
    // Byte by byte across the end of RDRAM.
    rdram_[0x1FFFFFF] = 0x5A;
    rdram_[0] = 1;
    call(ps2_stubs::memmove, {0x2000, 0x01FFFFFF, 2});
    EXPECT_EQ(rdram_[0x2000], 0x5A);
    EXPECT_EQ(rdram_[0x2001], 1);
}

TEST_F(MemoryFunctions, MemcmpAndMemchrEdges) {
    const uint8_t abc[3] = {'a', 'b', 'c'}, abd[3] = {'a', 'b', 'd'};
    std::memcpy(rdram_ + 0x100, abc, 3);
    std::memcpy(rdram_ + 0x200, abd, 3);
    // The answer is the difference of the first unequal bytes, 'c' - 'd' = -1.
    EXPECT_EQ(callS(ps2_stubs::memcmp, {0x100, 0x200, 3}), -1);
    rdram_[0x300] = 0xFF;
    rdram_[0x301] = 0x01;
    // Bytes compare as unsigned, 255 - 1 = 254; as signed chars the answer would be -2.
    EXPECT_EQ(callS(ps2_stubs::memcmp, {0x300, 0x301, 1}), 254);
    EXPECT_EQ(callS(ps2_stubs::memcmp, {0x100, 0x200, 0}), 0);
    rdram_[0x100010] = 0x77;
    // A hit keeps the segment of the pointer passed in, and with bit 31 set the 32-bit address is
    // sign-extended into v0.
    EXPECT_EQ(call(ps2_stubs::memchr, {0x80100000, 0x77, 0x20}).lo, 0xFFFFFFFF80100010ull);
    EXPECT_EQ(call(ps2_stubs::memchr, {0x80100000, 0x78, 0x20}).lo, 0u);
    // A whole folding segment reads offset 0 and is passed over at once.
    rdram_[0] = 0x31;
    EXPECT_EQ(call(ps2_stubs::memchr, {0x40000000, 0x99, 0xFFFFFFFF}).lo, 0u);
    // Starts one byte below the scratchpad: the first byte read is RDRAM offset 0, the next is
    // scratchpad_[0]. Setting scratchpad_[1] afterwards turns the same search into a hit at
    // 0x70000001.
    EXPECT_EQ(call(ps2_stubs::memchr, {0x6FFFFFFF, 0x44, 0x100}).lo, 0u);
    scratchpad_[1] = 0x44;
    EXPECT_EQ(call(ps2_stubs::memchr, {0x6FFFFFFF, 0x44, 0x100}).lo, 0x70000001u);
}

TEST_F(MemoryFunctions, UntranslatablePointersEndTheWorkQuietly) {
    unpublishScratchpad();
    rdram_[0x100] = 1;
    // An untranslatable block orders before a readable one, whichever side it is on, and two of
    // them compare equal whatever the length.
    EXPECT_EQ(callS(ps2_stubs::memcmp, {0x70000000, 0x100, 4}), -1);
    EXPECT_EQ(callS(ps2_stubs::memcmp, {0x100, 0x70000000, 4}), 1);
    EXPECT_EQ(callS(ps2_stubs::memcmp, {0x70000000, 0x70000010, 4}), 0);
    // Searches for 0, so a missing block that was read as zeros would give a false hit.
    EXPECT_EQ(call(ps2_stubs::memchr, {0x70000000, 0, 4}).lo, 0u);
    // memcpy stops at the first untranslatable chunk; what came before stays done.
    // The destination 0x6FFFFFF8 folds to offset 0 and runs into the scratchpad window.
    std::memset(rdram_ + 0x1FFFFF8, 0x66, 8);
    call(ps2_stubs::memcpy, {0x6FFFFFF8, 0x01FFFFF8, 0x10});
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(rdram_[i], 0x66);
    // The second half aims at the unpublished scratchpad and must be dropped, not written on to
    // RDRAM offset 8.
    EXPECT_EQ(rdram_[8], 0);
    testing::internal::CaptureStderr();
    ps2_stubs::memset(nullptr, ctx_, *runtime_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(MemoryFunctions, RandStaysIn15BitsAndRepeatsPerSeed) {
    call(ps2_stubs::srand, {1234});
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 0u);
    std::vector<uint64_t> first;
    // The draws are recorded before reseeding, so the second pass shows that srand restarts the
    // sequence and not merely that two generators agree.
    for (int i = 0; i < 64; ++i) first.push_back(call(ps2_stubs::rand, {}).lo);
    for (uint64_t v : first) EXPECT_LE(v, 0x7FFFu);
    call(ps2_stubs::srand, {1234});
    for (uint64_t v : first) EXPECT_EQ(call(ps2_stubs::rand, {}).lo, v);
}

}  // namespace
