// Random FMAC lanes against GNU MPFR. MPFR computes what the rules compute, not the
// exact value: the host result as an IEEE single (24 bits with subnormals) rounded
// toward zero, and the recomputation at 53 bits rounded toward zero (one rounding for
// the fused forms). The expected lane and flags then follow the rules' classification
// of those two numbers. This file is built with -frounding-math so that its own single
// arithmetic runs under the rounding mode set here, as the executors' does.
#include <mpfr.h>
#include <xmmintrin.h>

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <random>
#include <string>

#include "tests/vu/vu_test_support.h"
#include "vu/vu_float_rules.h"

using namespace vutest;

namespace {

enum class Kind { Add, Sub, Mul, Madd, Msub };
enum class Second { FtLane, FtBc, Q, I };

struct OpCase {
    const char* name;
    uint32_t word;  // dest xyzw, fs = 1, ft = 2, fd = 3
    Kind kind;
    Second second;
    bool plain;  // in the set whose zero results from moderate operands are taken as they are
};

inline void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

uint32_t mainOp(uint32_t op) { return op | (3u << 6) | (1u << 11) | (2u << 16) | (0xFu << 21); }
uint32_t extOp(uint32_t ext) { return (ext & 3) | 0x3C | ((ext >> 2) << 6) | (1u << 11) | (2u << 16) | (0xFu << 21); }

// An operand pattern that often lands on the interesting exponents.
uint32_t randomOperand(std::mt19937& rng) {
    const uint32_t sign = (rng() & 1) << 31;
    const uint32_t mantissa = (rng() % 4 == 0) ? 0u : (rng() & 0x7FFFFF);
    uint32_t exponent;
    switch (rng() % 8) {
    case 0: exponent = 0; break;
    case 1: exponent = 255; break;
    case 2: exponent = 1 + rng() % 40; break;
    case 3: exponent = 41 + rng() % 40; break;
    case 4: exponent = 180 + rng() % 75; break;
    case 5: exponent = 250 + rng() % 5; break;
    default: exponent = 1 + rng() % 254; break;
    }
    return sign | (exponent << 23) | mantissa;
}

// IEEE single, rounded toward zero, with subnormals.
class SingleRange {
public:
    SingleRange() : emin_(mpfr_get_emin()), emax_(mpfr_get_emax()) {
        mpfr_set_emin(-148);
        mpfr_set_emax(128);
    }
    ~SingleRange() {
        mpfr_set_emin(emin_);
        mpfr_set_emax(emax_);
    }

private:
    mpfr_exp_t emin_, emax_;
};

struct Mp {
    mpfr_t v;
    explicit Mp(mpfr_prec_t prec) { mpfr_init2(v, prec); }
    ~Mp() { mpfr_clear(v); }
};

// r = a op b (op c), rounded toward zero at `prec` bits; single: with the single range.
template <typename Fn>
void compute(mpfr_t out, Fn&& fn, bool single) {
    if (single) {
        SingleRange range;
        int t = fn(out);
        t = mpfr_check_range(out, t, MPFR_RNDZ);
        mpfr_subnormalize(out, t, MPFR_RNDZ);
    } else {
        fn(out);
    }
}

struct Reference {
    uint32_t host;  // the single result
    double exact;   // the 53-bit recomputation
};

Reference reference(Kind kind, uint32_t a, uint32_t b, uint32_t c) {
    Mp A(24), B(24), C(24), NegA(24);
    mpfr_set_flt(A.v, vuFloatOf(a), MPFR_RNDN);
    mpfr_set_flt(B.v, vuFloatOf(b), MPFR_RNDN);
    mpfr_set_flt(C.v, vuFloatOf(c), MPFR_RNDN);
    mpfr_neg(NegA.v, A.v, MPFR_RNDN);
    auto op = [&](mpfr_t out) -> int {
        switch (kind) {
        case Kind::Add: return mpfr_add(out, A.v, B.v, MPFR_RNDZ);
        case Kind::Sub: return mpfr_sub(out, A.v, B.v, MPFR_RNDZ);
        case Kind::Mul: return mpfr_mul(out, A.v, B.v, MPFR_RNDZ);
        case Kind::Madd: return mpfr_fma(out, A.v, B.v, C.v, MPFR_RNDZ);
        case Kind::Msub: return mpfr_fma(out, NegA.v, B.v, C.v, MPFR_RNDZ);
        }
        return 0;
    };
    Mp r(24), d(53);
    compute(r.v, op, true);
    compute(d.v, op, false);
    Reference ref;
    ref.host = vuBitsOf(mpfr_get_flt(r.v, MPFR_RNDZ));
    ref.exact = mpfr_get_d(d.v, MPFR_RNDZ);
    return ref;
}

// The host's own single arithmetic under the run's control word.
uint32_t hostResult(Kind kind, uint32_t a, uint32_t b, uint32_t c) {
    const float fa = vuFloatOf(a), fb = vuFloatOf(b), fc = vuFloatOf(c);
    switch (kind) {
    case Kind::Add: return vuBitsOf(fa + fb);
    case Kind::Sub: return vuBitsOf(fa - fb);
    case Kind::Mul: return vuBitsOf(fa * fb);
    case Kind::Madd: return vuBitsOf(std::fma(fa, fb, fc));
    case Kind::Msub: return vuBitsOf(std::fma(-fa, fb, fc));
    }
    return 0;
}

bool moderate(uint32_t v) {
    const uint32_t e = (v >> 23) & 0xFF;
    return e == 0 || (e >= 66 && e <= 188);
}

// The classification written out from the rules, on the reference numbers.
uint8_t expectedLane(const OpCase& op, uint32_t rawA, uint32_t rawB, const Reference& ref, uint32_t& stored) {
    const uint32_t r = ref.host;
    const uint32_t e = (r >> 23) & 0xFF, magnitude = r & 0x7FFFFFFF;
    const uint8_t rs = (r >> 31) ? 2 : 0;
    stored = r;
    if (magnitude != 0 && e != 0 && e != 255 && magnitude != 0x7F7FFFFF) return rs;
    if (magnitude == 0 && op.plain && moderate(rawA) && moderate(rawB)) return 1 | rs;
    const double d = ref.exact;
    const bool negative = std::signbit(d);
    const uint8_t s = negative ? 2 : 0;
    const uint32_t zero = negative ? 0x80000000u : 0u;
    if (d == 0) {
        stored = zero;
        return 1 | s;
    }
    if (std::fabs(d) > 3.4028234663852886e38) {
        stored = zero | 0x7F7FFFFF;
        return 8 | s;
    }
    if (std::fabs(d) >= std::ldexp(1.0, -126)) return s;
    stored = zero;
    return 1 | 4 | s;
}

uint32_t expectedProductFlags(uint32_t a, uint32_t b) {
    const uint32_t ea = (a >> 23) & 0xFF, eb = (b >> 23) & 0xFF;
    if (ea >= 66 && ea <= 188 && eb >= 66 && eb <= 188) return ((a ^ b) >> 31) ? 2 : 0;
    Mp p(53), A(24), B(24);
    mpfr_set_flt(A.v, vuFloatOf(a), MPFR_RNDN);
    mpfr_set_flt(B.v, vuFloatOf(b), MPFR_RNDN);
    mpfr_mul(p.v, A.v, B.v, MPFR_RNDZ);  // exact: 48 bits
    uint32_t bits = mpfr_signbit(p.v) ? 2 : 0;
    const double v = std::fabs(mpfr_get_d(p.v, MPFR_RNDZ));
    if (v == 0)
        bits |= 1;
    else if (v > 3.4028234663852886e38)
        bits |= 8;
    else if (v < std::ldexp(1.0, -126))
        bits |= 1 | 4;
    return bits;
}

class MpfrLanes : public testing::TestWithParam<OpCase> {};

TEST_P(MpfrLanes, MatchTheRulesOnRandomOperands) {
    const OpCase op = GetParam();
    std::mt19937 rng(0x5EED0000u ^ op.word);
    VectorUnit vu(1);
    MxcsrGuard rounding(0x6000);
    int hostMismatches = 0, failures = 0;
    for (int iteration = 0; iteration < 4000 && failures < 10; ++iteration) {
        VuRegisters& r = vu.regs();
        for (int lane = 0; lane < 4; ++lane) {
            r.vf[1][lane] = randomOperand(rng);
            r.vf[2][lane] = randomOperand(rng);
            r.acc[lane] = randomOperand(rng);
        }
        // Near-cancellations make the zero and tiny results common.
        if (rng() % 4 == 0) r.vf[2][0] = r.vf[1][0] ^ ((op.kind == Kind::Add) ? 0x80000000u : 0u);
        r.q = randomOperand(rng);
        r.i = randomOperand(rng);
        const uint32_t bc = op.word & 3;
        vu.currentUpperWord = op.word;

        uint32_t host[4], stored[4], mac = 0, status = 0, sticky = 0;
        for (int lane = 0; lane < 4; ++lane) {
            const uint32_t rawA = r.vf[1][lane];
            uint32_t rawB = r.vf[2][lane];
            if (op.second == Second::FtBc) rawB = r.vf[2][bc];
            if (op.second == Second::Q) rawB = r.q;
            if (op.second == Second::I) rawB = r.i;
            const uint32_t a = clampVuFloat(rawA), b = clampVuFloat(rawB), c = clampVuFloat(r.acc[lane]);
            const Reference ref = reference(op.kind, a, b, c);
            host[lane] = hostResult(op.kind, a, b, c);
            if (host[lane] != ref.host) ++hostMismatches;
            const uint8_t flags = expectedLane(op, rawA, rawB, ref, stored[lane]);
            mac |= vuMacBits(flags, lane);
            status |= flags;
            if (op.kind == Kind::Madd || op.kind == Kind::Msub) sticky |= expectedProductFlags(a, b);
        }
        const uint32_t fsBefore[4] = {r.vf[1][0], r.vf[1][1], r.vf[1][2], r.vf[1][3]};
        vu.flagPipeMask = 0;
        vu.writeVfWithFlags(3, host, 0xF);
        bool ok = vu.flagPipeMask == 1 && vu.flagPipe[0].mac == mac && vu.flagPipe[0].status == status &&
                  vu.flagPipe[0].sticky == sticky;
        for (int lane = 0; lane < 4; ++lane) ok = ok && r.vf[3][lane] == stored[lane];
        if (!ok) {
            ++failures;
            ADD_FAILURE() << std::hex << "fs " << fsBefore[0] << " " << fsBefore[1] << " " << fsBefore[2] << " "
                          << fsBefore[3] << " ft " << r.vf[2][0] << " " << r.vf[2][1] << " " << r.vf[2][2] << " "
                          << r.vf[2][3] << " acc " << r.acc[0] << " q " << r.q << " i " << r.i << " -> mac "
                          << vu.flagPipe[0].mac << " want " << mac << ", status " << vu.flagPipe[0].status
                          << " want " << status << ", sticky " << vu.flagPipe[0].sticky << " want " << sticky
                          << ", x " << r.vf[3][0] << " want " << stored[0];
        }
    }
    // The host's single arithmetic under round-toward-zero is what MPFR says it is.
    EXPECT_EQ(hostMismatches, 0);
}

// The fast-mode reference: the single result of MPFR with tiny results flushed to the
// signed zero (inputs are already flushed by the clamp). Under rounding toward zero a
// result is tiny before rounding exactly when it is tiny after it.
uint32_t flushedReference(Kind kind, uint32_t a, uint32_t b, uint32_t c) {
    const uint32_t r = reference(kind, a, b, c).host;
    return ((r >> 23) & 0xFF) == 0 ? (r & 0x80000000u) : r;
}

// executeUpper itself, on the same random operands, in precise mode (stored lanes and
// flags as the rules give them) and in fast mode (FTZ and DAZ, no flags).
TEST_P(MpfrLanes, ExecuteUpperMatchesInBothModes) {
    const OpCase op = GetParam();
    const bool toAcc = (op.word & 0x3F) >= 0x3C;
    std::mt19937 rng(0xE0E0u ^ op.word);
    int failures = 0;
    for (bool precise : {true, false}) {
        MxcsrGuard rounding(precise ? 0x6000 : 0xE040);
        for (int iteration = 0; iteration < 2000 && failures < 10; ++iteration) {
            VectorUnit vu(1);
            vu.preciseMode = precise ? 1 : 0;
            VuRegisters& r = vu.regs();
            for (int lane = 0; lane < 4; ++lane) {
                r.vf[1][lane] = randomOperand(rng);
                r.vf[2][lane] = randomOperand(rng);
                r.acc[lane] = randomOperand(rng);
            }
            if (rng() % 4 == 0) r.vf[2][0] = r.vf[1][0] ^ ((op.kind == Kind::Add) ? 0x80000000u : 0u);
            r.q = randomOperand(rng);
            r.i = randomOperand(rng);
            const uint32_t bc = op.word & 3;
            uint32_t stored[4], mac = 0, status = 0, sticky = 0;
            for (int lane = 0; lane < 4; ++lane) {
                const uint32_t rawA = r.vf[1][lane];
                uint32_t rawB = r.vf[2][lane];
                if (op.second == Second::FtBc) rawB = r.vf[2][bc];
                if (op.second == Second::Q) rawB = r.q;
                if (op.second == Second::I) rawB = r.i;
                const uint32_t a = clampVuFloat(rawA), b = clampVuFloat(rawB), c = clampVuFloat(r.acc[lane]);
                if (precise) {
                    const uint8_t flags = expectedLane(op, rawA, rawB, reference(op.kind, a, b, c), stored[lane]);
                    mac |= vuMacBits(flags, lane);
                    status |= flags;
                    if (op.kind == Kind::Madd || op.kind == Kind::Msub) sticky |= expectedProductFlags(a, b);
                } else {
                    stored[lane] = flushedReference(op.kind, a, b, c);
                }
            }
            vu.executeUpper(op.word);
            const uint32_t* out = toAcc ? r.acc : r.vf[3];
            bool ok = precise ? (vu.flagPipeMask == 1 && vu.flagPipe[0].mac == mac && vu.flagPipe[0].status == status &&
                                 vu.flagPipe[0].sticky == sticky)
                              : vu.flagPipeMask == 0;
            for (int lane = 0; lane < 4; ++lane) ok = ok && out[lane] == stored[lane];
            if (!ok) {
                ++failures;
                ADD_FAILURE() << std::hex << (precise ? "precise" : "fast") << " fs.x " << r.vf[1][0] << " ft.x "
                              << r.vf[2][0] << " -> x " << out[0] << " want " << stored[0] << " mac "
                              << vu.flagPipe[0].mac << " want " << mac;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, MpfrLanes,
    testing::Values(OpCase{"Add", mainOp(0x28), Kind::Add, Second::FtLane, true},
                    OpCase{"Sub", mainOp(0x2C), Kind::Sub, Second::FtLane, true},
                    OpCase{"Mul", mainOp(0x2A), Kind::Mul, Second::FtLane, true},
                    OpCase{"AddBcY", mainOp(0x01), Kind::Add, Second::FtBc, true},
                    OpCase{"SubBcW", mainOp(0x07), Kind::Sub, Second::FtBc, true},
                    OpCase{"MulBcZ", mainOp(0x1A), Kind::Mul, Second::FtBc, true},
                    OpCase{"MulQ", mainOp(0x1C), Kind::Mul, Second::Q, true},
                    OpCase{"AddI", mainOp(0x22), Kind::Add, Second::I, true},
                    OpCase{"Madd", mainOp(0x29), Kind::Madd, Second::FtLane, false},
                    OpCase{"Msub", mainOp(0x2D), Kind::Msub, Second::FtLane, false},
                    OpCase{"MaddBcX", mainOp(0x08), Kind::Madd, Second::FtBc, false},
                    OpCase{"MsubI", mainOp(0x27), Kind::Msub, Second::I, false},
                    OpCase{"MaddQ", mainOp(0x21), Kind::Madd, Second::Q, false},
                    OpCase{"Adda", extOp(0x28), Kind::Add, Second::FtLane, true},
                    OpCase{"MulaBcW", extOp(0x1B), Kind::Mul, Second::FtBc, true},
                    OpCase{"Msuba", extOp(0x2D), Kind::Msub, Second::FtLane, false}),
    [](const testing::TestParamInfo<OpCase>& i) { return std::string(i.param.name); });

// DIV, SQRT and RSQRT on random operands against MPFR: single precision toward zero
// (RSQRT rounds the root, then the quotient), brought into the PS2 range as Q is.
TEST(MpfrDivision, QMatchesInBothModes) {
    std::mt19937 rng(0xD1Du);
    int failures = 0;
    for (uint32_t control : {0x6000u, 0xE040u}) {
        MxcsrGuard rounding(control);
        for (int n = 0; n < 3000 && failures < 10; ++n) {
            const uint32_t a = clampVuFloat(randomOperand(rng)), b = clampVuFloat(randomOperand(rng));
            const int which = n % 3;
            uint32_t want;
            if ((b & 0x7FFFFFFF) == 0 && which != 1) {
                want = (which == 0 ? ((a ^ b) & 0x80000000u) : (a & 0x80000000u)) | 0x7F7FFFFFu;
            } else {
                SingleRange range;
                Mp A(24), B(24), R(24);
                mpfr_set_flt(A.v, vuFloatOf(a), MPFR_RNDN);
                mpfr_set_flt(B.v, vuFloatOf(b), MPFR_RNDN);
                int t;
                if (which == 0) {
                    t = mpfr_div(R.v, A.v, B.v, MPFR_RNDZ);
                } else {
                    mpfr_abs(B.v, B.v, MPFR_RNDN);
                    t = mpfr_sqrt(R.v, B.v, MPFR_RNDZ);
                    t = mpfr_subnormalize(R.v, mpfr_check_range(R.v, t, MPFR_RNDZ), MPFR_RNDZ);
                    if (which == 2) t = mpfr_div(R.v, A.v, R.v, MPFR_RNDZ);
                }
                t = mpfr_check_range(R.v, t, MPFR_RNDZ);
                mpfr_subnormalize(R.v, t, MPFR_RNDZ);
                want = clampVuFloat(vuBitsOf(mpfr_get_flt(R.v, MPFR_RNDZ)));
            }
            VectorUnit vu(1);
            vu.regs().vf[1][0] = a;
            vu.regs().vf[2][3] = b;
            static constexpr uint32_t kExt[3] = {0x38, 0x39, 0x3A};
            // fs = 1 (x), ft = 2 (w): fsf 0, ftf 3.
            const uint32_t word = (0x40u << 25) | (3u << 23) | (2u << 16) | (1u << 11) | ((kExt[which] >> 2) << 6) |
                                  0x3Cu | (kExt[which] & 3u);
            vu.executeLowerWord(word);
            if (vu.qPending.value != want) {
                ++failures;
                ADD_FAILURE() << std::hex << "op " << which << " a " << a << " b " << b << " -> " << vu.qPending.value
                              << " want " << want << " mxcsr " << control;
            }
        }
    }
}

// The example the exact value would get wrong: d rounds to the maximum, so no O flag.
TEST(MpfrLanes, AddingOneToTheMaximumIsNoOverflow) {
    const Reference ref = reference(Kind::Add, 0x7F7FFFFF, 0x3F800000, 0);
    EXPECT_EQ(ref.host, 0x7F7FFFFFu);
    EXPECT_EQ(ref.exact, 3.4028234663852886e38);
    VectorUnit vu(1);
    MxcsrGuard rounding(0x6000);
    vu.regs().vf[1][0] = 0x7F7FFFFF;
    vu.regs().vf[2][0] = 0x3F800000;
    vu.currentUpperWord = mainOp(0x28) & ~(7u << 21);  // ADD.x
    const uint32_t host[4] = {0x7F7FFFFF};
    vu.writeVfWithFlags(3, host, 8);
    EXPECT_EQ(vu.flagPipe[0].mac, 0u);
    EXPECT_EQ(vu.regs().vf[3][0], 0x7F7FFFFFu);
}

}  // namespace
