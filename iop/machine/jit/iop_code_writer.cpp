#include "iop/machine/jit/iop_code_writer.h"

namespace qorv::iop::detail {

namespace {
bool fitsInt8(int64_t v) { return v >= -128 && v <= 127; }
}  // namespace

void CodeWriter::byte(uint8_t v) {
    if (position < capacity) buffer[position] = v;
    ++position;
}

void CodeWriter::u32(uint32_t v) {
    for (int n = 0; n < 4; ++n) byte(static_cast<uint8_t>(v >> (8 * n)));
}

void CodeWriter::align(uint64_t to) {
    while (position % to) byte(0xCC);
}

void CodeWriter::rex(bool w, uint8_t reg, uint8_t index, uint8_t base, bool byteReg) {
    const uint8_t bits = static_cast<uint8_t>((w ? 8 : 0) | (reg & 8) >> 1 | (index & 8) >> 2 | (base & 8) >> 3);
    if (bits || (byteReg && reg >= 4 && reg < 8)) byte(static_cast<uint8_t>(0x40 | bits));
}

void CodeWriter::modRm(uint8_t reg, Mem m) {
    const uint8_t r = static_cast<uint8_t>((reg & 7) << 3);
    const uint8_t b = m.base & 7;
    const bool sib = m.index != rsp || b == 4;
    uint8_t mod;
    if (m.disp == 0 && b != 5) mod = 0;
    else if (fitsInt8(m.disp)) mod = 1;
    else mod = 2;
    if (sib) {
        byte(static_cast<uint8_t>(mod << 6 | r | 4));
        byte(static_cast<uint8_t>((m.scale & 3) << 6 | (m.index & 7) << 3 | b));
    } else {
        byte(static_cast<uint8_t>(mod << 6 | r | b));
    }
    if (mod == 1) byte(static_cast<uint8_t>(m.disp));
    else if (mod == 2) u32(static_cast<uint32_t>(m.disp));
}

void CodeWriter::memOp(bool w, uint8_t op, uint8_t reg, Mem m, bool byteReg) {
    rex(w, reg, m.index, m.base, byteReg);
    byte(op);
    modRm(reg, m);
}

void CodeWriter::memOp0F(bool w, uint8_t op, uint8_t reg, Mem m) {
    rex(w, reg, m.index, m.base);
    byte(0x0F);
    byte(op);
    modRm(reg, m);
}

void CodeWriter::aluRR(uint8_t op, bool w, uint8_t rm, uint8_t reg) {
    rex(w, reg, 0, rm);
    byte(op);
    modRmReg(reg, rm);
}

void CodeWriter::aluImm(uint8_t ext, uint8_t reg, uint32_t imm, bool w) {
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

void CodeWriter::shiftImm(uint8_t ext, uint8_t reg, uint8_t n, bool w) {
    if (n == 0) return;
    rex(w, 0, 0, reg);
    byte(0xC1);
    modRmReg(ext, reg);
    byte(n);
}

void CodeWriter::shiftCl(uint8_t ext, uint8_t reg) { unary(0xD3, ext, reg, false); }

void CodeWriter::unary(uint8_t op, uint8_t ext, uint8_t reg, bool w) {
    rex(w, 0, 0, reg);
    byte(op);
    modRmReg(ext, reg);
}

void CodeWriter::movRR32(uint8_t dst, uint8_t src) { aluRR(0x89, false, dst, src); }
void CodeWriter::movRR64(uint8_t dst, uint8_t src) { aluRR(0x89, true, dst, src); }

void CodeWriter::movImm32(uint8_t dst, uint32_t imm) {
    if (imm == 0) {
        xorRR(dst, dst);
        return;
    }
    rex(false, 0, 0, dst);
    byte(static_cast<uint8_t>(0xB8 | (dst & 7)));
    u32(imm);
}

void CodeWriter::movImm64(uint8_t dst, uint64_t imm) {
    rex(true, 0, 0, dst);
    byte(static_cast<uint8_t>(0xB8 | (dst & 7)));
    u32(static_cast<uint32_t>(imm));
    u32(static_cast<uint32_t>(imm >> 32));
}

void CodeWriter::load32(uint8_t dst, Mem m) { memOp(false, 0x8B, dst, m); }
void CodeWriter::load64(uint8_t dst, Mem m) { memOp(true, 0x8B, dst, m); }
void CodeWriter::loadU8(uint8_t dst, Mem m) { memOp0F(false, 0xB6, dst, m); }
void CodeWriter::loadS8(uint8_t dst, Mem m) { memOp0F(false, 0xBE, dst, m); }
void CodeWriter::loadU16(uint8_t dst, Mem m) { memOp0F(false, 0xB7, dst, m); }
void CodeWriter::loadS16(uint8_t dst, Mem m) { memOp0F(false, 0xBF, dst, m); }
void CodeWriter::store32(Mem m, uint8_t src) { memOp(false, 0x89, src, m); }
void CodeWriter::store64(Mem m, uint8_t src) { memOp(true, 0x89, src, m); }
void CodeWriter::store8(Mem m, uint8_t src) { memOp(false, 0x88, src, m, true); }

void CodeWriter::store16(Mem m, uint8_t src) {
    byte(0x66);
    memOp(false, 0x89, src, m);
}

void CodeWriter::store32Imm(Mem m, uint32_t imm) {
    memOp(false, 0xC7, 0, m);
    u32(imm);
}

void CodeWriter::store16Imm(Mem m, uint16_t imm) {
    byte(0x66);
    memOp(false, 0xC7, 0, m);
    byte(static_cast<uint8_t>(imm));
    byte(static_cast<uint8_t>(imm >> 8));
}

void CodeWriter::store8Imm(Mem m, uint8_t imm) {
    memOp(false, 0xC6, 0, m);
    byte(imm);
}

void CodeWriter::movsxd(uint8_t dst, uint8_t src) {
    rex(true, dst, 0, src);
    byte(0x63);
    modRmReg(dst, src);
}

void CodeWriter::movzx8(uint8_t dst, uint8_t src) {
    const uint8_t bits = static_cast<uint8_t>((dst & 8) >> 1 | (src & 8) >> 3);
    if (bits || (src >= 4 && src < 8)) byte(static_cast<uint8_t>(0x40 | bits));
    byte(0x0F);
    byte(0xB6);
    modRmReg(dst, src);
}

void CodeWriter::cmpMemImm32(Mem m, uint32_t imm) {
    const int32_t s = static_cast<int32_t>(imm);
    memOp(false, fitsInt8(s) ? 0x83 : 0x81, 7, m);
    if (fitsInt8(s)) byte(static_cast<uint8_t>(s));
    else u32(imm);
}

void CodeWriter::cmpMemImm8(Mem m, uint8_t imm) {
    memOp(false, 0x80, 7, m);
    byte(imm);
}

void CodeWriter::cmpRM32(uint8_t reg, Mem m) { memOp(false, 0x3B, reg, m); }
void CodeWriter::addRM64(uint8_t reg, Mem m) { memOp(true, 0x03, reg, m); }

void CodeWriter::testImm8(uint8_t reg, uint8_t imm) {
    if (reg == rax) {
        byte(0xA8);
    } else {
        const uint8_t bits = static_cast<uint8_t>((reg & 8) >> 3);
        if (bits || reg >= 4) byte(static_cast<uint8_t>(0x40 | bits));
        byte(0xF6);
        modRmReg(0, reg);
    }
    byte(imm);
}

void CodeWriter::testImm32(uint8_t reg, uint32_t imm) {
    if (reg == rax) {
        byte(0xA9);
    } else {
        rex(false, 0, 0, reg);
        byte(0xF7);
        modRmReg(0, reg);
    }
    u32(imm);
}

void CodeWriter::notR(uint8_t reg) { unary(0xF7, 2, reg, false); }
void CodeWriter::negR(uint8_t reg) { unary(0xF7, 3, reg, false); }
void CodeWriter::incR64(uint8_t reg) { unary(0xFF, 0, reg, true); }
void CodeWriter::decR64(uint8_t reg) { unary(0xFF, 1, reg, true); }
void CodeWriter::idivR(uint8_t reg) { unary(0xF7, 7, reg, false); }
void CodeWriter::divR(uint8_t reg) { unary(0xF7, 6, reg, false); }
void CodeWriter::cdq() { byte(0x99); }

void CodeWriter::imulRR64(uint8_t dst, uint8_t src) {
    rex(true, dst, 0, src);
    byte(0x0F);
    byte(0xAF);
    modRmReg(dst, src);
}

void CodeWriter::btRR64(uint8_t base, uint8_t bit) {
    rex(true, bit, 0, base);
    byte(0x0F);
    byte(0xA3);
    modRmReg(bit, base);
}

void CodeWriter::setcc(HostCond c, uint8_t reg) {
    const uint8_t bits = static_cast<uint8_t>((reg & 8) >> 3);
    if (bits || reg >= 4) byte(static_cast<uint8_t>(0x40 | bits));
    byte(0x0F);
    byte(static_cast<uint8_t>(0x90 | c));
    modRmReg(0, reg);
}

void CodeWriter::cmovcc(HostCond c, uint8_t dst, uint8_t src) {
    rex(false, dst, 0, src);
    byte(0x0F);
    byte(static_cast<uint8_t>(0x40 | c));
    modRmReg(dst, src);
}

uint64_t CodeWriter::jcc(HostCond c, const uint8_t* target) {
    byte(0x0F);
    byte(static_cast<uint8_t>(0x80 | c));
    const uint64_t field = position;
    u32(0);
    if (target) patch(field, target);
    return field;
}

uint64_t CodeWriter::jmp(const uint8_t* target) {
    byte(0xE9);
    const uint64_t field = position;
    u32(0);
    if (target) patch(field, target);
    return field;
}

void CodeWriter::jmpMem(Mem m) { memOp(false, 0xFF, 4, m); }

void CodeWriter::patch(uint64_t field, const uint8_t* target) {
    if (field + 4 > capacity) return;
    const int64_t rel = target - (buffer + field + 4);
    const auto v = static_cast<uint32_t>(static_cast<int32_t>(rel));
    for (int n = 0; n < 4; ++n) buffer[field + n] = static_cast<uint8_t>(v >> (8 * n));
}

void CodeWriter::push(uint8_t reg) {
    if (reg & 8) byte(0x41);
    byte(static_cast<uint8_t>(0x50 | (reg & 7)));
}

void CodeWriter::pop(uint8_t reg) {
    if (reg & 8) byte(0x41);
    byte(static_cast<uint8_t>(0x58 | (reg & 7)));
}

}  // namespace qorv::iop::detail
