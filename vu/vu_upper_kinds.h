#pragma once
// What each upper kind of the pair analysis (1..52, 53 reserved) does, read by the block
// interpreters and the block compiler: the operation, where its second operand comes
// from and whether it writes ACC in place of a VF register.

#include <cstdint>

enum class VuUpperOp : uint8_t { None, Add, Sub, Madd, Msub, Max, Min, Mul, Opmsub, Opmula, Itof, Ftoi, Abs, Clip, Reserved };
enum class VuUpperSrc : uint8_t { Bc, Q, I, Vec };

struct VuUpperKindDesc {
    VuUpperOp op;
    VuUpperSrc src;
    bool acc;  // writes ACC in place of a VF register
};

inline constexpr VuUpperKindDesc kVuUpperKinds[54] = {
#define VU_K(o, s, a) {VuUpperOp::o, VuUpperSrc::s, a}
    VU_K(None, Vec, false),
    VU_K(Add, Bc, false), VU_K(Sub, Bc, false), VU_K(Madd, Bc, false), VU_K(Msub, Bc, false),
    VU_K(Max, Bc, false), VU_K(Min, Bc, false), VU_K(Mul, Bc, false), VU_K(Mul, Q, false),
    VU_K(Max, I, false), VU_K(Mul, I, false), VU_K(Min, I, false), VU_K(Add, Q, false),
    VU_K(Madd, Q, false), VU_K(Add, I, false), VU_K(Madd, I, false), VU_K(Sub, Q, false),
    VU_K(Msub, Q, false), VU_K(Sub, I, false), VU_K(Msub, I, false), VU_K(Add, Vec, false),
    VU_K(Madd, Vec, false), VU_K(Mul, Vec, false), VU_K(Max, Vec, false), VU_K(Sub, Vec, false),
    VU_K(Msub, Vec, false), VU_K(Opmsub, Vec, false), VU_K(Min, Vec, false),
    VU_K(Add, Bc, true), VU_K(Sub, Bc, true), VU_K(Madd, Bc, true), VU_K(Msub, Bc, true),
    VU_K(Itof, Vec, false), VU_K(Ftoi, Vec, false), VU_K(Mul, Bc, true), VU_K(Mul, Q, true),
    VU_K(Abs, Vec, false), VU_K(Mul, I, true), VU_K(Clip, Vec, false), VU_K(Add, Q, true),
    VU_K(Madd, Q, true), VU_K(Add, I, true), VU_K(Madd, I, true), VU_K(Sub, Q, true),
    VU_K(Msub, Q, true), VU_K(Sub, I, true), VU_K(Msub, I, true), VU_K(Add, Vec, true),
    VU_K(Madd, Vec, true), VU_K(Mul, Vec, true), VU_K(Sub, Vec, true), VU_K(Msub, Vec, true),
    VU_K(Opmula, Vec, true), VU_K(Reserved, Vec, false),
#undef VU_K
};
