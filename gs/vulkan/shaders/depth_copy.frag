#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Depth from sample 0 of one multisampled depth image into another multisampled depth
// target, with an offset and scale between the two rectangles.

layout(set = 0, binding = 0) uniform texture2DMS sourceDepth;

layout(push_constant) uniform DepthCopyConstants {
    vec2 source0;
    vec2 scale;
    vec2 maxTexel;
    vec2 destination0;
} pc;

void main() {
    vec2 at = floor((gl_FragCoord.xy - pc.destination0) * pc.scale + pc.source0);
    ivec2 texel = ivec2(clamp(at, vec2(0.0), pc.maxTexel));
    gl_FragDepth = texelFetch(sourceDepth, texel, 0).r;
}
