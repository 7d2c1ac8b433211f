#pragma once
// The x86-64 encoding rules under the JIT byte writers: register numbers, the REX prefix,
// the ModRM / SIB / displacement bytes of a memory operand, rip-relative operands, the
// choice between the short and the long immediate, the VEX prefix, and the instruction
// forms that more than one code generator writes. A JIT's own writer derives from
// `Encoder` and names its instruction forms on top of these.
//
// Registers are the hardware numbers: 0 rax/xmm0 ... 15 r15/xmm15. A memory operand is
// [base + index * 2^scale + disp]: an index of rsp means none (rsp cannot be an index);
// rbp and r13 as a base always carry a displacement (mod 0 with that base field means
// rip-relative or no base), rsp and r12 as a base always carry a SIB byte (r/m 4 means a
// SIB follows); the displacement is the signed byte when the value fits, else 32 bits.
// Byte registers 4-7 are spl, bpl, sil, dil: a form with such a byte operand carries a REX
// prefix even when it has no other REX bit (without one they would be ah, ch, dh, bh).
//
// Writing rule: a single byte is stored only when position < capacity; a field of several
// bytes only when the whole field lies below capacity; the position always advances by the
// size. An overrun therefore never writes outside the buffer and never leaves half a field,
// and the writer checks nothing per instruction: the caller compares the position with the
// capacity once (overflowed()), after the code is written.
//
// Everything here is inline: the block compilers call it for every instruction they write.

#include <cstdint>

namespace platform::x64 {

enum Reg : uint8_t { rax = 0, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15 };

// Condition codes (the low nibble of 0F 8x jcc, 0F 9x setcc, 0F 4x cmovcc).
enum Cond : uint8_t {
    kCondO = 0, kCondNo, kCondB, kCondAe, kCondE, kCondNe, kCondBe, kCondA,
    kCondS, kCondNs, kCondP, kCondNp, kCondL, kCondGe, kCondLe, kCondG,
};

// The eight group-1 operations. Their number is the opcode extension of the immediate
// forms (80/81/83 /op) and picks the register forms: op r/m, reg is op * 8 + 1 and
// op reg, r/m is op * 8 + 3.
enum AluOp : uint8_t { kAluAdd = 0, kAluOr, kAluAdc, kAluSbb, kAluAnd, kAluSub, kAluXor, kAluCmp };

// [base + index * (1 << scale) + disp]; index = rsp (4) means none.
struct Mem {
    uint8_t base;
    int32_t disp = 0;
    uint8_t index = rsp;
    uint8_t scale = 0;
};

// VEX opcode maps and implied prefixes.
inline constexpr uint8_t kMap0F = 1, kMap0F38 = 2, kMap0F3A = 3;
inline constexpr uint8_t kPpNone = 0, kPp66 = 1, kPpF3 = 2, kPpF2 = 3;

constexpr bool fitsInt8(int64_t v) { return v >= -128 && v <= 127; }
constexpr bool fitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

class Encoder {
public:
    Encoder(uint8_t* buffer, uint64_t capacity, uint64_t position = 0)
        : buffer(buffer), capacity(capacity), position(position) {}

    uint8_t* buffer;
    uint64_t capacity;
    uint64_t position;  // may run past capacity

    // Host address of a position (for jump targets and entry points).
    uint8_t* at(uint64_t pos) const { return buffer + pos; }
    uint8_t* here() const { return buffer + position; }
    bool overflowed() const { return position > capacity; }

    // --- raw data ---------------------------------------------------------------------
    void byte(uint8_t v) {
        if (position < capacity) buffer[position] = v;
        ++position;
    }
    void field(uint64_t v, int bytes) {
        if (position <= capacity && capacity - position >= static_cast<uint64_t>(bytes))
            for (int n = 0; n < bytes; ++n) buffer[position + n] = static_cast<uint8_t>(v >> (8 * n));
        position += static_cast<uint64_t>(bytes);
    }
    void u16(uint16_t v) { field(v, 2); }
    void u32(uint32_t v) { field(v, 4); }
    void u64(uint64_t v) { field(v, 8); }
    // rel32 at `pos` so that the jump ending at pos + 4 lands on `target` (a field that
    // does not lie wholly inside the capacity is left alone).
    void patchRel32(uint64_t pos, const uint8_t* target) {
        const int64_t rel = target - (buffer + pos + 4);
        const uint64_t saved = position;
        position = pos;
        u32(static_cast<uint32_t>(static_cast<int32_t>(rel)));
        position = saved;
    }

    // --- prefixes and operands --------------------------------------------------------
    // REX with W and the high bits of reg (R), index (X) and base (B); nothing when all
    // four are clear.
    void rex(bool w, uint8_t reg, uint8_t index, uint8_t base) {
        const uint8_t bits = rexBits(w, reg, index, base);
        if (bits) byte(static_cast<uint8_t>(0x40 | bits));
    }
    // The same for a form whose byte operand is `byteReg` (its reg or its r/m register):
    // registers 4-7 take a bare REX so that they mean spl, bpl, sil, dil.
    void rexByte(bool w, uint8_t reg, uint8_t index, uint8_t base, uint8_t byteReg) {
        const uint8_t bits = rexBits(w, reg, index, base);
        if (bits || (byteReg >= 4 && byteReg < 8)) byte(static_cast<uint8_t>(0x40 | bits));
    }
    // C4 prefix: map 1 = 0F, 2 = 0F38, 3 = 0F3A; pp 0 none, 1 = 66, 2 = F3, 3 = F2; L = 0.
    // R, X, B and vvvv are stored inverted.
    void vex3(uint8_t map, bool w, uint8_t pp, uint8_t reg, uint8_t vvvv, uint8_t rm, uint8_t index) {
        byte(0xC4);
        byte(static_cast<uint8_t>((~reg & 8) << 4 | (~index & 8) << 3 | (~rm & 8) << 2 | (map & 31)));
        byte(static_cast<uint8_t>((w ? 0x80 : 0) | (~vvvv & 15) << 3 | (pp & 3)));
    }

    void modRmReg(uint8_t reg, uint8_t rm) { byte(static_cast<uint8_t>(0xC0 | (reg & 7) << 3 | (rm & 7))); }
    // ModRM for reg and a memory operand: a SIB byte when there is an index or the base is
    // rsp/r12, then the displacement.
    void modRm(uint8_t reg, Mem m) { operand(reg, m.base, m.index, m.scale, m.disp, m.index != rsp || (m.base & 7) == 4); }
    // ModRM + SIB for [base + index * 2^scale + disp], the SIB written even when the
    // operand would not need one.
    void modRmSib(uint8_t reg, uint8_t base, uint8_t index, uint8_t scale, int32_t disp) {
        operand(reg, base, index, scale, disp, true);
    }
    // ModRM for reg and [rip + disp32] reaching `target` from the end of the instruction,
    // which ends `tail` bytes (its immediate) after the displacement. False, with a zero
    // displacement written, when the target lies beyond a signed 32-bit distance.
    [[nodiscard]] bool modRmRip(uint8_t reg, const void* target, int tail = 0) {
        const int64_t rel = static_cast<const uint8_t*>(target) - (here() + 5 + tail);
        byte(static_cast<uint8_t>((reg & 7) << 3 | 5));
        const bool reach = fitsInt32(rel);
        u32(reach ? static_cast<uint32_t>(static_cast<int32_t>(rel)) : 0);
        return reach;
    }

    // --- generic forms ----------------------------------------------------------------
    // op with ModRM between registers: reg in the reg field, rm in the r/m field.
    void opRR(bool w, uint8_t op, uint8_t reg, uint8_t rm) {
        rex(w, reg, 0, rm);
        byte(op);
        modRmReg(reg, rm);
    }
    void op0FRR(bool w, uint8_t op, uint8_t reg, uint8_t rm) {
        rex(w, reg, 0, rm);
        byte(0x0F);
        byte(op);
        modRmReg(reg, rm);
    }
    // op with ModRM for reg (or an opcode extension) and a memory operand.
    void opRM(bool w, uint8_t op, uint8_t reg, Mem m) {
        rex(w, reg, m.index, m.base);
        byte(op);
        modRm(reg, m);
    }
    void op0FRM(bool w, uint8_t op, uint8_t reg, Mem m) {
        rex(w, reg, m.index, m.base);
        byte(0x0F);
        byte(op);
        modRm(reg, m);
    }
    // A 128-bit VEX form between registers / with a memory operand (W = 0).
    void vexRR(uint8_t map, uint8_t pp, uint8_t op, uint8_t reg, uint8_t vvvv, uint8_t rm) {
        vex3(map, false, pp, reg, vvvv, rm, 0);
        byte(op);
        modRmReg(reg, rm);
    }
    void vexRM(uint8_t map, uint8_t pp, uint8_t op, uint8_t reg, uint8_t vvvv, Mem m) {
        vex3(map, false, pp, reg, vvvv, m.base, m.index);
        byte(op);
        modRm(reg, m);
    }

    // op rm, reg (32- or 64-bit) between registers; op reg, [m] with memory.
    void aluRR(AluOp op, bool w, uint8_t rm, uint8_t reg) { opRR(w, static_cast<uint8_t>(op << 3 | 1), reg, rm); }
    void aluRM(AluOp op, bool w, uint8_t reg, Mem m) { opRM(w, static_cast<uint8_t>(op << 3 | 3), reg, m); }
    void testRR(bool w, uint8_t rm, uint8_t reg) { opRR(w, 0x85, reg, rm); }
    void movRR(bool w, uint8_t rm, uint8_t reg) { opRR(w, 0x89, reg, rm); }
    // op rm, imm: 83 /op ib when the value fits in a signed byte, else 81 /op id.
    void aluImm(AluOp op, uint8_t rm, uint32_t imm, bool w) {
        rex(w, 0, 0, rm);
        const int32_t s = static_cast<int32_t>(imm);
        byte(fitsInt8(s) ? 0x83 : 0x81);
        modRmReg(op, rm);
        immediate(imm);
    }
    // The same on a dword in memory.
    void aluMemImm(AluOp op, Mem m, uint32_t imm) {
        opRM(false, fitsInt8(static_cast<int32_t>(imm)) ? 0x83 : 0x81, op, m);
        immediate(imm);
    }
    // op byte [m], imm8 (80 /op ib).
    void aluMemImm8(AluOp op, Mem m, uint8_t imm) {
        opRM(false, 0x80, op, m);
        byte(imm);
    }
    // Shift by an immediate (C1 /ext ib: 4 shl, 5 shr, 7 sar); written for any count.
    void shiftImm(uint8_t ext, uint8_t rm, uint8_t n, bool w) {
        rex(w, 0, 0, rm);
        byte(0xC1);
        modRmReg(ext, rm);
        byte(n);
    }
    // One-operand group form (F7 /2 not, /3 neg, /6 div, /7 idiv; FF /0 inc, /1 dec; D3 shifts by cl).
    void unary(uint8_t op, uint8_t ext, uint8_t rm, bool w) {
        rex(w, 0, 0, rm);
        byte(op);
        modRmReg(ext, rm);
    }

    // --- moves ------------------------------------------------------------------------
    void movLoad(bool w, uint8_t reg, Mem m) { opRM(w, 0x8B, reg, m); }
    void movStore(bool w, Mem m, uint8_t reg) { opRM(w, 0x89, reg, m); }
    void movStore16(Mem m, uint8_t reg) {
        byte(0x66);  // the operand-size prefix comes before REX
        opRM(false, 0x89, reg, m);
    }
    void movStore8(Mem m, uint8_t reg) {
        rexByte(false, reg, m.index, m.base, reg);
        byte(0x88);
        modRm(reg, m);
    }
    void movMemImm32(Mem m, uint32_t imm) {
        opRM(false, 0xC7, 0, m);
        u32(imm);
    }
    void movMemImm8(Mem m, uint8_t imm) {
        opRM(false, 0xC6, 0, m);
        byte(imm);
    }
    // mov r32, imm32 (B8+r id), also for 0.
    void movImm32(uint8_t reg, uint32_t imm) {
        rex(false, 0, 0, reg);
        byte(static_cast<uint8_t>(0xB8 | (reg & 7)));
        u32(imm);
    }
    // mov r64, imm64 (REX.W B8+r iq).
    void movImm64(uint8_t reg, uint64_t imm) {
        rex(true, 0, 0, reg);
        byte(static_cast<uint8_t>(0xB8 | (reg & 7)));
        u64(imm);
    }
    void lea(bool w, uint8_t reg, Mem m) { opRM(w, 0x8D, reg, m); }
    // movzx r32, r8 (0F B6): src 4-7 are spl..dil.
    void movzxByteReg(uint8_t dst, uint8_t src) {
        rexByte(false, dst, 0, src, src);
        byte(0x0F);
        byte(0xB6);
        modRmReg(dst, src);
    }
    void setcc(uint8_t cc, uint8_t reg) {
        rexByte(false, 0, 0, reg, reg);
        byte(0x0F);
        byte(static_cast<uint8_t>(0x90 | (cc & 15)));
        modRmReg(0, reg);
    }
    void cmovcc(bool w, uint8_t cc, uint8_t dst, uint8_t src) { op0FRR(w, static_cast<uint8_t>(0x40 | (cc & 15)), dst, src); }
    void push(uint8_t reg) {
        rex(false, 0, 0, reg);
        byte(static_cast<uint8_t>(0x50 | (reg & 7)));
    }
    void pop(uint8_t reg) {
        rex(false, 0, 0, reg);
        byte(static_cast<uint8_t>(0x58 | (reg & 7)));
    }
    void ret() { byte(0xC3); }

    // --- control flow -----------------------------------------------------------------
    // jcc / jmp rel32 with a zero displacement; the answer is the position of the rel32.
    uint64_t jcc32(uint8_t cc) {
        byte(0x0F);
        byte(static_cast<uint8_t>(0x80 | (cc & 15)));
        const uint64_t at = position;
        u32(0);
        return at;
    }
    uint64_t jmp32() {
        byte(0xE9);
        const uint64_t at = position;
        u32(0);
        return at;
    }
    // E9/E8 rel32 when the target lies within a signed 32-bit distance, else
    // mov rax, imm64; jmp/call rax (rax is lost).
    void jmpAbs(const void* target) { branchAbs(0xE9, 0xE0, target); }
    void callAbs(const void* target) { branchAbs(0xE8, 0xD0, target); }

private:
    static uint8_t rexBits(bool w, uint8_t reg, uint8_t index, uint8_t base) {
        return static_cast<uint8_t>((w ? 8 : 0) | (reg & 8) >> 1 | (index & 8) >> 2 | (base & 8) >> 3);
    }
    void operand(uint8_t reg, uint8_t base, uint8_t index, uint8_t scale, int32_t disp, bool sib) {
        const uint8_t r = static_cast<uint8_t>((reg & 7) << 3);
        const uint8_t b = base & 7;
        uint8_t mod;
        if (disp == 0 && b != 5) mod = 0;
        else if (fitsInt8(disp)) mod = 1;
        else mod = 2;
        if (sib) {
            byte(static_cast<uint8_t>(mod << 6 | r | 4));
            byte(static_cast<uint8_t>((scale & 3) << 6 | (index & 7) << 3 | b));
        } else {
            byte(static_cast<uint8_t>(mod << 6 | r | b));
        }
        if (mod == 1) byte(static_cast<uint8_t>(disp));
        else if (mod == 2) u32(static_cast<uint32_t>(disp));
    }
    void immediate(uint32_t imm) {
        const int32_t s = static_cast<int32_t>(imm);
        if (fitsInt8(s)) byte(static_cast<uint8_t>(s));
        else u32(imm);
    }
    void branchAbs(uint8_t rel32Op, uint8_t raxModRm, const void* target) {
        const int64_t rel = static_cast<const uint8_t*>(target) - (here() + 5);
        if (fitsInt32(rel)) {
            byte(rel32Op);
            u32(static_cast<uint32_t>(static_cast<int32_t>(rel)));
        } else {
            movImm64(rax, reinterpret_cast<uint64_t>(target));
            byte(0xFF);
            byte(raxModRm);
        }
    }
};

}  // namespace platform::x64
