#pragma once
// GLSL 3.30 sources of the presenter: the attribute-less full-screen vertex stage and
// the five motion-estimation programs that draw into the presenter's render targets,
// and the present shader that draws every displayed frame into the window (with the
// host layer's default vertex stage and its attribute and uniform names).

namespace ps2_present {

// Vertex 0 at (-1,-1), 1 at (3,-1), 2 at (-1,3); vUv = position * 0.5 + 0.5.
extern const char* const kFullscreenVertexShader;
// RGB of u_tex, alpha 1.
extern const char* const kCopyFragShader;
// One pyramid level: luma, d/dx, d/dy, 1.
extern const char* const kPyrDownFragShader;
// Block search at one pyramid level; motion in texture coordinates.
extern const char* const kFlowCoarseToFineFragShader;
// Bilateral/median filter, forward-backward consistency, static-HUD lock.
extern const char* const kFlowFilterFragShader;
// Mean absolute luma difference (mipmapped afterwards to one value).
extern const char* const kSceneCutFragShader;
// Display filter, motion-compensated blend, sharpening, vibrant, gamma, scanlines, dither.
extern const char* const kPresentFragShader;

// The six programs with their names, for building and validation.
struct ShaderProgramSource {
    const char* name;
    const char* vertex;    // null: the host layer's default vertex stage
    const char* fragment;
};
inline constexpr int kShaderProgramCount = 6;
const ShaderProgramSource& shaderProgramSource(int index);

}  // namespace ps2_present
