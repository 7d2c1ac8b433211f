/*
 * Computes what one fragment should come out as, so that a test can set it against the pixel a
 * real draw produced. modelPixel works in a fixed order: texture lookup and combine, alpha test,
 * fog, then alpha output and blending, each stage changing the colour the next one reads. Texture
 * coordinates pass through regionAxisModel before ModelTexture fetches the texel. Nothing is kept
 * between calls, and a false return leaves the output colour unwritten.
 */
#pragma once
// A model of the GS pixel shader written from its rules, for the shader tests: colour 0
// of one fragment (or a discard) from the push constants, the interpolated inputs, a
// nearest-filtered texture and the destination pixel. Only colour 0: what the pipeline
// blends with the second colour is checked against the GS blend equation instead.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "gs/vulkan/vk_pipelines.h"

namespace vktest {

using Rgba = std::array<float, 4>;

inline Rgba unpackRgba(uint32_t v) {
    return {float(v & 0xFF) / 255.0f, float((v >> 8) & 0xFF) / 255.0f, float((v >> 16) & 0xFF) / 255.0f,
            float(v >> 24) / 255.0f};
}

struct ModelTexture {
    // Borrowed, not owned: the vector must outlive the model and hold at least width * height
    // texels, stored row by row.
    const std::vector<uint32_t>* texels;
    uint32_t width, height;
    bool repeatU, repeatV;
    Rgba sample(float u, float v) const {
        auto axis = [](float c, uint32_t n, bool repeat) {
            int i = static_cast<int>(std::floor(c * float(n)));
            // The remainder of a negative number is negative in C++, so n is added before a second
            // remainder: with n = 64, texel -1 gives -1, then 63.
            if (repeat) return int(((i % int(n)) + int(n)) % int(n));
            return std::clamp(i, 0, int(n) - 1);
        };
        const int x = axis(u, width, repeatU), y = axis(v, height, repeatV);
        return unpackRgba((*texels)[size_t(y) * width + size_t(x)]);
    }
};

struct ModelInputs {
    Rgba colour;
    float s, t, q;
    float fog;
    float fragX, fragY;
};

inline float regionAxisModel(float u, uint32_t mode, uint32_t region, float size, float half, bool limit) {
    const uint32_t lo = region & 0xFFFF, hi = region >> 16;
    if (mode == 2) {
        // Clamps to the texel centres of the range: lo = 8, hi = 15, size 64 and half 0.5 give
        // 8.5/64 to 15.5/64. The inner max keeps the upper bound from falling below the lower one,
        // which std::clamp requires.
        const float low = (float(lo) + half) / size;
        return std::clamp(u, low, std::max((float(hi) + 1.0f - half) / size, low));
    }
    if (mode == 3) {
        const float tu = u * size;
        const float iu = std::floor(tu);
        const float fu = std::clamp(tu - iu, 0.0f, 0.99999f);
        // Goes through a signed integer because converting a negative float straight to unsigned
        // is undefined. With lo = 7 and hi = 16, texel 29.25 becomes (29 & 7) | 16 = 21, plus the
        // kept fraction 0.25.
        const uint32_t column = static_cast<uint32_t>(static_cast<int32_t>(iu));
        float r = (float((column & lo) | hi) + fu) / size;
        if (limit) r = std::min(r, (float(lo) + 1.0f - half) / size);
        return r;
    }
    return u;
}

// Colour 0, or false for a discarded fragment.
inline bool modelPixel(const DrawPushConstants& pc, const ModelInputs& in, const ModelTexture& tex, Rgba dest,
                       Rgba& out) {
    // This is 255/128, so a byte of 128 acts as 1.0 in the products below.
    constexpr float k = 1.9921875f;
    const uint32_t flags = pc.flags, w12 = pc.alphaBlend;
    Rgba c = in.colour;
    if (flags & 1) {
        float q = in.q;
        // Written as a negated comparison so that a NaN q is replaced by 1 as well as one near
        // zero.
        if (!(std::fabs(q) > 1e-20f)) q = 1.0f;
        float u = (flags & 2) ? in.s : in.s / q;
        float v = (flags & 2) ? in.t : in.t / q;
        u *= pc.texScale[0];
        v *= pc.texScale[1];
        const uint32_t w9 = pc.texWord;
        // Tests the upper bit of both two-bit modes: only modes 2 and 3 change a coordinate.
        if (w9 & 0xA) {
            const float texW = float((w9 >> 4) & 0xFFF), texH = float((w9 >> 16) & 0xFFF);
            const uint32_t sy = std::max(w9 >> 28, 1u);
            const uint32_t sx = (flags >> 28) ? (flags >> 28) : sy;
            u = regionAxisModel(u, w9 & 3, pc.regionU, texW, 0.5f / float(sx), flags & (1u << 25));
            v = regionAxisModel(v, (w9 >> 2) & 3, pc.regionV, texH, 0.5f / float(sy), flags & (1u << 26));
        }
        const Rgba t = tex.sample(u, v);
        float ta = t[3];
        if (flags & (1u << 11)) {
            ta = float((flags >> 16) & 0xFF) / 255.0f;
            // Half a byte step, so only channels whose byte is 0 pass.
            if ((flags & (1u << 12)) && t[0] < 1.0f / 510 && t[1] < 1.0f / 510 && t[2] < 1.0f / 510) ta = 0;
        }
        const uint32_t tfx = (flags >> 3) & 3;
        Rgba r{};
        for (int i = 0; i < 3; ++i) {
            if (tfx == 0) r[i] = std::min(c[i] * t[i] * k, 1.0f);
            else if (tfx == 1) r[i] = t[i];
            else r[i] = std::min(c[i] * t[i] * k + c[3], 1.0f);
        }
        r[3] = tfx == 0 ? std::min(c[3] * ta * k, 1.0f) : tfx == 1 ? ta : tfx == 2 ? std::min(c[3] + ta, 1.0f) : ta;
        if (!(flags & 4)) r[3] = c[3];
        c = r;
    }
    if (flags & 0x40) {
        // Rounded back to a whole byte, so the comparisons with ref are exact.
        const float A = std::floor(c[3] * 255.0f + 0.5f), ref = float((w12 >> 8) & 0xFF);
        bool pass = true;
        switch (w12 & 7) {
        case 0: pass = false; break;
        case 1: pass = true; break;
        case 2: pass = A < ref; break;
        case 3: pass = A <= ref; break;
        case 4: pass = std::fabs(A - ref) < 0.5f; break;
        case 5: pass = A >= ref; break;
        case 6: pass = A > ref; break;
        default: pass = std::fabs(A - ref) >= 0.5f; break;
        }
        if (!pass) return false;
    }
    if (flags & 0x20)
        for (int i = 0; i < 3; ++i) c[i] = pc.fogColour[i] * (1.0f - in.fog) + c[i] * in.fog;
    const float a = c[3];
    const uint32_t C = (w12 >> 24) & 3;
    // Taken from the alpha before outA overrides it; C == 1 is handled only in mode 7, where the
    // destination is read.
    const float F = C >= 2 ? pc.blendFix : a * k;
    // The limit falls between bytes 127 (0.498) and 128 (0.502), so this is a test of the top
    // alpha bit.
    const bool pabeOff = (flags & (1u << 9)) && a < 0.5f;
    float outA = a;
    if (flags & 0x100) outA = 128.0f / 255.0f;
    else if (flags & 0x80) outA = float(uint32_t(std::clamp(std::floor(a * 255.0f + 0.5f), 0.0f, 255.0f)) | 0x80) / 255.0f;
    const uint32_t mode = (flags >> 13) & 7;
    if (mode == 7) {
        const float Fd = (flags & 0x100) ? 1.0f : dest[3] * k;
        const float factor = C == 1 ? Fd : F;
        Rgba colour = c;
        colour[3] = outA;
        if ((w12 & (1u << 22)) && !pabeOff) {
            auto pick = [&](uint32_t sel, int i) { return sel == 0 ? c[i] : sel == 1 ? dest[i] : 0.0f; };
            for (int i = 0; i < 3; ++i)
                colour[i] = std::clamp((pick((w12 >> 16) & 3, i) - pick((w12 >> 18) & 3, i)) * factor +
                                           pick((w12 >> 20) & 3, i),
                                       0.0f, 1.0f);
        }
        if (pc.frameMask != 0) {
            for (int i = 0; i < 4; ++i) {
                // Set mask bits keep the destination: mask 0x0F with source 0xAB and destination
                // 0xC4 gives 0xA4.
                const uint32_t m = (pc.frameMask >> (8 * i)) & 0xFF;
                const uint32_t s = uint32_t(std::clamp(std::floor(colour[i] * 255.0f + 0.5f), 0.0f, 255.0f));
                const uint32_t d = uint32_t(std::clamp(std::floor(dest[i] * 255.0f + 0.5f), 0.0f, 255.0f));
                colour[i] = float((s & ~m) | (d & m)) / 255.0f;
            }
        }
        out = colour;
        return true;
    }
    out = c;
    // Here the source colour is only scaled by its factor; the destination takes no part.
    if ((mode == 2 || mode == 3) && !pabeOff)
        for (int i = 0; i < 3; ++i) out[i] = std::min(c[i] * (mode == 3 ? 1.0f + F : F), 1.0f);
    out[3] = outA;
    return true;
}

}  // namespace vktest
