#version 450
// The GS pixel stage's interface: interpolated colour, texture coordinates and fog in,
// two colours out for dual-source blending, the texture and the destination copy as
// combined image samplers. The pixel rules themselves come with the draw path; until
// then the stage passes the vertex colour through, textured when the flags ask.

layout(location = 0) centroid in vec4 inColour;
layout(location = 1) centroid in vec3 inTexCoord;
layout(location = 2) centroid in float inFog;

layout(set = 0, binding = 0) uniform sampler2D textureImage;
layout(set = 0, binding = 1) uniform sampler2D destinationImage;

layout(push_constant) uniform DrawPushConstants {
    vec2 inverseTarget;
    vec2 texScale;
    vec3 fogColour;
    float blendFix;
    uint flags;
    uint texWord;
    uint regionU;
    uint regionV;
    uint alphaBlend;
    uint frameMask;
    vec2 inverseDestination;
} pc;

layout(location = 0, index = 0) out vec4 outColour;
layout(location = 0, index = 1) out vec4 outBlend;

void main() {
    vec4 c = inColour;
    if ((pc.flags & 1u) != 0u) c *= texture(textureImage, inTexCoord.xy * pc.texScale);
    if ((pc.flags & 0x20u) != 0u) c.rgb = mix(pc.fogColour, c.rgb, inFog);
    if (((pc.flags >> 13) & 7u) == 7u)
        c = texture(destinationImage, gl_FragCoord.xy * pc.inverseDestination);
    outColour = c;
    outBlend = vec4(0.0);
}
