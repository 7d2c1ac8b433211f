// Results and MAC/status flags of FMAC operations under the PS2 float rules. The host
// computes in single precision with rounding toward zero (set by VectorUnit::execute);
// where the single result cannot tell whether the exact value overflowed or underflowed
// (a zero, a denormal, an infinity or the maximum itself), the lane is recomputed in
// double, which holds every sum and product of two singles without overflow.
#include <cmath>
#include <cstring>

#include "vu/vector_unit.h"
#include "vu/vu_float_rules.h"

namespace {

// Built anew from currentUpperWord by each function that needs it, so that word must name the
// running instruction before flags are asked for.
struct UpperOp {
    uint32_t n;     // main-group opcode, or the extended number of opcodes 0x3C..0x3F
    bool extended;  // the ACC-writing forms (ADDA, MADDA, OPMULA, ...)
    uint32_t fs, ft, bc;
};

UpperOp decodeUpper(uint32_t word) {
    UpperOp op;
    const uint32_t low = word & 0x3Fu;
    op.extended = low >= 0x3Cu;
    // Bits 6..10 move down to bits 2..6 and join the two lowest bits. A word ending in 0x2FE gives
    // 0x2C | 2 = 0x2E, the number OPMSUB has in the main group, so OPMULA differs from it only by
    // `extended`.
    op.n = op.extended ? (((word >> 4) & 0x7Cu) | (word & 3u)) : low;
    op.fs = (word >> 11) & 31u;
    op.ft = (word >> 16) & 31u;
    op.bc = word & 3u;
    return op;
}

// ADDbc, SUBbc, MULbc, MULq, MULi, ADDq, ADDi, SUBq, SUBi, ADD, MUL, SUB and their ACC forms.
bool plainAddSubMul(uint32_t n) {
    // The gaps at 0x1D and 0x1F are not arithmetic. 0x2E is left out too, so a zero lane of OPMULA
    // goes on to the exact recomputation.
    return n <= 0x07 || (n >= 0x18 && n <= 0x1C) || n == 0x1E || n == 0x20 || n == 0x22 || n == 0x24 ||
           n == 0x26 || n == 0x28 || n == 0x2A || n == 0x2C;
}

bool multiplyAccumulate(const UpperOp& op) {
    const uint32_t n = op.n;
    if (n >= 0x08 && n <= 0x0F) return true;
    if (n == 0x21 || n == 0x23 || n == 0x25 || n == 0x27 || n == 0x29 || n == 0x2D) return true;
    return n == 0x2E && !op.extended;  // OPMSUB; OPMULA has no accumulate
}

// Indexed by result lane: x takes fs[1] * ft[2], y takes fs[2] * ft[0], z takes fs[0] * ft[1].
constexpr int kOuterFs[4] = {1, 2, 0, 3};  // OPMSUB/OPMULA: y, z, x (w: itself)
constexpr int kOuterFt[4] = {2, 0, 1, 3};

// Clamping comes first, so no infinity, NaN or denormal reaches the double arithmetic; the
// conversion itself is exact.
double widen(uint32_t v) { return static_cast<double>(vuFloatOf(clampVuFloat(v))); }

uint32_t signedZero(bool negative) { return negative ? 0x80000000u : 0u; }

}  // namespace

// Zero is tested first, so a true zero never gets U, while an underflow gets Z and U together. For
// example, 2^-130 stores 0 with flags 5, and -2^128 stores 0xFF7FFFFF with flags 10.
uint8_t classifyExactLane(uint32_t& lane, double d) {
    // signbit instead of d < 0, because -0.0 must still report S.
    const bool negative = std::signbit(d);
    const uint8_t s = negative ? kLaneS : 0;
    const double magnitude = std::fabs(d);
    if (d == 0.0) {
        lane = signedZero(negative);
        return kLaneZ | s;
    }
    // Strictly greater: the maximum itself is in range. The maximum plus 2^103 truncates to the
    // maximum in single precision, and only this comparison reveals the overflow.
    if (magnitude > kVuMaxMagnitude) {
        lane = signedZero(negative) | kVuSignedMax;
        return kLaneO | s;
    }
    if (magnitude >= kVuMinNormal) return s;
    lane = signedZero(negative);
    return kLaneZ | kLaneU | s;
}

// Reads the source registers again, so it must run before the instruction's result is stored.
// Returns false, leaving `out` unset, for operations without an exact arithmetic value.
bool VectorUnit::exactUpperLane(int lane, double& out) const {
    const UpperOp op = decodeUpper(currentUpperWord);
    const VuRegisters& r = registers;
    const double a = widen(r.vf[op.fs][lane]);
    const double acc = widen(r.acc[lane]);
    const uint32_t n = op.n;
    double b;
    if (n <= 0x0F || (n >= 0x18 && n <= 0x1B))
        b = widen(r.vf[op.ft][op.bc]);
    else if (n == 0x1C || n == 0x20 || n == 0x21 || n == 0x24 || n == 0x25)
        b = widen(r.q);
    else if (n == 0x1E || n == 0x22 || n == 0x23 || n == 0x26 || n == 0x27)
        b = widen(r.i);
    else
        b = widen(r.vf[op.ft][lane]);

    switch (n) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x20: case 0x22: case 0x28:
        out = a + b;
        return true;
    case 0x04: case 0x05: case 0x06: case 0x07: case 0x24: case 0x26: case 0x2C:
        out = a - b;
        return true;
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x21: case 0x23: case 0x29:
        // The product of two 24-bit significands fits in 48 bits, so only the final sum can be
        // rounded.
        out = std::fma(a, b, acc);
        return true;
    case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x25: case 0x27: case 0x2D:
        out = std::fma(-a, b, acc);
        return true;
    case 0x18: case 0x19: case 0x1A: case 0x1B: case 0x1C: case 0x1E: case 0x2A:
        out = a * b;
        return true;
    case 0x2E: {
        // The outer products have no w component; +0.0 makes the lane a positive zero with Z
        // alone.
        if (lane == 3) {
            out = 0.0;
            return true;
        }
        const double fa = widen(r.vf[op.fs][kOuterFs[lane]]);
        const double fb = widen(r.vf[op.ft][kOuterFt[lane]]);
        out = op.extended ? fa * fb : std::fma(-fa, fb, acc);
        return true;
    }
    default:
        return false;  // MAX, MINI, ABS, CLIP, ITOF, FTOI, NOP and reserved codes
    }
}

// Settles each selected lane by the cheapest sufficient test: the result bits, then the operand
// exponents, then a recomputation in double. `result` is corrected in place; unselected lanes keep
// their bits and get no flags.
void VectorUnit::computeLaneFlags(uint32_t result[4], uint32_t destMask, uint8_t flags[4]) const {
    const UpperOp op = decodeUpper(currentUpperWord);
    const VuRegisters& r = registers;
    for (int lane = 0; lane < 4; ++lane) {
        flags[lane] = 0;
        if (!vuLaneSelected(destMask, lane)) continue;
        const uint32_t v = result[lane];
        const bool negative = (v & 0x80000000u) != 0;
        const uint8_t s = negative ? kLaneS : 0;
        const uint32_t magnitude = v & 0x7FFFFFFFu;
        const uint32_t e = vuExponent(v);
        const bool zero = magnitude == 0;
        // The maximum is excluded because rounding toward zero turns an overflow into exactly that
        // value.
        if (!zero && e != 0 && e != 255 && magnitude != kVuSignedMax) {
            flags[lane] = s;  // an ordinary result: nothing to find out
            continue;
        }
        if (zero && plainAddSubMul(op.n)) {
            const uint32_t n = op.n;
            uint32_t second;
            if (n <= 0x07 || (n >= 0x18 && n <= 0x1B))
                second = r.vf[op.ft][op.bc];
            else if (n == 0x1C || n == 0x20 || n == 0x24)
                second = r.q;
            else if (n == 0x1E || n == 0x22 || n == 0x26)
                second = r.i;
            else
                second = r.vf[op.ft][lane];
            // Exponent 66 means at least 2^-61, so a product of two such operands is at least
            // 2^-122, above the smallest normal 2^-126. A zero result is therefore a true zero and
            // needs no U.
            if (vuModerate(r.vf[op.fs][lane]) && vuModerate(second)) {
                flags[lane] = kLaneZ | s;
                continue;
            }
        }
        double d;
        if (exactUpperLane(lane, d)) {
            flags[lane] = classifyExactLane(result[lane], d);
            continue;
        }
        // Only operations that exactUpperLane rejects arrive here, so the result bits alone
        // decide.
        if (zero) {
            flags[lane] = kLaneZ | s;
        } else if (e == 0) {
            flags[lane] = kLaneZ | kLaneU | s;
            result[lane] = signedZero(negative);
        } else if (e == 255) {
            flags[lane] = kLaneO | s;
            result[lane] = signedZero(negative) | kVuSignedMax;
        } else {
            // Here the magnitude is the maximum itself, which without an exact value counts as in
            // range.
            flags[lane] = s;
        }
    }
}

// Flags of the products before accumulation, merged over the selected lanes without lane
// positions. The final sum can hide them: a product beyond the maximum may be brought back into
// range by ACC.
uint32_t VectorUnit::productFlags(uint32_t destMask) const {
    const UpperOp op = decodeUpper(currentUpperWord);
    if (!multiplyAccumulate(op)) return 0;
    const VuRegisters& r = registers;
    const bool outer = op.n == 0x2E;
    uint32_t bits = 0;
    for (int lane = 0; lane < 4; ++lane) {
        if (!vuLaneSelected(destMask, lane)) continue;
        const uint32_t a = clampVuFloat(r.vf[op.fs][outer ? kOuterFs[lane] : lane]);
        uint32_t b;
        if (op.n <= 0x0F)
            b = r.vf[op.ft][op.bc];
        else if (op.n == 0x21 || op.n == 0x25)
            b = r.q;
        else if (op.n == 0x23 || op.n == 0x27)
            b = r.i;
        else
            b = r.vf[op.ft][outer ? kOuterFt[lane] : lane];
        b = clampVuFloat(b);
        const uint32_t ea = vuExponent(a), eb = vuExponent(b);
        // Such a product lies between 2^-122 and 2^124, so it can neither underflow nor overflow
        // and only its sign matters.
        if (ea >= 66 && ea <= 188 && eb >= 66 && eb <= 188) {
            if ((a ^ b) & 0x80000000u) bits |= kLaneS;
            continue;
        }
        // Exact in double, and a zero keeps its sign: 0 * -1 sets both S and Z.
        const double p = static_cast<double>(vuFloatOf(a)) * static_cast<double>(vuFloatOf(b));
        if (std::signbit(p)) bits |= kLaneS;
        if (p == 0.0)
            bits |= kLaneZ;
        else if (std::fabs(p) > kVuMaxMagnitude)
            bits |= kLaneO;
        else if (std::fabs(p) < kVuMinNormal)
            bits |= kLaneZ | kLaneU;
    }
    return bits;
}

void VectorUnit::pushMacStatus(const uint8_t flags[4], uint32_t destMask, uint32_t productFlagBits) {
    // With no lane selected nothing is queued, so the earlier flags stay in force.
    if ((destMask & 0xF) == 0) return;
    uint32_t mac = 0, status = 0;
    for (int lane = 0; lane < 4; ++lane) {
        if (!vuLaneSelected(destMask, lane)) continue;
        // MAC keeps the flags per lane, status only their union. Z in x and Z|S in w give MAC
        // 0x0019 and status 3.
        mac |= vuMacBits(flags[lane], lane);
        status |= flags[lane];
    }
    VuFlagPipeEntry* e = claimFlagPipeEntry(cycle + 4);
    if (!e) {
        reportReservedInstruction(true, static_cast<uint32_t>(kVuFaultFlagPipeUpper));
        return;
    }
    e->mac = mac;
    e->status = status;
    e->sticky = productFlagBits;
    e->setsMac = 1;
    e->setsStatusLow = 1;
}

// The shadow holds the last four judgements of six bits, newest lowest. Shadow 0x01 followed by
// judgement 0x02 gives 0x42.
void VectorUnit::pushClipJudgement(uint32_t judgement) {
    // The next CLIP builds on the new history at once, before the flag lands.
    clipShadow = ((clipShadow << 6) | (judgement & 0x3Fu)) & 0xFFFFFFu;
    VuFlagPipeEntry* e = claimFlagPipeEntry(cycle + 4);
    if (!e) {
        reportReservedInstruction(true, static_cast<uint32_t>(kVuFaultFlagPipeClip));
        return;
    }
    // The entry carries the whole 24-bit history, not just the new six bits.
    e->clip = clipShadow;
    e->setsClip = 1;
}

namespace {

void storeLanes(uint32_t dest[4], const uint32_t value[4], uint32_t mask) {
    for (int lane = 0; lane < 4; ++lane)
        if (vuLaneSelected(mask, lane)) dest[lane] = value[lane];
}

}  // namespace

// Flags come first, from the registers as they are: a destination that is also a
// source still shows its old value to the rules.
void VectorUnit::writeVfWithFlags(int dest, const uint32_t result[4], uint32_t destMask) {
    // A working copy, since computeLaneFlags rewrites lanes that overflowed or underflowed and
    // `result` is const.
    alignas(16) uint32_t value[4];
    std::memcpy(value, result, sizeof(value));
    if (preciseMode) {
        uint8_t flags[4];
        computeLaneFlags(value, destMask, flags);
        pushMacStatus(flags, destMask, productFlags(destMask));
    }
    // Only the store is skipped for register 0; in precise mode its flags have already been
    // queued.
    if (dest > 0 && dest < 32) storeLanes(registers.vf[dest], value, destMask);  // VF0 is constant
}

void VectorUnit::writeAccWithFlags(const uint32_t result[4], uint32_t destMask) {
    alignas(16) uint32_t value[4];
    std::memcpy(value, result, sizeof(value));
    if (preciseMode) {
        uint8_t flags[4];
        // Must precede the store below: the accumulating forms read the old ACC as their addend
        // when a lane is recomputed.
        computeLaneFlags(value, destMask, flags);
        pushMacStatus(flags, destMask, productFlags(destMask));
    }
    storeLanes(registers.acc, value, destMask);
}
