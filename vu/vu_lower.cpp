// The lower instruction set, executed at once on the register file, data memory and
// the pipelines (Q, P, stores, FSSET/FCSET); the reference stepper delays the register
// results by their latencies afterwards. EFU chains are single precision with fmaf.
#include <cmath>
#include <cstring>

#include "vu/vector_unit.h"
#include "vu/vu_float_rules.h"

namespace {

// Decodes one lower instruction word and carries it out, narrowing in three stages: the 7-bit
// opcode, then the low six function bits, then an extended code joined from two fields. Small
// lambdas hold the shared rules for register zero, lane masks, address wrap and branch set-up, so
// the case lines stay short. Integer and vector registers are written directly, while quotients,
// roots and EFU results go to the Q and P queues with a latency and, for Q, flag bits. Branches
// only record a pending target, worked out from the current tpc. Encodings that no stage accepts
// end in reportReservedInstruction.
constexpr uint32_t kFltMax = 0x7F7FFFFFu;

float f(uint32_t bits) { return vuFloatOf(bits); }
bool isZero(uint32_t bits) { return (bits & 0x7FFFFFFFu) == 0; }
// Masks v to its low bits, then flips the sign bit and subtracts it, which spreads the sign
// upwards. With 11 bits, 0x7FF becomes 0x3FF - 0x400 = -1, while 0x3FF stays 1023. Callers may
// pass a whole instruction word, as the higher bits are dropped here.
int32_t signExtend(uint32_t v, int bits) {
    const uint32_t m = 1u << (bits - 1);
    v &= (m << 1) - 1;
    return static_cast<int32_t>((v ^ m) - m);
}
// Integer registers are stored sign-extended from 16 bits, so 0x8000 is kept as 0xFFFF8000.
// Readers must mask with 0xFFFF to get the plain 16-bit value back.
uint32_t vi16(int32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }

// The polynomial constants, as bit patterns.
constexpr uint32_t kPiOver4 = 0x3F490FDBu;
constexpr uint32_t kAtan[8] = {0x3F7FFFF5u, 0xBEAAA61Cu, 0x3E4C40A6u, 0xBE05FE6Du,
                               0x3DC577DFu, 0xBD6501C4u, 0x3CB31652u, 0xBB84D7E7u};
constexpr uint32_t kSin[4] = {0xBE2AAAA4u, 0x3C08873Eu, 0xB94FB21Fu, 0x362E9C14u};
constexpr uint32_t kExp[6] = {0x3E7FFFA8u, 0x3D0007F4u, 0x3B29D3FFu, 0x3933E553u, 0x36B63510u, 0x353961ACu};

// Evaluates the polynomial by Horner's rule in t squared, from the highest coefficient down, then
// multiplies by t and adds the constant term. Each fma rounds once; splitting one into a multiply
// and an add could change the last bits of the result.
float atanPoly(float t) {
    const float u = t * t;
    float p = std::fma(u, f(kAtan[7]), f(kAtan[6]));
    for (int k = 5; k >= 0; --k) p = std::fma(u, p, f(kAtan[k]));
    return std::fma(t, p, f(kPiOver4));
}

// Both +0 and -0 compare equal to 0.0f, so either gives +0 instead of an infinity.
float reciprocalOrZero(float v) { return v == 0.0f ? 0.0f : 1.0f / v; }

}  // namespace

// Branches and register jumps read integer registers through here, not through the vi lambda:
// while viOldValid is set, the register named by viOldReg yields its saved earlier value. Register
// 0 is tested first and reads as zero whatever was saved.
uint32_t VectorUnit::readViForBranch(uint8_t reg) const {
    if (reg == 0) return 0;
    if (viOldValid && reg == viOldReg) return viOldValue & 0xFFFFu;
    return registers.vi[reg & 15] & 0xFFFFu;
}

void VectorUnit::executeLowerWord(uint32_t word) {
    // Both words would change nothing if decoded: 0 is a load into vector register 0, and
    // 0x8000033C is the ext 0x30 move to register 0 with an empty lane mask.
    if (word == 0 || word == 0x8000033Cu) return;
    // 0x81FFFFFF is the last word whose opcode is 0x40, so larger opcodes stop here.
    if (word > 0x81FFFFFFu) {
        reportReservedInstruction(false, word);
        return;
    }
    VuRegisters& r = registers;
    const uint32_t opcode = word >> 25;
    // This mask shares bits 21 to 24 with fsf, ftf and the upper parts of imm12 and imm15; the
    // instruction decides which reading applies.
    const uint8_t dest = (word >> 21) & 0xFu;
    const uint32_t ft = (word >> 16) & 31u, fs = (word >> 11) & 31u;
    const uint32_t it = (word >> 16) & 15u, is = (word >> 11) & 15u, id = (word >> 6) & 15u;
    const uint32_t fsf = (word >> 21) & 3u, ftf = (word >> 23) & 3u;
    const int32_t imm11 = signExtend(word, 11);
    const uint32_t imm24 = word & 0xFFFFFFu;
    const uint32_t imm12 = (((word >> 21) & 1u) << 11) | (word & 0x7FFu);
    const uint32_t imm15 = (((word >> 21) & 0xFu) << 11) | (word & 0x7FFu);

    auto vi = [&](uint32_t reg) -> uint32_t { return reg ? (r.vi[reg] & 0xFFFFu) : 0u; };
    // Writes to register 0 are dropped, and results wrap to 16 bits: 0xFFFF + 1 stores 0.
    auto setVi = [&](uint32_t reg, int32_t value) {
        if (reg) r.vi[reg] = vi16(value);
    };
    auto setVf = [&](uint32_t reg, const uint32_t value[4]) {
        if (reg == 0) return;
        for (int c = 0; c < 4; ++c)
            if (vuLaneSelected(dest, c)) r.vf[reg][c] = value[c];
    };
    auto setVfAll = [&](uint32_t reg, uint32_t value) {
        const uint32_t v[4] = {value, value, value, value};
        setVf(reg, v);
    };
    // Base and offset count quadwords. The mask wraps addresses and relies on dataSize being a
    // power of two: with 4096 bytes, base 0 and offset -1 give 0xFF0, the last quadword.
    auto address = [&](uint32_t base, int32_t offset) -> uint32_t {
        return (static_cast<uint32_t>(static_cast<int32_t>(base) + offset) * 16u) & (dataSize - 1u);
    };
    auto inRange = [&](uint32_t byteAddress) {
        return dataMem && static_cast<uint64_t>(byteAddress) + 16 <= dataSize;
    };
    // A load that is out of range, or made with no data memory, leaves the register as it was.
    auto load = [&](uint32_t reg, uint32_t byteAddress) {
        if (!inRange(byteAddress)) return;
        uint32_t v[4];
        std::memcpy(v, dataMem + byteAddress, 16);
        setVf(reg, v);
    };
    auto loadVi = [&](uint32_t byteAddress) {
        if (!inRange(byteAddress)) return;
        // The first selected lane in x, y, z, w order supplies the value; an empty mask falls
        // through to w. setVi then keeps the low 16 bits of that word.
        const int lane = (dest & 8) ? 0 : (dest & 4) ? 1 : (dest & 2) ? 2 : 3;
        uint32_t v;
        std::memcpy(&v, dataMem + byteAddress + 4 * lane, 4);
        setVi(it, static_cast<int32_t>(v));
    };
    auto storeVi = [&](uint32_t byteAddress) {
        const uint32_t v = vi(it);
        const uint32_t value[4] = {v, v, v, v};
        storeQuadword(byteAddress, value, dest);
    };
    auto branch = [&](bool taken) {
        if (!taken) return;
        r.branchPending = 1;
        // The offset counts 8-byte pairs from the one after the branch: with tpc 0x100, an
        // immediate of 0 gives 0x108 and -1 gives 0x100. r.tpc must therefore still hold the
        // branch's own address when this runs.
        r.branchTarget = static_cast<uint32_t>(static_cast<int32_t>(r.tpc) + 8 + imm11 * 8) & pcMask();
        r.branchDelay = 1;
    };
    auto jump = [&](uint32_t target) {
        r.branchPending = 1;
        r.branchTarget = (target * 8) & pcMask();
        r.branchDelay = 1;
    };
    // The return address skips the pair after the branch and is kept in 8-byte units, which jump
    // multiplies back: tpc 0x100 gives 0x22, and jumping to that gives 0x110.
    const int32_t link = static_cast<int32_t>((r.tpc + 16) / 8);

    switch (opcode) {
    case 0x00: load(ft, address(vi(is), imm11)); return;
    case 0x01: storeQuadword(address(vi(it), imm11), r.vf[fs], dest); return;
    case 0x04: loadVi(address(vi(is), imm11)); return;
    case 0x05: storeVi(address(vi(is), imm11)); return;
    case 0x08: setVi(it, static_cast<int32_t>(vi(is) + imm15)); return;
    case 0x09: setVi(it, static_cast<int32_t>(vi(is) - imm15)); return;
    case 0x10: setVi(1, (r.clipFlag & 0xFFFFFFu) == imm24 ? 1 : 0); return;
    case 0x11: queueClipSet(imm24); return;
    case 0x12: setVi(1, (r.clipFlag & imm24) != 0 ? 1 : 0); return;
    case 0x13: setVi(1, ((r.clipFlag | imm24) & 0xFFFFFFu) == 0xFFFFFFu ? 1 : 0); return;
    case 0x14: setVi(it, (r.statusFlag & 0xFFFu) == imm12 ? 1 : 0); return;
    case 0x15: queueStatusSet(imm12); return;
    case 0x16: setVi(it, static_cast<int32_t>(r.statusFlag & imm12)); return;
    case 0x17: setVi(it, static_cast<int32_t>((r.statusFlag & 0xFFFu) | imm12)); return;
    case 0x18: setVi(it, vi(is) == (r.macFlag & 0xFFFFu) ? 1 : 0); return;
    case 0x1A: setVi(it, static_cast<int32_t>(vi(is) & r.macFlag & 0xFFFFu)); return;
    case 0x1B: setVi(it, static_cast<int32_t>((vi(is) | r.macFlag) & 0xFFFFu)); return;
    case 0x1C: setVi(it, static_cast<int32_t>(r.clipFlag & 0xFFFu)); return;
    case 0x20: branch(true); return;
    case 0x21: setVi(it, link); branch(true); return;
    case 0x24: jump(readViForBranch(static_cast<uint8_t>(is))); return;
    case 0x25: {
        // The target is read before the link is written, because both may name the same register;
        // the other order would jump to the link value.
        const uint32_t target = readViForBranch(static_cast<uint8_t>(is));
        jump(target);
        setVi(it, link);
        return;
    }
    case 0x28: branch(readViForBranch(static_cast<uint8_t>(is)) == readViForBranch(static_cast<uint8_t>(it))); return;
    case 0x29: branch(readViForBranch(static_cast<uint8_t>(is)) != readViForBranch(static_cast<uint8_t>(it))); return;
    case 0x2C: branch((readViForBranch(static_cast<uint8_t>(is)) & 0x8000u) != 0); return;
    case 0x2D: branch(static_cast<int16_t>(readViForBranch(static_cast<uint8_t>(is))) > 0); return;
    case 0x2E: branch(static_cast<int16_t>(readViForBranch(static_cast<uint8_t>(is))) <= 0); return;
    case 0x2F: branch((readViForBranch(static_cast<uint8_t>(is)) & 0x8000u) == 0); return;
    case 0x40: break;
    default: reportReservedInstruction(false, word); return;
    }

    const uint32_t function = word & 0x3Fu;
    switch (function) {
    case 0x30: setVi(id, static_cast<int32_t>(vi(is) + vi(it))); return;
    case 0x31: setVi(id, static_cast<int32_t>(vi(is) - vi(it))); return;
    // The id field serves here as a signed immediate from -16 to 15, so 0x1F adds -1.
    case 0x32: setVi(it, static_cast<int32_t>(vi(is)) + signExtend(word >> 6, 5)); return;
    case 0x34: setVi(id, static_cast<int32_t>(vi(is) & vi(it))); return;
    case 0x35: setVi(id, static_cast<int32_t>(vi(is) | vi(it))); return;
    case 0x3C: case 0x3D: case 0x3E: case 0x3F: break;
    default: reportReservedInstruction(false, word); return;
    }

    // Bits 6 to 10 become the upper part and the two lowest bits the lower part, so a field of
    // 0x0C with function 0x3D gives 0x31.
    const uint32_t ext = (((word >> 6) & 0x1Fu) << 2) | (word & 3u);
    const bool vu1 = unitIndex == 1;
    if (ext == 0x64 || ext == 0x6C || (ext >= 0x70 && ext <= 0x7E)) {
        if (!vu1) {
            reportReservedInstruction(false, word);
            return;
        }
    }
    // Arithmetic takes these clamped operands, whereas moves and transfers read r.vf directly so
    // that their bit patterns pass through unchanged.
    const uint32_t a = clampVuFloat(r.vf[fs][fsf]);
    const uint32_t b = clampVuFloat(r.vf[ft][ftf]);
    switch (ext) {
    case 0x30: {
        uint32_t v[4];
        std::memcpy(v, r.vf[fs], 16);
        setVf(ft, v);
        return;
    }
    case 0x31: {
        // Rotates the lanes so that x receives y and w receives x. Building the whole result first
        // keeps it right when ft and fs are the same register.
        const uint32_t v[4] = {r.vf[fs][1], r.vf[fs][2], r.vf[fs][3], r.vf[fs][0]};
        setVf(ft, v);
        return;
    }
    // The address uses the base before the increment; the decrement forms below change the base
    // first and then use it. With register 0 as base the update is dropped and the address stays
    // 0.
    case 0x34: load(ft, address(vi(is), 0)); setVi(is, static_cast<int32_t>(vi(is) + 1)); return;
    case 0x35: storeQuadword(address(vi(it), 0), r.vf[fs], dest); setVi(it, static_cast<int32_t>(vi(it) + 1)); return;
    case 0x36: setVi(is, static_cast<int32_t>(vi(is) - 1)); load(ft, address(vi(is), 0)); return;
    case 0x37: setVi(it, static_cast<int32_t>(vi(it) - 1)); storeQuadword(address(vi(it), 0), r.vf[fs], dest); return;
    case 0x38: {
        if (!isZero(b)) {
            queueQResult(vuBitsOf(f(a) / f(b)), 7, 0);
        } else {
            // A zero divisor of either sign gives the largest finite value with the sign of the
            // quotient, so no infinity or NaN is queued. Flag 0x10 marks zero over zero and 0x20
            // any other dividend: -1 / +0 queues 0xFF7FFFFF with 0x20.
            queueQResult(((a ^ b) & 0x80000000u) | kFltMax, 7, isZero(a) ? 0x10u : 0x20u);
        }
        return;
    }
    case 0x39: {
        // The root is taken of the magnitude, and a negative operand shows only in the flag: -4
        // queues 2 with 0x10, while -0 queues 0 with no flag.
        const uint32_t root = vuBitsOf(std::sqrt(f(b & 0x7FFFFFFFu)));
        queueQResult(root, 7, (b & 0x80000000u) && !isZero(b) ? 0x10u : 0u);
        return;
    }
    case 0x3A: {
        const float root = std::sqrt(f(b & 0x7FFFFFFFu));
        if (root != 0.0f)
            queueQResult(vuBitsOf(f(a) / root), 13, (b & 0x80000000u) && !isZero(b) ? 0x10u : 0u);
        else
            queueQResult((a & 0x80000000u) | kFltMax, 13, isZero(a) ? 0x10u : 0x20u);
        return;
    }
    case 0x3B: return;  // WAITQ: the stepper has waited before the pair
    case 0x3C: setVi(it, static_cast<int32_t>(r.vf[fs][fsf])); return;
    case 0x3D: setVfAll(ft, vi16(static_cast<int32_t>(vi(is)))); return;
    case 0x3E: loadVi(address(vi(is), 0)); return;
    case 0x3F: storeVi(address(vi(is), 0)); return;
    case 0x40:
        // Shifts the 23-bit mantissa left by one and feeds in bit 4 xor bit 22, under the fixed
        // exponent of 1.0, so the value stays in [1, 2). 0x3F800001 becomes 0x3F800002; a zero
        // mantissa repeats for ever.
        r.r = 0x3F800000u | ((r.r & 0x3FFFFFu) << 1) | (((r.r >> 4) ^ (r.r >> 22)) & 1u);
        setVfAll(ft, r.r);
        return;
    case 0x41: setVfAll(ft, r.r); return;
    case 0x42: r.r = 0x3F800000u | (r.vf[fs][fsf] & 0x7FFFFFu); return;
    case 0x43: r.r = 0x3F800000u | ((r.vf[fs][fsf] ^ r.r) & 0x7FFFFFu); return;
    case 0x64: setVfAll(ft, r.p); return;
    case 0x68: setVi(it, static_cast<int32_t>(r.top & 0x3FFu)); return;
    case 0x69: setVi(it, static_cast<int32_t>(r.itop & 0x3FFu)); return;
    case 0x6C: startXgkick(vi(is)); return;
    case 0x7B: return;  // WAITP: the stepper has waited before the pair
    default: break;
    }
    // EFU codes arrive through the default above, so unassigned codes must be sorted out here;
    // otherwise they would queue a P result of 0 with latency 0.
    if (ext < 0x70 || ext > 0x7E || ext == 0x77 || ext == 0x7B) {
        reportReservedInstruction(false, word);
        return;
    }

    // EFU operations.
    uint32_t lanes[4];
    clampVuVector(r.vf[fs], lanes);
    const float x = f(lanes[0]), y = f(lanes[1]), z = f(lanes[2]), w = f(lanes[3]);
    const float v = f(a);
    // Sum of squares of x, y and z, nested in that order because the rounding depends on it; w
    // takes no part.
    const float s = std::fma(z, z, std::fma(y, y, x * x));
    float p = 0.0f;
    uint32_t latency = 0;
    switch (ext) {
    case 0x70: p = s; latency = 11; break;
    case 0x71: p = reciprocalOrZero(s); latency = 18; break;
    case 0x72: p = std::sqrt(s); latency = 18; break;
    case 0x73: p = reciprocalOrZero(std::sqrt(s)); latency = 24; break;
    case 0x74: p = x == 0.0f ? 0.0f : atanPoly(y / x); latency = 54; break;
    case 0x75: p = x == 0.0f ? 0.0f : atanPoly(z / x); latency = 54; break;
    // Adds strictly from left to right, as regrouping could round differently. The leading 0.0f
    // turns a -0 in x into +0.
    case 0x76: p = (((0.0f + x) + y) + z) + w; latency = 12; break;
    // A negative operand is passed through unchanged, where std::sqrt would give NaN.
    case 0x78: p = v >= 0.0f ? std::sqrt(v) : v; latency = 12; break;
    case 0x79: p = v < 0.0f ? v : reciprocalOrZero(std::sqrt(v)); latency = 18; break;
    case 0x7A: p = reciprocalOrZero(v); latency = 12; break;
    case 0x7C: {
        const float u = v * v;
        // Horner steps in v squared ending in 1, multiplied by v afterwards, so an operand of 0
        // gives 0.
        float t = std::fma(u, f(kSin[3]), f(kSin[2]));
        t = std::fma(u, t, f(kSin[1]));
        t = std::fma(u, t, f(kSin[0]));
        t = std::fma(u, t, 1.0f);
        p = v * t;
        latency = 29;
        break;
    }
    case 0x7D: p = atanPoly(v); latency = 54; break;
    case 0x7E: {
        float e = std::fma(v, f(kExp[5]), f(kExp[4]));
        for (int k = 3; k >= 0; --k) e = std::fma(v, e, f(kExp[k]));
        e = std::fma(v, e, 1.0f);
        // The polynomial is raised to the fourth power and then inverted, so v = 0 gives 1. If the
        // power is zero, the largest finite value is queued at once, avoiding a division by zero.
        const float sq = (e * e) * (e * e);
        if (sq == 0.0f) {
            queuePResult(kFltMax, 44);
            return;
        }
        p = 1.0f / sq;
        latency = 44;
        break;
    }
    default: break;
    }
    queuePResult(vuBitsOf(p), latency);
}
