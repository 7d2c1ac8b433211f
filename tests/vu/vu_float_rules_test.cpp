// The PS2 float rules on the examples that pin them down: operand clamp, stored results,
// MAC/status/product flags and the flag pipe.
#include "vu/vu_float_rules.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "tests/vu/vu_test_support.h"

using namespace vutest;

namespace {

// The mask runs opposite to the lane index: x is lane 0 but bit 3, and w is lane 3 but bit 0. kX |
// kW is therefore 9 and selects lanes 0 and 3.
constexpr uint32_t kX = 8, kY = 4, kZ = 2, kW = 1;

// The arguments are shifted in without masking, so a value too wide for its field would corrupt
// the one above it. The register numbers must match the registers a test fills, because the rules
// find the operands through currentUpperWord and are handed only the host result.
uint32_t mainWord(uint32_t op, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return op | (fd << 6) | (fs << 11) | (ft << 16) | (dest << 21);
}
// The extended number is split around the fixed bits 5..2: its low two bits stay at 1..0 and the
// rest goes to 10..6, where mainWord puts fd. For 0x2E the low six bits become 0x3E and the upper
// field 0x0B. There is no fd here, since these forms write ACC.
uint32_t extWord(uint32_t ext, uint32_t dest, uint32_t fs, uint32_t ft) {
    return (ext & 3) | 0x3C | ((ext >> 2) << 6) | (fs << 11) | (ft << 16) | (dest << 21);
}
uint32_t f(float v) { return vuBitsOf(v); }
// Squared, this is 2^-200, which is too small even for a single denormal but still nonzero in
// double precision. That lets the rules tell an underflow from an exact zero.
constexpr uint32_t kPow2m100 = (127u - 100u) << 23;
// The product of these two is 2^-127, just under the smallest normal 2^-126, so the host returns
// the denormal 0x00400000 instead of zero.
constexpr uint32_t kPow2m63 = (127u - 63u) << 23, kPow2m64 = (127u - 64u) << 23;

TEST(ClampVuFloat, BringsEveryPatternIntoThePs2Range) {
    // Infinities and NaNs go to the maximum and denormals to zero, both keeping the sign. The
    // smallest normal 0x00800000 and the largest finite value are the two edges that must pass
    // unchanged.
    const uint32_t cases[][2] = {
        {0x7F800000, 0x7F7FFFFF}, {0xFFC00000, 0xFF7FFFFF}, {0x7FC00001, 0x7F7FFFFF}, {0x00000001, 0x00000000},
        {0x807FFFFF, 0x80000000}, {0x80000000, 0x80000000}, {0x3F800000, 0x3F800000}, {0x00800000, 0x00800000},
        {0xFF7FFFFF, 0xFF7FFFFF},
    };
    for (const auto& c : cases) EXPECT_EQ(clampVuFloat(c[0]), c[1]) << std::hex << c[0];
    // The vector form has to agree with the scalar one lane by lane, so one input mixes a NaN, a
    // denormal, an ordinary value and a negative zero.
    uint32_t in[4] = {0x7F800001, 0x00000010, 0xBF800000, 0x80000000}, out[4];
    clampVuVector(in, out);
    EXPECT_EQ(out[0], 0x7F7FFFFFu);
    EXPECT_EQ(out[1], 0u);
    EXPECT_EQ(out[2], 0xBF800000u);
    EXPECT_EQ(out[3], 0x80000000u);
}

// One operation with its inputs and the outcome of the rules. Lanes are listed x first, and those
// left out of an initializer are zero. Nothing here runs the arithmetic: host is written by hand,
// so a row must give the value that rounding toward zero would produce.
struct Example {
    const char* name;
    uint32_t word;
    uint32_t fs[4], ft[4], acc[4];
    uint32_t q, i;
    uint32_t host[4];  // the host result handed to the rules
    uint32_t stored[4];
    // mac holds four groups of four bits, from the bottom Z, S, U and O, with x as the high bit of
    // a group. status ORs the lanes into Z 1, S 2, U 4 and O 8. A negative underflow in x thus
    // gives mac 0x0888 and status 0x7. sticky carries the product flags of the multiply-add forms.
    uint32_t mac, status, sticky;
};

inline void PrintTo(const Example& c, std::ostream* os) { *os << c.name; }

class FlagExamples : public testing::TestWithParam<Example> {};

TEST_P(FlagExamples, StoreTheLaneAndQueueTheFlags) {
    const Example& e = GetParam();
    VectorUnit vu(1);
    // The rules recompute the exact form with host arithmetic, so rounding toward zero must be in
    // force before the write.
    MxcsrGuard rounding(0x6000);
    VuRegisters& r = vu.regs();
    std::memcpy(r.vf[1], e.fs, 16);
    std::memcpy(r.vf[2], e.ft, 16);
    std::memcpy(r.acc, e.acc, 16);
    r.q = e.q;
    r.i = e.i;
    vu.cycle = 10;
    vu.currentUpperWord = e.word;
    const uint32_t dest = (e.word >> 21) & 0xF;
    // The filler shows whether a lane outside the destination mask was written.
    for (uint32_t& lane : r.vf[3]) lane = 0xDEADBEEF;
    vu.writeVfWithFlags(3, e.host, dest);
    for (int lane = 0; lane < 4; ++lane)
        EXPECT_EQ(r.vf[3][lane], vuLaneSelected(dest, lane) ? e.stored[lane] : 0xDEADBEEFu) << "lane " << lane;
    ASSERT_EQ(vu.flagPipeMask, 1u);
    EXPECT_EQ(vu.flagPipe[0].mac, e.mac);
    EXPECT_EQ(vu.flagPipe[0].status, e.status);
    EXPECT_EQ(vu.flagPipe[0].sticky, e.sticky);
    // Flags become visible four cycles after issue: 10 + 4 = 14.
    EXPECT_EQ(vu.flagPipe[0].ready, 14u);
    EXPECT_EQ(vu.flagPipe[0].issue, 10u);
    // An arithmetic result updates the MAC flags and the low status bits only. The high status
    // bits and the clip flags must stay with whichever entry sets them.
    EXPECT_EQ(vu.flagPipe[0].setsMac & vu.flagPipe[0].setsStatusLow, 1);
    EXPECT_EQ(vu.flagPipe[0].setsStatusHigh | vu.flagPipe[0].setsClip, 0);
    EXPECT_EQ(vu.flagPipeNextEvent, 14u);
}

// The largest finite single. Under rounding toward zero an overflowing sum or product also ends
// here, so the host result alone cannot tell an overflow from an exact maximum.
constexpr uint32_t kMax = 0x7F7FFFFF;

// Rows with the same host result can need different flags. AddOverflow and MulByOneAtTheMaximum
// both hand in kMax, but kMax + kMax recomputes above the maximum and sets O, while kMax * 1
// recomputes to the maximum and sets nothing. The names become test names, so they must stay
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Precise, FlagExamples,
    testing::Values(
        // 1 + -1 is +0 under rounding toward zero: Z alone.
        Example{"AddToZero", mainWord(0x28, kX, 3, 1, 2), {f(1)}, {f(-1)}, {}, 0, 0, {0}, {0}, 0x0008, 0x1, 0},
        // 2^-100 squared: the host gives +0, the exact product is below 2^-126.
        Example{"MulUnderflow", mainWord(0x2A, kX, 3, 1, 2), {kPow2m100}, {kPow2m100}, {}, 0, 0, {0}, {0}, 0x0808,
                0x5, 0},
        Example{"MulUnderflowNegative", mainWord(0x2A, kX, 3, 1, 2), {kPow2m100 | 0x80000000u}, {kPow2m100}, {}, 0,
                0, {0x80000000u}, {0x80000000u}, 0x0888, 0x7, 0},
        Example{"MulToADenormal", mainWord(0x2A, kX, 3, 1, 2), {kPow2m63}, {kPow2m64}, {}, 0, 0, {0x00400000},
                {0}, 0x0808, 0x5, 0},
        Example{"AddOverflow", mainWord(0x28, kX, 3, 1, 2), {kMax}, {kMax}, {}, 0, 0, {kMax}, {kMax}, 0x8000, 0x8,
                0},
        Example{"MulByOneAtTheMaximum", mainWord(0x2A, kX, 3, 1, 2), {kMax}, {f(1)}, {}, 0, 0, {kMax}, {kMax}, 0, 0,
                0},
        // An infinite operand reads as the maximum; the sum is an exact 0 from F4, not step 3.
        Example{"InfinityReadsAsTheMaximum", mainWord(0x28, kX, 3, 1, 2), {0x7F800000}, {0xFF7FFFFF}, {}, 0, 0,
                {0}, {0}, 0x0008, 0x1, 0},
        // Broadcast and Q/I forms find their second operand: ft.w, Q, I.
        Example{"AddBroadcastW", mainWord(0x03, kX | kY, 3, 1, 2), {f(2), f(-3)}, {0, 0, 0, f(3)}, {}, 0, 0,
                {f(5), 0}, {f(5), 0}, 0x0004, 0x1, 0},
        Example{"MulQUnderflow", mainWord(0x1C, kW, 3, 1, 2), {0, 0, 0, kPow2m100}, {}, {}, kPow2m100, 0, {0},
                {0, 0, 0, 0}, 0x0101, 0x5, 0},
        Example{"SubIOverflowNegative", mainWord(0x26, kZ, 3, 1, 2), {0, 0, 0xFF7FFFFF}, {}, {}, 0, kMax,
                {0, 0, 0xFF7FFFFF}, {0, 0, 0xFF7FFFFF}, 0x2020, 0xA, 0},
        // OPMSUB: w is an exact 0.
        Example{"OpmsubW", mainWord(0x2E, kX | kY | kZ | kW, 3, 1, 2), {f(1), f(2), f(3), f(4)},
                {f(5), f(6), f(7), f(8)}, {f(100), f(100), f(100), f(100)}, 0, 0,
                {f(100 - 2 * 7), f(100 - 3 * 5), f(100 - 1 * 6), 0}, {f(86), f(85), f(94), 0}, 0x0001, 0x1, 0},
        Example{"OpmulaW", extWord(0x2E, kW, 1, 2), {f(1), f(2), f(3), f(4)}, {f(5), f(6), f(7), f(8)}, {}, 0, 0,
                {0, 0, 0, 0}, {0, 0, 0, 0}, 0x0001, 0x1, 0},
        // MADD: the product underflows, the sum is ordinary; the product flags reach only
        // the sticky field.
        Example{"MaddProductUnderflow", mainWord(0x29, kX, 3, 1, 2), {kPow2m100}, {kPow2m100}, {f(-1)}, 0, 0,
                {0xBF7FFFFF}, {0xBF7FFFFF}, 0x0080, 0x2, 0x5},
        Example{"MsubProductsDifferInSign", mainWord(0x2D, kX | kY, 3, 1, 2), {f(2), f(-2)}, {f(3), f(3)},
                {f(1), f(1)}, 0, 0, {f(-5), f(7)}, {f(-5), f(7)}, 0x0080, 0x2, 0x2},
        // The ACC forms are the extended numbers of the same operations.
        Example{"MaddaOverflow", extWord(0x29, kY, 1, 2), {0, kMax}, {0, f(2)}, {0, kMax}, 0, 0, {0, kMax},
                {0, kMax}, 0x4000, 0x8, 0x8},
        // No exact form for MAX: the host result is classified as it is.
        Example{"MaxOfADenormal", mainWord(0x2B, kX | kY, 3, 1, 2), {}, {}, {}, 0, 0, {0x00000005, 0x7F800000},
                {0, kMax}, 0x4808, 0xD, 0}),
    [](const testing::TestParamInfo<Example>& i) { return std::string(i.param.name); });

// The host lanes are nonzero, so a stray store would show against the zeros of a new unit. Both
// write paths are tried because VF and ACC have separate entry points.
TEST(FlagRules, DestinationMaskZeroStoresAndQueuesNothing) {
    VectorUnit vu(1);
    vu.currentUpperWord = mainWord(0x28, 0, 3, 1, 2);
    const uint32_t host[4] = {1, 2, 3, 4};
    vu.writeVfWithFlags(3, host, 0);
    vu.writeAccWithFlags(host, 0);
    EXPECT_EQ(vu.flagPipeMask, 0u);
    EXPECT_EQ(vu.regs().vf[3][0], 0u);
    EXPECT_EQ(vu.regs().acc[0], 0u);
}

// The infinity in w must survive unclamped, and y stays zero because the mask leaves it out.
TEST(FlagRules, FastModeStoresAsComputedWithoutFlags) {
    VectorUnit vu(1);
    vu.preciseMode = 0;
    vu.currentUpperWord = mainWord(0x28, kX | kW, 3, 1, 2);
    const uint32_t host[4] = {f(1), f(2), f(3), 0x7F800000};
    vu.writeAccWithFlags(host, kX | kW);
    EXPECT_EQ(vu.flagPipeMask, 0u);
    EXPECT_EQ(vu.regs().acc[0], f(1));
    EXPECT_EQ(vu.regs().acc[1], 0u);
    EXPECT_EQ(vu.regs().acc[3], 0x7F800000u);
}

TEST(FlagRules, AFullFlagPipeReportsAndLosesTheUpdate) {
    VectorUnit vu(1);
    vu.cycle = 77;
    vu.regs().tpc = 0x48;
    // All eight slots are marked busy, so the next push finds no free one.
    vu.flagPipeMask = 0xFF;
    vu.currentUpperWord = mainWord(0x28, kX, 3, 1, 2);
    const uint32_t host[4] = {f(6)};
    testing::internal::CaptureStderr();
    vu.writeVfWithFlags(3, host, kX);
    // The instruction field prints a fixed marker, 0xffffffff here and 0xfffffffd for the clip
    // path below, not the word being executed. Changing either marker breaks these exact
    // comparisons.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[VU1 reserved upper] cycle=77 pc=0x48 instruction=0xffffffff\n");
    EXPECT_EQ(vu.halted, 1);
    EXPECT_EQ(vu.regs().vf[3][0], f(6));  // the result itself is stored

    // Clearing the halt lets the clip path prove that it halts by itself. The pipe is still full
    // because no time has passed.
    vu.halted = 0;
    vu.clipShadow = 0x3;
    testing::internal::CaptureStderr();
    vu.pushClipJudgement(0x2A);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[VU1 reserved upper] cycle=77 pc=0x48 instruction=0xfffffffd\n");
    EXPECT_EQ(vu.clipShadow, (0x3u << 6) | 0x2A);  // the history moved anyway
    EXPECT_EQ(vu.halted, 1);
}

TEST(FlagRules, ClipJudgementsShiftTheHistoryAndQueueIt) {
    VectorUnit vu(1);
    vu.cycle = 5;
    vu.clipShadow = 0xFC0001;
    vu.pushClipJudgement(0xFF);  // only six bits count
    // Worked through: 0xFC0001 shifted left by six is 0x3F000040, the new judgement makes it
    // 0x3F00007F, and the 24-bit mask leaves 0x00007F. The oldest judgement falls off the top.
    EXPECT_EQ(vu.clipShadow, ((0xFC0001u << 6) | 0x3F) & 0xFFFFFF);
    ASSERT_EQ(vu.flagPipeMask, 1u);
    EXPECT_EQ(vu.flagPipe[0].clip, vu.clipShadow);
    EXPECT_EQ(vu.flagPipe[0].setsClip, 1);
    EXPECT_EQ(vu.flagPipe[0].setsMac | vu.flagPipe[0].setsStatusLow, 0);
    EXPECT_EQ(vu.flagPipe[0].ready, 9u);
    // A later event is planted by hand. The second push takes slot 1 and is ready at 5 + 4 = 9, so
    // it must pull the next event forward from 20.
    vu.flagPipeNextEvent = 20;
    vu.pushClipJudgement(1);
    EXPECT_EQ(vu.flagPipeMask, 3u);
    EXPECT_EQ(vu.flagPipeNextEvent, 9u);
}

// VF1 is both source and destination, so the flags must be worked out before the store. If the
// stored 0 were read back as the operand, the product would be an exact zero with mac 0x0008, and
// the underflow bit would be lost.
TEST(FlagRules, FlagsSeeTheSourcesWhenTheDestinationIsASource) {
    VectorUnit vu(1);
    MxcsrGuard rounding(0x6000);
    vu.regs().vf[1][0] = kPow2m100;
    vu.regs().vf[2][0] = kPow2m100;
    vu.currentUpperWord = mainWord(0x2A, kX, 1, 1, 2);  // MUL.x VF1, VF1, VF2
    const uint32_t host[4] = {0};
    vu.writeVfWithFlags(1, host, kX);
    EXPECT_EQ(vu.flagPipe[0].mac, 0x0808u);
    EXPECT_EQ(vu.regs().vf[1][0], 0u);
}

}  // namespace
