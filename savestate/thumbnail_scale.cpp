// The save-state thumbnail: the displayed picture scaled to 240 x 120 with bilinear
// filtering in 8-bit fixed point, pixel centres aligned, so a picture of the target
// size comes out unchanged.

#include <vector>

#include "savestate/machine_state.h"

namespace {

struct Tap {
    uint32_t i0, i1, w;  // source indices and the weight of i1 in 1/256
};

// One axis: u = (x + 0.5) * s - 0.5, clamped to the source, split into two taps.
std::vector<Tap> axisTaps(int source, int target) {
    std::vector<Tap> taps(static_cast<size_t>(target));
    const float s = static_cast<float>(source) / static_cast<float>(target);
    for (int x = 0; x < target; ++x) {
        const float centre = (static_cast<float>(x) + 0.5f) * s;
        float u = centre - 0.5f;
        if (u > static_cast<float>(source - 1)) u = static_cast<float>(source - 1);
        else if (centre < 0.5f) u = 0.0f;
        const int i0 = static_cast<int>(u);
        const int i1 = i0 + 1 < source ? i0 + 1 : i0;
        int w = static_cast<int>((u - static_cast<float>(i0)) * 256.0f + 0.5f);
        if (w < 0) w = 0;
        if (w > 256) w = 256;
        taps[static_cast<size_t>(x)] = {static_cast<uint32_t>(i0), static_cast<uint32_t>(i1), static_cast<uint32_t>(w)};
    }
    return taps;
}

}  // namespace

SaveStateThumbnail scaleThumbnail(const uint8_t* pixels, int sourceWidth, int sourceHeight, int width, int height) {
    SaveStateThumbnail t;
    if (!pixels || sourceWidth <= 0 || sourceHeight <= 0 || sourceWidth > 16384 || sourceHeight > 16384 ||
        width <= 0 || height <= 0 || width > 512 || height > 512)
        return t;
    t.width = static_cast<uint32_t>(width);
    t.height = static_cast<uint32_t>(height);
    t.rgba.assign(size_t(width) * height * 4, 0);
    const std::vector<Tap> cols = axisTaps(sourceWidth, width);
    const std::vector<Tap> rows = axisTaps(sourceHeight, height);
    const size_t stride = size_t(sourceWidth) * 4;
    uint8_t* out = t.rgba.data();
    for (const Tap& ry : rows) {
        const uint8_t* row0 = pixels + ry.i0 * stride;
        const uint8_t* row1 = pixels + ry.i1 * stride;
        const uint32_t wy = ry.w;
        for (const Tap& cx : cols) {
            const uint32_t wx = cx.w;
            const uint32_t w11 = wx * wy, w10 = wx * (256 - wy), w01 = (256 - wx) * wy,
                           w00 = (256 - wx) * (256 - wy);
            const uint8_t* p00 = row0 + cx.i0 * 4;
            const uint8_t* p10 = row0 + cx.i1 * 4;
            const uint8_t* p01 = row1 + cx.i0 * 4;
            const uint8_t* p11 = row1 + cx.i1 * 4;
            for (int c = 0; c < 4; ++c)
                *out++ = static_cast<uint8_t>((w11 * p11[c] + w10 * p10[c] + w01 * p01[c] + w00 * p00[c] + 0x8000) >> 16);
        }
    }
    return t;
}
