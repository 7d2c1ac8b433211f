// The source texel a fragment of a depth copy reads, and the layer's depth encoding.

#include "depth_copy_constants.glsl"

layout(location = 0) out vec4 outLayer;

vec4 encodeDepth(float depth) {
    const float d = clamp(depth, 0.0, 1.0);
    const float r = clamp(0.65 * (64.0 * d) / (1.0 + 63.0 * d) + 0.35 * d, 0.0, 1.0);
    return vec4(r, 0.0, d > 0.000001 ? 1.0 : 0.0, 1.0);
}
