#pragma once
// The upper operations whose results are not plain host arithmetic, written once for
// the reference executor (vu_upper.cpp) and the block interpreters (vu_interpreter.cpp):
// the CLIP judgement, ITOF and FTOI with their scales, and the MAX/MINI tie rule. Both
// translation units are built with the VU float flags (vu/CMakeLists.txt).

#include <cmath>
#include <cstdint>

#include "vu/vu_float_rules.h"
#include "vu/vu_types.h"

// CLIP: bits 0..5 for +x, -x, +y, -y, +z, -z against |ft.w|, compared as raw bits.
inline uint32_t vuClipJudgement(const uint32_t fs[4], uint32_t w) {
    const int32_t limit = static_cast<int32_t>(vuExponent(w) != 0 ? (w & 0x7FFFFFFFu) : 0x007FFFFFu);
    uint32_t judgement = 0;
    for (int lane = 0; lane < 3; ++lane) {
        const uint32_t b = fs[lane];
        if (static_cast<int32_t>(b) > limit) judgement |= 1u << (2 * lane);
        if (static_cast<int32_t>(b ^ 0x80000000u) > limit) judgement |= 2u << (2 * lane);
    }
    return judgement;
}

// ITOF0/4/12/15 of the raw integer lanes (scale index = the opcode's low two bits).
inline void vuItof(const uint32_t in[4], uint32_t scaleIndex, uint32_t out[4]) {
    static constexpr float kScale[4] = {1.0f, 1.0f / 16.0f, 1.0f / 4096.0f, 1.0f / 32768.0f};
    const float scale = kScale[scaleIndex & 3];
    for (int k = 0; k < 4; ++k) out[k] = vuBitsOf(static_cast<float>(static_cast<int32_t>(in[k])) * scale);
}

// FTOI0/4/12/15 of lanes already brought into the PS2 range: single precision unless a
// lane reaches 2147483520, then every lane in double with saturation.
inline void vuFtoi(const uint32_t in[4], uint32_t scaleIndex, uint32_t out[4]) {
    static constexpr float kScale[4] = {1.0f, 16.0f, 4096.0f, 32768.0f};
    const float scale = kScale[scaleIndex & 3];
    float v[4];
    bool large = false;
    for (int k = 0; k < 4; ++k) {
        v[k] = vuFloatOf(in[k]) * scale;
        if (std::fabs(v[k]) >= 2147483520.0f) large = true;
    }
    for (int k = 0; k < 4; ++k) {
        int32_t result;
        if (!large) {
            result = static_cast<int32_t>(v[k]);
        } else {
            const double d = static_cast<double>(vuFloatOf(in[k])) * static_cast<double>(scale);
            if (d >= 2147483647.0)
                result = 0x7FFFFFFF;
            else if (d > -2147483648.0)
                result = static_cast<int32_t>(d);
            else
                result = static_cast<int32_t>(0x80000000u);
        }
        out[k] = static_cast<uint32_t>(result);
    }
}

// MAX (or MINI) of clamped lanes; equal values (+0 against -0 too) give the second.
inline void vuMaxMini(bool max, const uint32_t a[4], const uint32_t b[4], uint32_t out[4]) {
    for (int k = 0; k < 4; ++k) {
        const float x = vuFloatOf(a[k]), y = vuFloatOf(b[k]);
        const bool first = max ? (x > y) : (x < y);
        out[k] = first ? a[k] : b[k];
    }
}
