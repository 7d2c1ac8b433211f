#version 450
// The GS vertex stage: GS pixel positions to clip space (no y flip: GS row 0 is the top
// of the viewport), the colour bytes to 0..1, texture coordinates and fog unchanged.

layout(location = 0) in vec2 inPosition;
layout(location = 1) in float inDepth;
layout(location = 2) in uint inColour;
layout(location = 3) in vec3 inTexCoord;
layout(location = 4) in float inFog;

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

layout(location = 0) out vec4 outColour;
layout(location = 1) out vec3 outTexCoord;
layout(location = 2) out float outFog;

void main() {
    gl_Position = vec4(inPosition.x * pc.inverseTarget.x * 2.0 - 1.0, inPosition.y * pc.inverseTarget.y * 2.0 - 1.0,
                       inDepth, 1.0);
    outColour = unpackUnorm4x8(inColour);
    outTexCoord = inTexCoord;
    outFog = inFog;
}
