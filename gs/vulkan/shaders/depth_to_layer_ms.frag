#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Depth into the interpolation layer from sample 0 of a multisampled depth image.

layout(set = 0, binding = 0) uniform texture2DMS sourceDepth;

#include "depth_to_layer_common.glsl"

void main() { outLayer = encodeDepth(texelFetch(sourceDepth, sourceTexel(), 0).r); }
