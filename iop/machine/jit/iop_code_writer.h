#pragma once
// The x86-64 encoders of the IOP block compiler: a byte buffer with a write position
// and one small function per instruction form the compiler uses, written on the shared
// encoding rules of platform/x64 (REX for registers 8-15 and for the byte registers
// spl/bpl/sil/dil, the short immediate or displacement when the value fits in a signed
// byte, a displacement for rbp/r13 bases and a SIB byte for rsp/r12 bases).
//
// The writer does not check per instruction: what would not fit inside the capacity is
// dropped while the position still advances, so the caller compares the position with
// the capacity once, after a block is written.

#include <cstdint>

#include "platform/x64/x64_encoder.h"

namespace qorv::iop::detail {

using HostReg = platform::x64::Reg;
using HostCond = platform::x64::Cond;
using Mem = platform::x64::Mem;
using enum platform::x64::Reg;
using enum platform::x64::Cond;

class CodeWriter : private platform::x64::Encoder {
public:
    CodeWriter(uint8_t* buffer, uint64_t capacity, uint64_t position = 0) : Encoder(buffer, capacity, position) {}

    using Encoder::buffer;
    using Encoder::capacity;
    using Encoder::position;
    using Encoder::here;
    using Encoder::overflowed;
    void align(uint64_t to);

    using Encoder::byte;
    using Encoder::u32;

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
    void addRR(uint8_t dst, uint8_t src) { aluRR(platform::x64::kAluAdd, false, dst, src); }
    void subRR(uint8_t dst, uint8_t src) { aluRR(platform::x64::kAluSub, false, dst, src); }
    void andRR(uint8_t dst, uint8_t src) { aluRR(platform::x64::kAluAnd, false, dst, src); }
    void orRR(uint8_t dst, uint8_t src) { aluRR(platform::x64::kAluOr, false, dst, src); }
    void xorRR(uint8_t dst, uint8_t src) { aluRR(platform::x64::kAluXor, false, dst, src); }
    void cmpRR(uint8_t a, uint8_t b) { aluRR(platform::x64::kAluCmp, false, a, b); }
    void testRR(uint8_t a, uint8_t b) { Encoder::testRR(false, a, b); }
    void addImm(uint8_t dst, uint32_t imm) { aluImm(platform::x64::kAluAdd, dst, imm, false); }
    void orImm(uint8_t dst, uint32_t imm) { aluImm(platform::x64::kAluOr, dst, imm, false); }
    void andImm(uint8_t dst, uint32_t imm) { aluImm(platform::x64::kAluAnd, dst, imm, false); }
    void subImm(uint8_t dst, uint32_t imm) { aluImm(platform::x64::kAluSub, dst, imm, false); }
    void xorImm(uint8_t dst, uint32_t imm) { aluImm(platform::x64::kAluXor, dst, imm, false); }
    void cmpImm(uint8_t dst, uint32_t imm) { aluImm(platform::x64::kAluCmp, dst, imm, false); }
    void addImm64(uint8_t dst, int32_t imm) { aluImm(platform::x64::kAluAdd, dst, static_cast<uint32_t>(imm), true); }
    void subImm64(uint8_t dst, int32_t imm) { aluImm(platform::x64::kAluSub, dst, static_cast<uint32_t>(imm), true); }
    void cmpImm64(uint8_t dst, int32_t imm) { aluImm(platform::x64::kAluCmp, dst, static_cast<uint32_t>(imm), true); }
    void cmpMemImm32(Mem m, uint32_t imm);
    void cmpMemImm8(Mem m, uint8_t imm);
    void cmpRM32(uint8_t reg, Mem m);  // cmp reg, [m]
    void testImm8(uint8_t reg, uint8_t imm);
    void testImm32(uint8_t reg, uint32_t imm);
    void notR(uint8_t reg);
    void negR(uint8_t reg);
    void incR64(uint8_t reg);
    void decR64(uint8_t reg);
    void testRR64(uint8_t a, uint8_t b) { Encoder::testRR(true, a, b); }
    void subRR64(uint8_t dst, uint8_t src) { aluRR(platform::x64::kAluSub, true, dst, src); }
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
    using Encoder::push;
    using Encoder::pop;
    using Encoder::ret;

private:
    void shiftImm(uint8_t ext, uint8_t reg, uint8_t n, bool w) {
        if (n) Encoder::shiftImm(ext, reg, n, w);
    }
    void shiftCl(uint8_t ext, uint8_t reg) { unary(0xD3, ext, reg, false); }
};

}  // namespace qorv::iop::detail
