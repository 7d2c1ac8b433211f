#pragma once
// The frame-interpolation presenter: keeps a copy of the previous game frame, estimates
// dense optical flow between it and the newest frame on the GPU (luma pyramids, a
// coarse-to-fine block search both ways, a consistency filter, a scene-cut measure) and
// draws every displayed frame through one present shader, which also applies the
// display filter, sharpening, post-processing, gamma and dithering. Main thread only,
// inside the window's GL context. Every operation takes the owning pointer and does
// nothing (false, 0) when it is empty.

#include <cstdint>
#include <memory>

#include "host/layer/host_layer.h"
#include "host/present/present_gl.h"

namespace ps2_present {

struct PresentParams {
    int32_t filterMode = 0;  // 0 sharp, 1 bilinear, 2 nearest
    int32_t sharpness = 0;   // 0..100
    bool dither = false;
    float gamma = 1.0f;
    int32_t postFx = 0;  // 0 off, 1 scanlines, 2 vibrant
    float alpha = 1.0f;  // blend factor; 1 shows the newest frame as it is
    bool interpolate = false;
};

struct FrameInterpPresenter {
    ~FrameInterpPresenter();

    PresenterGl gl;

    hostlayer::Shader presentShader{};
    int locTexPrev = -1, locMvTex = -1, locSceneCutTex = -1, locTexSize = -1, locDstSize = -1,
        locInterpAlpha = -1, locFlowValid = -1, locHasGuide = -1, locFilterMode = -1, locCasStrength = -1,
        locPostFx = -1, locGamma = -1, locDither = -1;
    bool presentShaderReady = false;

    uint32_t vertexArray = 0;

    uint32_t copyProgram = 0;
    int copyTex = -1;

    uint32_t pyrDownProgram = 0;
    int pyrTex = -1, pyrInvDstSize = -1, pyrIsColorInput = -1;

    uint32_t flowProgram = 0;
    int flowSrcPyr = -1, flowDstPyr = -1, flowCoarseMv = -1, flowInvLevelSize = -1, flowMaxMvUv = -1,
        flowHasCoarse = -1, flowSearchPasses = -1, flowDoSubpixel = -1;

    uint32_t filterProgram = 0;
    int filterMvFwd = -1, filterMvBwd = -1, filterPyrPrev = -1, filterPyrCurr = -1, filterGuidePrev = -1,
        filterGuideCurr = -1, filterFlowSize = -1, filterHasGuide = -1;

    uint32_t sceneCutProgram = 0;
    int sceneCutPyrPrev = -1, sceneCutPyrCurr = -1;

    RenderTarget capture;
    bool hasCapture = false;

    RenderTarget prevPyramid[4];
    RenderTarget currPyramid[4];

    RenderTarget coarseFlow3, coarseFlow2, coarseFlow1;
    RenderTarget forwardFlow, backwardFlow, filteredFlow;
    RenderTarget sceneCut;

    bool programsFailed = false;
    bool targetsValid = false;
    bool flowValid = false;
    bool guideValid = false;

    int32_t sourceWidth = 0, sourceHeight = 0;
    int32_t flowWidth = 0, flowHeight = 0;
};

using PresenterPtr = std::unique_ptr<FrameInterpPresenter>;

PresenterPtr createFrameInterpPresenter();
// Builds the present shader once (creating the presenter when empty); true when ready.
bool ensurePresentShader(PresenterPtr& presenter);
bool captureFrame(PresenterPtr& presenter, uint32_t texture, int width, int height);
bool hasCapturedFrame(const PresenterPtr& presenter, int width, int height);
uint32_t capturedFrameTexture(const PresenterPtr& presenter);
bool isFlowUsable(const PresenterPtr& presenter);
bool updateFlow(PresenterPtr& presenter, uint32_t previous, uint32_t current, int width, int height,
                uint32_t guidePrevious, uint32_t guideCurrent);
bool hasValidFlow(const PresenterPtr& presenter);
bool hasGuidedFlow(const PresenterPtr& presenter);
// False when it fell back to a plain textured draw.
bool drawPresentedFrame(PresenterPtr& presenter, uint32_t current, int width, int height, uint32_t previous,
                        hostlayer::Rectangle source, hostlayer::Rectangle destination, const PresentParams& params);
void invalidateFlow(PresenterPtr& presenter);
void resetHistory(PresenterPtr& presenter);
void releaseFlowResources(PresenterPtr& presenter);
void releaseGlResources(PresenterPtr& presenter);

// The blend factor of one present: 1 shows the newest frame as it is, 0.5 the midpoint.
float computeInterpAlpha(int mode, bool inGameplay, bool havePrevious, double guestFps, double msSinceNewFrame,
                         double hostHz, uint32_t presentsSinceNewFrame);

// Level-0 flow size for a source size: half the source, at least 16, at most 960x540.
void flowSizeForSource(int sourceWidth, int sourceHeight, int& w0, int& h0);
// Sizes of the four pyramid levels for a level-0 size.
void pyramidLevelSizes(int w0, int h0, int widths[4], int heights[4]);

// The uniform values the present shader gets for one draw (exposed for tests).
struct PresentUniforms {
    float texSize[2];
    float dstSize[2];
    float interpAlpha;
    int flowValid;
    int hasGuide;
    int filterMode;
    float casStrength;
    int postFx;
    float gamma;
    int dither;
};
PresentUniforms presentUniformsFor(const PresentParams& params, hostlayer::Rectangle source,
                                   hostlayer::Rectangle destination, bool flowOn, bool guideValid);
// The blend factor after the NaN/infinity and range rules.
float sanitizedBlendFactor(float alpha);

}  // namespace ps2_present
