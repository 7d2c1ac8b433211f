#pragma once
// The x86-64 byte writer of the VU code generator and of its shared routines, written on
// the shared encoding rules of platform/x64: the raw data, REX, ModRM / SIB, VEX prefix,
// push / pop / ret, movImm32 / movImm64, setcc and callAbs forms come from there.
//
// Register numbers are the hardware ones: 0 rax/xmm0 ... 15 r15/xmm15. Memory operands
// are [base + disp] (and [base + index * 2^scale + disp]) with the shortest
// displacement that holds the value; rbp/r13 as a base always carry a displacement
// (mod 0 there means rip-relative), rsp/r12 as a base always carry a SIB byte.
// Vector forms are 128-bit VEX (L = 0).
//
// The writer never checks per instruction: a byte or field that would not fit inside
// the capacity is dropped whole while the position still advances, so a caller
// compares the position with the capacity once, after the code is written.

#include <cstdint>

#include "platform/x64/x64_encoder.h"

namespace vujit {
using Reg = platform::x64::Reg;
using Cond = platform::x64::Cond;
using enum platform::x64::Reg;
using enum platform::x64::Cond;
}  // namespace vujit

class VuEmitter : public platform::x64::Encoder {
public:
    VuEmitter(uint8_t* buffer, uint64_t capacity, uint64_t position = 0) : Encoder(buffer, capacity, position) {}

    // --- integer forms ------------------------------------------------------------------
    void addImm32(uint8_t reg, int32_t imm);
    void addImm64(uint8_t reg, int32_t imm);
    void andImm32(uint8_t reg, uint32_t imm);
    void orImm32(uint8_t reg, uint32_t imm);
    void cmpImm32(uint8_t reg, uint32_t imm);
    void testImm32(uint8_t reg, uint32_t imm);
    void shlImm(uint8_t reg, uint8_t imm);
    void shrImm(uint8_t reg, uint8_t imm);
    // a is the r/m operand: andReg32(a, b) is "and a, b".
    void andReg32(uint8_t a, uint8_t b) { aluRR(platform::x64::kAluAnd, false, a, b); }
    void orReg32(uint8_t a, uint8_t b) { aluRR(platform::x64::kAluOr, false, a, b); }
    void xorReg32(uint8_t a, uint8_t b) { aluRR(platform::x64::kAluXor, false, a, b); }
    void cmpReg32(uint8_t a, uint8_t b) { aluRR(platform::x64::kAluCmp, false, a, b); }
    void testReg32(uint8_t a, uint8_t b) { testRR(false, a, b); }
    void movReg32(uint8_t a, uint8_t b) { movRR(false, a, b); }
    void cmpReg64(uint8_t a, uint8_t b) { aluRR(platform::x64::kAluCmp, true, a, b); }
    void addReg32(uint8_t a, uint8_t b) { aluRR(platform::x64::kAluAdd, false, a, b); }
    void subReg32(uint8_t a, uint8_t b) { aluRR(platform::x64::kAluSub, false, a, b); }
    void addReg64(uint8_t a, uint8_t b) { aluRR(platform::x64::kAluAdd, true, a, b); }
    // cmp r32, dword [base + disp] (3B /r).
    void cmpRegMem32(uint8_t reg, uint8_t base, int32_t disp);
    // bt dword [base + disp], r32 (0F A3 /r); bts (0F AB /r).
    void btMemReg32(uint8_t base, int32_t disp, uint8_t reg);
    void btsMemReg32(uint8_t base, int32_t disp, uint8_t reg);
    void btrMemReg32(uint8_t base, int32_t disp, uint8_t reg);  // 0F B3 /r
    // or byte [base + disp], imm8 (80 /1 ib).
    void orMemImm8(uint8_t base, int32_t disp, uint8_t imm);
    void movReg64(uint8_t a, uint8_t b) { movRR(true, a, b); }
    void cmpRegMem64(uint8_t reg, uint8_t base, int32_t disp);
    void andRegMem32(uint8_t reg, uint8_t base, int32_t disp);
    void cmpMemImm32(uint8_t base, int32_t disp, uint32_t imm);
    void cmpMemImm8(uint8_t base, int32_t disp, uint8_t imm);
    void movLoad32(uint8_t reg, uint8_t base, int32_t disp);
    void movLoad64(uint8_t reg, uint8_t base, int32_t disp);
    void movStore32(uint8_t base, int32_t disp, uint8_t reg);
    void movStore64(uint8_t base, int32_t disp, uint8_t reg);
    void movStore16(uint8_t base, int32_t disp, uint8_t reg);
    void movStoreImm32(uint8_t base, int32_t disp, uint32_t imm);
    void movStoreImm8(uint8_t base, int32_t disp, uint8_t imm);
    void movsxWordMem(uint8_t reg, uint8_t base, int32_t disp);
    void movsxWordSib(uint8_t reg, uint8_t base, uint8_t index, int32_t disp);
    void movzxWordMem(uint8_t reg, uint8_t base, int32_t disp);
    void movzxWordSib(uint8_t reg, uint8_t base, uint8_t index, uint8_t scale, int32_t disp);
    void movzxByteMem(uint8_t reg, uint8_t base, int32_t disp);
    void movsxReg16(uint8_t dst, uint8_t src);
    void movzxReg16(uint8_t dst, uint8_t src);
    void leaRegMem32(uint8_t reg, uint8_t base, int32_t disp);
    void leaRegMem64(uint8_t reg, uint8_t base, int32_t disp);
    // jmp qword [base + index * 8].
    void jmpMemIndex8(uint8_t base, uint8_t index);

    // --- control flow -----------------------------------------------------------------
    // jcc rel32 with a zero displacement; returns the position of the rel32.
    uint64_t jccPlaceholder(uint8_t cc);
    // jmp rel32 with a zero displacement; returns the position of the rel32.
    uint64_t jmpPlaceholder();
    // E9 rel32 when the target lies within a signed 32-bit distance, else
    // mov rax, imm64; jmp rax (rax is lost). callAbs is the same for a call.
    void jumpTo(const void* target) { jmpAbs(target); }

    // --- operand encodings ------------------------------------------------------------
    // ModRM (and SIB for rsp/r12) for a register and [base + disp]; modRmSib, modRmReg,
    // rex and vex3 are the shared ones.
    void modRmDisp(uint8_t reg, uint8_t base, int32_t disp) { modRm(reg, mem(base, disp)); }

    // --- vector forms -----------------------------------------------------------------
    void vexPsRegRegReg(uint8_t op, uint8_t dst, uint8_t src1, uint8_t src2);
    void vexPsRegRegMem(uint8_t op, uint8_t dst, uint8_t src1, uint8_t base, int32_t disp);
    void vex66RegRegReg(uint8_t op, uint8_t dst, uint8_t src1, uint8_t src2);
    void vex66RegRegMem(uint8_t op, uint8_t dst, uint8_t src1, uint8_t base, int32_t disp);
    void vmovupsLoad(uint8_t x, uint8_t base, int32_t disp);
    void vmovupsLoadSib(uint8_t x, uint8_t base, uint8_t index);
    void vmovupsStore(uint8_t base, int32_t disp, uint8_t x);
    void vmovupsStoreSib(uint8_t base, uint8_t index, uint8_t x);
    void vmovdquLoad(uint8_t x, uint8_t base, int32_t disp);
    void vbroadcastss(uint8_t x, uint8_t base, int32_t disp);
    void vextractpsStore(uint8_t base, int32_t disp, uint8_t x, uint8_t lane);
    void vblendps(uint8_t dst, uint8_t src1, uint8_t src2, uint8_t imm);
    void vblendpsMem(uint8_t dst, uint8_t src1, uint8_t base, int32_t disp, uint8_t imm);
    void vpermilps(uint8_t dst, uint8_t src, uint8_t imm);
    void vpshufd(uint8_t dst, uint8_t src, uint8_t imm);
    void vmovdToXmm(uint8_t x, uint8_t reg);
    void vmovmskps(uint8_t reg, uint8_t x);
    void vpmovmskb(uint8_t reg, uint8_t x);
    void vptest(uint8_t a, uint8_t b);
    void vsqrtss(uint8_t dst, uint8_t src1, uint8_t src2);
    // Any other 128-bit VEX form: map 1 = 0F, 2 = 0F38, 3 = 0F3A; pp 0 none, 1 = 66, 2 = F3.
    void vexOp(uint8_t map, uint8_t pp, uint8_t op, uint8_t dst, uint8_t src1, uint8_t src2) {
        vexRR(map, pp, op, dst, src1, src2);
    }
    void vexOpMem(uint8_t map, uint8_t pp, uint8_t op, uint8_t dst, uint8_t src1, uint8_t base, int32_t disp) {
        vexRM(map, pp, op, dst, src1, mem(base, disp));
    }
    // cmovb r64, r64 (REX.W 0F 42 /r).
    void cmovb64(uint8_t dst, uint8_t src);

private:
    // [base + disp] as an operand.
    static platform::x64::Mem mem(uint8_t base, int32_t disp) { return platform::x64::Mem{base, disp}; }
};
