// DepthCopyConstants (gs/vulkan/vk_pipelines.h) and the source texel they select for
// this fragment.

layout(push_constant) uniform DepthCopyConstants {
    vec2 source0;
    vec2 scale;
    vec2 maxTexel;
    vec2 destination0;
} pc;

ivec2 sourceTexel() {
    const vec2 at = floor((gl_FragCoord.xy - pc.destination0) * pc.scale + pc.source0);
    return ivec2(clamp(at, vec2(0.0), pc.maxTexel));
}
