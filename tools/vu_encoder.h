/*
 * Builds 32-bit VU instruction words, one per call, with no state, so the calls also work in
 * constant expressions. A few format helpers shift the opcode, dest mask and register numbers into
 * place, and the named instructions pick the opcode and turn their operand order into field order.
 * The helpers mask immediates but not opcodes, dest or register numbers, so a value too wide for
 * its field runs into the neighbouring one.
 */
#pragma once
// A small VU encoder, written from the instruction field tables: the tests build their
// microprograms with it, and make_sample_elf the sample guest's VU1 program. Pinned by
// tests/tools/vu_encoder_test.cpp against literal words checked bit by bit.

#include <cstdint>

namespace vuenc {

// X is the high bit of the mask and W the low one, so after the shift by 21 they land in bits 24
// and 21; X | Y is 12. The bc, fsf and ftf arguments are indices from 0 for x to 3 for w, not
// these masks.
inline constexpr uint32_t X = 8, Y = 4, Z = 2, W = 1, XYZW = 15;
// To be ORed into a finished upper word: upper() and upperExt() leave bits 31 and 30 clear for a
// four-bit dest.
inline constexpr uint32_t kI = 1u << 31, kE = 1u << 30;

// --- upper words -------------------------------------------------------------------------
// Main group: dest 24..21, ft 20..16, fs 15..11, fd 10..6, opcode 5..0.
inline constexpr uint32_t upper(uint32_t opcode, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    return (dest << 21) | (ft << 16) | (fs << 11) | (fd << 6) | opcode;
}
// Extended group: number = bits 10..6 x 4 + bits 1..0, opcodes 0x3C..0x3F.
inline constexpr uint32_t upperExt(uint32_t number, uint32_t dest, uint32_t fs, uint32_t ft) {
    // The low two bits of number complete the 0x3C opcode and the rest takes the place of fd.
    // Number 0x1A gives 6 << 6 and 0x3E, so the low eleven bits are 0x1BE.
    return (dest << 21) | (ft << 16) | (fs << 11) | ((number >> 2) << 6) | 0x3Cu | (number & 3u);
}
inline constexpr uint32_t kUNop = upperExt(0x2F, 0, 0, 0);
inline constexpr uint32_t add(uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) { return upper(0x28, dest, fd, fs, ft); }
inline constexpr uint32_t mul(uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) { return upper(0x2A, dest, fd, fs, ft); }
inline constexpr uint32_t madd(uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) { return upper(0x29, dest, fd, fs, ft); }
inline constexpr uint32_t mula(uint32_t dest, uint32_t fs, uint32_t ft) { return upperExt(0x2A, dest, fs, ft); }
inline constexpr uint32_t maddbc(uint32_t bc, uint32_t dest, uint32_t fd, uint32_t fs, uint32_t ft) {
    // bc is added to the opcode and must stay within 0..3: 3 gives 0x0B, while 4 would select a
    // different opcode.
    return upper(0x08 + bc, dest, fd, fs, ft);
}
inline constexpr uint32_t clip(uint32_t fs, uint32_t ft) { return upperExt(0x1F, XYZW, fs, ft); }
// ACC = fs * ft.bc and ACC += fs * ft.bc (bc: 0 = x ... 3 = w).
inline constexpr uint32_t mulabc(uint32_t bc, uint32_t dest, uint32_t fs, uint32_t ft) {
    return upperExt(0x18 + bc, dest, fs, ft);
}
inline constexpr uint32_t maddabc(uint32_t bc, uint32_t dest, uint32_t fs, uint32_t ft) {
    return upperExt(0x08 + bc, dest, fs, ft);
}
// Conversions write ft from fs: ITOF0 (integer to float) and FTOI4 (float to 12.4 fixed point).
inline constexpr uint32_t itof0(uint32_t dest, uint32_t ft, uint32_t fs) { return upperExt(0x10, dest, fs, ft); }
inline constexpr uint32_t ftoi4(uint32_t dest, uint32_t ft, uint32_t fs) { return upperExt(0x15, dest, fs, ft); }

// --- lower words -------------------------------------------------------------------------
// Opcode 31..25, dest 24..21, ft/it 20..16, fs/is 15..11, imm11 10..0.
inline constexpr uint32_t lower(uint32_t opcode, uint32_t dest, uint32_t ft, uint32_t fs, int32_t imm11) {
    // The mask keeps the low eleven bits in two's complement, so -1 becomes 0x7FF and its sign
    // bits cannot overwrite fs. The signed range is -1024..1023; a value beyond it wraps silently.
    return (opcode << 25) | (dest << 21) | (ft << 16) | (fs << 11) | (static_cast<uint32_t>(imm11) & 0x7FFu);
}
// Opcode 0x40 with a function 0x30..0x35 (id in bits 9..6, imm5 in 10..6).
inline constexpr uint32_t lowerFn(uint32_t function, uint32_t it, uint32_t is, uint32_t bits6to10) {
    return (0x40u << 25) | (it << 16) | (is << 11) | ((bits6to10 & 31u) << 6) | function;
}
// Opcode 0x40, extended code (bits 10..6 x 4 + bits 1..0, function 0x3C..0x3F).
inline constexpr uint32_t lowerExt(uint32_t ext, uint32_t dest, uint32_t ft, uint32_t fs) {
    return (0x40u << 25) | (dest << 21) | (ft << 16) | (fs << 11) | ((ext >> 2) << 6) | 0x3Cu | (ext & 3u);
}
// Scalar forms: fsf bits 22..21, ftf bits 24..23.
inline constexpr uint32_t lowerScalar(uint32_t ext, uint32_t fs, uint32_t fsf, uint32_t ft, uint32_t ftf) {
    // The two selectors together fill the four dest bits: fsf 0 with ftf 3 gives 12, which sets
    // bits 24 and 23. An fsf above 3 would change ftf.
    return lowerExt(ext, (ftf << 2) | fsf, ft, fs);
}
inline constexpr uint32_t kLNop = lowerExt(0x30, 0, 0, 0);

inline constexpr uint32_t lq(uint32_t dest, uint32_t ft, uint32_t is, int32_t imm) { return lower(0x00, dest, ft, is, imm); }
// A store has its data register in bits 15..11 and its address register in 20..16, the reverse of
// lq, hence the swapped arguments.
inline constexpr uint32_t sq(uint32_t dest, uint32_t fs, uint32_t it, int32_t imm) { return lower(0x01, dest, it, fs, imm); }
inline constexpr uint32_t ilw(uint32_t dest, uint32_t it, uint32_t is, int32_t imm) { return lower(0x04, dest, it, is, imm); }
inline constexpr uint32_t iaddiu(uint32_t it, uint32_t is, uint32_t imm15) {
    // The upper four bits of the immediate travel in the dest field: 0x1234 splits into 2 there
    // and 0x234 in bits 10..0. The immediate is unsigned, and bits above the fifteenth are
    // dropped.
    return lower(0x08, (imm15 >> 11) & 0xF, it, is, static_cast<int32_t>(imm15 & 0x7FF));
}
inline constexpr uint32_t isubiu(uint32_t it, uint32_t is, uint32_t imm15) {
    return lower(0x09, (imm15 >> 11) & 0xF, it, is, static_cast<int32_t>(imm15 & 0x7FF));
}
inline constexpr uint32_t iaddi(uint32_t it, uint32_t is, int32_t imm5) {
    // lowerFn keeps the low five bits, so a negative value survives the cast: -1 becomes 31. The
    // range is -16..15.
    return lowerFn(0x32, it, is, static_cast<uint32_t>(imm5));
}
// The destination id goes into bits 10..6, where iaddi has its immediate; it is a source here.
inline constexpr uint32_t iadd(uint32_t id, uint32_t is, uint32_t it) { return lowerFn(0x30, it, is, id); }
inline constexpr uint32_t b(int32_t imm) { return lower(0x20, 0, 0, 0, imm); }
inline constexpr uint32_t bal(uint32_t it, int32_t imm) { return lower(0x21, 0, it, 0, imm); }
inline constexpr uint32_t jr(uint32_t is) { return lower(0x24, 0, 0, is, 0); }
inline constexpr uint32_t ibeq(uint32_t it, uint32_t is, int32_t imm) { return lower(0x28, 0, it, is, imm); }
inline constexpr uint32_t ibne(uint32_t it, uint32_t is, int32_t imm) { return lower(0x29, 0, it, is, imm); }
inline constexpr uint32_t ibltz(uint32_t is, int32_t imm) { return lower(0x2C, 0, 0, is, imm); }
// FSxx: imm12 = bit 21 above bits 10..0.
inline constexpr uint32_t fsFlag(uint32_t opcode, uint32_t it, uint32_t imm12) {
    // For 0xC30 bit 11 moves up to bit 21 and 0x430 stays in bits 10..0.
    return (opcode << 25) | (((imm12 >> 11) & 1u) << 21) | (it << 16) | (imm12 & 0x7FFu);
}
inline constexpr uint32_t fsand(uint32_t it, uint32_t imm12) { return fsFlag(0x16, it, imm12); }
inline constexpr uint32_t fsset(uint32_t imm12) { return fsFlag(0x15, 0, imm12); }
// The immediate reaches up to bit 23, across both register fields, so lower() cannot build this
// word.
inline constexpr uint32_t fcset(uint32_t imm24) { return (0x11u << 25) | (imm24 & 0xFFFFFFu); }
inline constexpr uint32_t fcget(uint32_t it) { return (0x1Cu << 25) | (it << 16); }
inline constexpr uint32_t lqi(uint32_t dest, uint32_t ft, uint32_t is) { return lowerExt(0x34, dest, ft, is); }
inline constexpr uint32_t sqi(uint32_t dest, uint32_t fs, uint32_t it) { return lowerExt(0x35, dest, it, fs); }
inline constexpr uint32_t div(uint32_t fs, uint32_t fsf, uint32_t ft, uint32_t ftf) { return lowerScalar(0x38, fs, fsf, ft, ftf); }
inline constexpr uint32_t rsqrt(uint32_t fs, uint32_t fsf, uint32_t ft, uint32_t ftf) { return lowerScalar(0x3A, fs, fsf, ft, ftf); }
inline constexpr uint32_t kWaitq = lowerExt(0x3B, 0, 0, 0);
inline constexpr uint32_t xgkick(uint32_t is) { return lowerExt(0x6C, 0, 0, is); }
// The caller supplies ext, and ft and ftf stay zero because there is one scalar operand. Seven
// bits of ext fit: 0x7B in kWaitp leaves 30 for bits 10..6.
inline constexpr uint32_t efu(uint32_t ext, uint32_t fs, uint32_t fsf) { return lowerScalar(ext, fs, fsf, 0, 0); }
inline constexpr uint32_t kWaitp = lowerExt(0x7B, 0, 0, 0);
inline constexpr uint32_t mfp(uint32_t dest, uint32_t ft) { return lowerExt(0x64, dest, ft, 0); }

}  // namespace vuenc
