/*
 * Turns setter requests, environment text and device limits into the values the Vulkan backend may
 * use, without calling Vulkan or keeping state. The resolve functions take a number as given or,
 * for 0, parse an environment variable through leadingNumber and use its fallback when the text is
 * unusable. Their results are still wishes, which selectMsaaSamples and horizontalScaleFor then
 * bound by what the device can do. chooseGpu ranks devices from plain property values.
 */
#include "gs/vulkan/vk_settings.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include "gs/gs_env.h"

namespace {

// The decimal number at the start of the text; false without a digit. Saturates so a
// long run of digits cannot overflow.
bool leadingNumber(const char* text, uint64_t& out) {
    // The cast matters because isdigit is undefined for negative char values.
    if (text == nullptr || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    uint64_t value = 0;
    for (const char* p = text; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Clamping after each digit keeps the next multiplication far inside 64 bits and lets
        // callers narrow the result to uint32_t without wrapping.
        if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
    }
    out = value;
    return true;
}

constexpr uint32_t kQueueGraphics = 0x1, kQueueCompute = 0x2;
constexpr uint32_t kTypeIntegrated = 1, kTypeDiscrete = 2, kTypeVirtual = 3;

}  // namespace

uint32_t resolveScaleRequest(int32_t request) {
    if (request == 0) {
        uint64_t n = 0;
        // Text such as 3x counts as 3, while 12 is out of range and takes the fallback instead of
        // being clamped to 4.
        if (leadingNumber(envRaw(gs_env::kScale), n) && n >= 1 && n <= 4) return static_cast<uint32_t>(n);
        return static_cast<uint32_t>(gs_env::kScale.fallback);
    }
    const uint32_t r = static_cast<uint32_t>(request);
    // A negative request wraps to a huge unsigned number and so ends at 4.
    return r <= 4 ? r : 4;
}

uint32_t resolveMsaaRequest(int32_t request) {
    if (request == 0) {
        uint64_t n = 0;
        if (leadingNumber(envRaw(gs_env::kMsaa), n) && (n == 1 || n == 2 || n == 4))
            return static_cast<uint32_t>(n);
        return static_cast<uint32_t>(gs_env::kMsaa.fallback);
    }
    const uint32_t r = static_cast<uint32_t>(request);
    if (r == 1) return 1;
    if (r == 2 || r == 3) return 2;
    return 4;
}

uint32_t selectMsaaSamples(uint32_t request, uint32_t supportedMask) {
    if (request >= 4) {
        if (supportedMask & 4) return 4;
        return (supportedMask & 2) ? 2 : 1;
    }
    // A request for 2 is never raised: with a mask of 5 (1 and 4 samples) it gives 1.
    return (request > 1 && (supportedMask & 2)) ? 2 : 1;
}

uint32_t maxMsaaSamplesFor(uint32_t supportedMask) {
    if (supportedMask & 4) return 4;
    return (supportedMask & 2) ? 2 : 1;
}

uint32_t horizontalScaleFor(uint32_t scale, float aspect, uint32_t maxImageDimension) {
    uint32_t cap = maxImageDimension >= 1024 ? maxImageDimension / 1024 : 4;
    if (cap > 8) cap = 8;
    if (cap < 1) cap = 1;
    if (!std::isfinite(aspect) || aspect <= 1.3533334f) return scale < cap ? scale : cap;
    const float product = aspect * 0.75f;
    // At 16:9 and scale 3 the product is about 4; taking off 0.05 stops a rounding error from
    // lifting it to 5. At scale 2 it is about 2.67 and becomes 3.
    const double c = std::ceil(static_cast<double>(product) * static_cast<double>(scale) - 0.05);
    if (c > static_cast<double>(cap)) return cap;
    const uint32_t ci = static_cast<uint32_t>(c);
    return ci > scale ? ci : scale;
}

float clampDisplayAspect(float aspect) {
    if (!std::isfinite(aspect) || aspect < 1.0f || aspect > 4.0f) return 1.3333334f;
    return aspect;
}

uint32_t mapAnisotropyRequest(uint32_t request) {
    if (request >= 16) return 16;
    if (request >= 8) return 8;
    if (request >= 4) return 4;
    if (request >= 2) return 2;
    return 1;
}

uint32_t anisotropyFromEnvironment() {
    const char* v = envRaw(gs_env::kAniso);
    if (v == nullptr || v[0] == '\0') return static_cast<uint32_t>(gs_env::kAniso.fallback);
    if ((v[0] == 'O' || v[0] == 'o') && (v[1] == 'F' || v[1] == 'f')) return 1;
    uint64_t n = 0;
    if (!leadingNumber(v, n)) return 1;
    return mapAnisotropyRequest(static_cast<uint32_t>(n));
}

bool mipmapsFromEnvironment() {
    const char* v = envRaw(gs_env::kMipmaps);
    return !(v != nullptr && v[0] == '0' && v[1] == '\0');
}

uint32_t deviceMaxAnisotropy(bool samplerAnisotropy, float limit) {
    // Written as a negated comparison so that a NaN limit also gives 1.
    if (!samplerAnisotropy || !(limit >= 2.0f)) return 1;
    if (!std::isfinite(limit)) return 1;
    if (limit >= 16.0f) return 16;
    if (limit >= 8.0f) return 8;
    if (limit >= 4.0f) return 4;
    return 2;
}

GpuChoice chooseGpu(const std::vector<GpuCandidateInfo>& devices) {
    GpuChoice best;
    for (size_t i = 0; i < devices.size(); ++i) {
        const GpuCandidateInfo& d = devices[i];
        if (!d.dualSrcBlend) continue;
        int32_t family = -1;
        for (size_t f = 0; f < d.queueFamilyFlags.size(); ++f) {
            const uint32_t want = kQueueGraphics | kQueueCompute;
            if ((d.queueFamilyFlags[f] & want) == want) {
                family = static_cast<int32_t>(f);
                break;
            }
        }
        if (family < 0) continue;
        uint32_t score = d.deviceType == kTypeDiscrete     ? 110
                         : d.deviceType == kTypeIntegrated ? 70
                         : d.deviceType == kTypeVirtual    ? 40
                                                           : 10;
        // The bonus only decides between devices of one type: an integrated GPU reaches 75, still
        // below a discrete one at 110.
        if (d.samplerAnisotropy) score += 5;
        if (best.index < 0 || score > best.score) {
            best.index = static_cast<int32_t>(i);
            best.queueFamily = static_cast<uint32_t>(family);
            best.score = score;
        }
    }
    return best;
}
