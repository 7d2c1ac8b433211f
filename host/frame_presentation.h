#pragma once
// Per-frame presentation in the host loop: take the newest guest picture (the Vulkan
// backend's shared image when that path delivers, else UploadFrame), fit it into the window with
// the display aspect, keep the presenter's history consistent, estimate the guest frame
// rate, choose the blend factor and draw through the presenter. Main thread only.

#include <cstdint>

#include "system/display_filter_mode.h"
#include "host/layer/host_layer.h"
#include "host/present/frame_interp_presenter.h"
#include "host/shared_image_path.h"

class PS2Runtime;

inline constexpr float kAutoAspectMin = 1.3333334f;
inline constexpr float kAutoAspectMax = 3.5555556f;

// What the loop keeps across iterations for this step.
struct PresentationState {
    uint32_t sourceWidth = 640;
    uint32_t sourceHeight = 448;
    bool newFrame = false;
    uint64_t uploadHash = 0;

    double averageIntervalMs = 33.3333;
    double guestFps = 30.0;
    int64_t lastNewFrameNs = 0;
    bool lastNewFrameValid = false;
    uint32_t presentsSinceNewFrame = 0;

    // The shared-image path; both null (headless runs, tests) mean UploadFrame only.
    ps2_present::GlInteropState* interop = nullptr;
    SharedImageBackend* sharedBackend = nullptr;
    SharedFrame shared;       // this iteration's
    bool lastShared = false;  // the previous iteration's picture was the shared image

    bool resetInGameplay = false;
    uint32_t resetWidth = 0;
    uint32_t resetHeight = 0;

    // Interpolation statistics ("[prof-interp]").
    int64_t statsStartNs = 0;
    bool statsStarted = false;
    uint64_t statsFlowUpdates = 0;
    uint64_t statsInterpolated = 0;
    uint64_t statsExact = 0;
    double statsAlphaSum = 0.0;
};

// Window shape as an aspect ratio, clamped to 4:3 .. 32:9.
float autoAspectForWindow(int screenWidth, int screenHeight);

// The letterboxed destination of a source picture in the window (sizes below 1 count as 1).
hostlayer::Rectangle letterboxDestination(int screenWidth, int screenHeight, uint32_t sourceWidth,
                                          uint32_t sourceHeight, float aspect);

// The guest frame-rate estimate: intervals between 2 and 250 ms move the average by a
// quarter towards them; other presents count towards presentsSinceNewFrame.
void noteGuestFrameTiming(PresentationState& state, bool newFrame, int64_t nowNs);

// The host's refresh rate for the blend factor: the cap when it limits the loop, else
// the monitor's rate when at least 30 (monitorHz 0 = unknown), else 60.
double hostRefreshRate(int fpsCap, bool vsync, int monitorHz);

// Applies the reset rules (invalidate on any change or while paused / fast-forwarding;
// reset history on a size change).
void applyPresenterResets(PresentationState& state, ps2_present::PresenterPtr& presenter, bool inGameplay,
                          bool paused, bool fastForward);

// Takes the newest picture into the display texture (window mode). `inGameplay` is the
// runtime's flag as the loop read it for this iteration.
void takeHostPicture(PS2Runtime& runtime, PresentationState& state, bool inGameplay,
                     hostlayer::Texture& displayTexture, ps2_present::PresenterPtr& presenter);

// What one present showed: whether it blended two pictures, with which factor (1 for a
// plain present of the newest picture), and whether the flow was guided.
struct PresentOutcome {
    bool interpolated = false;
    float alpha = 1.0f;
    bool guidedFlow = false;
    bool sharedImage = false;  // the picture was the Vulkan backend's shared image
};

// Draws the picture into the window with the runtime's picture settings; call between
// BeginDrawing and EndDrawing.
PresentOutcome presentHostPicture(PS2Runtime& runtime, PresentationState& state, bool inGameplay,
                                  hostlayer::Texture& displayTexture, ps2_present::PresenterPtr& presenter);

int64_t steadyNowNs();
