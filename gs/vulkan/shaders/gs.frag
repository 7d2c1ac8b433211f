#version 450
#extension GL_GOOGLE_include_directive : require
// The GS pixel pipeline after rasterisation: texturing, alpha test, fog, then either
// the inputs of the pipeline's dual-source blend (modes 0-6, whose factors the draw's
// pipeline key carries) or the whole GS blend and frame mask done here against a copy
// of the destination (mode 7).

layout(location = 0) centroid in vec4 inColour;
layout(location = 1) centroid in vec3 inTexCoord;
layout(location = 2) centroid in float inFog;

#include "gs_pixel_common.glsl"

layout(set = 0, binding = 1) uniform sampler2D destinationImage;

layout(location = 0, index = 0) out vec4 outColour;
layout(location = 0, index = 1) out vec4 outBlend;

vec3 blendInput(uint select, vec3 source, vec3 destination) {
    return select == 0u ? source : select == 1u ? destination : vec3(0.0);
}

void main() {
    vec4 c = gsTextured(inColour, inTexCoord);
    if (!gsAlphaPasses(c.a)) discard;
    if ((pc.flags & 0x20u) != 0u) c.rgb = mix(pc.fogColour, c.rgb, inFog);

    const uint w12 = pc.alphaBlend;
    const float a = c.a;
    const uint C = (w12 >> 24) & 3u;
    const float F = C >= 2u ? pc.blendFix : a * kAlphaScale;
    const bool pabeOff = (pc.flags & (1u << 9)) != 0u && a < 0.5;
    float outAlpha = a;
    if ((pc.flags & 0x100u) != 0u) outAlpha = 128.0 / 255.0;
    else if ((pc.flags & 0x80u) != 0u) outAlpha = float(uint(clamp(floor(a * 255.0 + 0.5), 0.0, 255.0)) | 0x80u) / 255.0;

    const uint mode = (pc.flags >> 13) & 7u;
    if (mode == 7u) {
        const vec4 d = texture(destinationImage, gl_FragCoord.xy * pc.inverseDestination);
        const float Fd = (pc.flags & 0x100u) != 0u ? 1.0 : d.a * kAlphaScale;
        const float factor = C == 1u ? Fd : F;
        vec3 rgb = c.rgb;
        if ((w12 & (1u << 22)) != 0u && !pabeOff) {
            const vec3 A = blendInput((w12 >> 16) & 3u, c.rgb, d.rgb);
            const vec3 B = blendInput((w12 >> 18) & 3u, c.rgb, d.rgb);
            const vec3 D = blendInput((w12 >> 20) & 3u, c.rgb, d.rgb);
            rgb = clamp((A - B) * factor + D, 0.0, 1.0);
        }
        vec4 colour = vec4(rgb, outAlpha);
        if (pc.frameMask != 0u) {
            const uvec4 mask = (uvec4(pc.frameMask) >> uvec4(0u, 8u, 16u, 24u)) & 0xFFu;
            const uvec4 s = uvec4(clamp(floor(colour * 255.0 + 0.5), 0.0, 255.0));
            const uvec4 t = uvec4(clamp(floor(d * 255.0 + 0.5), 0.0, 255.0));
            colour = vec4((s & ~mask) | (t & mask)) / 255.0;
        }
        outColour = colour;
        outBlend = vec4(0.0);
        return;
    }

    const float Fc = clamp(F, 0.0, 1.0);
    const float F1 = clamp(1.0 - F, 0.0, 1.0);
    const bool scales = mode == 2u || mode == 3u;
    vec3 rgb = c.rgb;
    if (scales && !pabeOff) rgb = min(c.rgb * (mode == 3u ? 1.0 + F : F), vec3(1.0));
    float second;
    if (scales || pabeOff) second = 1.0;
    else if (mode == 4u || mode == 5u) second = 0.0;
    else second = Fc;
    float secondAlpha;
    if (pabeOff) secondAlpha = mode == 0u ? 1.0 : 0.0;
    else if (mode == 2u) secondAlpha = 1.0;
    else if (mode == 4u) secondAlpha = F1;
    else secondAlpha = Fc;
    outColour = vec4(rgb, outAlpha);
    outBlend = vec4(vec3(second), secondAlpha);
}
