#pragma once
// The x86-64 byte writer of the VU code generator and of its shared routines.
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

namespace vujit {
enum Reg : uint8_t { rax = 0, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15 };
// Condition codes (low nibble of 0F 8x / 0F 9x).
enum Cond : uint8_t {
    kCondO = 0, kCondNo, kCondB, kCondAe, kCondE, kCondNe, kCondBe, kCondA,
    kCondS, kCondNs, kCondP, kCondNp, kCondL, kCondGe, kCondLe, kCondG,
};
}  // namespace vujit

class VuEmitter {
public:
    VuEmitter(uint8_t* buffer, uint64_t capacity, uint64_t position = 0)
        : buffer(buffer), capacity(capacity), position(position) {}

    uint8_t* buffer;
    uint64_t capacity;
    uint64_t position;

    // Host address of a position (for jump targets and entry points).
    uint8_t* at(uint64_t pos) const { return buffer + pos; }
    uint8_t* here() const { return buffer + position; }
    bool overflowed() const { return position > capacity; }

    // --- raw data ---------------------------------------------------------------------
    void byte(uint8_t v) {
        if (position < capacity) buffer[position] = v;
        ++position;
    }
    void u16(uint16_t v) { field(v, 2); }
    void u32(uint32_t v) { field(v, 4); }
    void u64(uint64_t v) { field(v, 8); }
    // rel32 at `pos` so that the jump ending at pos + 4 lands on `target`.
    void patchRel32(uint64_t pos, const uint8_t* target);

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
    void andReg32(uint8_t a, uint8_t b) { aluReg(0x21, false, a, b); }
    void orReg32(uint8_t a, uint8_t b) { aluReg(0x09, false, a, b); }
    void xorReg32(uint8_t a, uint8_t b) { aluReg(0x31, false, a, b); }
    void cmpReg32(uint8_t a, uint8_t b) { aluReg(0x39, false, a, b); }
    void testReg32(uint8_t a, uint8_t b) { aluReg(0x85, false, a, b); }
    void movReg32(uint8_t a, uint8_t b) { aluReg(0x89, false, a, b); }
    void cmpReg64(uint8_t a, uint8_t b) { aluReg(0x39, true, a, b); }
    void addReg32(uint8_t a, uint8_t b) { aluReg(0x01, false, a, b); }
    void subReg32(uint8_t a, uint8_t b) { aluReg(0x29, false, a, b); }
    void addReg64(uint8_t a, uint8_t b) { aluReg(0x01, true, a, b); }
    // cmp r32, dword [base + disp] (3B /r).
    void cmpRegMem32(uint8_t reg, uint8_t base, int32_t disp);
    // bt dword [base + disp], r32 (0F A3 /r); bts (0F AB /r).
    void btMemReg32(uint8_t base, int32_t disp, uint8_t reg);
    void btsMemReg32(uint8_t base, int32_t disp, uint8_t reg);
    void btrMemReg32(uint8_t base, int32_t disp, uint8_t reg);  // 0F B3 /r
    // or byte [base + disp], imm8 (80 /1 ib).
    void orMemImm8(uint8_t base, int32_t disp, uint8_t imm);
    void movReg64(uint8_t a, uint8_t b) { aluReg(0x89, true, a, b); }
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
    void movImm32(uint8_t reg, uint32_t imm);
    void movImm64(uint8_t reg, uint64_t imm);
    void movsxWordMem(uint8_t reg, uint8_t base, int32_t disp);
    void movsxWordSib(uint8_t reg, uint8_t base, uint8_t index, int32_t disp);
    void movzxWordMem(uint8_t reg, uint8_t base, int32_t disp);
    void movzxWordSib(uint8_t reg, uint8_t base, uint8_t index, uint8_t scale, int32_t disp);
    void movzxByteMem(uint8_t reg, uint8_t base, int32_t disp);
    void movsxReg16(uint8_t dst, uint8_t src);
    void movzxReg16(uint8_t dst, uint8_t src);
    void setcc(uint8_t cc, uint8_t reg);
    void leaRegMem32(uint8_t reg, uint8_t base, int32_t disp);
    void leaRegMem64(uint8_t reg, uint8_t base, int32_t disp);
    void push(uint8_t reg);
    void pop(uint8_t reg);
    void ret() { byte(0xC3); }
    // jmp qword [base + index * 8].
    void jmpMemIndex8(uint8_t base, uint8_t index);

    // --- control flow -----------------------------------------------------------------
    // jcc rel32 with a zero displacement; returns the position of the rel32.
    uint64_t jccPlaceholder(uint8_t cc);
    // jmp rel32 with a zero displacement; returns the position of the rel32.
    uint64_t jmpPlaceholder();
    // E9/E8 rel32 when the target lies within a signed 32-bit distance, else
    // mov rax, imm64; jmp/call rax (rax is lost).
    void jumpTo(const void* target);
    void callAbs(const void* target);

    // --- operand encodings ------------------------------------------------------------
    void modRmDisp(uint8_t reg, uint8_t base, int32_t disp);
    void modRmSib(uint8_t reg, uint8_t base, uint8_t index, uint8_t scale, int32_t disp);
    void modRmReg(uint8_t reg, uint8_t rm) { byte(static_cast<uint8_t>(0xC0 | (reg & 7) << 3 | (rm & 7))); }
    // REX with the given W and the high bits of reg (R), index (X) and base (B); nothing
    // when all four are clear.
    void rex(bool w, uint8_t reg, uint8_t index, uint8_t base);
    // C4 prefix. map 1 = 0F, 2 = 0F38, 3 = 0F3A; pp 0 none, 1 = 66, 2 = F3, 3 = F2.
    void vex3(uint8_t map, bool w, uint8_t pp, uint8_t reg, uint8_t vvvv, uint8_t rm, uint8_t index);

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
        vexReg(map, pp, op, dst, src1, src2);
    }
    void vexOpMem(uint8_t map, uint8_t pp, uint8_t op, uint8_t dst, uint8_t src1, uint8_t base, int32_t disp) {
        vexMem(map, pp, op, dst, src1, base, disp);
    }
    // cmovb r64, r64 (REX.W 0F 42 /r).
    void cmovb64(uint8_t dst, uint8_t src);

private:
    void field(uint64_t v, int bytes);
    void aluReg(uint8_t op, bool w, uint8_t rm, uint8_t reg);
    // REX + opcode bytes + [base + disp] operand.
    void memOp(bool w, uint8_t op, uint8_t reg, uint8_t base, int32_t disp);
    void memOp0F(bool w, uint8_t op, uint8_t reg, uint8_t base, int32_t disp);
    void aluImm(uint8_t ext, uint8_t reg, uint32_t imm, bool w);
    void vexReg(uint8_t map, uint8_t pp, uint8_t op, uint8_t reg, uint8_t vvvv, uint8_t rm);
    void vexMem(uint8_t map, uint8_t pp, uint8_t op, uint8_t reg, uint8_t vvvv, uint8_t base, int32_t disp);
    void vexSib(uint8_t op, uint8_t reg, uint8_t base, uint8_t index);
    void branchAbs(uint8_t rel32Op, uint8_t raxModRm, const void* target);
};
