#include "vu/jit/vu_emitter.h"

namespace {
bool fitsInt8(int64_t v) { return v >= -128 && v <= 127; }
bool fitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }
}  // namespace

void VuEmitter::field(uint64_t v, int bytes) {
    // A field is written whole or not at all, so a cut-off buffer never holds half an
    // instruction that the caller might mistake for a complete one.
    if (position <= capacity && capacity - position >= static_cast<uint64_t>(bytes))
        for (int n = 0; n < bytes; ++n) buffer[position + n] = static_cast<uint8_t>(v >> (8 * n));
    position += static_cast<uint64_t>(bytes);
}

void VuEmitter::patchRel32(uint64_t pos, const uint8_t* target) {
    const int64_t rel = target - (buffer + pos + 4);
    const uint64_t saved = position;
    position = pos;
    u32(static_cast<uint32_t>(static_cast<int32_t>(rel)));
    position = saved;
}

void VuEmitter::rex(bool w, uint8_t reg, uint8_t index, uint8_t base) {
    const uint8_t bits = static_cast<uint8_t>((w ? 8 : 0) | (reg & 8) >> 1 | (index & 8) >> 2 | (base & 8) >> 3);
    if (bits) byte(static_cast<uint8_t>(0x40 | bits));
}

void VuEmitter::modRmDisp(uint8_t reg, uint8_t base, int32_t disp) {
    const uint8_t r = static_cast<uint8_t>((reg & 7) << 3);
    const uint8_t b = base & 7;
    uint8_t mod;
    if (disp == 0 && b != 5) mod = 0;
    else if (fitsInt8(disp)) mod = 1;
    else mod = 2;
    byte(static_cast<uint8_t>(mod << 6 | r | b));
    if (b == 4) byte(0x24);
    if (mod == 1) byte(static_cast<uint8_t>(disp));
    else if (mod == 2) u32(static_cast<uint32_t>(disp));
}

void VuEmitter::modRmSib(uint8_t reg, uint8_t base, uint8_t index, uint8_t scale, int32_t disp) {
    const uint8_t b = base & 7;
    uint8_t mod;
    if (disp == 0 && b != 5) mod = 0;
    else if (fitsInt8(disp)) mod = 1;
    else mod = 2;
    byte(static_cast<uint8_t>(mod << 6 | (reg & 7) << 3 | 4));
    byte(static_cast<uint8_t>((scale & 3) << 6 | (index & 7) << 3 | b));
    if (mod == 1) byte(static_cast<uint8_t>(disp));
    else if (mod == 2) u32(static_cast<uint32_t>(disp));
}

void VuEmitter::aluReg(uint8_t op, bool w, uint8_t rm, uint8_t reg) {
    rex(w, reg, 0, rm);
    byte(op);
    modRmReg(reg, rm);
}

void VuEmitter::memOp(bool w, uint8_t op, uint8_t reg, uint8_t base, int32_t disp) {
    rex(w, reg, 0, base);
    byte(op);
    modRmDisp(reg, base, disp);
}

void VuEmitter::memOp0F(bool w, uint8_t op, uint8_t reg, uint8_t base, int32_t disp) {
    rex(w, reg, 0, base);
    byte(0x0F);
    byte(op);
    modRmDisp(reg, base, disp);
}

void VuEmitter::aluImm(uint8_t ext, uint8_t reg, uint32_t imm, bool w) {
    rex(w, 0, 0, reg);
    const int32_t s = static_cast<int32_t>(imm);
    if (fitsInt8(s)) {
        byte(0x83);
        modRmReg(ext, reg);
        byte(static_cast<uint8_t>(s));
    } else {
        byte(0x81);
        modRmReg(ext, reg);
        u32(imm);
    }
}

void VuEmitter::addImm32(uint8_t reg, int32_t imm) { aluImm(0, reg, static_cast<uint32_t>(imm), false); }
void VuEmitter::addImm64(uint8_t reg, int32_t imm) { aluImm(0, reg, static_cast<uint32_t>(imm), true); }
void VuEmitter::andImm32(uint8_t reg, uint32_t imm) { aluImm(4, reg, imm, false); }
void VuEmitter::orImm32(uint8_t reg, uint32_t imm) { aluImm(1, reg, imm, false); }
void VuEmitter::cmpImm32(uint8_t reg, uint32_t imm) { aluImm(7, reg, imm, false); }

void VuEmitter::testImm32(uint8_t reg, uint32_t imm) {
    rex(false, 0, 0, reg);
    byte(0xF7);
    modRmReg(0, reg);
    u32(imm);
}

void VuEmitter::shlImm(uint8_t reg, uint8_t imm) {
    rex(false, 0, 0, reg);
    byte(0xC1);
    modRmReg(4, reg);
    byte(imm);
}

void VuEmitter::shrImm(uint8_t reg, uint8_t imm) {
    rex(false, 0, 0, reg);
    byte(0xC1);
    modRmReg(5, reg);
    byte(imm);
}

void VuEmitter::cmpRegMem64(uint8_t reg, uint8_t base, int32_t disp) { memOp(true, 0x3B, reg, base, disp); }
void VuEmitter::andRegMem32(uint8_t reg, uint8_t base, int32_t disp) { memOp(false, 0x23, reg, base, disp); }
void VuEmitter::cmpRegMem32(uint8_t reg, uint8_t base, int32_t disp) { memOp(false, 0x3B, reg, base, disp); }
void VuEmitter::btMemReg32(uint8_t base, int32_t disp, uint8_t reg) { memOp0F(false, 0xA3, reg, base, disp); }

void VuEmitter::btsMemReg32(uint8_t base, int32_t disp, uint8_t reg) { memOp0F(false, 0xAB, reg, base, disp); }

void VuEmitter::btrMemReg32(uint8_t base, int32_t disp, uint8_t reg) { memOp0F(false, 0xB3, reg, base, disp); }

void VuEmitter::orMemImm8(uint8_t base, int32_t disp, uint8_t imm) {
    memOp(false, 0x80, 1, base, disp);
    byte(imm);
}

void VuEmitter::cmpMemImm32(uint8_t base, int32_t disp, uint32_t imm) {
    const int32_t s = static_cast<int32_t>(imm);
    memOp(false, fitsInt8(s) ? 0x83 : 0x81, 7, base, disp);
    if (fitsInt8(s)) byte(static_cast<uint8_t>(s));
    else u32(imm);
}

void VuEmitter::cmpMemImm8(uint8_t base, int32_t disp, uint8_t imm) {
    memOp(false, 0x80, 7, base, disp);
    byte(imm);
}

void VuEmitter::movLoad32(uint8_t reg, uint8_t base, int32_t disp) { memOp(false, 0x8B, reg, base, disp); }
void VuEmitter::movLoad64(uint8_t reg, uint8_t base, int32_t disp) { memOp(true, 0x8B, reg, base, disp); }
void VuEmitter::movStore32(uint8_t base, int32_t disp, uint8_t reg) { memOp(false, 0x89, reg, base, disp); }
void VuEmitter::movStore64(uint8_t base, int32_t disp, uint8_t reg) { memOp(true, 0x89, reg, base, disp); }

void VuEmitter::movStore16(uint8_t base, int32_t disp, uint8_t reg) {
    byte(0x66);  // the operand-size prefix comes before REX
    memOp(false, 0x89, reg, base, disp);
}

void VuEmitter::movStoreImm32(uint8_t base, int32_t disp, uint32_t imm) {
    memOp(false, 0xC7, 0, base, disp);
    u32(imm);
}

void VuEmitter::movStoreImm8(uint8_t base, int32_t disp, uint8_t imm) {
    memOp(false, 0xC6, 0, base, disp);
    byte(imm);
}

void VuEmitter::movImm32(uint8_t reg, uint32_t imm) {
    rex(false, 0, 0, reg);
    byte(static_cast<uint8_t>(0xB8 + (reg & 7)));
    u32(imm);
}

void VuEmitter::movImm64(uint8_t reg, uint64_t imm) {
    rex(true, 0, 0, reg);
    byte(static_cast<uint8_t>(0xB8 + (reg & 7)));
    u64(imm);
}

void VuEmitter::movsxWordMem(uint8_t reg, uint8_t base, int32_t disp) { memOp0F(false, 0xBF, reg, base, disp); }
void VuEmitter::movzxWordMem(uint8_t reg, uint8_t base, int32_t disp) { memOp0F(false, 0xB7, reg, base, disp); }
void VuEmitter::movzxByteMem(uint8_t reg, uint8_t base, int32_t disp) { memOp0F(false, 0xB6, reg, base, disp); }

void VuEmitter::movsxWordSib(uint8_t reg, uint8_t base, uint8_t index, int32_t disp) {
    rex(false, reg, index, base);
    byte(0x0F);
    byte(0xBF);
    modRmSib(reg, base, index, 0, disp);
}

void VuEmitter::movzxWordSib(uint8_t reg, uint8_t base, uint8_t index, uint8_t scale, int32_t disp) {
    rex(false, reg, index, base);
    byte(0x0F);
    byte(0xB7);
    modRmSib(reg, base, index, scale, disp);
}

void VuEmitter::movsxReg16(uint8_t dst, uint8_t src) {
    rex(false, dst, 0, src);
    byte(0x0F);
    byte(0xBF);
    modRmReg(dst, src);
}

void VuEmitter::movzxReg16(uint8_t dst, uint8_t src) {
    rex(false, dst, 0, src);
    byte(0x0F);
    byte(0xB7);
    modRmReg(dst, src);
}

void VuEmitter::setcc(uint8_t cc, uint8_t reg) {
    // Without REX, byte registers 4-7 are ah, ch, dh, bh.
    if (reg >= 4) byte(static_cast<uint8_t>(0x40 | (reg & 8) >> 3));
    byte(0x0F);
    byte(static_cast<uint8_t>(0x90 + (cc & 15)));
    modRmReg(0, reg);
}

void VuEmitter::leaRegMem32(uint8_t reg, uint8_t base, int32_t disp) { memOp(false, 0x8D, reg, base, disp); }
void VuEmitter::leaRegMem64(uint8_t reg, uint8_t base, int32_t disp) { memOp(true, 0x8D, reg, base, disp); }

void VuEmitter::push(uint8_t reg) {
    rex(false, 0, 0, reg);
    byte(static_cast<uint8_t>(0x50 + (reg & 7)));
}

void VuEmitter::pop(uint8_t reg) {
    rex(false, 0, 0, reg);
    byte(static_cast<uint8_t>(0x58 + (reg & 7)));
}

void VuEmitter::jmpMemIndex8(uint8_t base, uint8_t index) {
    rex(false, 0, index, base);
    byte(0xFF);
    modRmSib(4, base, index, 3, 0);
}

uint64_t VuEmitter::jccPlaceholder(uint8_t cc) {
    byte(0x0F);
    byte(static_cast<uint8_t>(0x80 + (cc & 15)));
    const uint64_t at = position;
    u32(0);
    return at;
}

uint64_t VuEmitter::jmpPlaceholder() {
    byte(0xE9);
    const uint64_t at = position;
    u32(0);
    return at;
}

void VuEmitter::branchAbs(uint8_t rel32Op, uint8_t raxModRm, const void* target) {
    const int64_t rel = static_cast<const uint8_t*>(target) - (buffer + position + 5);
    if (fitsInt32(rel)) {
        byte(rel32Op);
        u32(static_cast<uint32_t>(static_cast<int32_t>(rel)));
    } else {
        movImm64(vujit::rax, reinterpret_cast<uint64_t>(target));
        byte(0xFF);
        byte(raxModRm);
    }
}

void VuEmitter::cmovb64(uint8_t dst, uint8_t src) {
    rex(true, dst, 0, src);
    byte(0x0F);
    byte(0x42);
    modRmReg(dst, src);
}

void VuEmitter::jumpTo(const void* target) { branchAbs(0xE9, 0xE0, target); }
void VuEmitter::callAbs(const void* target) { branchAbs(0xE8, 0xD0, target); }

void VuEmitter::vex3(uint8_t map, bool w, uint8_t pp, uint8_t reg, uint8_t vvvv, uint8_t rm, uint8_t index) {
    byte(0xC4);
    byte(static_cast<uint8_t>((~reg & 8) << 4 | (~index & 8) << 3 | (~rm & 8) << 2 | (map & 31)));
    byte(static_cast<uint8_t>((w ? 0x80 : 0) | (~vvvv & 15) << 3 | (pp & 3)));
}

namespace {
constexpr uint8_t kMap0F = 1, kMap0F38 = 2, kMap0F3A = 3;
constexpr uint8_t kPpNone = 0, kPp66 = 1, kPpF3 = 2;
}  // namespace

void VuEmitter::vexReg(uint8_t map, uint8_t pp, uint8_t op, uint8_t reg, uint8_t vvvv, uint8_t rm) {
    vex3(map, false, pp, reg, vvvv, rm, 0);
    byte(op);
    modRmReg(reg, rm);
}

void VuEmitter::vexMem(uint8_t map, uint8_t pp, uint8_t op, uint8_t reg, uint8_t vvvv, uint8_t base, int32_t disp) {
    vex3(map, false, pp, reg, vvvv, base, 0);
    byte(op);
    modRmDisp(reg, base, disp);
}

void VuEmitter::vexSib(uint8_t op, uint8_t reg, uint8_t base, uint8_t index) {
    vex3(kMap0F, false, kPpNone, reg, 0, base, index);
    byte(op);
    modRmSib(reg, base, index, 0, 0);
}

void VuEmitter::vexPsRegRegReg(uint8_t op, uint8_t dst, uint8_t src1, uint8_t src2) { vexReg(kMap0F, kPpNone, op, dst, src1, src2); }
void VuEmitter::vexPsRegRegMem(uint8_t op, uint8_t dst, uint8_t src1, uint8_t base, int32_t disp) {
    vexMem(kMap0F, kPpNone, op, dst, src1, base, disp);
}
void VuEmitter::vex66RegRegReg(uint8_t op, uint8_t dst, uint8_t src1, uint8_t src2) { vexReg(kMap0F, kPp66, op, dst, src1, src2); }
void VuEmitter::vex66RegRegMem(uint8_t op, uint8_t dst, uint8_t src1, uint8_t base, int32_t disp) {
    vexMem(kMap0F, kPp66, op, dst, src1, base, disp);
}
void VuEmitter::vmovupsLoad(uint8_t x, uint8_t base, int32_t disp) { vexMem(kMap0F, kPpNone, 0x10, x, 0, base, disp); }
void VuEmitter::vmovupsLoadSib(uint8_t x, uint8_t base, uint8_t index) { vexSib(0x10, x, base, index); }
void VuEmitter::vmovupsStore(uint8_t base, int32_t disp, uint8_t x) { vexMem(kMap0F, kPpNone, 0x11, x, 0, base, disp); }
void VuEmitter::vmovupsStoreSib(uint8_t base, uint8_t index, uint8_t x) { vexSib(0x11, x, base, index); }
void VuEmitter::vmovdquLoad(uint8_t x, uint8_t base, int32_t disp) { vexMem(kMap0F, kPpF3, 0x6F, x, 0, base, disp); }
void VuEmitter::vbroadcastss(uint8_t x, uint8_t base, int32_t disp) { vexMem(kMap0F38, kPp66, 0x18, x, 0, base, disp); }

void VuEmitter::vextractpsStore(uint8_t base, int32_t disp, uint8_t x, uint8_t lane) {
    vexMem(kMap0F3A, kPp66, 0x17, x, 0, base, disp);
    byte(lane & 3);
}

void VuEmitter::vblendps(uint8_t dst, uint8_t src1, uint8_t src2, uint8_t imm) {
    vexReg(kMap0F3A, kPp66, 0x0C, dst, src1, src2);
    byte(imm);
}

void VuEmitter::vblendpsMem(uint8_t dst, uint8_t src1, uint8_t base, int32_t disp, uint8_t imm) {
    vexMem(kMap0F3A, kPp66, 0x0C, dst, src1, base, disp);
    byte(imm);
}

void VuEmitter::vpermilps(uint8_t dst, uint8_t src, uint8_t imm) {
    vexReg(kMap0F3A, kPp66, 0x04, dst, 0, src);
    byte(imm);
}

void VuEmitter::vpshufd(uint8_t dst, uint8_t src, uint8_t imm) {
    vexReg(kMap0F, kPp66, 0x70, dst, 0, src);
    byte(imm);
}

void VuEmitter::vmovdToXmm(uint8_t x, uint8_t reg) { vexReg(kMap0F, kPp66, 0x6E, x, 0, reg); }
void VuEmitter::vmovmskps(uint8_t reg, uint8_t x) { vexReg(kMap0F, kPpNone, 0x50, reg, 0, x); }
void VuEmitter::vpmovmskb(uint8_t reg, uint8_t x) { vexReg(kMap0F, kPp66, 0xD7, reg, 0, x); }
void VuEmitter::vptest(uint8_t a, uint8_t b) { vexReg(kMap0F38, kPp66, 0x17, a, 0, b); }
void VuEmitter::vsqrtss(uint8_t dst, uint8_t src1, uint8_t src2) { vexReg(kMap0F, kPpF3, 0x51, dst, src1, src2); }
