/*
 * Computes motion between two game pictures with a chain of fullscreen GL passes and blends them
 * while drawing to the window. captureFrame copies a picture into the presenter, updateFlow turns
 * two textures into filteredFlow and sceneCut, and drawPresentedFrame samples both through the
 * present shader. Programs and targets are created on first use by the ensure functions and shared
 * by later calls through the presenter struct. ensurePresentShader has to succeed before shader
 * drawing works, and flowValid, guideValid and hasCapture decide whether stored textures may be
 * used. If a stage fails, drawing goes on with the newest picture alone.
 */
#include "host/present/frame_interp_presenter.h"

#include <algorithm>
#include <cmath>

#include "host/present/present_shaders.h"

namespace ps2_present {

namespace hl = hostlayer;

namespace {

// Upper bounds for the level-0 flow size; flowSizeForSource scales larger sizes down with one
// factor so the picture keeps its proportions.
constexpr int kMaxFlowWidth = 960;
constexpr int kMaxFlowHeight = 540;

bool windowReady() { return hl::IsWindowReady(); }

// Zeroes the handle even when nothing was deleted, so a second call is harmless and the ensure
// functions see that the program must be built again.
void deleteProgram(const PresenterGl& gl, uint32_t& program) {
    if (program && gl.glDeleteProgram) gl.glDeleteProgram(program);
    program = 0;
}

// Also cleans up after a half-finished ensureFlowTargets, so it can run over targets that were not
// created yet. Clearing targetsValid makes the next ensureFlowTargets allocate everything anew,
// even at an unchanged size.
void destroyFlowTargets(FrameInterpPresenter& p) {
    for (RenderTarget& t : p.prevPyramid) destroyRenderTarget(p.gl, t);
    for (RenderTarget& t : p.currPyramid) destroyRenderTarget(p.gl, t);
    destroyRenderTarget(p.gl, p.coarseFlow3);
    destroyRenderTarget(p.gl, p.coarseFlow2);
    destroyRenderTarget(p.gl, p.coarseFlow1);
    destroyRenderTarget(p.gl, p.forwardFlow);
    destroyRenderTarget(p.gl, p.backwardFlow);
    destroyRenderTarget(p.gl, p.filteredFlow);
    destroyRenderTarget(p.gl, p.sceneCut);
    p.targetsValid = false;
}

// Forgets every flow and capture handle without a GL call (the context is gone).
void forgetFlowHandles(FrameInterpPresenter& p) {
    for (RenderTarget& t : p.prevPyramid) t = RenderTarget{};
    for (RenderTarget& t : p.currPyramid) t = RenderTarget{};
    p.coarseFlow3 = p.coarseFlow2 = p.coarseFlow1 = RenderTarget{};
    p.forwardFlow = p.backwardFlow = p.filteredFlow = p.sceneCut = RenderTarget{};
    p.capture = RenderTarget{};
    p.copyProgram = p.pyrDownProgram = p.flowProgram = p.filterProgram = p.sceneCutProgram = 0;
    p.vertexArray = 0;
}

// Frees the flow chain and the capture but leaves the present shader, so pictures can still be
// drawn without interpolation. The flags at the end are cleared even when the GL part is skipped,
// so nobody samples textures whose state is unknown.
void releaseFlow(FrameInterpPresenter& p) {
    if (windowReady() && p.gl.loaderOk) {
        GlStateGuard guard(p.gl);
        destroyFlowTargets(p);
        destroyRenderTarget(p.gl, p.capture);
        deleteProgram(p.gl, p.copyProgram);
        deleteProgram(p.gl, p.pyrDownProgram);
        deleteProgram(p.gl, p.flowProgram);
        deleteProgram(p.gl, p.filterProgram);
        deleteProgram(p.gl, p.sceneCutProgram);
        if (p.vertexArray) {
            const GLuint vao = p.vertexArray;
            p.gl.glDeleteVertexArrays(1, &vao);
            p.vertexArray = 0;
        }
    }
    p.targetsValid = false;
    p.flowValid = false;
    p.guideValid = false;
    p.hasCapture = false;
}

// Takes one of two paths: with a window the GL objects are deleted, without one their handles are
// just dropped, since the context that owned them is gone. Both end with presentShaderReady false,
// so ensurePresentShader can build the shader again on the same presenter.
void releaseAll(FrameInterpPresenter& p) {
    if (!windowReady()) {
        forgetFlowHandles(p);
        p.targetsValid = p.flowValid = p.guideValid = p.hasCapture = false;
        // The shader's location array is host memory; no GL call is made without a window.
        hl::UnloadShader(p.presentShader);
        p.presentShader = hl::Shader{};
        p.presentShaderReady = false;
        return;
    }
    releaseFlow(p);
    // Either field is reason enough to unload: the location array is host memory and can exist
    // even when the id is 0.
    if (p.presentShader.id != 0 || p.presentShader.locs) hl::UnloadShader(p.presentShader);
    p.presentShader = hl::Shader{};
    p.presentShaderReady = false;
}

// A core-profile context refuses to draw without a bound vertex array, even when the vertex shader
// reads no attributes, so each fullscreen pass needs this empty one. It is shared by the capture
// copy and the flow passes.
bool ensureVertexArray(FrameInterpPresenter& p) {
    if (p.vertexArray) return true;
    GLuint vao = 0;
    p.gl.glGenVertexArrays(1, &vao);
    p.vertexArray = vao;
    return vao != 0;
}

// Returns -1 for a uniform the linker dropped or does not know; callers store that value and test
// for it before setting.
int loc(const PresenterGl& gl, uint32_t program, const char* name) {
    return gl.glGetUniformLocation(program, name);
}

// Removes the copy program and the vertex array too, although captureFrame uses them. That is
// allowed because ensureCopyProgram and ensureVertexArray recreate whatever handle is 0.
void deleteFlowPrograms(FrameInterpPresenter& p) {
    deleteProgram(p.gl, p.copyProgram);
    deleteProgram(p.gl, p.pyrDownProgram);
    deleteProgram(p.gl, p.flowProgram);
    deleteProgram(p.gl, p.filterProgram);
    deleteProgram(p.gl, p.sceneCutProgram);
    if (p.vertexArray) {
        const GLuint vao = p.vertexArray;
        p.gl.glDeleteVertexArrays(1, &vao);
        p.vertexArray = 0;
    }
}

// Builds the four flow programs as one set: either all exist with their locations looked up, or
// none is kept. The copy program is separate, so that capturing doesn't depend on the flow
// shaders.
bool ensureFlowPrograms(FrameInterpPresenter& p) {
    // A failed build is remembered, otherwise each updateFlow would compile the same shaders again
    // and stall the frame. isFlowUsable reports the flag to callers.
    if (p.programsFailed) return false;
    if (!p.gl.loaderOk || !ensureVertexArray(p)) return false;
    if (p.pyrDownProgram && p.flowProgram && p.filterProgram && p.sceneCutProgram) return true;
    const PresenterGl& gl = p.gl;
    // Handles are cleared first because the assignments below would overwrite, and so leak, a
    // program that still existed from an incomplete set.
    deleteProgram(gl, p.pyrDownProgram);
    deleteProgram(gl, p.flowProgram);
    deleteProgram(gl, p.filterProgram);
    deleteProgram(gl, p.sceneCutProgram);
    p.pyrDownProgram = buildProgram(gl, kFullscreenVertexShader, kPyrDownFragShader, "pyrDown");
    p.flowProgram = buildProgram(gl, kFullscreenVertexShader, kFlowCoarseToFineFragShader, "flowCoarseToFine");
    p.filterProgram = buildProgram(gl, kFullscreenVertexShader, kFlowFilterFragShader, "flowFilter");
    p.sceneCutProgram = buildProgram(gl, kFullscreenVertexShader, kSceneCutFragShader, "sceneCut");
    if (!p.pyrDownProgram || !p.flowProgram || !p.filterProgram || !p.sceneCutProgram) {
        deleteFlowPrograms(p);
        p.programsFailed = true;
        return false;
    }
    // Locations belong to one linked program, so they are looked up after each build and can't be
    // carried over from an earlier one.
    p.pyrTex = loc(gl, p.pyrDownProgram, "u_tex");
    p.pyrInvDstSize = loc(gl, p.pyrDownProgram, "u_invDstSize");
    p.pyrIsColorInput = loc(gl, p.pyrDownProgram, "u_isColorInput");
    p.flowSrcPyr = loc(gl, p.flowProgram, "u_srcPyr");
    p.flowDstPyr = loc(gl, p.flowProgram, "u_dstPyr");
    p.flowCoarseMv = loc(gl, p.flowProgram, "u_coarseMv");
    p.flowInvLevelSize = loc(gl, p.flowProgram, "u_invLevelSize");
    p.flowMaxMvUv = loc(gl, p.flowProgram, "u_maxMvUv");
    p.flowHasCoarse = loc(gl, p.flowProgram, "u_hasCoarse");
    p.flowSearchPasses = loc(gl, p.flowProgram, "u_searchPasses");
    p.flowDoSubpixel = loc(gl, p.flowProgram, "u_doSubpixel");
    p.filterMvFwd = loc(gl, p.filterProgram, "u_mvFwd");
    p.filterMvBwd = loc(gl, p.filterProgram, "u_mvBwd");
    p.filterPyrPrev = loc(gl, p.filterProgram, "u_pyrPrev");
    p.filterPyrCurr = loc(gl, p.filterProgram, "u_pyrCurr");
    p.filterGuidePrev = loc(gl, p.filterProgram, "u_guidePrev");
    p.filterGuideCurr = loc(gl, p.filterProgram, "u_guideCurr");
    p.filterFlowSize = loc(gl, p.filterProgram, "u_flowSize");
    p.filterHasGuide = loc(gl, p.filterProgram, "u_hasGuide");
    p.sceneCutPyrPrev = loc(gl, p.sceneCutProgram, "u_pyrPrev");
    p.sceneCutPyrCurr = loc(gl, p.sceneCutProgram, "u_pyrCurr");
    return true;
}

// The vertex array is checked before the early return, as the copy needs both. A failed copy build
// doesn't set programsFailed, so the next capture tries again.
bool ensureCopyProgram(FrameInterpPresenter& p) {
    if (!ensureVertexArray(p)) return false;
    if (p.copyProgram) return true;
    p.copyProgram = buildProgram(p.gl, kFullscreenVertexShader, kCopyFragShader, "copy");
    if (!p.copyProgram) return false;
    p.copyTex = loc(p.gl, p.copyProgram, "u_tex");
    return true;
}

// Compares flow sizes, not source sizes: 640x448 and 639x447 both give 320x224 and share the same
// textures. The source size is still updated in that case, because drawPresentedFrame accepts the
// flow only for a picture of exactly that size.
bool ensureFlowTargets(FrameInterpPresenter& p, int sourceWidth, int sourceHeight) {
    int w0 = 0, h0 = 0;
    flowSizeForSource(sourceWidth, sourceHeight, w0, h0);
    if (p.targetsValid && w0 == p.flowWidth && h0 == p.flowHeight) {
        p.sourceWidth = sourceWidth;
        p.sourceHeight = sourceHeight;
        return true;
    }
    destroyFlowTargets(p);
    int w[4], h[4];
    pyramidLevelSizes(w0, h0, w, h);
    const PresenterGl& gl = p.gl;
    // Once one target fails, ok stays false and the loops and short-circuit tests skip the rest.
    // The partial set is then destroyed, so targetsValid is true only for a complete one.
    bool ok = true;
    for (int level = 0; level < 4 && ok; ++level)
        ok = createRenderTarget(gl, p.prevPyramid[level], w[level], h[level], GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, false, 0);
    for (int level = 0; level < 4 && ok; ++level)
        ok = createRenderTarget(gl, p.currPyramid[level], w[level], h[level], GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, false, 0);
    ok = ok && createRenderTarget(gl, p.coarseFlow3, w[3], h[3], GL_RG16F, GL_RG, GL_HALF_FLOAT, false, 0);
    ok = ok && createRenderTarget(gl, p.coarseFlow2, w[2], h[2], GL_RG16F, GL_RG, GL_HALF_FLOAT, false, 0);
    ok = ok && createRenderTarget(gl, p.coarseFlow1, w[1], h[1], GL_RG16F, GL_RG, GL_HALF_FLOAT, false, 0);
    ok = ok && createRenderTarget(gl, p.forwardFlow, w0, h0, GL_RG16F, GL_RG, GL_HALF_FLOAT, false, 0);
    ok = ok && createRenderTarget(gl, p.backwardFlow, w0, h0, GL_RG16F, GL_RG, GL_HALF_FLOAT, false, 0);
    ok = ok && createRenderTarget(gl, p.filteredFlow, w0, h0, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, false, 0);
    // A 16x16 target halves to 1x1 in four steps, so mipmap level 4 condenses the whole measure
    // into a single texel.
    ok = ok && createRenderTarget(gl, p.sceneCut, 16, 16, GL_R16F, GL_RED, GL_HALF_FLOAT, true, 4);
    if (!ok) {
        destroyFlowTargets(p);
        return false;
    }
    p.sourceWidth = sourceWidth;
    p.sourceHeight = sourceHeight;
    p.flowWidth = w0;
    p.flowHeight = h0;
    p.targetsValid = true;
    return true;
}

// The viewport is set along with the framebuffer because the targets differ in size; a leftover
// viewport would cover just part of the target or reach beyond it.
void bindTarget(const PresenterGl& gl, const RenderTarget& t) {
    gl.glBindFramebuffer(GL_FRAMEBUFFER, t.framebuffer);
    gl.glViewport(0, 0, t.width, t.height);
}

// Leaves the chosen unit active, which matters for calls that work on the active unit, such as
// glGenerateMipmap in updateFlow.
void bindUnit(const PresenterGl& gl, int unit, uint32_t texture) {
    gl.glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
    gl.glBindTexture(GL_TEXTURE_2D, texture);
}

// Acts on the program in use, so glUseProgram must come first. A location of -1 is skipped.
void setInt(const PresenterGl& gl, int location, int value) {
    if (location >= 0) gl.glUniform1i(location, value);
}

// Fills the levels in ascending order, since each level above 0 samples the one written just
// before it. Level 0 reads the game texture and is flagged as colour input. For a 320x224 flow
// size the levels are 320x224, 160x112, 80x56 and 40x28.
void buildPyramid(FrameInterpPresenter& p, uint32_t texture, RenderTarget (&pyramid)[4]) {
    const PresenterGl& gl = p.gl;
    gl.glUseProgram(p.pyrDownProgram);
    setInt(gl, p.pyrTex, 0);
    for (int level = 0; level < 4; ++level) {
        const RenderTarget& t = pyramid[level];
        bindTarget(gl, t);
        bindUnit(gl, 0, level == 0 ? texture : pyramid[level - 1].texture);
        setInt(gl, p.pyrIsColorInput, level == 0 ? 1 : 0);
        if (p.pyrInvDstSize >= 0)
            gl.glUniform2f(p.pyrInvDstSize, 1.0f / static_cast<float>(std::max(t.width, 1)),
                           1.0f / static_cast<float>(std::max(t.height, 1)));
        drawFullscreenTriangle(gl, p.vertexArray);
    }
}

// Estimates motion from source to target, starting on the smallest level and passing each result
// to the next finer one. The coarseFlow targets are scratch space for both directions, so a second
// call overwrites the first call's intermediate results and just output survives. maxMvX and
// maxMvY are fractions of the picture size, which makes them valid on every level.
void estimateFlow(FrameInterpPresenter& p, RenderTarget (&source)[4], RenderTarget (&target)[4], RenderTarget& output,
                  float maxMvX, float maxMvY) {
    const PresenterGl& gl = p.gl;
    gl.glUseProgram(p.flowProgram);
    setInt(gl, p.flowSrcPyr, 0);
    setInt(gl, p.flowDstPyr, 1);
    setInt(gl, p.flowCoarseMv, 2);
    if (p.flowMaxMvUv >= 0) gl.glUniform2f(p.flowMaxMvUv, maxMvX, maxMvY);
    struct Pass {
        int level;
        RenderTarget* out;
        const RenderTarget* coarse;
        int hasCoarse, searchPasses, doSubpixel;
    };
    // Big movements are found where they are cheap: 64 texels on level 0 are about 8 on level 3,
    // which gets the most search passes. Finer levels refine the coarse result, and level 0 alone
    // adds the subpixel step. Level 3 has no coarser flow, so its own picture fills that texture
    // unit while hasCoarse is 0.
    const Pass passes[4] = {
        {3, &p.coarseFlow3, &source[3], 0, 4, 0},
        {2, &p.coarseFlow2, &p.coarseFlow3, 1, 2, 0},
        {1, &p.coarseFlow1, &p.coarseFlow2, 1, 2, 0},
        {0, &output, &p.coarseFlow1, 1, 1, 1},
    };
    for (const Pass& pass : passes) {
        const RenderTarget& out = *pass.out;
        bindTarget(gl, out);
        bindUnit(gl, 0, source[pass.level].texture);
        bindUnit(gl, 1, target[pass.level].texture);
        bindUnit(gl, 2, pass.coarse->texture);
        if (p.flowInvLevelSize >= 0)
            gl.glUniform2f(p.flowInvLevelSize, 1.0f / static_cast<float>(std::max(out.width, 1)),
                           1.0f / static_cast<float>(std::max(out.height, 1)));
        setInt(gl, p.flowHasCoarse, pass.hasCoarse);
        setInt(gl, p.flowSearchPasses, pass.searchPasses);
        setInt(gl, p.flowDoSubpixel, pass.doSubpixel);
        drawFullscreenTriangle(gl, p.vertexArray);
    }
}

// glGetError hands out one recorded error per call, so it takes a loop to empty the queue. The
// limit of 64 prevents an endless loop when a lost context keeps returning errors.
void drainErrors(const PresenterGl& gl) {
    for (int i = 0; i < 64 && gl.glGetError() != GL_NO_ERROR; ++i) {
    }
}

}  // namespace

// May run after the window has closed; releaseAll then makes no GL calls.
FrameInterpPresenter::~FrameInterpPresenter() { releaseAll(*this); }

PresenterPtr createFrameInterpPresenter() { return std::make_unique<FrameInterpPresenter>(); }

// The presenter is created even if the window isn't ready yet, so a false result can still leave a
// non-empty pointer. A failed shader build is not remembered, and the next call tries again.
bool ensurePresentShader(PresenterPtr& presenter) {
    if (!presenter) presenter = createFrameInterpPresenter();
    FrameInterpPresenter& p = *presenter;
    if (p.presentShaderReady) return true;
    if (!windowReady()) return false;
    // The result isn't tested here because the present shader is built through the host layer;
    // code that needs these functions checks them itself.
    loadPresenterGlFunctions(p.gl);
    hl::Shader shader = hl::LoadShaderFromMemory(nullptr, kPresentFragShader);
    const int texSize = hl::GetShaderLocation(shader, "u_texSize");
    const int dstSize = hl::GetShaderLocation(shader, "u_dstSize");
    // A non-zero id is not proof of success, since it may be the default shader's. The two size
    // uniforms serve as a further check that the right program was linked.
    if (shader.id == 0 || shader.id == hl::rlGetShaderIdDefault() || texSize < 0 || dstSize < 0) {
        hl::UnloadShader(shader);
        return false;
    }
    p.presentShader = shader;
    p.locTexPrev = hl::GetShaderLocation(shader, "u_texPrev");
    p.locMvTex = hl::GetShaderLocation(shader, "u_mvTex");
    p.locSceneCutTex = hl::GetShaderLocation(shader, "u_sceneCutTex");
    p.locTexSize = texSize;
    p.locDstSize = dstSize;
    p.locInterpAlpha = hl::GetShaderLocation(shader, "u_interpAlpha");
    p.locFlowValid = hl::GetShaderLocation(shader, "u_flowValid");
    p.locHasGuide = hl::GetShaderLocation(shader, "u_hasGuide");
    p.locFilterMode = hl::GetShaderLocation(shader, "u_filterMode");
    p.locCasStrength = hl::GetShaderLocation(shader, "u_casStrength");
    p.locPostFx = hl::GetShaderLocation(shader, "u_postFx");
    p.locGamma = hl::GetShaderLocation(shader, "u_gamma");
    p.locDither = hl::GetShaderLocation(shader, "u_dither");
    p.presentShaderReady = true;
    return true;
}

// Copies the texture by drawing it into a target owned by the presenter, so the picture stays
// available after the game overwrites its own texture. The target is reused until the size
// changes.
bool captureFrame(PresenterPtr& presenter, uint32_t texture, int width, int height) {
    if (!presenter || texture == 0 || width < 1 || height < 1 || !windowReady()) return false;
    FrameInterpPresenter& p = *presenter;
    if (!loadPresenterGlFunctions(p.gl)) return false;
    GlStateGuard guard(p.gl);
    if (!ensureCopyProgram(p)) return false;
    if (!p.capture.texture || p.capture.width != width || p.capture.height != height) {
        // Cleared before the old target is replaced, so a failed allocation can't leave the flag
        // vouching for a picture that no longer exists.
        p.hasCapture = false;
        if (!createRenderTarget(p.gl, p.capture, width, height, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, false, 0))
            return false;
    }
    // Declared after the state guard and therefore destroyed before it, as locals are destroyed in
    // reverse order.
    TextureParamGuard texGuard(p.gl, texture, GL_LINEAR);
    bindTarget(p.gl, p.capture);
    p.gl.glUseProgram(p.copyProgram);
    setInt(p.gl, p.copyTex, 0);
    bindUnit(p.gl, 0, texture);
    drawFullscreenTriangle(p.gl, p.vertexArray);
    p.hasCapture = true;
    return true;
}

// The size must match exactly, because a capture from before a resolution change can't be blended
// with the newest picture.
bool hasCapturedFrame(const PresenterPtr& presenter, int width, int height) {
    return presenter && presenter->hasCapture && presenter->capture.texture != 0 &&
           presenter->capture.width == width && presenter->capture.height == height;
}

// The presenter keeps ownership. The handle goes stale once a capture of another size or a release
// replaces the target. After resetHistory the result is 0 although the texture still exists.
uint32_t capturedFrameTexture(const PresenterPtr& presenter) {
    return presenter && presenter->hasCapture ? presenter->capture.texture : 0;
}

// True means that nothing has ruled flow out so far; before the first updateFlow the programs may
// not have been built at all. Use hasValidFlow to ask for an actual result.
bool isFlowUsable(const PresenterPtr& presenter) {
    return presenter && presenter->gl.loaderOk && !presenter->programsFailed;
}

// Runs pyramids, flow in both directions, filter and scene-cut measure in that order, each stage
// reading what the one before wrote. A call refused for its arguments leaves the flags as they
// were, while a failure in setup or in GL clears them.
bool updateFlow(PresenterPtr& presenter, uint32_t previous, uint32_t current, int width, int height,
                uint32_t guidePrevious, uint32_t guideCurrent) {
    if (!presenter || previous == 0 || current == 0 || width < 1 || height < 1 || !windowReady()) return false;
    FrameInterpPresenter& p = *presenter;
    if (!p.gl.loaderOk) return false;
    const PresenterGl& gl = p.gl;
    GlStateGuard guard(gl);
    // Errors left by earlier code are discarded, so the check at the end reacts to this update
    // alone.
    drainErrors(gl);
    if (!ensureFlowPrograms(p) || !ensureFlowTargets(p, width, height)) {
        p.flowValid = false;
        p.guideValid = false;
        return false;
    }
    // A guide helps only as a pair; with one handle missing, both are ignored.
    const bool hasGuide = guidePrevious != 0 && guideCurrent != 0;
    // Each texture is guarded once even if it plays several roles. Guarding a shared one again for
    // its guide role would switch it to GL_NEAREST while the pyramids still need linear sampling,
    // so 0 is passed instead.
    TextureParamGuard prevGuard(gl, previous, GL_LINEAR);
    TextureParamGuard currGuard(gl, current != previous ? current : 0, GL_LINEAR);
    const bool guardGuidePrev = hasGuide && guidePrevious != previous && guidePrevious != current;
    const bool guardGuideCurr = hasGuide && guideCurrent != previous && guideCurrent != current &&
                                guideCurrent != guidePrevious;
    TextureParamGuard guidePrevGuard(gl, guardGuidePrev ? guidePrevious : 0, GL_NEAREST);
    TextureParamGuard guideCurrGuard(gl, guardGuideCurr ? guideCurrent : 0, GL_NEAREST);

    buildPyramid(p, previous, p.prevPyramid);
    buildPyramid(p, current, p.currPyramid);

    // The reach is 64 texels, kept between 8 and 10 percent of the picture. A flow width of 320
    // gives 0.2, clamped to 0.1 or 32 texels; 720 gives 0.089, the full 64; 960 gives 0.067,
    // raised to 0.08 or about 77. Heights stop at 540, so maxMvY comes out as 0.1.
    const float maxMvX = std::clamp(64.0f / static_cast<float>(std::max(p.flowWidth, 1)), 0.08f, 0.1f);
    const float maxMvY = std::clamp(64.0f / static_cast<float>(std::max(p.flowHeight, 1)), 0.08f, 0.1f);
    estimateFlow(p, p.prevPyramid, p.currPyramid, p.forwardFlow, maxMvX, maxMvY);
    // Swapping the pyramids gives the motion back from the newest picture, which the filter
    // compares with the forward one.
    estimateFlow(p, p.currPyramid, p.prevPyramid, p.backwardFlow, maxMvX, maxMvY);

    bindTarget(gl, p.filteredFlow);
    gl.glUseProgram(p.filterProgram);
    bindUnit(gl, 0, p.forwardFlow.texture);
    bindUnit(gl, 1, p.backwardFlow.texture);
    bindUnit(gl, 2, p.prevPyramid[0].texture);
    bindUnit(gl, 3, p.currPyramid[0].texture);
    // Without guides the level-0 pyramids fill these two units, so the samplers have a complete
    // texture while u_hasGuide is 0.
    bindUnit(gl, 4, hasGuide ? guidePrevious : p.prevPyramid[0].texture);
    bindUnit(gl, 5, hasGuide ? guideCurrent : p.currPyramid[0].texture);
    setInt(gl, p.filterMvFwd, 0);
    setInt(gl, p.filterMvBwd, 1);
    setInt(gl, p.filterPyrPrev, 2);
    setInt(gl, p.filterPyrCurr, 3);
    setInt(gl, p.filterGuidePrev, 4);
    setInt(gl, p.filterGuideCurr, 5);
    if (p.filterFlowSize >= 0)
        gl.glUniform2f(p.filterFlowSize, static_cast<float>(p.flowWidth), static_cast<float>(p.flowHeight));
    setInt(gl, p.filterHasGuide, hasGuide ? 1 : 0);
    drawFullscreenTriangle(gl, p.vertexArray);

    // Level 2 is enough for a measure of the whole picture: from a 320x224 flow size it reads
    // 80x56 texels and writes 16x16.
    bindTarget(gl, p.sceneCut);
    gl.glUseProgram(p.sceneCutProgram);
    bindUnit(gl, 0, p.prevPyramid[2].texture);
    bindUnit(gl, 1, p.currPyramid[2].texture);
    setInt(gl, p.sceneCutPyrPrev, 0);
    setInt(gl, p.sceneCutPyrCurr, 1);
    drawFullscreenTriangle(gl, p.vertexArray);

    // sceneCut stops being the render target before its mipmaps are generated. They have to be
    // rebuilt after each draw, as drawing changes level 0 only and the smaller levels would still
    // describe the previous pair.
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    bindUnit(gl, 0, p.sceneCut.texture);
    gl.glGenerateMipmap(GL_TEXTURE_2D);

    // One check covers all passes. On an error the targets may hold partial results, so the flow
    // is marked unusable rather than shown.
    if (gl.glGetError() != GL_NO_ERROR) {
        drainErrors(gl);
        p.flowValid = false;
        p.guideValid = false;
        return false;
    }
    p.flowValid = true;
    p.guideValid = hasGuide;
    return true;
}

// Says nothing about size; drawPresentedFrame compares the picture size with the one the flow was
// made for.
bool hasValidFlow(const PresenterPtr& presenter) {
    return presenter && presenter->flowValid && presenter->filteredFlow.texture != 0 &&
           presenter->sceneCut.texture != 0;
}

bool hasGuidedFlow(const PresenterPtr& presenter) { return hasValidFlow(presenter) && presenter->guideValid; }

// NaN needs its own test because std::clamp would pass it through, all comparisons with it being
// false. The fallback 1 selects the newest frame.
float sanitizedBlendFactor(float alpha) {
    if (!std::isfinite(alpha)) return 1.0f;
    return std::clamp(alpha, 0.0f, 1.0f);
}

// Makes no GL calls and reads no presenter state, so the value rules can be tested without a
// window. With flowOn false, alpha is forced to 1 and both flow flags to 0, whatever params asks
// for.
PresentUniforms presentUniformsFor(const PresentParams& params, hl::Rectangle source, hl::Rectangle destination,
                                   bool flowOn, bool guideValid) {
    PresentUniforms u{};
    // Rectangles may have negative sizes to flip the picture, so the magnitude is taken; the
    // minimum of 1 keeps a later division by the size defined.
    u.texSize[0] = std::max(std::fabs(source.width), 1.0f);
    u.texSize[1] = std::max(std::fabs(source.height), 1.0f);
    u.dstSize[0] = std::max(std::fabs(destination.width), 1.0f);
    u.dstSize[1] = std::max(std::fabs(destination.height), 1.0f);
    u.interpAlpha = flowOn ? sanitizedBlendFactor(params.alpha) : 1.0f;
    u.flowValid = flowOn ? 1 : 0;
    u.hasGuide = (flowOn && guideValid) ? 1 : 0;
    u.filterMode = params.filterMode;
    // Sharpness 100 becomes 0.5 and 50 becomes 0.25; values outside 0 to 100 are clamped first.
    // Nearest filtering turns sharpening off.
    u.casStrength = params.filterMode == 2 ? 0.0f : static_cast<float>(std::clamp(params.sharpness, 0, 100)) * 0.005f;
    u.postFx = params.postFx;
    // A gamma of 2.0 is limited to 1.3, and NaN or infinity falls back to the neutral 1.0.
    u.gamma = std::isfinite(params.gamma) ? std::clamp(params.gamma, 0.8f, 1.3f) : 1.0f;
    u.dither = params.dither ? 1 : 0;
    return u;
}

// With a zero texture or size nothing is drawn; without a ready shader the picture is still drawn
// plainly. Both return false, so false alone doesn't mean that the window stayed empty.
bool drawPresentedFrame(PresenterPtr& presenter, uint32_t current, int width, int height, uint32_t previous,
                        hl::Rectangle source, hl::Rectangle destination, const PresentParams& params) {
    if (current == 0 || width < 1 || height < 1) return false;
    hl::Texture currentTex{current, width, height, 1, hl::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    if (!presenter || !presenter->presentShaderReady) {
        hl::DrawTexturePro(currentTex, source, destination, hl::Vector2{0, 0}, 0.0f, hl::WHITE);
        return false;
    }
    FrameInterpPresenter& p = *presenter;
    uint32_t prev = previous;
    // A caller's own previous texture takes precedence; the capture steps in only if its size
    // matches the current picture.
    if (prev == 0 && p.hasCapture && p.capture.width == width && p.capture.height == height) prev = p.capture.texture;
    const float a = sanitizedBlendFactor(params.alpha);
    // Alpha very close to 0 or 1 would show practically one picture, so blending is skipped there.
    // The size comparison rejects flow computed before a resolution change.
    const bool flowOn = params.interpolate && a > 0.001f && a < 0.999f && prev != 0 && p.flowValid &&
                        p.filteredFlow.texture != 0 && p.sceneCut.texture != 0 && p.sourceWidth == width &&
                        p.sourceHeight == height;
    const PresentUniforms u = presentUniformsFor(params, source, destination, flowOn, p.guideValid);

    // The motion taps need bilinear sampling even when the picture itself is point-sampled.
    const bool forceLinear = flowOn && params.filterMode == 2 && p.gl.loaderOk;
    GLint unit0Texture = 0;
    std::unique_ptr<TextureParamGuard> currGuard, prevGuard;
    if (forceLinear) {
        // Draws already queued must go out before the filter of a texture they may use is changed.
        hl::rlDrawRenderBatchActive();
        p.gl.glActiveTexture(GL_TEXTURE0);
        p.gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &unit0Texture);
        currGuard = std::make_unique<TextureParamGuard>(p.gl, current, GL_LINEAR);
        if (prev != current) prevGuard = std::make_unique<TextureParamGuard>(p.gl, prev, GL_LINEAR);
        // The remembered name may have been deleted in the meantime, and binding a dead name is an
        // error in a core profile. If glIsTexture wasn't loaded, the name is taken as live.
        const bool live = unit0Texture > 0 && (!p.gl.glIsTexture || p.gl.glIsTexture(static_cast<GLuint>(unit0Texture)));
        p.gl.glBindTexture(GL_TEXTURE_2D, live ? static_cast<GLuint>(unit0Texture) : 0);
    }

    hl::Shader& sh = p.presentShader;
    hl::BeginShaderMode(sh);
    hl::SetShaderValue(sh, p.locTexSize, u.texSize, hl::SHADER_UNIFORM_VEC2);
    hl::SetShaderValue(sh, p.locDstSize, u.dstSize, hl::SHADER_UNIFORM_VEC2);
    hl::SetShaderValue(sh, p.locInterpAlpha, &u.interpAlpha, hl::SHADER_UNIFORM_FLOAT);
    hl::SetShaderValue(sh, p.locFlowValid, &u.flowValid, hl::SHADER_UNIFORM_INT);
    if (p.locHasGuide >= 0) hl::SetShaderValue(sh, p.locHasGuide, &u.hasGuide, hl::SHADER_UNIFORM_INT);
    hl::SetShaderValue(sh, p.locFilterMode, &u.filterMode, hl::SHADER_UNIFORM_INT);
    hl::SetShaderValue(sh, p.locCasStrength, &u.casStrength, hl::SHADER_UNIFORM_FLOAT);
    hl::SetShaderValue(sh, p.locPostFx, &u.postFx, hl::SHADER_UNIFORM_INT);
    hl::SetShaderValue(sh, p.locGamma, &u.gamma, hl::SHADER_UNIFORM_FLOAT);
    hl::SetShaderValue(sh, p.locDither, &u.dither, hl::SHADER_UNIFORM_INT);
    if (flowOn) {
        hl::SetShaderValueTexture(sh, p.locTexPrev, hl::Texture{prev, width, height, 1, hl::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8});
        hl::SetShaderValueTexture(sh, p.locMvTex, hl::Texture{p.filteredFlow.texture, p.filteredFlow.width,
                                                              p.filteredFlow.height, 1, 0});
        // The five levels are 16, 8, 4, 2 and 1 texels wide, matching the mipmaps updateFlow
        // generated.
        hl::SetShaderValueTexture(sh, p.locSceneCutTex, hl::Texture{p.sceneCut.texture, 16, 16, 5, 0});
    } else {
        // Sampler uniforms keep their values between draws, so without flow they are pointed back
        // at unit 0 instead of the units an earlier blended draw used.
        const int zero = 0;
        hl::SetShaderValue(sh, p.locTexPrev, &zero, hl::SHADER_UNIFORM_SAMPLER2D);
        hl::SetShaderValue(sh, p.locMvTex, &zero, hl::SHADER_UNIFORM_SAMPLER2D);
        hl::SetShaderValue(sh, p.locSceneCutTex, &zero, hl::SHADER_UNIFORM_SAMPLER2D);
    }
    hl::DrawTexturePro(currentTex, source, destination, hl::Vector2{0, 0}, 0.0f, hl::WHITE);
    hl::EndShaderMode();

    // The filters go back only after EndShaderMode, because DrawTexturePro queues the quad and it
    // must be rendered while linear sampling is still set. The binding is restored last, after the
    // guards are gone.
    if (forceLinear) {
        prevGuard.reset();
        currGuard.reset();
        const bool live = unit0Texture > 0 && (!p.gl.glIsTexture || p.gl.glIsTexture(static_cast<GLuint>(unit0Texture)));
        p.gl.glActiveTexture(GL_TEXTURE0);
        p.gl.glBindTexture(GL_TEXTURE_2D, live ? static_cast<GLuint>(unit0Texture) : 0);
    }
    if (flowOn && p.gl.loaderOk) {
        // Unbinds the previous picture and the two flow results, so that a later updateFlow
        // doesn't render into textures still bound for sampling.
        for (int unit = 1; unit <= 3; ++unit) bindUnit(p.gl, unit, 0);
        p.gl.glActiveTexture(GL_TEXTURE0);
    }
    return true;
}

// Drops the flow but keeps the capture, which can still serve as the previous picture of a new
// updateFlow.
void invalidateFlow(PresenterPtr& presenter) {
    if (!presenter) return;
    presenter->flowValid = false;
    presenter->guideValid = false;
}

// Forgets the captured picture as well, for cases where old and new pictures don't belong
// together. No GL call is made; the textures stay allocated for reuse.
void resetHistory(PresenterPtr& presenter) {
    if (!presenter) return;
    presenter->hasCapture = false;
    presenter->flowValid = false;
    presenter->guideValid = false;
}

// The presenter and its present shader survive, and the next captureFrame or updateFlow allocates
// again what it needs.
void releaseFlowResources(PresenterPtr& presenter) {
    if (presenter) releaseFlow(*presenter);
}

// The presenter object itself stays, but drawPresentedFrame falls back to the plain draw until
// ensurePresentShader has run again.
void releaseGlResources(PresenterPtr& presenter) {
    if (presenter) releaseAll(*presenter);
}

// Picks how far between the two pictures a present should be. At 30 guest fps on a 60 Hz display,
// the first present of a new frame gets 0.5 and the second 1. At 120 Hz, modes other than 0 and 1
// step through 0.25, 0.5, 0.75 and 1.
float computeInterpAlpha(int mode, bool inGameplay, bool havePrevious, double guestFps, double msSinceNewFrame,
                         double hostHz, uint32_t presentsSinceNewFrame) {
    if (mode == 0 || !inGameplay || !havePrevious) return 1.0f;
    // Below 10 fps the gaps are too long to bridge, and from 45 fps up there is little room for
    // in-between pictures; NaN is caught here too.
    if (!std::isfinite(guestFps) || guestFps < 10.0 || guestFps >= 45.0) return 1.0f;
    const double frameMs = 1000.0 / guestFps;
    // Unusable timing is replaced, not rejected: a bad elapsed time counts as 0 and a bad refresh
    // rate as 60 Hz.
    const double elapsed = std::isfinite(msSinceNewFrame) && msSinceNewFrame > 0.0 ? msSinceNewFrame : 0.0;
    const double hz = std::isfinite(hostHz) && hostHz >= 30.0 ? hostHz : 60.0;
    if (hz > 75.0) {
        if (mode == 1) return elapsed < 0.5 * frameMs ? 0.5f : 1.0f;
        // One display interval is added to the elapsed time, so the first present already moves
        // forward: at 120 Hz and 30 fps it is 8.33 / 33.33 = 0.25. From 0.95 on the newest frame
        // is shown, and the floor of 0.05 applies to cases like 10 fps at 1000 Hz, where the ratio
        // starts at 0.01.
        const double r = (1000.0 / hz + elapsed) / frameMs;
        if (r >= 0.95) return 1.0f;
        return static_cast<float>(std::max(r, 0.05));
    }
    // Up to 75 Hz there is time for one midpoint per guest frame, shown on the first present
    // alone. At 30 fps it must come within 14.2 ms of the new frame, since a later one would delay
    // the real picture too much.
    return (presentsSinceNewFrame < 1 && elapsed < 0.425 * frameMs) ? 0.5f : 1.0f;
}

// Halves are rounded up: 640x448 gives 320x224. Above the limit the tighter axis sets the scale
// for both: 2048x1792 halves to 1024x896, the height asks for 0.603, and the result is 617x540.
void flowSizeForSource(int sourceWidth, int sourceHeight, int& w0, int& h0) {
    w0 = std::max(16, (std::max(sourceWidth, 16) + 1) / 2);
    h0 = std::max(16, (std::max(sourceHeight, 16) + 1) / 2);
    if (w0 > kMaxFlowWidth || h0 > kMaxFlowHeight) {
        const double s = std::min(static_cast<double>(kMaxFlowWidth) / w0, static_cast<double>(kMaxFlowHeight) / h0);
        w0 = std::clamp(static_cast<int>(std::lround(w0 * s)), 16, kMaxFlowWidth);
        h0 = std::clamp(static_cast<int>(std::lround(h0 * s)), 16, kMaxFlowHeight);
    }
}

// Each level is half the one before, rounded up, with a floor that keeps tiny sources usable.
// 960x540 gives 480x270, 240x135 and 120x68, while a side of 16 gives 8, 4 and 4, so the last two
// levels can be equal.
void pyramidLevelSizes(int w0, int h0, int widths[4], int heights[4]) {
    widths[0] = w0;
    heights[0] = h0;
    widths[1] = std::max(8, (w0 + 1) / 2);
    heights[1] = std::max(8, (h0 + 1) / 2);
    widths[2] = std::max(4, (widths[1] + 1) / 2);
    heights[2] = std::max(4, (heights[1] + 1) / 2);
    widths[3] = std::max(4, (widths[2] + 1) / 2);
    heights[3] = std::max(4, (heights[2] + 1) / 2);
}

}  // namespace ps2_present
