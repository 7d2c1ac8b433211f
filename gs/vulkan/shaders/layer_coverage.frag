#version 450
#extension GL_GOOGLE_include_directive : require
// Marks in green what a draw covers in the interpolation layer: the GS pixel shader's
// alpha (texturing and alpha test), and under ABE nearly transparent pixels do not count.

layout(location = 0) centroid in vec4 inColour;
layout(location = 1) centroid in vec3 inTexCoord;

#include "gs_pixel_common.glsl"

layout(location = 0) out vec4 outColour;

void main() {
    const vec4 c = gsTextured(inColour, inTexCoord);
    if (!gsAlphaPasses(c.a)) discard;
    if ((pc.alphaBlend & (1u << 22)) != 0u && c.a < 4.0 / 255.0) discard;
    outColour = vec4(0.0, 1.0, 0.0, 1.0);
}
