// What the GS pixel shader and the layer coverage shader share: the push-constant block
// (its word layout is DrawPushConstants in gs/vulkan/vk_pipelines.h), the texture at
// binding 0, and the GS texture and alpha-test stages.

layout(set = 0, binding = 0) uniform sampler2D textureImage;

layout(push_constant) uniform DrawPushConstants {
    vec2 inverseTarget;       // words 0-1
    vec2 texScale;            // words 2-3
    vec3 fogColour;           // words 4-6
    float blendFix;           // word 7
    uint flags;               // word 8
    uint texWord;             // word 9
    uint regionU;             // word 10
    uint regionV;             // word 11
    uint alphaBlend;          // word 12
    uint frameMask;           // word 13
    vec2 inverseDestination;  // words 14-15
} pc;

// 255/128: a GS alpha or texture byte of 0x80 means 1.0.
const float kAlphaScale = 1.9921875;

// One axis of REGION_CLAMP (mode 2) and REGION_REPEAT (mode 3); other modes are the
// sampler's.
float regionAxis(float u, uint mode, uint region, float size, float halfTexel, bool wrapLimit) {
    const uint lo = region & 0xFFFFu;
    const uint hi = region >> 16;
    if (mode == 2u) {
        const float low = (float(lo) + halfTexel) / size;
        return clamp(u, low, max((float(hi) + 1.0 - halfTexel) / size, low));
    }
    if (mode == 3u) {
        const float t = u * size;
        const float i = floor(t);
        const float f = clamp(t - i, 0.0, 0.99999);
        // The GS masks the integer texel (MSK) and ors in the fixed bits (FIX);
        // negative columns wrap as two's complement.
        const uint column = uint(int(i));
        float r = (float((column & lo) | hi) + f) / size;
        if (wrapLimit) r = min(r, (float(lo) + 1.0 - halfTexel) / size);
        return r;
    }
    return u;
}

vec2 gsTextureCoordinates(vec3 stq) {
    float q = stq.z;
    if (!(abs(q) > 1e-20)) q = 1.0;
    vec2 uv = ((pc.flags & 2u) != 0u) ? stq.xy : stq.xy / q;
    uv *= pc.texScale;
    const uint w = pc.texWord;
    if ((w & 0xAu) == 0u) return uv;
    const float texW = float((w >> 4) & 0xFFFu);
    const float texH = float((w >> 16) & 0xFFFu);
    const uint sy = max(w >> 28, 1u);
    const uint sx = (pc.flags >> 28) != 0u ? (pc.flags >> 28) : sy;
    uv.x = regionAxis(uv.x, w & 3u, pc.regionU, texW, 0.5 / float(sx), (pc.flags & (1u << 25)) != 0u);
    uv.y = regionAxis(uv.y, (w >> 2) & 3u, pc.regionV, texH, 0.5 / float(sy), (pc.flags & (1u << 26)) != 0u);
    return uv;
}

// The vertex colour after texturing (TFX, TCC, the alpha of a PSMCT24 target read
// through TEXA).
vec4 gsTextured(vec4 c, vec3 stq) {
    if ((pc.flags & 1u) == 0u) return c;
    const vec4 t = texture(textureImage, gsTextureCoordinates(stq));
    float ta = t.a;
    if ((pc.flags & (1u << 11)) != 0u) {
        ta = float((pc.flags >> 16) & 0xFFu) / 255.0;
        if ((pc.flags & (1u << 12)) != 0u && all(lessThan(t.rgb, vec3(1.0 / 510.0)))) ta = 0.0;
    }
    const uint tfx = (pc.flags >> 3) & 3u;
    vec3 rgb;
    float a;
    if (tfx == 0u) {
        rgb = min(c.rgb * t.rgb * kAlphaScale, vec3(1.0));
        a = min(c.a * ta * kAlphaScale, 1.0);
    } else if (tfx == 1u) {
        rgb = t.rgb;
        a = ta;
    } else {
        rgb = min(c.rgb * t.rgb * kAlphaScale + c.a, vec3(1.0));
        a = tfx == 2u ? min(c.a + ta, 1.0) : ta;
    }
    if ((pc.flags & 4u) == 0u) a = c.a;
    return vec4(rgb, a);
}

// The GS alpha test on the alpha byte; false discards.
bool gsAlphaPasses(float alpha) {
    if ((pc.flags & 0x40u) == 0u) return true;
    const float A = floor(alpha * 255.0 + 0.5);
    const float ref = float((pc.alphaBlend >> 8) & 0xFFu);
    switch (pc.alphaBlend & 7u) {
        case 0u: return false;
        case 1u: return true;
        case 2u: return A < ref;
        case 3u: return A <= ref;
        case 4u: return abs(A - ref) < 0.5;
        case 5u: return A >= ref;
        case 6u: return A > ref;
        default: return abs(A - ref) >= 0.5;
    }
}
