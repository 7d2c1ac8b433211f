#pragma once
// The x86-64 encoders of the IOP block compiler: a byte buffer with a write position
// and one small function per instruction form the compiler uses.
//
// Registers are the hardware numbers (0 rax ... 15 r15). Every form adds the REX prefix
// that registers 8-15 need (and, for byte registers 4-7, the bare REX that selects
// spl/bpl/sil/dil instead of ah/ch/dh/bh), takes the short immediate or displacement
// when the value fits in a signed byte, gives rbp/r13 bases a displacement (mod 0 there
// means rip-relative or no base) and rsp/r12 bases their SIB byte.
//
// The writer does not check per instruction: bytes past the capacity are dropped while
// the position still advances, so the caller compares the position with the capacity
// once, after a block is written.

#include <cstdint>

namespace qorv::iop::detail {

enum HostReg : uint8_t { rax = 0, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15 };

// Condition codes (low nibble of 0F 8x / 0F 9x / 0F 4x).
enum HostCond : uint8_t {
    kCondO = 0, kCondNo, kCondB, kCondAe, kCondE, kCondNe, kCondBe, kCondA,
    kCondS, kCondNs, kCondP, kCondNp, kCondL, kCondGe, kCondLe, kCondG,
};

// [base + index * (1 << scale) + disp]; index = rsp (4) means none.
struct Mem {
    uint8_t base;
    int32_t disp = 0;
    uint8_t index = rsp;
    uint8_t scale = 0;
};

class CodeWriter {
public:
    CodeWriter(uint8_t* buffer, uint64_t capacity, uint64_t position = 0)
        : buffer(buffer), capacity(capacity), position(position) {}

    uint8_t* buffer;
    uint64_t capacity;
    uint64_t position;

    uint8_t* here() const { return buffer + position; }
    bool overflowed() const { return position > capacity; }
    void align(uint64_t to);

    void byte(uint8_t v);
    void u32(uint32_t v);

    // --- moves --------------------------------------------------------------------------
    void movRR32(uint8_t dst, uint8_t src);
    void movRR64(uint8_t dst, uint8_t src);
    void movImm32(uint8_t dst, uint32_t imm);  // xor dst, dst for 0
    void movImm64(uint8_t dst, uint64_t imm);
    void load32(uint8_t dst, Mem m);
    void load64(uint8_t dst, Mem m);
    void loadU8(uint8_t dst, Mem m);   // movzx r32, byte
    void loadS8(uint8_t dst, Mem m);   // movsx r32, byte
    void loadU16(uint8_t dst, Mem m);  // movzx r32, word
    void loadS16(uint8_t dst, Mem m);  // movsx r32, word
    void store32(Mem m, uint8_t src);
    void store64(Mem m, uint8_t src);
    void store16(Mem m, uint8_t src);
    void store8(Mem m, uint8_t src);
    void store32Imm(Mem m, uint32_t imm);
    void store16Imm(Mem m, uint16_t imm);
    void store8Imm(Mem m, uint8_t imm);
    void movsxd(uint8_t dst, uint8_t src);
    void movzx8(uint8_t dst, uint8_t src);  // movzx r32, r8

    // --- arithmetic ---------------------------------------------------------------------
    // dst op= src (32-bit).
    void addRR(uint8_t dst, uint8_t src) { aluRR(0x01, false, dst, src); }
    void subRR(uint8_t dst, uint8_t src) { aluRR(0x29, false, dst, src); }
    void andRR(uint8_t dst, uint8_t src) { aluRR(0x21, false, dst, src); }
    void orRR(uint8_t dst, uint8_t src) { aluRR(0x09, false, dst, src); }
    void xorRR(uint8_t dst, uint8_t src) { aluRR(0x31, false, dst, src); }
    void cmpRR(uint8_t a, uint8_t b) { aluRR(0x39, false, a, b); }
    void testRR(uint8_t a, uint8_t b) { aluRR(0x85, false, a, b); }
    void addImm(uint8_t dst, uint32_t imm) { aluImm(0, dst, imm, false); }
    void orImm(uint8_t dst, uint32_t imm) { aluImm(1, dst, imm, false); }
    void andImm(uint8_t dst, uint32_t imm) { aluImm(4, dst, imm, false); }
    void subImm(uint8_t dst, uint32_t imm) { aluImm(5, dst, imm, false); }
    void xorImm(uint8_t dst, uint32_t imm) { aluImm(6, dst, imm, false); }
    void cmpImm(uint8_t dst, uint32_t imm) { aluImm(7, dst, imm, false); }
    void addImm64(uint8_t dst, int32_t imm) { aluImm(0, dst, static_cast<uint32_t>(imm), true); }
    void subImm64(uint8_t dst, int32_t imm) { aluImm(5, dst, static_cast<uint32_t>(imm), true); }
    void cmpImm64(uint8_t dst, int32_t imm) { aluImm(7, dst, static_cast<uint32_t>(imm), true); }
    void cmpMemImm32(Mem m, uint32_t imm);
    void cmpMemImm8(Mem m, uint8_t imm);
    void cmpRM32(uint8_t reg, Mem m);  // cmp reg, [m]
    void testImm8(uint8_t reg, uint8_t imm);
    void testImm32(uint8_t reg, uint32_t imm);
    void notR(uint8_t reg);
    void negR(uint8_t reg);
    void incR64(uint8_t reg);
    void decR64(uint8_t reg);
    void testRR64(uint8_t a, uint8_t b) { aluRR(0x85, true, a, b); }
    void subRR64(uint8_t dst, uint8_t src) { aluRR(0x29, true, dst, src); }
    void addRM64(uint8_t reg, Mem m);  // add reg, [m]
    // Shifts: nothing is written for a count of 0.
    void shlImm(uint8_t reg, uint8_t n) { shiftImm(4, reg, n, false); }
    void shrImm(uint8_t reg, uint8_t n) { shiftImm(5, reg, n, false); }
    void sarImm(uint8_t reg, uint8_t n) { shiftImm(7, reg, n, false); }
    void shrImm64(uint8_t reg, uint8_t n) { shiftImm(5, reg, n, true); }
    void shlCl(uint8_t reg) { shiftCl(4, reg); }
    void shrCl(uint8_t reg) { shiftCl(5, reg); }
    void sarCl(uint8_t reg) { shiftCl(7, reg); }
    void imulRR64(uint8_t dst, uint8_t src);
    void cdq();
    void idivR(uint8_t reg);
    void divR(uint8_t reg);
    void btRR64(uint8_t base, uint8_t bit);
    void setcc(HostCond c, uint8_t reg);
    void cmovcc(HostCond c, uint8_t dst, uint8_t src);

    // --- control flow -------------------------------------------------------------------
    // Jumps with a 32-bit displacement; the answer is the position of that field.
    uint64_t jcc(HostCond c, const uint8_t* target = nullptr);
    uint64_t jmp(const uint8_t* target = nullptr);
    void jmpMem(Mem m);
    void patch(uint64_t field, const uint8_t* target);
    void push(uint8_t reg);
    void pop(uint8_t reg);
    void ret() { byte(0xC3); }

private:
    void rex(bool w, uint8_t reg, uint8_t index, uint8_t base, bool byteReg = false);
    void modRm(uint8_t reg, Mem m);
    void modRmReg(uint8_t reg, uint8_t rm) { byte(static_cast<uint8_t>(0xC0 | (reg & 7) << 3 | (rm & 7))); }
    void memOp(bool w, uint8_t op, uint8_t reg, Mem m, bool byteReg = false);
    void memOp0F(bool w, uint8_t op, uint8_t reg, Mem m);
    void aluRR(uint8_t op, bool w, uint8_t rm, uint8_t reg);
    void aluImm(uint8_t ext, uint8_t reg, uint32_t imm, bool w);
    void shiftImm(uint8_t ext, uint8_t reg, uint8_t n, bool w);
    void shiftCl(uint8_t ext, uint8_t reg);
    void unary(uint8_t op, uint8_t ext, uint8_t reg, bool w);
};

}  // namespace qorv::iop::detail
