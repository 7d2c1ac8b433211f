// The upper (FMAC) instruction set, executed straight on the register file. Operands
// come through the float rules' clamp; arithmetic is host single precision under the
// run's control word (toward zero; fast mode also flushes), multiply-adds fused.
#include <cmath>
#include <cstring>

#include "vu/vector_unit.h"
#include "vu/vu_float_rules.h"
#include "vu/vu_upper_rules.h"

namespace {

enum class UpperOp : uint8_t { Add, Sub, Madd, Msub, Max, Min, Mul, Opmsub, Opmula, Itof, Ftoi, Abs, Clip, Nop, Reserved };

// The operation of a main-group opcode (0..0x2F) or of an extended number.
UpperOp classify(uint32_t n, bool extended) {
    // Extended numbers that differ from the main group must leave first, since the shared tests
    // below would misread them: 0x1D is Abs here but Max in the main group.
    if (extended) {
        if (n >= 0x10 && n <= 0x13) return UpperOp::Itof;
        if (n >= 0x14 && n <= 0x17) return UpperOp::Ftoi;
        switch (n) {
        case 0x1D: return UpperOp::Abs;
        case 0x1F: return UpperOp::Clip;
        case 0x2B: return UpperOp::Reserved;
        case 0x2E: return UpperOp::Opmula;
        case 0x2F: case 0x30: return UpperOp::Nop;
        default: break;
        }
        if (n > 0x30) return UpperOp::Reserved;
    } else if (n >= 0x30) {
        return UpperOp::Reserved;
    }
    // Each range test relies on the earlier ones having returned. For example, 0x05 fails the
    // first test and matches n <= 0x07, giving Sub.
    if (n <= 0x03 || n == 0x20 || n == 0x22 || n == 0x28) return UpperOp::Add;
    if (n <= 0x07 || n == 0x24 || n == 0x26 || n == 0x2C) return UpperOp::Sub;
    if (n <= 0x0B || n == 0x21 || n == 0x23 || n == 0x29) return UpperOp::Madd;
    if (n <= 0x0F || n == 0x25 || n == 0x27 || n == 0x2D) return UpperOp::Msub;
    if (n <= 0x13 || n == 0x1D || n == 0x2B) return UpperOp::Max;
    if (n <= 0x17 || n == 0x1F || n == 0x2F) return UpperOp::Min;
    if (n == 0x2E) return UpperOp::Opmsub;
    return UpperOp::Mul;  // 0x18..0x1C, 0x1E, 0x2A
}

constexpr int kOuterFs[3] = {1, 2, 0};  // OPMSUB/OPMULA: x = fs.y * ft.z, y = fs.z * ft.x, z = fs.x * ft.y
constexpr int kOuterFt[3] = {2, 0, 1};

float f(uint32_t bits) { return vuFloatOf(bits); }

}  // namespace

// Decodes the word, gathers clamped operands, computes all four lanes into a buffer and writes
// those selected by dest. Clip, conversions, Abs, Max and Min return early and so bypass the
// flag-setting writers at the end.
void VectorUnit::executeUpper(uint32_t word) {
    currentUpperWord = word;
    const uint32_t low = word & 0x3Fu;
    const bool extended = low >= 0x3Cu;
    // An extended number joins word bits 10..6 with bits 1..0. Low bits 0x1FF give 0x1C | 3 =
    // 0x1F, which is Clip.
    const uint32_t n = extended ? (((word >> 4) & 0x7Cu) | (word & 3u)) : low;
    const UpperOp op = classify(n, extended);
    if (op == UpperOp::Nop) return;
    if (op == UpperOp::Reserved) {
        reportReservedInstruction(true, word);
        return;
    }
    const uint32_t dest = (word >> 21) & 0xFu;
    // Fields overlap: in the extended form the fd bits are part of the opcode number, and bc is
    // also the opcode's low two bits.
    const uint32_t ft = (word >> 16) & 31u, fs = (word >> 11) & 31u, fd = (word >> 6) & 31u, bc = word & 3u;
    VuRegisters& r = registers;

    if (op == UpperOp::Clip) {
        // Takes both registers unclamped and ignores dest; the limit is always ft.w.
        pushClipJudgement(vuClipJudgement(r.vf[fs], r.vf[ft][3]));
        return;
    }

    alignas(16) uint32_t result[4] = {};
    if (op == UpperOp::Itof || op == UpperOp::Ftoi || op == UpperOp::Abs) {
        if (op == UpperOp::Itof) {
            // The source lanes are integers, so they skip the float clamp, which could alter their
            // bits. With n = 0x11 the scale is 1/16, and integer 32 becomes 2.0.
            vuItof(r.vf[fs], n, result);
        } else if (op == UpperOp::Ftoi) {
            uint32_t in[4];
            clampVuVector(r.vf[fs], in);
            vuFtoi(in, n, result);
        } else {
            for (int lane = 0; lane < 4; ++lane) result[lane] = clampVuFloat(r.vf[fs][lane]) & 0x7FFFFFFFu;
        }
        // These operations write ft, since fd holds opcode bits. Register 0 is constant, so a
        // write to it is dropped.
        if (ft != 0)
            for (int lane = 0; lane < 4; ++lane)
                if (vuLaneSelected(dest, lane)) r.vf[ft][lane] = result[lane];
        return;
    }

    // The second operand of each lane: ft.bc, Q, I or ft itself.
    uint32_t second[4];
    // Broadcast forms repeat one lane of ft: n = 0x02 gives bc = 2, so every lane uses ft.z.
    if (n <= 0x1B) {
        for (uint32_t& s : second) s = clampVuFloat(r.vf[ft][bc]);
    } else if (n == 0x1C || n == 0x20 || n == 0x21 || n == 0x24 || n == 0x25) {
        for (uint32_t& s : second) s = clampVuFloat(r.q);
    } else if (n == 0x1D || n == 0x1E || n == 0x1F || n == 0x22 || n == 0x23 || n == 0x26 || n == 0x27) {
        for (uint32_t& s : second) s = clampVuFloat(r.i);
    } else {
        for (int lane = 0; lane < 4; ++lane) second[lane] = clampVuFloat(r.vf[ft][lane]);
    }
    uint32_t a[4], acc[4];
    // Operands are copied before any write, so a destination equal to fs, or ACC itself, cannot
    // feed a new lane back into the calculation.
    clampVuVector(r.vf[fs], a);
    clampVuVector(r.acc, acc);

    switch (op) {
    case UpperOp::Add:
        for (int k = 0; k < 4; ++k) result[k] = vuBitsOf(f(a[k]) + f(second[k]));
        break;
    case UpperOp::Sub:
        for (int k = 0; k < 4; ++k) result[k] = vuBitsOf(f(a[k]) - f(second[k]));
        break;
    case UpperOp::Mul:
        for (int k = 0; k < 4; ++k) result[k] = vuBitsOf(f(a[k]) * f(second[k]));
        break;
    case UpperOp::Madd:
        for (int k = 0; k < 4; ++k) result[k] = vuBitsOf(std::fma(f(a[k]), f(second[k]), f(acc[k])));
        break;
    case UpperOp::Msub:
        // Negating fs yields acc - fs * ft with a single rounding.
        for (int k = 0; k < 4; ++k) result[k] = vuBitsOf(std::fma(-f(a[k]), f(second[k]), f(acc[k])));
        break;
    case UpperOp::Opmsub:
    case UpperOp::Opmula: {
        uint32_t b[4];
        clampVuVector(r.vf[ft], b);
        for (int k = 0; k < 3; ++k) {
            const float x = f(a[kOuterFs[k]]), y = f(b[kOuterFt[k]]);
            // Opmula followed by Opmsub with the operands swapped forms a cross product. For
            // (1,0,0) and (0,1,0), the first leaves z = 1 in ACC and the second subtracts 0 * 0,
            // giving z = 1.
            result[k] = vuBitsOf(op == UpperOp::Opmsub ? std::fma(-x, y, f(acc[k])) : x * y);
        }
        result[3] = 0;
        break;
    }
    case UpperOp::Max:
    case UpperOp::Min:
        vuMaxMini(op == UpperOp::Max, a, second, result);
        // Max and Min occur only in the main group by this point, so fd is a real register field.
        if (fd != 0)
            for (int k = 0; k < 4; ++k)
                if (vuLaneSelected(dest, k)) r.vf[fd][k] = result[k];
        return;
    default:
        return;
    }

    // The extended arithmetic forms target ACC; main-group ones target fd. Both pass dest on, so
    // unselected lanes of result are computed but masked.
    if (extended)
        writeAccWithFlags(result, dest);
    else
        writeVfWithFlags(static_cast<int>(fd), result, dest);
}
