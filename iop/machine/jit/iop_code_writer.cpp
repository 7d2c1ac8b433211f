/*
 * Turns instruction requests into x86-64 bytes at the write position, mostly by handing the shared
 * Encoder an opcode, an opcode extension and an operand width. Jumps return the position of their
 * displacement field, so a forward jump can be written first and patched once its target is known.
 */
#include "iop/machine/jit/iop_code_writer.h"

namespace qorv::iop::detail {

// Pads with int3, so straying into the gap traps. `to` must not be 0; from position 5, align(8)
// writes three bytes.
void CodeWriter::align(uint64_t to) {
    while (position % to) byte(0xCC);
}

void CodeWriter::movRR32(uint8_t dst, uint8_t src) { movRR(false, dst, src); }
void CodeWriter::movRR64(uint8_t dst, uint8_t src) { movRR(true, dst, src); }

// The xor form overwrites the flags while mov keeps them, so a zero must not be loaded between a
// compare and the jcc, setcc or cmovcc that reads it.
void CodeWriter::movImm32(uint8_t dst, uint32_t imm) {
    if (imm == 0) xorRR(dst, dst);
    else Encoder::movImm32(dst, imm);
}

void CodeWriter::movImm64(uint8_t dst, uint64_t imm) { Encoder::movImm64(dst, imm); }

void CodeWriter::load32(uint8_t dst, Mem m) { movLoad(false, dst, m); }
void CodeWriter::load64(uint8_t dst, Mem m) { movLoad(true, dst, m); }
void CodeWriter::loadU8(uint8_t dst, Mem m) { op0FRM(false, 0xB6, dst, m); }
void CodeWriter::loadS8(uint8_t dst, Mem m) { op0FRM(false, 0xBE, dst, m); }
void CodeWriter::loadU16(uint8_t dst, Mem m) { op0FRM(false, 0xB7, dst, m); }
void CodeWriter::loadS16(uint8_t dst, Mem m) { op0FRM(false, 0xBF, dst, m); }
void CodeWriter::store32(Mem m, uint8_t src) { movStore(false, m, src); }
void CodeWriter::store64(Mem m, uint8_t src) { movStore(true, m, src); }
void CodeWriter::store16(Mem m, uint8_t src) { movStore16(m, src); }
void CodeWriter::store8(Mem m, uint8_t src) { movStore8(m, src); }
void CodeWriter::store32Imm(Mem m, uint32_t imm) { movMemImm32(m, imm); }

void CodeWriter::store16Imm(Mem m, uint16_t imm) {
    // The operand-size prefix must precede any REX byte and cuts the immediate to two bytes.
    byte(0x66);
    opRM(false, 0xC7, 0, m);
    u16(imm);
}

void CodeWriter::store8Imm(Mem m, uint8_t imm) { movMemImm8(m, imm); }
void CodeWriter::movsxd(uint8_t dst, uint8_t src) { opRR(true, 0x63, dst, src); }
void CodeWriter::movzx8(uint8_t dst, uint8_t src) { movzxByteReg(dst, src); }

void CodeWriter::cmpMemImm32(Mem m, uint32_t imm) { aluMemImm(platform::x64::kAluCmp, m, imm); }
void CodeWriter::cmpMemImm8(Mem m, uint8_t imm) { aluMemImm8(platform::x64::kAluCmp, m, imm); }
void CodeWriter::cmpRM32(uint8_t reg, Mem m) { aluRM(platform::x64::kAluCmp, false, reg, m); }
void CodeWriter::addRM64(uint8_t reg, Mem m) { aluRM(platform::x64::kAluAdd, true, reg, m); }

void CodeWriter::testImm8(uint8_t reg, uint8_t imm) {
    if (reg == rax) {
        byte(0xA8);
    } else {
        // Without a REX byte, register numbers 4 to 7 would name ah, ch, dh and bh instead of spl,
        // bpl, sil and dil.
        rexByte(false, 0, 0, reg, reg);
        byte(0xF6);
        modRmReg(0, reg);
    }
    byte(imm);
}

void CodeWriter::testImm32(uint8_t reg, uint32_t imm) {
    if (reg == rax) byte(0xA9);
    else unary(0xF7, 0, reg, false);
    u32(imm);
}

void CodeWriter::notR(uint8_t reg) { unary(0xF7, 2, reg, false); }
void CodeWriter::negR(uint8_t reg) { unary(0xF7, 3, reg, false); }
void CodeWriter::incR64(uint8_t reg) { unary(0xFF, 0, reg, true); }
void CodeWriter::decR64(uint8_t reg) { unary(0xFF, 1, reg, true); }
// Divides edx:eax, so cdq must come first; a zero divisor or 0x80000000 / -1 faults on the host.
void CodeWriter::idivR(uint8_t reg) { unary(0xF7, 7, reg, false); }
void CodeWriter::divR(uint8_t reg) { unary(0xF7, 6, reg, false); }
void CodeWriter::cdq() { byte(0x99); }
void CodeWriter::imulRR64(uint8_t dst, uint8_t src) { op0FRR(true, 0xAF, dst, src); }
// The bit index belongs in the ModRM reg field, hence the swapped operands; the selected bit lands
// in carry.
void CodeWriter::btRR64(uint8_t base, uint8_t bit) { op0FRR(true, 0xA3, bit, base); }
void CodeWriter::setcc(HostCond c, uint8_t reg) { Encoder::setcc(c, reg); }
void CodeWriter::cmovcc(HostCond c, uint8_t dst, uint8_t src) { Encoder::cmovcc(false, c, dst, src); }

uint64_t CodeWriter::jcc(HostCond c, const uint8_t* target) {
    const uint64_t field = jcc32(c);
    if (target) patch(field, target);
    return field;
}

uint64_t CodeWriter::jmp(const uint8_t* target) {
    const uint64_t field = jmp32();
    if (target) patch(field, target);
    return field;
}

// Near indirect jumps read a 64-bit address in long mode without REX.W.
void CodeWriter::jmpMem(Mem m) { opRM(false, 0xFF, 4, m); }
void CodeWriter::patch(uint64_t field, const uint8_t* target) { patchRel32(field, target); }

}  // namespace qorv::iop::detail
