/*
 * Runs the guest's vector and matrix library as plain host float arithmetic. A stub copies its
 * operands from guest memory into locals, computes, then writes the result, so a destination may
 * overlap a source. If an operand cannot be read, nothing is written, and most stubs still return
 * 0 in v0. Vectors are rows multiplied from the left, with matrices stored row after row and the
 * translation in elements 12 to 14; the rotation, camera and projection code all depends on that
 * convention.
 */
#include "stubs/sce/vu0_stubs.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <mutex>

#include "runtime/guest_stub.h"
#include "stubs/stub_memory.h"

namespace ps2_stubs {
namespace {

// Copied to and from guest memory as one 16-byte block, so the four floats must stay in this order
// with nothing added.
struct V4 {
    float x = 0, y = 0, z = 0, w = 0;
};
using M4 = float[16];

// Vectors of this length or shorter count as having no direction and become zero instead of being
// blown up by the division.
constexpr float kLengthGuard = 1e-6f;

uint32_t a(const R5900Context& ctx, int slot) { return argU32(ctx, slot); }

// On failure the output is left untouched, so callers must test the result before using it.
bool readBytes(uint8_t* rdram, uint32_t address, void* out, uint32_t n) {
    const uint8_t* p = guestToHostPointer(rdram, address, n);
    if (!p) return false;
    std::memcpy(out, p, n);
    return true;
}
bool writeBytes(uint8_t* rdram, uint32_t address, const void* in, uint32_t n) {
    uint8_t* p = guestToHostPointer(rdram, address, n);
    if (!p) return false;
    std::memcpy(p, in, n);
    return true;
}
bool readV(uint8_t* rdram, uint32_t address, V4& v) { return readBytes(rdram, address, &v, 16); }
// The write result is dropped here and in writeM: a bad destination address simply leaves guest
// memory unchanged.
void writeV(uint8_t* rdram, uint32_t address, const V4& v) { writeBytes(rdram, address, &v, 16); }
// An M4 parameter is really a pointer, so sizeof would give the pointer size; the 64 bytes have to
// be spelled out.
bool readM(uint8_t* rdram, uint32_t address, M4 m) { return readBytes(rdram, address, m, 64); }
void writeM(uint8_t* rdram, uint32_t address, const M4 m) { writeBytes(rdram, address, m, 64); }

void done(R5900Context& ctx) { ctx.gpr[r5900::kRegV0] = GuestQuad{0, 0}; }

// Zero and NaN fail both comparisons and give 0, so dividing by them yields zeros rather than
// infinities or NaN.
float recipOrZero(float d) { return (d < 0.0f || d > 0.0f) ? 1.0f / d : 0.0f; }
float scaleForLength(float len) { return len > kLengthGuard ? 1.0f / len : 0.0f; }

// Row vector times matrix: with a unit matrix whose m[12] is 10, the point (1, 2, 3, 1) becomes
// (11, 2, 3, 1), while w = 0 would leave out the translation.
V4 transform(const V4& v, const M4 m) {
    return {v.x * m[0] + v.y * m[4] + v.z * m[8] + v.w * m[12], v.x * m[1] + v.y * m[5] + v.z * m[9] + v.w * m[13],
            v.x * m[2] + v.y * m[6] + v.z * m[10] + v.w * m[14], v.x * m[3] + v.y * m[7] + v.z * m[11] + v.w * m[15]};
}
V4 cross(const V4& p, const V4& q) { return {p.y * q.z - p.z * q.y, p.z * q.x - p.x * q.z, p.x * q.y - p.y * q.x, 0}; }
float dot3(const V4& p, const V4& q) { return p.x * q.x + p.y * q.y + p.z * q.z; }
float length3(const V4& v) { return std::sqrt(dot3(v, v)); }
V4 scaled3(const V4& v, float s) { return {v.x * s, v.y * s, v.z * s, 0}; }

// Two-operand vector stubs: v(a0) = f(v(a1), v(a2)).
template <typename F>
void binary(uint8_t* rdram, R5900Context& ctx, F f) {
    // Both operands are held in locals before f runs, so a0 may equal a1 or a2.
    V4 p, q;
    if (readV(rdram, a(ctx, 1), p) && readV(rdram, a(ctx, 2), q)) writeV(rdram, a(ctx, 0), f(p, q));
    done(ctx);
}
// One vector and f12.
template <typename F>
void withScalar(uint8_t* rdram, R5900Context& ctx, F f) {
    V4 p;
    if (readV(rdram, a(ctx, 1), p)) writeV(rdram, a(ctx, 0), f(p, ctx.fpr[12]));
    done(ctx);
}

// m(a0) = m(a1) x R, the input copied first.
void rotate(uint8_t* rdram, R5900Context& ctx, const M4 r) {
    // With row vectors, putting R on the right applies it after the transform already in m(a1).
    M4 m, out;
    if (readM(rdram, a(ctx, 1), m)) {
        vu0HostMulMatrix(m, r, out);
        writeM(rdram, a(ctx, 0), out);
    }
    done(ctx);
}
// A positive quarter turn takes the y axis to z. The unit matrix supplies the twelve elements that
// the rotation leaves alone.
void rotX(M4 r, float angle) {
    vu0HostUnitMatrix(r);
    const float c = std::cos(angle), s = std::sin(angle);
    r[5] = c, r[6] = s, r[9] = -s, r[10] = c;
}
// The sine signs sit the other way round from rotX and rotZ, because a positive quarter turn takes
// z to x and x to -z.
void rotY(M4 r, float angle) {
    vu0HostUnitMatrix(r);
    const float c = std::cos(angle), s = std::sin(angle);
    r[0] = c, r[2] = -s, r[8] = s, r[10] = c;
}
void rotZ(M4 r, float angle) {
    vu0HostUnitMatrix(r);
    const float c = std::cos(angle), s = std::sin(angle);
    r[0] = c, r[1] = s, r[4] = -s, r[5] = c;
}

// Bits 1 and 2 mark x above and below the range of -4096 to 4096, bits 4 and 8 the same for y;
// (5000, -5000) gives 1 | 8 = 9. An unreadable vector gives 0, the same as one inside.
uint32_t clipFlags(uint8_t* rdram, uint32_t address) {
    V4 v;
    if (!readV(rdram, address, v)) return 0;
    uint32_t f = 0;
    if (v.x > 4096.0f) f |= 1;
    // The negated test also catches NaN, which therefore sets the lower-side bit.
    if (!(v.x >= -4096.0f)) f |= 2;
    if (v.y > 4096.0f) f |= 4;
    if (!(v.y >= -4096.0f)) f |= 8;
    return f;
}

// Only an unreadable input sets stop; a failed write does not, so a batch carries on past it.
void rotTransPersOne(uint8_t* rdram, const M4 m, uint32_t in, uint32_t out, bool mode, bool& stop) {
    V4 v;
    if (!readV(rdram, in, v)) {
        stop = true;
        return;
    }
    const V4 t = transform(v, m);
    // A w of 0 makes q 0, so x, y and z come out as 0 instead of overflowing.
    const float q = recipOrZero(t.w);
    // The factor 16 gives fixed point with four fraction bits: t.x = 100 and t.w = 2 give 800,
    // which is 50.0. The mode flag extends this to z and w. The w stored is the undivided one.
    const int32_t r[4] = {vu0FloatToInt(16.0f * t.x * q), vu0FloatToInt(16.0f * t.y * q),
                          vu0FloatToInt(mode ? 16.0f * t.z * q : t.z * q), vu0FloatToInt(mode ? 16.0f * t.w : t.w)};
    writeBytes(rdram, out, r, 16);
}

}  // namespace

// Casting an out-of-range float to int is undefined in C++, so those values are caught first. The
// negated test includes NaN, and values too large in either direction all give INT32_MIN.
int32_t vu0FloatToInt(float f) {
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) return INT32_MIN;
    return static_cast<int32_t>(f);
}

void vu0HostUnitMatrix(float out[16]) {
    for (int i = 0; i < 16; ++i) out[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

// The output must not be either input, since its elements are cleared and summed while x and y are
// still being read.
void vu0HostMulMatrix(const float x[16], const float y[16], float out[16]) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            out[4 * i + j] = 0.0f;
            for (int k = 0; k < 4; ++k) out[4 * i + j] += x[4 * i + k] * y[4 * k + j];
        }
}

void sceVu0AddVector(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    binary(rdram, ctx, [](V4 p, V4 q) { return V4{p.x + q.x, p.y + q.y, p.z + q.z, p.w + q.w}; });
}
void sceVu0SubVector(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    binary(rdram, ctx, [](V4 p, V4 q) { return V4{p.x - q.x, p.y - q.y, p.z - q.z, p.w - q.w}; });
}
void sceVu0MulVector(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    binary(rdram, ctx, [](V4 p, V4 q) { return V4{p.x * q.x, p.y * q.y, p.z * q.z, p.w * q.w}; });
}
void sceVu0ScaleVector(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    withScalar(rdram, ctx, [](V4 p, float s) { return V4{s * p.x, s * p.y, s * p.z, s * p.w}; });
}
// Only x, y and z are scaled; w is carried over from the source.
void sceVu0ScaleVectorXYZ(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    withScalar(rdram, ctx, [](V4 p, float s) { return V4{p.x * s, p.y * s, p.z * s, p.w}; });
}
// A divisor of 0 gives an all-zero vector, through recipOrZero.
void sceVu0DivVector(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    withScalar(rdram, ctx, [](V4 p, float d) {
        const float r = recipOrZero(d);
        return V4{p.x * r, p.y * r, p.z * r, p.w * r};
    });
}
void sceVu0DivVectorXYZ(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    withScalar(rdram, ctx, [](V4 p, float d) {
        const float r = recipOrZero(d);
        return V4{p.x * r, p.y * r, p.z * r, p.w};
    });
}
// f12 is the weight of the a1 vector: 1 gives a1, 0 gives a2, and 0.25 between 8 and 4 gives 2 + 3
// = 5.
void sceVu0InterVector(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const float t = ctx.fpr[12], u = 1.0f - t;
    binary(rdram, ctx, [t, u](V4 p, V4 q) {
        return V4{p.x * t + q.x * u, p.y * t + q.y * u, p.z * t + q.z * u, p.w * t + q.w * u};
    });
}
// Blends like sceVu0InterVector but takes w from a1 unblended.
void sceVu0InterVectorXYZ(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const float t = ctx.fpr[12], u = 1.0f - t;
    binary(rdram, ctx, [t, u](V4 p, V4 q) { return V4{p.x * t + q.x * u, p.y * t + q.y * u, p.z * t + q.z * u, p.w}; });
}
void sceVu0ClampVector(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const float lo = ctx.fpr[12], hi = ctx.fpr[13];
    withScalar(rdram, ctx, [lo, hi](V4 p, float) {
        // The lower bound is applied first, so hi wins if the bounds are crossed. NaN fails both
        // tests and passes through.
        auto c = [&](float v) {
            if (v < lo) v = lo;
            if (hi < v) v = hi;
            return v;
        };
        return V4{c(p.x), c(p.y), c(p.z), c(p.w)};
    });
}
void sceVu0CopyVector(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    uint8_t b[16];
    if (readBytes(rdram, a(ctx, 1), b, 16)) writeBytes(rdram, a(ctx, 0), b, 16);
    done(ctx);
}
// Copies 12 bytes, so the destination keeps its own w.
void sceVu0CopyVectorXYZ(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    uint8_t b[12];
    if (readBytes(rdram, a(ctx, 1), b, 12)) writeBytes(rdram, a(ctx, 0), b, 12);
    done(ctx);
}
// There is no destination vector, so the operands are in a0 and a1 instead of a1 and a2. The
// result goes to f0 and its raw bits to v0; an unreadable operand gives 0.
void sceVu0InnerProduct(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    V4 p, q;
    float r = 0.0f;
    if (readV(rdram, a(ctx, 0), p) && readV(rdram, a(ctx, 1), q)) r = dot3(p, q);
    ctx.fpr[0] = r;
    setResultS32(ctx, std::bit_cast<int32_t>(r));
}
void sceVu0OuterProduct(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    binary(rdram, ctx, [](V4 p, V4 q) { return cross(p, q); });
}
// The length comes from x, y and z, and w is always written as 0. A length within the guard, or a
// NaN one, gives the zero vector.
void sceVu0Normalize(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    withScalar(rdram, ctx, [](V4 p, float) {
        const float len = length3(p);
        if (!(len > kLengthGuard)) return V4{};
        return V4{p.x / len, p.y / len, p.z / len, 0};
    });
}
void sceVu0FTOI0Vector(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    V4 p;
    if (readV(rdram, a(ctx, 1), p)) {
        const int32_t r[4] = {vu0FloatToInt(p.x), vu0FloatToInt(p.y), vu0FloatToInt(p.z), vu0FloatToInt(p.w)};
        writeBytes(rdram, a(ctx, 0), r, 16);
    }
    done(ctx);
}
// Converts to fixed point with four fraction bits, truncating toward zero: 1.5 becomes 24.
void sceVu0FTOI4Vector(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    V4 p;
    if (readV(rdram, a(ctx, 1), p)) {
        const int32_t r[4] = {vu0FloatToInt(p.x * 16.0f), vu0FloatToInt(p.y * 16.0f), vu0FloatToInt(p.z * 16.0f),
                              vu0FloatToInt(p.w * 16.0f)};
        writeBytes(rdram, a(ctx, 0), r, 16);
    }
    done(ctx);
}
void sceVu0ITOF0Vector(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    int32_t i[4];
    if (readBytes(rdram, a(ctx, 1), i, 16)) {
        const V4 r{static_cast<float>(i[0]), static_cast<float>(i[1]), static_cast<float>(i[2]),
                   static_cast<float>(i[3])};
        writeV(rdram, a(ctx, 0), r);
    }
    done(ctx);
}
// Undoes the four-fraction-bit format by multiplying by 1/16: 24 becomes 1.5.
void sceVu0ITOF4Vector(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    int32_t i[4];
    if (readBytes(rdram, a(ctx, 1), i, 16)) {
        const V4 r{static_cast<float>(i[0]) * 0.0625f, static_cast<float>(i[1]) * 0.0625f,
                   static_cast<float>(i[2]) * 0.0625f, static_cast<float>(i[3]) * 0.0625f};
        writeV(rdram, a(ctx, 0), r);
    }
    done(ctx);
}
void sceVu0UnitMatrix(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    M4 m;
    vu0HostUnitMatrix(m);
    // Goes through writeGuestBytes with the runtime rather than writeM, and is the one stub here
    // that reports a failed write. The message stops after eight failures in the process, with the
    // mutex guarding that count.
    if (!writeGuestBytes(rdram, &runtime, a(ctx, 0), m, 64)) {
        static std::mutex mutex;
        static int printed = 0;
        std::lock_guard<std::mutex> lock(mutex);
        if (printed < 8) {
            ++printed;
            std::cerr << "sceVu0UnitMatrix: failed to write matrix at 0x" << std::hex << a(ctx, 0) << std::dec
                      << std::endl;
        }
    }
    done(ctx);
}
void sceVu0CopyMatrix(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    M4 m;
    if (readM(rdram, a(ctx, 1), m)) writeM(rdram, a(ctx, 0), m);
    done(ctx);
}
void sceVu0TransposeMatrix(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    // A second matrix is needed because transposing in place would overwrite elements not yet
    // read.
    M4 m, t;
    if (readM(rdram, a(ctx, 1), m)) {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) t[4 * i + j] = m[4 * j + i];
        writeM(rdram, a(ctx, 0), t);
    }
    done(ctx);
}
void sceVu0RowsToMatrix(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    M4 m;
    bool ok = true;
    // The rows come from argument slots 1 to 4. The loop ends at the first unreadable one, and
    // then nothing is written.
    for (int r = 0; r < 4 && ok; ++r) ok = readBytes(rdram, a(ctx, 1 + r), m + 4 * r, 16);
    if (ok) writeM(rdram, a(ctx, 0), m);
    done(ctx);
}
void sceVu0TransMatrix(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    M4 m;
    V4 v;
    if (readM(rdram, a(ctx, 1), m) && readV(rdram, a(ctx, 2), v)) {
        // The offset is added straight to the translation row, without being turned by the matrix;
        // v.w is ignored.
        m[12] += v.x;
        m[13] += v.y;
        m[14] += v.z;
        writeM(rdram, a(ctx, 0), m);
    }
    done(ctx);
}
void sceVu0MulMatrix(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    M4 m1, m2, out;
    if (readM(rdram, a(ctx, 1), m1) && readM(rdram, a(ctx, 2), m2)) {
        // The operands are swapped on purpose for row vectors: a vector sent through the result
        // meets the a2 matrix first and then the a1 matrix.
        vu0HostMulMatrix(m2, m1, out);
        writeM(rdram, a(ctx, 0), out);
    }
    done(ctx);
}
void sceVu0ApplyMatrix(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    M4 m;
    V4 v;
    if (readM(rdram, a(ctx, 1), m) && readV(rdram, a(ctx, 2), v)) writeV(rdram, a(ctx, 0), transform(v, m));
    done(ctx);
}
// Correct only for a rotation plus translation, where the transposed 3x3 part is the inverse
// rotation; a scaled matrix does not give its true inverse. The new translation is the old one
// negated and turned back, hence the dot products with the original rows.
void sceVu0InverseMatrix(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    M4 m;
    if (readM(rdram, a(ctx, 1), m)) {
        const V4 t{m[12], m[13], m[14], 0};
        const V4 r0{m[0], m[1], m[2], 0}, r1{m[4], m[5], m[6], 0}, r2{m[8], m[9], m[10], 0};
        const M4 inv = {m[0], m[4], m[8],  0, m[1],         m[5],         m[9],         0,
                        m[2], m[6], m[10], 0, -dot3(t, r0), -dot3(t, r1), -dot3(t, r2), m[15]};
        writeM(rdram, a(ctx, 0), inv);
    }
    done(ctx);
}
void sceVu0RotMatrixX(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    M4 r;
    rotX(r, ctx.fpr[12]);
    rotate(rdram, ctx, r);
}
void sceVu0RotMatrixY(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    M4 r;
    rotY(r, ctx.fpr[12]);
    rotate(rdram, ctx, r);
}
void sceVu0RotMatrixZ(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    M4 r;
    rotZ(r, ctx.fpr[12]);
    rotate(rdram, ctx, r);
}
void sceVu0RotMatrix(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    V4 angles;
    M4 m;
    if (readV(rdram, a(ctx, 2), angles) && readM(rdram, a(ctx, 1), m)) {
        // Applies z, then y, then x, after the transform in m. Changing the order changes the
        // result, as rotations do not commute. The w of the angle vector is unused.
        M4 rz, ry, rx, t1, t2, t3;
        rotZ(rz, angles.z);
        rotY(ry, angles.y);
        rotX(rx, angles.x);
        vu0HostMulMatrix(m, rz, t1);
        vu0HostMulMatrix(t1, ry, t2);
        vu0HostMulMatrix(t2, rx, t3);
        writeM(rdram, a(ctx, 0), t3);
    }
    done(ctx);
}
void sceVu0SinCos(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const float angle = ctx.fpr[12];
    // The cosine comes first, in x, and the sine in y.
    writeV(rdram, a(ctx, 0), V4{std::cos(angle), std::sin(angle), 0, 0});
    done(ctx);
}
void sceVu0CameraMatrix(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    V4 p, d, u;
    if (readV(rdram, a(ctx, 1), p) && readV(rdram, a(ctx, 2), d) && readV(rdram, a(ctx, 3), u)) {
        // x is perpendicular to the up vector and the view direction, and y follows from z and x,
        // so it needs no scaling. If up is parallel to the direction, x and y both become zero.
        V4 x = cross(u, d);
        x = scaled3(x, scaleForLength(length3(x)));
        const V4 z = scaled3(d, scaleForLength(length3(d)));
        const V4 y = cross(z, x);
        // The axes fill the columns, so a transform takes the dot product with each, and the last
        // row moves the camera position to the origin. For position (0, 0, -10), direction (0, 0,
        // 1) and up (0, 1, 0), the world origin lands at z = 10.
        const M4 m = {x.x, y.x, z.x, 0, x.y, y.y, z.y, 0, x.z, y.z, z.z, 0, -dot3(p, x), -dot3(p, y), -dot3(p, z), 1};
        writeM(rdram, a(ctx, 0), m);
    }
    done(ctx);
}
void sceVu0NormalLightMatrix(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    V4 l[3];
    if (readV(rdram, a(ctx, 1), l[0]) && readV(rdram, a(ctx, 2), l[1]) && readV(rdram, a(ctx, 3), l[2])) {
        for (V4& v : l) v = scaled3(v, scaleForLength(length3(v)));
        const V4 &p = l[0], &q = l[1], &r = l[2];
        // Each normalised light direction is negated into its own column, so transforming a normal
        // gives one dot product per light, positive where the surface faces it. A zero-length
        // light leaves a zero column.
        const M4 m = {-p.x, -q.x, -r.x, 0, -p.y, -q.y, -r.y, 0, -p.z, -q.z, -r.z, 0, 0, 0, 0, 1};
        writeM(rdram, a(ctx, 0), m);
    }
    done(ctx);
}
void sceVu0DropShadowMatrix(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    V4 l;
    if (readV(rdram, a(ctx, 1), l)) {
        const float nx = ctx.fpr[12], ny = ctx.fpr[13], nz = ctx.fpr[14];
        // Both forms project onto the plane where the dot product with (nx, ny, nz) is 1. A
        // nonzero a2 treats l as a point the rays start from, which needs the w column; otherwise
        // l is a direction shared by all rays.
        const float r = l.x * nx + l.y * ny + l.z * nz;
        if (a(ctx, 2) != 0) {
            const M4 m = {1 - r + l.x * nx, l.y * nx, l.z * nx, nx, l.x * ny, 1 - r + l.y * ny, l.z * ny, ny,
                          l.x * nz, l.y * nz, 1 - r + l.z * nz, nz, -l.x, -l.y, -l.z, -r};
            writeM(rdram, a(ctx, 0), m);
        } else {
            // With normal (0, 1, 0) and l = (0, 2, 0), r is 2 and k is 0.5 negated, so the point
            // (3, 5, 0) lands on (3, 1, 0). Light running along the plane makes r and k 0, which
            // leaves only the last element set.
            const float k = -recipOrZero(r);
            const M4 m = {(l.x * nx - r) * k, l.y * nx * k, l.z * nx * k, 0, l.x * ny * k, (l.y * ny - r) * k,
                          l.z * ny * k, 0, l.x * nz * k, l.y * nz * k, (l.z * nz - r) * k, 0,
                          -l.x * k, -l.y * k, -l.z * k, 1};
            writeM(rdram, a(ctx, 0), m);
        }
    }
    done(ctx);
}
void sceVu0ViewScreenMatrix(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const float* f = &ctx.fpr[12];  // f12 .. f19
    const float s = argFloat(rdram, ctx, 8);
    const float den = s - f[7];
    float p = 0, q = 0;
    // Chosen so that, after the divide by w, depth s maps to f[5] and depth f[7] to f[6]. For s =
    // 2, f[7] = 1, f[5] = 0 and f[6] = 100, p is 200 and q is -100: depth 1 gives 100 and depth 2
    // gives 0. Equal depths leave both at 0.
    if (den < 0.0f || den > 0.0f) {
        p = s * f[7] * (f[6] - f[5]) / den;
        q = (f[5] * s - f[7] * f[6]) / den;
    }
    // Swaps z and w, so the view depth becomes the divisor; mb then scales and adds the screen
    // centre, which the later divide leaves intact.
    const M4 ma = {f[0], 0, 0, 0, 0, f[0], 0, 0, 0, 0, 0, 1, 0, 0, 1, 0};
    const M4 mb = {f[1], 0, 0, 0, 0, f[2], 0, 0, 0, 0, p, 0, f[3], f[4], q, 1};
    M4 out;
    vu0HostMulMatrix(ma, mb, out);
    writeM(rdram, a(ctx, 0), out);
    done(ctx);
}
void sceVu0RotTransPers(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    M4 m;
    bool stop = false;
    if (readM(rdram, a(ctx, 1), m)) rotTransPersOne(rdram, m, a(ctx, 2), a(ctx, 0), a(ctx, 3) != 0, stop);
    done(ctx);
}
void sceVu0RotTransPersN(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    M4 m;
    if (readM(rdram, a(ctx, 1), m)) {
        const int32_t count = argS32(ctx, 3);
        const bool mode = a(ctx, 4) != 0;
        bool stop = false;
        // A count of zero or less does nothing. Points are written one by one, so those before an
        // unreadable input stay converted.
        for (int32_t i = 0; i < count && !stop; ++i)
            rotTransPersOne(rdram, m, a(ctx, 2) + 16u * static_cast<uint32_t>(i), a(ctx, 0) + 16u * static_cast<uint32_t>(i),
                            mode, stop);
    }
    done(ctx);
}
void sceVu0ClipScreen(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    setResultU32(ctx, clipFlags(rdram, a(ctx, 0)));
}
// Combines the flags of three vertices with OR, so a nonzero result means at least one lies
// outside, not that the whole triangle does.
void sceVu0ClipScreen3(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    setResultU32(ctx, clipFlags(rdram, a(ctx, 0)) | clipFlags(rdram, a(ctx, 1)) | clipFlags(rdram, a(ctx, 2)));
}
// Returns 1 when no vertex tested falls inside the x and y bounds, which includes a count of 0,
// and 0 at the first one inside. Unreadable bounds or matrix give 0; an unreadable vertex just
// ends the search.
void sceVu0ClipAll(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    V4 lo, hi;
    M4 m;
    if (!readV(rdram, a(ctx, 0), lo) || !readV(rdram, a(ctx, 1), hi) || !readM(rdram, a(ctx, 2), m))
        return setResultS32(ctx, 0);
    const int32_t count = argS32(ctx, 4);
    for (int32_t i = 0; i < count; ++i) {
        V4 v;
        if (!readV(rdram, a(ctx, 3) + 16u * static_cast<uint32_t>(i), v)) break;
        const V4 t = transform(v, m);
        // The bounds are multiplied by w instead of dividing the point: with bounds -1 and 1 and w
        // = 2, x may run from -2 to 2. Depth is not tested.
        const bool inside = lo.x * t.w <= t.x && t.x <= hi.x * t.w && lo.y * t.w <= t.y && t.y <= hi.y * t.w;
        if (inside) return setResultS32(ctx, 0);
    }
    setResultS32(ctx, 1);
}

}  // namespace ps2_stubs
