// UNPACK: sizes, layout, mask and mode rules on chosen values, and VIF0's reduced form.

#include <gtest/gtest.h>

#include "tests/vu/vif_test_support.h"

using namespace viftest;

namespace {

// Bits 0 and 1 hold vl and bits 2 and 3 hold vn: 0x6A has vl 2 and vn 2, so three 8-bit
// components. Adding kMasked sets bit 4 and turns the mask on.
constexpr uint32_t kS32 = 0x60, kV2_32 = 0x64, kV3_32 = 0x68, kV4_32 = 0x6C, kS16 = 0x61, kS8 = 0x62, kV3_8 = 0x6A,
                   kV4_5 = 0x6F, kMasked = 0x10;
// Flags within the immediate above the ten address bits: zero extension instead of sign extension,
// and adding TOPS to the address.
constexpr uint32_t kUsn = 0x4000, kFlg = 0x8000;

struct Lanes {
    uint32_t x, y, z, w;
    bool operator==(const Lanes&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Lanes& l) {
    return os << std::hex << "(" << l.x << "," << l.y << "," << l.z << "," << l.w << ")";
}
Lanes lanes(const FakeVifMachine& m, int unit, uint32_t qw) {
    return {m.dataWord(unit, qw, 0), m.dataWord(unit, qw, 1), m.dataWord(unit, qw, 2), m.dataWord(unit, qw, 3)};
}
void fillMemory(FakeVifMachine& m, int unit, uint32_t value) {
    // Stops before the guard bytes; filling them too would make guardsIntact fail without any
    // decoder error.
    for (size_t i = 0; i + FakeVifMachine::kGuard < m.data[unit].size(); i += 4) std::memcpy(m.data[unit].data() + i, &value, 4);
}

struct SizeCase {
    // The low byte of cycle is CL and the next one is WL; zero in either counts as 1.
    uint32_t cmd, num, cycle, consumed;
};
class VifUnpackSize : public testing::TestWithParam<SizeCase> {};
TEST_P(VifUnpackSize, BytesAreRoundedToWholeWords) {
    const SizeCase& c = GetParam();
    EXPECT_EQ(unpackSize(c.cmd, c.num, c.cycle).consumed, c.consumed);
}
// Three V3-8 elements are 9 bytes and round up to 12. Num 0 with V4-32 is 256 * 16 = 4096. Three
// undefined 6-byte elements are 18 and round up to 20.
INSTANTIATE_TEST_SUITE_P(All, VifUnpackSize,
                         testing::Values(SizeCase{kV3_8, 3, 0, 12}, SizeCase{kS8, 5, 0, 8}, SizeCase{kV4_5, 1, 0, 4},
                                         SizeCase{kV4_32, 0, 0, 4096}, SizeCase{kS16, 3, 0x0101, 8},
                                         SizeCase{kS32, 8, 0x0401, 8},       // WL 4 CL 1: 2 elements
                                         SizeCase{kS32, 7, 0x0402, 4 * 4},   // 2 + min(2, 3)
                                         SizeCase{0x6B, 3, 0, 20},            // undefined, 6-byte elements
                                         SizeCase{kS32, 3, 0x0104, 12}));     // skipping takes every element

// One VIF1 UNPACK of `payload` words after setting the registers.
void unpack1(FakeVifMachine& m, uint32_t cmd, uint32_t num, uint32_t imm, const std::vector<uint32_t>& payload,
             UnpackRoute route = UnpackRoute::Automatic) {
    VifStream s;
    s.cmd(cmd, num, imm);
    // The payload must be exactly what the command consumes: words beyond that are decoded as
    // further commands, and a short payload means the command writes nothing.
    for (uint32_t w : payload) s.word(w);
    runVif1(m, s, route);
}

TEST(VifUnpack, FormatsDecodeAsTheTableSays) {
    struct FormatCase {
        uint32_t cmd, imm;
        std::vector<uint32_t> payload;
        Lanes expect;
    } cases[] = {
        {kS32, 0, {0x12345678}, {0x12345678, 0x12345678, 0x12345678, 0x12345678}},
        {kV2_32, 0, {1, 2}, {1, 2, 0, 0}},
        {kV3_32, 0, {1, 2, 3}, {1, 2, 3, 0}},
        {kV4_32, 0, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {kS16, 0, {0x8000}, {0xFFFF8000, 0xFFFF8000, 0xFFFF8000, 0xFFFF8000}},
        {kS16, kUsn, {0x8000}, {0x8000, 0x8000, 0x8000, 0x8000}},
        {0x65, 0, {0x7FFF8001}, {0xFFFF8001, 0x7FFF, 0, 0}},
        {0x6D, kUsn, {0x00028001, 0x80040003}, {0x8001, 2, 3, 0x8004}},
        {0x6A, 0, {0x00FF7F80}, {0xFFFFFF80, 0x7F, 0xFFFFFFFF, 0}},
        {0x6E, kUsn, {0x0180FF7F}, {0x7F, 0xFF, 0x80, 0x01}},
        {kS8, 0, {0x80}, {0xFFFFFF80, 0xFFFFFF80, 0xFFFFFF80, 0xFFFFFF80}},
        {kV4_5, 0, {0x8000}, {0, 0, 0, 0x80}},
        {kV4_5, kUsn, {0x7FFF}, {0xF8, 0xF8, 0xF8, 0}},
        {kV4_5, 0, {0x0421}, {8, 8, 8, 0}},
    };
    for (const FormatCase& c : cases) {
        for (UnpackRoute route : {UnpackRoute::Automatic, UnpackRoute::Kernel, UnpackRoute::Generic}) {
            FakeVifMachine m;
            // The pattern tells a lane written as zero from a lane left alone, which matters for
            // the formats with fewer than four components.
            fillMemory(m, 1, 0xDDDDDDDD);
            // The quadword address 5 is combined with the flags of the case. In the 0x6A case the
            // bytes 80, 7F, FF extend to 0xFFFFFF80, 0x7F and 0xFFFFFFFF, and w becomes 0.
            unpack1(m, c.cmd, 1, c.imm | 5, c.payload, route);
            EXPECT_EQ(lanes(m, 1, 5), c.expect) << "cmd " << std::hex << c.cmd << " route " << int(route);
        }
    }
}

TEST(VifUnpack, WriteCycleLaysOutSkippingAndFilling) {
    FakeVifMachine m;
    fillMemory(m, 1, 0xDDDDDDDD);
    m.regs[1].cycle = 0x0104;  // CL 4, WL 1
    unpack1(m, kS32, 3, 10, {1, 2, 3});
    EXPECT_EQ(lanes(m, 1, 10).x, 1u);
    EXPECT_EQ(lanes(m, 1, 14).x, 2u);
    EXPECT_EQ(lanes(m, 1, 18).x, 3u);
    // Quadword 11 lies in the gap the cycle skips and must keep its old value.
    EXPECT_EQ(lanes(m, 1, 11).x, 0xDDDDDDDDu);

    FakeVifMachine f;
    f.regs[1].cycle = 0x0401;  // CL 1, WL 4: fill writes take ROW
    f.regs[1].r[0] = 7, f.regs[1].r[1] = 8, f.regs[1].r[2] = 9, f.regs[1].r[3] = 10;
    // Eight writes in two blocks of four take just two elements, so two payload words are enough.
    unpack1(f, kS32, 8, 0, {0xA, 0xB});
    EXPECT_EQ(lanes(f, 1, 0), (Lanes{0xA, 0xA, 0xA, 0xA}));
    for (uint32_t q : {1u, 2u, 3u, 5u, 6u, 7u}) EXPECT_EQ(lanes(f, 1, q), (Lanes{7, 8, 9, 10})) << q;
    EXPECT_EQ(lanes(f, 1, 4), (Lanes{0xB, 0xB, 0xB, 0xB}));
}

TEST(VifUnpack, DestinationsWrapAndFlgAddsTops) {
    FakeVifMachine m;
    std::vector<uint32_t> data;
    for (uint32_t n = 0; n < 8; ++n) data.push_back(n + 1);
    // The writes run from 1020 to 1023 with the values 1 to 4 and go on at 0 with 5 to 8.
    unpack1(m, kS32, 8, 1020, data);
    EXPECT_EQ(lanes(m, 1, 1023).x, 4u);
    EXPECT_EQ(lanes(m, 1, 0).x, 5u);
    EXPECT_EQ(lanes(m, 1, 3).x, 8u);
    // Without the wrap the fifth write would go to quadword 1024, which is the start of the guard.
    EXPECT_TRUE(m.guardsIntact());

    FakeVifMachine t;
    VifStream s;
    // BASE plus OFFSET is 0x500, which leaves 0x100 in ten bits. The UNPACK address 0x3FF + 0x100
    // then wraps to 0xFF, so both the addition and the wrap are needed to find 42 there.
    s.cmd(0x03, 0, 0x300).cmd(0x02, 0, 0x200).cmd(0x14);  // BASE, OFFSET, MSCAL: TOPS = 0x100
    s.cmd(kS32, 1, kFlg | 0x3FF).word(42);
    runVif1(t, s);
    EXPECT_EQ(t.regs[1].tops, 0x100u);
    EXPECT_EQ(lanes(t, 1, 0xFF).x, 42u);
}

TEST(VifUnpack, MaskRowsPickRowColOrProtect) {
    FakeVifMachine m;
    fillMemory(m, 1, 0xDDDDDDDD);
    VifRegisters& r = m.regs[1];
    // WL 4 lets the four writes step through the four mask rows. With the default cycle each write
    // would be the first of its block and use row 0.
    r.cycle = 0x0404;
    r.r[0] = 0x10, r.r[1] = 0x11, r.r[2] = 0x12, r.r[3] = 0x13;
    r.c[0] = 0x20, r.c[1] = 0x21, r.c[2] = 0x22, r.c[3] = 0x23;
    // row 0: x data, y ROW, z COL, w protected; row 1: all COL; rows 2, 3: all data.
    r.mask = (0u << 0) | (1u << 2) | (2u << 4) | (3u << 6) | (0xAAu << 8);
    unpack1(m, kV4_32 | kMasked, 4, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // ROW is picked by lane and COL by row: y takes r[1] = 0x11, while z takes c[0] = 0x20. In the
    // next quadword all four lanes take c[1].
    EXPECT_EQ(lanes(m, 1, 0), (Lanes{1, 0x11, 0x20, 0xDDDDDDDD}));
    EXPECT_EQ(lanes(m, 1, 1), (Lanes{0x21, 0x21, 0x21, 0x21}));
    EXPECT_EQ(lanes(m, 1, 2), (Lanes{9, 10, 11, 12}));

    FakeVifMachine all;
    fillMemory(all, 1, 0x5A5A5A5A);
    all.regs[1].mask = 0xFFFFFFFF;
    // A fully protected command writes nothing but still has to step over its eight data words, or
    // they would be decoded as commands.
    unpack1(all, kV4_32 | kMasked, 2, 0, {1, 2, 3, 4, 5, 6, 7, 8, 0x01000000});
    for (uint32_t q = 0; q < 4; ++q) EXPECT_EQ(lanes(all, 1, q), (Lanes{0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A, 0x5A5A5A5A}));
    EXPECT_EQ(all.regs[1].mark, 0u);
    EXPECT_EQ(all.regs[1].num, 0u) << "the data was consumed: the word behind it was a NOP command";
}

TEST(VifUnpack, AdditionModes) {
    for (UnpackRoute route : {UnpackRoute::Automatic, UnpackRoute::Generic}) {
        FakeVifMachine m;
        VifRegisters& r = m.regs[1];
        r.mode = 2;
        r.r[0] = 100, r.r[1] = 200, r.r[2] = 300, r.r[3] = 0xFFFFFFFF;
        unpack1(m, kS32, 2, 0, {5, 7}, route);
        // Lane x goes 100 + 5 = 105, then 105 + 7 = 112, because the first sum is kept in ROW.
        // Lane w wraps: 0xFFFFFFFF + 5 is 4, and 4 + 7 is 11.
        EXPECT_EQ(lanes(m, 1, 0), (Lanes{105, 205, 305, 4}));
        EXPECT_EQ(lanes(m, 1, 1), (Lanes{112, 212, 312, 11}));
        EXPECT_EQ(r.r[0], 112u);
        EXPECT_EQ(r.r[3], 11u) << "the sums wrap";
    }
    FakeVifMachine one, zero;
    one.regs[1].mode = 1;
    unpack1(one, kV4_32, 1, 0, {1, 2, 3, 4});
    unpack1(zero, kV4_32, 1, 0, {1, 2, 3, 4});
    EXPECT_EQ(lanes(one, 1, 0), lanes(zero, 1, 0)) << "mode 1 with ROW 0 writes what mode 0 writes";
    one.regs[1].r[1] = 10;
    unpack1(one, kV4_32, 1, 1, {1, 2, 3, 4});
    // In mode 1 ROW is added but not changed, so r[1] is still 10 for the steps below.
    EXPECT_EQ(lanes(one, 1, 1), (Lanes{1, 12, 3, 4}));
    one.regs[1].mode = 2;
    // ROW y is 10 and mode 2 is on, so an addition would show as 18 in y and as a changed r[1].
    unpack1(one, kV4_5, 1, 2, {0x0421});
    EXPECT_EQ(lanes(one, 1, 2), (Lanes{8, 8, 8, 0})) << "V4-5 never adds";
    EXPECT_EQ(one.regs[1].r[1], 10u);
    one.regs[1].mode = 3;
    unpack1(one, kV4_32, 1, 3, {1, 2, 3, 4});
    // Mode 3 adds nothing: y stays 2 although r[1] is 10.
    EXPECT_EQ(lanes(one, 1, 3), (Lanes{1, 2, 3, 4}));
}

TEST(VifUnpack, V3_32WritesWZeroOnEveryRoute) {
    for (UnpackRoute route : {UnpackRoute::Automatic, UnpackRoute::Kernel, UnpackRoute::Generic}) {
        FakeVifMachine m;
        // Memory must not start at zero here, or a route that leaves w alone would pass too.
        fillMemory(m, 1, 0xDDDDDDDD);
        unpack1(m, kV3_32, 1, 0, {1, 2, 3}, route);
        EXPECT_EQ(lanes(m, 1, 0).w, 0u);
    }
}

TEST(VifUnpack, UndefinedFormatsCopyRawBytesOrKeepTheOldValues) {
    FakeVifMachine m;
    fillMemory(m, 1, 0xDDDDDDDD);
    unpack1(m, 0x6B, 1, 0, {0x44332211, 0x00006655});  // vl 3, vn 2: 6-byte elements
    // The six bytes cover x and the low half of y; the upper half of y keeps its 0xDDDD.
    EXPECT_EQ(lanes(m, 1, 0), (Lanes{0x44332211, 0xDDDD6655, 0xDDDDDDDD, 0xDDDDDDDD}));
    m.regs[1].mode = 1;
    unpack1(m, 0x63, 1, 1, {0x2211});
    // With an addition mode set there is no raw copy, and the lanes keep what they held.
    EXPECT_EQ(lanes(m, 1, 1), (Lanes{0xDDDDDDDD, 0xDDDDDDDD, 0xDDDDDDDD, 0xDDDDDDDD}));
    // Value 1 in bits 2 and 3 selects ROW for y in row 0. The mask still works on an undefined
    // format, while the unmasked lanes keep their old values.
    m.regs[1].mask = 0x04;  // y from ROW
    m.regs[1].r[1] = 9;
    unpack1(m, 0x63 | kMasked, 1, 2, {0x2211});
    EXPECT_EQ(lanes(m, 1, 2), (Lanes{0xDDDDDDDD, 9, 0xDDDDDDDD, 0xDDDDDDDD}));
}

TEST(VifUnpack, ACutOffCommandWritesNothing) {
    for (int unit = 0; unit < 2; ++unit) {
        FakeVifMachine m;
        VifStream s;
        s.cmd(kS32, 2, 0).word(1);  // the second element is missing
        if (unit) runVif1(m, s);
        else runVif0(m, s);
        // Memory starts at zero, so a zero here shows that not even the element that did arrive
        // was written.
        EXPECT_EQ(lanes(m, unit, 0).x, 0u);
    }
    FakeVifMachine pad;
    VifStream t;
    // All five elements are there, but the command takes 8 bytes with its padding and the stream
    // has 6. That is enough to count as cut off.
    t.cmd(kS8, 5, 0).word(0x04030201).raw("\x05\x00", 2);  // the padding is cut off
    runVif1(pad, t);
    EXPECT_EQ(lanes(pad, 1, 0).x, 0u);
}

TEST(VifUnpack, NumZeroAndCycleZero) {
    FakeVifMachine m;
    std::vector<uint32_t> data(256 * 4, 0x77);
    // Num 0 means 256 writes and cycle 0 acts as CL 1 and WL 1, so quadwords 0 to 255 are filled
    // in a row and 256 stays untouched.
    unpack1(m, kV4_32, 0, 0, data);
    EXPECT_EQ(lanes(m, 1, 255).w, 0x77u);
    EXPECT_EQ(lanes(m, 1, 256).w, 0u);
}

TEST(VifUnpack, Vif0WritesTheFirstLanesOfThe32BitFormatsOnly) {
    FakeVifMachine m;
    fillMemory(m, 0, 0xDDDDDDDD);
    VifStream s;
    s.cmd(kS32, 1, 0).word(1);
    s.cmd(kV2_32, 1, 1).word(2).word(3);
    s.cmd(kV3_32, 1, 2).word(4).word(5).word(6);
    s.cmd(kV4_32 | kMasked, 1, 3).word(7).word(8).word(9).word(10);
    // The payload word must still be consumed, or the decoder would take it for the next command.
    s.cmd(kS16, 2, 4).word(0x00020001);  // skipped
    s.cmd(kS32, 1, 300).word(11);        // past VU0's 256 quadwords
    runVif0(m, s);
    EXPECT_EQ(lanes(m, 0, 0), (Lanes{1, 0xDDDDDDDD, 0xDDDDDDDD, 0xDDDDDDDD}));
    EXPECT_EQ(lanes(m, 0, 1), (Lanes{2, 3, 0xDDDDDDDD, 0xDDDDDDDD}));
    EXPECT_EQ(lanes(m, 0, 2), (Lanes{4, 5, 6, 0xDDDDDDDD}));
    EXPECT_EQ(lanes(m, 0, 3), (Lanes{7, 8, 9, 10})) << "no mask on VIF0";
    EXPECT_EQ(lanes(m, 0, 4).x, 0xDDDDDDDDu);
    // Also catches the write to 300 if it wrapped instead of being dropped, as it would land on
    // 300 - 256 = 44.
    for (uint32_t q = 5; q < 256; ++q) ASSERT_EQ(lanes(m, 0, q).x, 0xDDDDDDDDu) << q;

    FakeVifMachine f;
    f.regs[0].cycle = 0x0401;  // filling: fills write nothing
    f.regs[0].tops = 250;
    VifStream t;
    // The address is 250 + 2 = 252. The first block covers 252 to 255, so the second element
    // belongs at 256, behind the end of VU0's memory.
    t.cmd(kS32, 8, kFlg | 2).word(1).word(2);
    runVif0(f, t);
    EXPECT_EQ(lanes(f, 0, 252).x, 1u);
    EXPECT_EQ(lanes(f, 0, 253).x, 0u);
    EXPECT_EQ(lanes(f, 0, 0).x, 0u) << "256 + 0 is dropped, not wrapped into VU0";
    EXPECT_TRUE(m.guardsIntact());
    EXPECT_TRUE(f.guardsIntact());
}

}  // namespace
