/*
 * Turns operations on register numbers and base-plus-displacement addresses into x86-64 machine
 * code by handing them to the underlying encoder with the opcode, prefix and opcode map filled in.
 * Each call appends its bytes at the current position, so call order is program order, and a
 * trailing immediate has to follow its instruction at once. Loads take the register first, stores
 * the address first. Forward jumps are emitted with an open displacement that the caller patches
 * once the target is known.
 */
#include "vu/jit/vu_emitter.h"

using platform::x64::kAluAdd;
using platform::x64::kAluAnd;
using platform::x64::kAluCmp;
using platform::x64::kAluOr;
using platform::x64::kMap0F;
using platform::x64::kMap0F38;
using platform::x64::kMap0F3A;
using platform::x64::kPp66;
using platform::x64::kPpF3;
using platform::x64::kPpNone;
using platform::x64::Mem;

void VuEmitter::addImm32(uint8_t reg, int32_t imm) { aluImm(kAluAdd, reg, static_cast<uint32_t>(imm), false); }
// The immediate is still 32 bits wide and the processor sign-extends it, so -1 subtracts one from
// the whole 64-bit register.
void VuEmitter::addImm64(uint8_t reg, int32_t imm) { aluImm(kAluAdd, reg, static_cast<uint32_t>(imm), true); }
void VuEmitter::andImm32(uint8_t reg, uint32_t imm) { aluImm(kAluAnd, reg, imm, false); }
void VuEmitter::orImm32(uint8_t reg, uint32_t imm) { aluImm(kAluOr, reg, imm, false); }
void VuEmitter::cmpImm32(uint8_t reg, uint32_t imm) { aluImm(kAluCmp, reg, imm, false); }

void VuEmitter::testImm32(uint8_t reg, uint32_t imm) {
    // The 0 is the opcode extension that selects TEST under 0xF7, not a register. This form takes
    // a full 32-bit immediate, which lets callers test bit 31 of a register mask as easily as bit
    // 0.
    unary(0xF7, 0, reg, false);
    u32(imm);
}

// 4 and 5 are the opcode extensions for SHL and SHR; both shifts are logical, so shrImm brings in
// zeros.
void VuEmitter::shlImm(uint8_t reg, uint8_t imm) { shiftImm(4, reg, imm, false); }
void VuEmitter::shrImm(uint8_t reg, uint8_t imm) { shiftImm(5, reg, imm, false); }

// The register is the left operand: after cmpRegMem64(r13, ...) the condition kCondB means r13 is
// below the memory value, unsigned.
void VuEmitter::cmpRegMem64(uint8_t reg, uint8_t base, int32_t disp) { aluRM(kAluCmp, true, reg, mem(base, disp)); }
void VuEmitter::andRegMem32(uint8_t reg, uint8_t base, int32_t disp) { aluRM(kAluAnd, false, reg, mem(base, disp)); }
void VuEmitter::cmpRegMem32(uint8_t reg, uint8_t base, int32_t disp) { aluRM(kAluCmp, false, reg, mem(base, disp)); }
// The tested bit lands in the carry flag, so kCondAe means it was clear. With a memory operand the
// bit index is not reduced to 0..31: index 35 reads bit 3 of the dword four bytes further on. The
// caller must bound it first, as landDueSlot does with its AND by 7. btsMemReg32 and btrMemReg32
// address memory the same way and also write it.
void VuEmitter::btMemReg32(uint8_t base, int32_t disp, uint8_t reg) { op0FRM(false, 0xA3, reg, mem(base, disp)); }
void VuEmitter::btsMemReg32(uint8_t base, int32_t disp, uint8_t reg) { op0FRM(false, 0xAB, reg, mem(base, disp)); }
void VuEmitter::btrMemReg32(uint8_t base, int32_t disp, uint8_t reg) { op0FRM(false, 0xB3, reg, mem(base, disp)); }
void VuEmitter::orMemImm8(uint8_t base, int32_t disp, uint8_t imm) { aluMemImm8(kAluOr, mem(base, disp), imm); }
void VuEmitter::cmpMemImm32(uint8_t base, int32_t disp, uint32_t imm) { aluMemImm(kAluCmp, mem(base, disp), imm); }
void VuEmitter::cmpMemImm8(uint8_t base, int32_t disp, uint8_t imm) { aluMemImm8(kAluCmp, mem(base, disp), imm); }

void VuEmitter::movLoad32(uint8_t reg, uint8_t base, int32_t disp) { movLoad(false, reg, mem(base, disp)); }
void VuEmitter::movLoad64(uint8_t reg, uint8_t base, int32_t disp) { movLoad(true, reg, mem(base, disp)); }
void VuEmitter::movStore32(uint8_t base, int32_t disp, uint8_t reg) { movStore(false, mem(base, disp), reg); }
void VuEmitter::movStore64(uint8_t base, int32_t disp, uint8_t reg) { movStore(true, mem(base, disp), reg); }
// The qualification is needed because this method hides the encoder's method of the same name.
void VuEmitter::movStore16(uint8_t base, int32_t disp, uint8_t reg) { Encoder::movStore16(mem(base, disp), reg); }
void VuEmitter::movStoreImm32(uint8_t base, int32_t disp, uint32_t imm) { movMemImm32(mem(base, disp), imm); }
void VuEmitter::movStoreImm8(uint8_t base, int32_t disp, uint8_t imm) { movMemImm8(mem(base, disp), imm); }

// Sign extension turns 0xFFFF into 0xFFFFFFFF, where movzxWordMem gives 0x0000FFFF. Both write a
// 32-bit register, which clears the upper half of the 64-bit one.
void VuEmitter::movsxWordMem(uint8_t reg, uint8_t base, int32_t disp) { op0FRM(false, 0xBF, reg, mem(base, disp)); }
void VuEmitter::movzxWordMem(uint8_t reg, uint8_t base, int32_t disp) { op0FRM(false, 0xB7, reg, mem(base, disp)); }
void VuEmitter::movzxByteMem(uint8_t reg, uint8_t base, int32_t disp) { op0FRM(false, 0xB6, reg, mem(base, disp)); }

void VuEmitter::movsxWordSib(uint8_t reg, uint8_t base, uint8_t index, int32_t disp) {
    // The REX prefix has to stand directly before the 0x0F escape. Scale 0 means a factor of one,
    // so index counts bytes.
    rex(false, reg, index, base);
    byte(0x0F);
    byte(0xBF);
    modRmSib(reg, base, index, 0, disp);
}

// scale is the power of two, not the factor: 1 doubles the index and 3 multiplies it by eight.
void VuEmitter::movzxWordSib(uint8_t reg, uint8_t base, uint8_t index, uint8_t scale, int32_t disp) {
    rex(false, reg, index, base);
    byte(0x0F);
    byte(0xB7);
    modRmSib(reg, base, index, scale, disp);
}

void VuEmitter::movsxReg16(uint8_t dst, uint8_t src) { op0FRR(false, 0xBF, dst, src); }
void VuEmitter::movzxReg16(uint8_t dst, uint8_t src) { op0FRR(false, 0xB7, dst, src); }
// LEA computes the address without reading memory and leaves the flags alone, so it can stand
// between a compare and its jump.
void VuEmitter::leaRegMem32(uint8_t reg, uint8_t base, int32_t disp) { lea(false, reg, mem(base, disp)); }
void VuEmitter::leaRegMem64(uint8_t reg, uint8_t base, int32_t disp) { lea(true, reg, mem(base, disp)); }

void VuEmitter::jmpMemIndex8(uint8_t base, uint8_t index) {
    // Jumps through a table of 8-byte pointers, hence scale 3. The 4 below is the opcode extension
    // for an indirect jump, and no wide prefix is needed because near jumps are 64-bit by default.
    rex(false, 0, index, base);
    byte(0xFF);
    modRmSib(4, base, index, 3, 0);
}

// The result locates the 32-bit displacement and goes to patchRel32 with the target, which may lie
// ahead or behind. A field left unpatched jumps to a meaningless place.
uint64_t VuEmitter::jccPlaceholder(uint8_t cc) { return jcc32(cc); }
uint64_t VuEmitter::jmpPlaceholder() { return jmp32(); }
void VuEmitter::cmovb64(uint8_t dst, uint8_t src) { cmovcc(true, platform::x64::kCondB, dst, src); }

namespace {
// The SIB forms the VU writes: vmovups with [base + index], the SIB byte always present.
void vexSib(VuEmitter& e, uint8_t op, uint8_t reg, uint8_t base, uint8_t index) {
    // The three-byte prefix can extend both base and index to r8..r15; the two-byte one has no
    // bits for them. The 0 after reg stands for the second source, which a move does not have.
    e.vex3(kMap0F, false, kPpNone, reg, 0, base, index);
    e.byte(op);
    e.modRmSib(reg, base, index, 0, 0);
}
}  // namespace

void VuEmitter::vexPsRegRegReg(uint8_t op, uint8_t dst, uint8_t src1, uint8_t src2) { vexRR(kMap0F, kPpNone, op, dst, src1, src2); }
void VuEmitter::vexPsRegRegMem(uint8_t op, uint8_t dst, uint8_t src1, uint8_t base, int32_t disp) {
    vexRM(kMap0F, kPpNone, op, dst, src1, mem(base, disp));
}
// Source order matters for some opcodes: kOpPandn computes ~src1 & src2, so specialLanes passes
// xmm1 as the side to invert.
void VuEmitter::vex66RegRegReg(uint8_t op, uint8_t dst, uint8_t src1, uint8_t src2) { vexRR(kMap0F, kPp66, op, dst, src1, src2); }
void VuEmitter::vex66RegRegMem(uint8_t op, uint8_t dst, uint8_t src1, uint8_t base, int32_t disp) {
    vexRM(kMap0F, kPp66, op, dst, src1, mem(base, disp));
}
void VuEmitter::vmovupsLoad(uint8_t x, uint8_t base, int32_t disp) { vexRM(kMap0F, kPpNone, 0x10, x, 0, mem(base, disp)); }
void VuEmitter::vmovupsLoadSib(uint8_t x, uint8_t base, uint8_t index) { vexSib(*this, 0x10, x, base, index); }
void VuEmitter::vmovupsStore(uint8_t base, int32_t disp, uint8_t x) { vexRM(kMap0F, kPpNone, 0x11, x, 0, mem(base, disp)); }
void VuEmitter::vmovupsStoreSib(uint8_t base, uint8_t index, uint8_t x) { vexSib(*this, 0x11, x, base, index); }
// The F3 prefix selects the unaligned load; with 66 the same opcode would fault on an address that
// is not a multiple of 16.
void VuEmitter::vmovdquLoad(uint8_t x, uint8_t base, int32_t disp) { vexRM(kMap0F, kPpF3, 0x6F, x, 0, mem(base, disp)); }
void VuEmitter::vbroadcastss(uint8_t x, uint8_t base, int32_t disp) { vexRM(kMap0F38, kPp66, 0x18, x, 0, mem(base, disp)); }

void VuEmitter::vextractpsStore(uint8_t base, int32_t disp, uint8_t x, uint8_t lane) {
    vexRM(kMap0F3A, kPp66, 0x17, x, 0, mem(base, disp));
    byte(lane & 3);
}

// Bit n of imm takes lane n from src2, a clear bit from src1: 5 takes lanes 0 and 2 from src2.
// Lane 0 is the low bit, the reverse of a VU dest mask, so masks go through laneMaskOf first (12
// becomes 3). With imm 0 this is a plain copy of src1.
void VuEmitter::vblendps(uint8_t dst, uint8_t src1, uint8_t src2, uint8_t imm) {
    vexRR(kMap0F3A, kPp66, 0x0C, dst, src1, src2);
    byte(imm);
}

void VuEmitter::vblendpsMem(uint8_t dst, uint8_t src1, uint8_t base, int32_t disp, uint8_t imm) {
    vexRM(kMap0F3A, kPp66, 0x0C, dst, src1, mem(base, disp));
    byte(imm);
}

// Each two-bit group of imm names the source lane for one result lane, lowest first: 0x55 spreads
// lane 1 over all four, and 0x39 moves every lane down by one with lane 0 going to the top.
void VuEmitter::vpermilps(uint8_t dst, uint8_t src, uint8_t imm) {
    vexRR(kMap0F3A, kPp66, 0x04, dst, 0, src);
    byte(imm);
}

void VuEmitter::vpshufd(uint8_t dst, uint8_t src, uint8_t imm) {
    vexRR(kMap0F, kPp66, 0x70, dst, 0, src);
    byte(imm);
}

void VuEmitter::vmovdToXmm(uint8_t x, uint8_t reg) { vexRR(kMap0F, kPp66, 0x6E, x, 0, reg); }
void VuEmitter::vmovmskps(uint8_t reg, uint8_t x) { vexRR(kMap0F, kPpNone, 0x50, reg, 0, x); }
// Gives one bit per byte, so a full lane yields four: all ones in lane 1 alone read as 0xF0.
// vmovmskps gives one sign bit per lane instead.
void VuEmitter::vpmovmskb(uint8_t reg, uint8_t x) { vexRR(kMap0F, kPp66, 0xD7, reg, 0, x); }
// Sets the zero flag when a & b is zero, so passing one register twice tests it for all zeros.
void VuEmitter::vptest(uint8_t a, uint8_t b) { vexRR(kMap0F38, kPp66, 0x17, a, 0, b); }
// Takes the root of the low lane of src2; the upper three lanes come from src1.
void VuEmitter::vsqrtss(uint8_t dst, uint8_t src1, uint8_t src2) { vexRR(kMap0F, kPpF3, 0x51, dst, src1, src2); }
