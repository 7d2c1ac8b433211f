// VIF1 UNPACK against a plain per-lane model written from the format, write-cycle and
// mask tables, on random commands; and the decoder's three routes against each other.

#include <gtest/gtest.h>

#include <random>

#include "tests/vu/vif_test_support.h"

using namespace viftest;

namespace {

// --- the model -----------------------------------------------------------------------------------

struct ModelFormat {
    uint32_t components;  // 0: an undefined format
    uint32_t bits;        // per component
    uint32_t elementBytes;
    bool broadcast;
    bool fiveBit;
};

// Splits the command's format bits into sizes. With vl 1 and vn 2 there are 3 components of 16
// bits, so 6 bytes per element. With vl 3 only vn 3 is defined, as the packed 5-bit format; the
// others still have a size, 2 * (vn + 1) bytes, because their data must be consumed.
ModelFormat modelFormat(uint32_t vl, uint32_t vn) {
    if (vl == 3) {
        if (vn == 3) return {4, 5, 2, false, true};
        return {0, 0, 2 * (vn + 1), false, false};
    }
    const uint32_t bits = vl == 0 ? 32 : vl == 1 ? 16 : 8;
    return {vn + 1, bits, (vn + 1) * bits / 8, vn == 0, false};
}

// Assembles the value byte by byte, so the model depends neither on the host's byte order nor on
// alignment.
uint64_t readLittle(const uint8_t* p, uint32_t bytes) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

uint32_t modelLane(const ModelFormat& f, bool usn, const uint8_t* e, uint32_t lane) {
    if (f.fiveBit) {
        const uint64_t all = readLittle(e, 2);
        if (lane == 3) return (all >> 15) & 1 ? 0x80 : 0;
        // Each 5-bit field lands in the upper bits of a byte: 31 becomes 0xF8. The top bit of the
        // halfword becomes 0x80 in lane 3.
        return static_cast<uint32_t>((all >> (5 * lane)) & 31) * 8;
    }
    const uint32_t comp = f.broadcast ? 0 : lane;
    // Lanes the format does not carry read as zero, so V2 and V3 formats clear the rest of the
    // quadword.
    if (comp >= f.components) return 0;
    const uint64_t raw = readLittle(e + comp * f.bits / 8, f.bits / 8);
    if (f.bits == 32 || usn) return static_cast<uint32_t>(raw);
    // Sign extension by shifting the value to the top and back: 16-bit 0x8000 becomes 0xFFFF8000.
    const int64_t s = static_cast<int64_t>(raw << (64 - f.bits)) >> (64 - f.bits);
    return static_cast<uint32_t>(s);
}

// Carries out one UNPACK on mem and regs. Of the registers it changes only ROW, and that only in
// mode 2. The source must hold the number of bytes modelConsumed returns.
void modelUnpack(VifRegisters& regs, uint8_t* mem, uint32_t cmd, uint32_t imm, uint32_t num, const uint8_t* src) {
    const uint32_t vl = cmd & 3, vn = (cmd >> 2) & 3;
    const bool m = (cmd & 0x10) != 0;
    const bool usn = (imm & 0x4000) != 0;
    const ModelFormat f = modelFormat(vl, vn);
    const uint32_t writes = num == 0 ? 256 : num;
    const uint32_t cl = (regs.cycle & 0xFF) == 0 ? 1 : regs.cycle & 0xFF;
    const uint32_t wl = ((regs.cycle >> 8) & 0xFF) == 0 ? 1 : (regs.cycle >> 8) & 0xFF;
    uint32_t available = writes;
    // When filling, just the first CL writes of each WL block take data. CL 2, WL 4 and 7 writes
    // give 2 * 1 + min(2, 3) = 4 elements.
    if (cl < wl) available = cl * (writes / wl) + std::min(cl, writes % wl);
    uint32_t addr = imm & 1023;
    if (imm & 0x8000) addr = (addr + regs.tops) % 1024;
    uint32_t next = 0;
    for (uint32_t j = 0; j < writes; ++j) {
        const uint32_t c = j % wl;
        // The mask and COL have four rows; writes from the fourth on within a block share the last
        // one.
        const uint32_t row = c < 3 ? c : 3;
        uint32_t qw;
        bool isData;
        if (cl >= wl) {
            // Skipping: each block of WL writes starts CL quadwords after the one before. With CL
            // 4 and WL 1 the writes go to addr, addr + 4, addr + 8.
            qw = (addr + (j / wl) * cl + c) % 1024;
            isData = true;
        } else {
            qw = (addr + j) % 1024;
            isData = c < cl && next < available;
        }
        // Taken before next moves on. In a fill write it may point behind the last element, but
        // nothing reads it then.
        const uint8_t* e = src + next * f.elementBytes;
        if (isData) ++next;
        uint8_t* q = mem + qw * 16;
        // An undefined format without mask or addition copies its raw bytes over the start of the
        // quadword and keeps the rest. In the other cases its data lanes keep their old value in
        // the loop below.
        if (isData && f.components == 0 && !m && (regs.mode == 0 || regs.mode == 3)) {
            for (uint32_t b = 0; b < f.elementBytes; ++b) q[b] = e[b];
            continue;
        }
        for (uint32_t k = 0; k < 4; ++k) {
            // Two mask bits per lane and one byte per row: row 1, lane 2 sits in bits 12 and 13.
            // The value 3 matches no branch below and so protects the lane.
            const uint32_t mk = m ? (regs.mask >> (8 * row + 2 * k)) & 3 : 0;
            uint32_t old = static_cast<uint32_t>(readLittle(q + 4 * k, 4));
            uint32_t value = old;
            if (mk == 1 || (mk == 0 && !isData)) value = regs.r[k];
            else if (mk == 2) value = regs.c[row];
            else if (mk == 0 && f.components != 0) {
                value = modelLane(f, usn, e, k);
                if (!f.fiveBit && regs.mode == 1) value += regs.r[k];
                // The sum goes back into ROW, so the next data write adds on top of it. Lanes
                // filled from ROW or COL do not accumulate.
                if (!f.fiveBit && regs.mode == 2) value += regs.r[k], regs.r[k] = value;
            }
            for (uint32_t b = 0; b < 4; ++b) q[4 * k + b] = static_cast<uint8_t>(value >> (8 * b));
        }
    }
}

uint32_t modelConsumed(uint32_t cmd, uint32_t num, uint32_t cycle) {
    const ModelFormat f = modelFormat(cmd & 3, (cmd >> 2) & 3);
    const uint32_t writes = num == 0 ? 256 : num;
    const uint32_t cl = (cycle & 0xFF) == 0 ? 1 : cycle & 0xFF;
    const uint32_t wl = ((cycle >> 8) & 0xFF) == 0 ? 1 : (cycle >> 8) & 0xFF;
    uint32_t elements = writes;
    if (cl < wl) elements = cl * (writes / wl) + std::min(cl, writes % wl);
    // Rounds up to whole words, as the next command starts on a word: five 1-byte elements take 8
    // bytes.
    return (elements * f.elementBytes + 3) / 4 * 4;
}

// --- random commands -----------------------------------------------------------------------------

struct Case {
    VifRegisters regs;
    uint32_t cmd, imm, num;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> memory;
};

Case randomCase(std::mt19937& rng) {
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    Case c;
    // Covers 0x60 to 0x7F, that is every format with and without the mask bit.
    c.cmd = 0x60 + pick(32);
    // The range 0 to 5 reaches the zero values as well as CL above, below and equal to WL.
    const uint32_t cl = pick(6), wl = pick(6);
    c.regs.cycle = cl | (wl << 8);
    c.regs.mode = pick(4);
    c.regs.mask = static_cast<uint32_t>(rng());
    if (pick(4) == 0) c.regs.mask = 0xFFFFFFFFu;
    for (uint32_t k = 0; k < 4; ++k) c.regs.r[k] = pick(3) == 0 ? 0 : static_cast<uint32_t>(rng());
    for (uint32_t k = 0; k < 4; ++k) c.regs.c[k] = static_cast<uint32_t>(rng());
    c.regs.tops = pick(1024);
    // A third of the cases start between 1000 and 1023, so that many of them wrap around the end
    // of memory.
    uint32_t addr = pick(3) == 0 ? 1024 - 1 - pick(24) : pick(1024);
    c.imm = addr | (pick(2) << 14) | (pick(2) << 15);
    c.num = pick(4) == 0 ? pick(256) : pick(24);
    if (pick(4) == 0) {  // the straight-loop case
        c.cmd &= ~0x10u;
        c.regs.mode = 0;
        // CL equal to WL makes the destination contiguous. With the start below 512 and at most
        // 256 writes the last quadword is 766 at most, so nothing wraps.
        c.regs.cycle = (cl | (cl << 8));
        c.imm &= ~0x8000u;
        c.imm &= ~0x3FFu;
        c.imm |= pick(512);
    }
    // Must come after the straight-loop changes, because the size depends on the final command and
    // cycle.
    c.payload.resize(modelConsumed(c.cmd, c.num, c.regs.cycle));
    for (uint8_t& b : c.payload) b = static_cast<uint8_t>(rng());
    c.memory.resize(0x4000);
    for (uint8_t& b : c.memory) b = static_cast<uint8_t>(rng());
    return c;
}

void runDecoder(const Case& c, UnpackRoute route, FakeVifMachine& m) {
    m.regs[1] = c.regs;
    // Copies the real 16 KiB and leaves the guard bytes behind them as they are.
    std::copy(c.memory.begin(), c.memory.end(), m.data[1].begin());
    VifStream s;
    s.cmd(c.cmd, c.num, c.imm).raw(c.payload.data(), c.payload.size());
    runVif1(m, s, route);
}

std::string describe(const Case& c) {
    char text[160];
    std::snprintf(text, sizeof text, "cmd=0x%02x imm=0x%04x num=%u cycle=0x%04x mode=%u mask=0x%08x tops=%u", c.cmd,
                  c.imm, c.num, c.regs.cycle, c.regs.mode, c.regs.mask, c.regs.tops);
    return text;
}

TEST(VifUnpackModel, RandomCommandsMatchThePerLaneModelOnEveryRoute) {
    // The fixed seed repeats the same cases from run to run, so a reported failure can be
    // reproduced.
    std::mt19937 rng(20261227);
    for (int n = 0; n < 6000; ++n) {
        const Case c = randomCase(rng);
        VifRegisters expectRegs = c.regs;
        std::vector<uint8_t> expectMem = c.memory;
        modelUnpack(expectRegs, expectMem.data(), c.cmd, c.imm, c.num, c.payload.data());
        for (UnpackRoute route : {UnpackRoute::Automatic, UnpackRoute::Kernel, UnpackRoute::Generic}) {
            // A new machine per route, since a run changes memory and, in mode 2, ROW.
            FakeVifMachine m;
            runDecoder(c, route, m);
            // The range ends at the real memory size; the guard behind it is checked separately.
            ASSERT_TRUE(std::equal(expectMem.begin(), expectMem.end(), m.data[1].begin()))
                << describe(c) << " route " << static_cast<int>(route);
            ASSERT_TRUE(m.guardsIntact()) << describe(c);
            // ROW is compared too, because a wrong running sum in the last write of mode 2 would
            // show only in the next command.
            ASSERT_EQ(0, std::memcmp(m.regs[1].r, expectRegs.r, 16)) << describe(c);
        }
    }
}

TEST(VifUnpackModel, ConsumedBytesMatchTheModel) {
    std::mt19937 rng(7);
    for (int n = 0; n < 2000; ++n) {
        // The mask on cycle limits CL and WL to 0 to 15, and num 0 comes up as well, which stands
        // for 256 writes.
        const uint32_t cmd = 0x60 + rng() % 32, num = rng() % 256, cycle = rng() & 0x0F0F;
        EXPECT_EQ(unpackSize(cmd, num, cycle).consumed, modelConsumed(cmd, num, cycle))
            << cmd << " " << num << " " << cycle;
    }
}

}  // namespace
