// Guest heap entry points and the maths replacements, on their edges.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "stubs/libc/heap_functions.h"
#include "stubs/libc/math_functions.h"
#include "tests/stubs/stub_fixture.h"

namespace {

using namespace ps2_stubs;
using stub_test::StubTest;

// The case runs on its own PS2Runtime, so the block addresses follow from the calls made here.
// They build on one another: inserting, dropping or reordering an allocation shifts the later
// expectations.
TEST_F(StubTest, HeapStubsUseTheRuntimeHeap) {
    PS2Runtime rt;
    ASSERT_TRUE(rt.memory().initialize());
    uint8_t* ram = rt.memory().getRDRAM();
    // Loads the arguments into the low halves from a0 upwards and returns v0's low half. Registers
    // beyond the list keep what the previous call left there.
    auto callRt = [&](GuestStub f, std::initializer_list<uint32_t> args) {
        int slot = 0;
        for (uint32_t a : args) ctx_.gpr[r5900::kRegA0 + slot++].lo = a;
        f(ram, ctx_, rt);
        return ctx_.gpr[r5900::kRegV0].lo;
    };
    const uint64_t a = callRt(ps2_stubs::malloc, {100});
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a % 16, 0u);
    // The reentrant forms take a context pointer in a0, so the size moves to a1. The junk 0xDEAD
    // would show up as a huge request if it were read as the size.
    const uint64_t b = callRt(ps2_stubs::_malloc_r, {0xDEAD, 32});
    EXPECT_EQ(b, a + 112);  // 100 rounded up to 16
    EXPECT_EQ(callRt(ps2_stubs::malloc, {16}), b + 32);  // _malloc_r took a1's 32 bytes
    // Dirties the block before it is freed, so the zeros found after _calloc_r must have been
    // written by it.
    std::memset(ram + b, 0xFF, 32);
    ctx_.gpr[r5900::kRegV0].lo = 0x1234;
    callRt(ps2_stubs::_free_r, {0xDEAD, static_cast<uint32_t>(b)});
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 0x1234u);  // free leaves v0 alone
    // 4 * 8 = 32 bytes, an exact fit for the hole at b between two blocks still in use.
    const uint64_t c = callRt(ps2_stubs::_calloc_r, {0, 4, 8});
    EXPECT_EQ(c, b);  // the freed block again, zero-filled
    for (int i = 0; i < 32; ++i) EXPECT_EQ(ram[c + i], 0);
    // 0x10000 * 0x10001 is 0x100010000, which cut to 32 bits is 0x10000. A wrapped product would
    // look like an ordinary 64 KiB request, so only an overflow check gives 0.
    EXPECT_EQ(callRt(ps2_stubs::_calloc_r, {0, 0x10000, 0x10001}), 0u);  // product overflows
    EXPECT_EQ(callRt(ps2_stubs::malloc, {0}), 0u);
    callRt(ps2_stubs::free, {static_cast<uint32_t>(a)});
    // The hole at a holds 112 bytes, so a smaller request of 64 reuses its start instead of going
    // behind the later blocks.
    EXPECT_EQ(callRt(ps2_stubs::malloc, {64}), a);
}

TEST_F(StubTest, MbtowcTakesOneByte) {
    rdram_[0x100] = 'Q';
    rdram_[0x101] = 0;
    // The filler makes all four bytes of the stored wide character visible: a one-byte store would
    // leave 0xEE at 0x201 and 0x203.
    std::memset(rdram_ + 0x200, 0xEE, 4);
    EXPECT_EQ(callS(ps2_stubs::_mbtowc_r, {0, 0x200, 0x100, 0}), 0);
    EXPECT_EQ(rdram_[0x200], 0xEE);  // count 0 stores nothing
    EXPECT_EQ(callS(ps2_stubs::_mbtowc_r, {0, 0x200, 0, 1}), 0);
    // The same source with count 1 answers 1, so a count with the top bit set is treated like zero
    // and not as a very large length.
    EXPECT_EQ(callS(ps2_stubs::_mbtowc_r, {0, 0x200, 0x100, 0xFFFFFFFF}), 0);
    EXPECT_EQ(callS(ps2_stubs::_mbtowc_r, {0, 0x200, 0x100, 1}), 1);
    EXPECT_EQ(rdram_[0x200], 'Q');
    EXPECT_EQ(rdram_[0x201], 0);
    EXPECT_EQ(rdram_[0x203], 0);
    // A zero source byte answers 0 instead of 1, and a destination of 0 is accepted.
    EXPECT_EQ(callS(ps2_stubs::_mbtowc_r, {0, 0, 0x101, 1}), 0);
    unpublishScratchpad();
    // With the scratchpad unpublished the source cannot be translated, which is told apart from a
    // null source: -1 instead of 0.
    EXPECT_EQ(callS(ps2_stubs::_mbtowc_r, {0, 0x200, 0x70000000, 1}), -1);
}

// v0 is the whole 64-bit quotient and v1 its upper 32 bits, zero-extended: for -3, v1 is
// 0xFFFFFFFF and not all ones.
struct DivCase {
    int64_t a, b;
    uint64_t v0, v1;
};

TEST_F(StubTest, DivdiTruncatesAndSplitsTheQuotient) {
    // 7 / -2 must give -3, where rounding down would give -4. The last two rows are undefined as
    // host divisions: a zero divisor answers 0, and the minimum divided by -1 wraps to itself.
    const DivCase cases[] = {
        {7, -2, 0xFFFFFFFFFFFFFFFDull, 0xFFFFFFFFull},
        {-7, 2, 0xFFFFFFFFFFFFFFFDull, 0xFFFFFFFFull},
        {0x123456789ABCDEF0ll, 1, 0x123456789ABCDEF0ull, 0x12345678ull},
        {5, 0, 0, 0},
        {std::numeric_limits<int64_t>::min(), -1, 0x8000000000000000ull, 0x80000000ull},
    };
    for (const DivCase& c : cases) {
        ctx_.gpr[r5900::kRegA0] = GuestQuad{static_cast<uint64_t>(c.a), 0x11};
        ctx_.gpr[r5900::kRegA1] = GuestQuad{static_cast<uint64_t>(c.b), 0x22};
        // Non-zero upper halves in arguments and results show that both result registers are
        // written as whole quads with a cleared upper half.
        ctx_.gpr[r5900::kRegV0] = ctx_.gpr[r5900::kRegV1] = GuestQuad{0x33, 0x44};
        ps2_stubs::__divdi3(rdram_, ctx_, *runtime_);
        EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, c.v0) << c.a << " / " << c.b;
        EXPECT_EQ(ctx_.gpr[r5900::kRegV1].lo, c.v1) << c.a << " / " << c.b;
        EXPECT_EQ(ctx_.gpr[r5900::kRegV0].hi, 0u);
        EXPECT_EQ(ctx_.gpr[r5900::kRegV1].hi, 0u);
    }
}

TEST_F(StubTest, RemPio2fRoundsOnce) {
    ctx_.fpr[12] = 3.0f;
    ctx_.gpr[r5900::kRegA0].lo = 0x400;
    std::memset(rdram_ + 0x400, 0xEE, 8);
    ps2_stubs::rem_pio2f(rdram_, ctx_, *runtime_);
    // 3 / 1.5707964 is about 1.91, so the nearest multiple is 2 and the remainder about -0.14;
    // truncation would have given 1.
    EXPECT_EQ(ctx_.gpr[r5900::kRegV0].lo, 2u);
    float y0 = 0, y1 = 1;
    std::memcpy(&y0, rdram_ + 0x400, 4);
    std::memcpy(&y1, rdram_ + 0x404, 4);
    // One rounding of the exact 3 - 2 * 1.5707964f.
    const float exact = static_cast<float>(3.0 - 2.0 * static_cast<double>(kPiOverTwoF));
    EXPECT_EQ(y0, exact);
    EXPECT_EQ(y1, 0.0f);
    // Where a separate multiply and subtract would round twice, the fused form differs.
    const float x = 1.0e6f;
    const RemPio2fResult r = remPio2f(x);
    const double n = r.n;
    // n is 636620 here, 20 bits, and times a 24-bit float it fits a double exactly, so the cast to
    // float is the only rounding.
    EXPECT_EQ(r.remainder, static_cast<float>(static_cast<double>(x) - n * static_cast<double>(kPiOverTwoF)));
    // volatile forces the product to be rounded to float first. Without it the compiler could fuse
    // multiply and subtract, and the two sides would agree.
    const volatile float product = static_cast<float>(r.n) * kPiOverTwoF;
    EXPECT_NE(r.remainder, x - product);
    EXPECT_EQ(remPio2f(std::numeric_limits<float>::quiet_NaN()).n, std::numeric_limits<int32_t>::min());
    // The quotient is far beyond int32_t, so n answers the same minimum value as for NaN instead
    // of an undefined conversion.
    EXPECT_EQ(remPio2f(1e30f).n, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(remPio2f(-2.0f).n, -1);
}

TEST_F(StubTest, FloatKernelsAndDoubleFunctions) {
    ctx_.fpr[12] = 0.5f;
    ctx_.fpr[13] = 0.25f;
    ps2_stubs::kernel_cosf(rdram_, ctx_, *runtime_);
    EXPECT_EQ(ctx_.fpr[0], std::cos(0.75f));
    // a0 decides whether f13 is added: with 0 the 0.25 still in f13 is ignored, with 1 the sine is
    // taken of 0.75.
    ctx_.gpr[r5900::kRegA0].lo = 0;
    ps2_stubs::kernel_sinf(rdram_, ctx_, *runtime_);
    EXPECT_EQ(ctx_.fpr[0], std::sin(0.5f));
    ctx_.gpr[r5900::kRegA0].lo = 1;
    ps2_stubs::kernel_sinf(rdram_, ctx_, *runtime_);
    EXPECT_EQ(ctx_.fpr[0], std::sin(0.75f));

    // Doubles travel as bit patterns in general registers, a0 in and v0 out. Unlike __divdi3,
    // these functions must leave v0's upper half alone.
    auto dbl = [&](GuestStub f, double x) {
        ctx_.gpr[r5900::kRegA0].lo = std::bit_cast<uint64_t>(x);
        ctx_.gpr[r5900::kRegV0].hi = 0xABCD;
        f(rdram_, ctx_, *runtime_);
        EXPECT_EQ(ctx_.gpr[r5900::kRegV0].hi, 0xABCDu);
        return ctx_.gpr[r5900::kRegV0].lo;
    };
    // Results are compared as bits because == treats -0.0 and 0.0 as equal and a NaN as unequal to
    // itself.
    EXPECT_EQ(dbl(ps2_stubs::floor, -2.5), std::bit_cast<uint64_t>(-3.0));
    EXPECT_EQ(dbl(ps2_stubs::floor, -0.0), std::bit_cast<uint64_t>(-0.0));
    EXPECT_EQ(dbl(ps2_stubs::fabs, -0.0), 0u);
    EXPECT_EQ(dbl(ps2_stubs::fabs, -std::numeric_limits<double>::quiet_NaN()),
              std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(dbl(ps2_stubs::atan, 1.0), std::bit_cast<uint64_t>(std::atan(1.0)));
    EXPECT_EQ(dbl(ps2_stubs::sin, 1.0), std::bit_cast<uint64_t>(std::sin(1.0)));
    EXPECT_EQ(dbl(ps2_stubs::cos, 1.0), std::bit_cast<uint64_t>(std::cos(1.0)));
}

}  // namespace
