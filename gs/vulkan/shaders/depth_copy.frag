#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Depth from sample 0 of one multisampled depth image into another multisampled depth
// target, with an offset and scale between the two rectangles.

layout(set = 0, binding = 0) uniform texture2DMS sourceDepth;

#include "depth_copy_constants.glsl"

void main() { gl_FragDepth = texelFetch(sourceDepth, sourceTexel(), 0).r; }
