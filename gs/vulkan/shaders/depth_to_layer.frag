#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require
// Depth into the interpolation layer: R a curve that spreads the near range, B whether
// anything was drawn there (the pipeline writes R, B and A).

layout(set = 0, binding = 0) uniform texture2D sourceDepth;

#include "depth_to_layer_common.glsl"

void main() { outLayer = encodeDepth(texelFetch(sourceDepth, sourceTexel(), 0).r); }
