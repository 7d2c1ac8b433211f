#pragma once
// The guest's VU0 vector and matrix library, computed on the host in single precision
// (VU0 itself is not involved). Vectors are four floats (16 bytes), matrices sixteen
// floats stored by rows (row 3 the translation), row-vector convention: v' = v x M, and
// A x B applies A first. Operands are read whole through the length-checked guest
// pointer and results written whole; a stub whose operand does not translate writes
// nothing. Matrix inputs marked "copied" are read into host buffers first, so the
// output may be one of them.
//
// Float-to-int conversions truncate toward zero; a value outside the int32 range, and
// NaN, gives 0x80000000 (as the hardware's conversion does), never a C++ cast of an
// out-of-range value. Reciprocals of 0 and NaN are 0; lengths not above 1e-6 scale by 0.

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

int32_t vu0FloatToInt(float f);
void vu0HostUnitMatrix(float out[16]);
void vu0HostMulMatrix(const float a[16], const float b[16], float out[16]);  // out = a x b

#define LQ_VU0_STUBS(X)                                                                                          \
    X(sceVu0AddVector) X(sceVu0SubVector) X(sceVu0MulVector) X(sceVu0ScaleVector) X(sceVu0ScaleVectorXYZ)       \
    X(sceVu0DivVector) X(sceVu0DivVectorXYZ) X(sceVu0InterVector) X(sceVu0InterVectorXYZ) X(sceVu0ClampVector) \
    X(sceVu0CopyVector) X(sceVu0CopyVectorXYZ) X(sceVu0InnerProduct) X(sceVu0OuterProduct) X(sceVu0Normalize)  \
    X(sceVu0FTOI0Vector) X(sceVu0FTOI4Vector) X(sceVu0ITOF0Vector) X(sceVu0ITOF4Vector) X(sceVu0UnitMatrix)    \
    X(sceVu0CopyMatrix) X(sceVu0TransposeMatrix) X(sceVu0RowsToMatrix) X(sceVu0TransMatrix) X(sceVu0MulMatrix) \
    X(sceVu0ApplyMatrix) X(sceVu0InverseMatrix) X(sceVu0RotMatrixX) X(sceVu0RotMatrixY) X(sceVu0RotMatrixZ)    \
    X(sceVu0RotMatrix) X(sceVu0SinCos) X(sceVu0CameraMatrix) X(sceVu0NormalLightMatrix)                        \
    X(sceVu0DropShadowMatrix) X(sceVu0ViewScreenMatrix) X(sceVu0RotTransPers) X(sceVu0RotTransPersN)           \
    X(sceVu0ClipScreen) X(sceVu0ClipScreen3) X(sceVu0ClipAll)

#define LQ_DECLARE_VU0_STUB(name) void name(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
LQ_VU0_STUBS(LQ_DECLARE_VU0_STUB)
#undef LQ_DECLARE_VU0_STUB

}  // namespace ps2_stubs
