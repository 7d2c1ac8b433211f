#pragma once
// Frame upload: once per guest vertical blank the GS core's display readback goes into
// the display texture, with a sampled hash telling whether the picture changed; the
// presenter keeps the outgoing picture for interpolation. Without a usable picture a
// magenta 640x448 placeholder is shown. Also the texture sampling filter and the choice
// of swap interval and host frame cap. Main thread only.

#include <cstdint>

#include "system/display_filter_mode.h"
#include "host/layer/host_layer.h"
#include "host/present/frame_interp_presenter.h"

class PS2Runtime;
struct DisplayUploadState;

// Pictures above this are not uploaded (treated as no picture).
inline constexpr uint32_t kMaxUploadWidth = 8192;
inline constexpr uint32_t kMaxUploadHeight = 4096;

// FNV-1a over at most about 256..511 evenly spaced little-endian 64-bit words of a
// tightly packed RGBA8 picture, seeded with the size; 0 below 8 bytes.
uint64_t sampleFrameHash(const uint8_t* pixels, uint32_t width, uint32_t height);

// Once per new vertical blank: refreshes the readback and uploads it (or the placeholder).
// Within one vertical blank after an upload only the recorded size is reported.
// `presenter` may be null.
void UploadFrame(hostlayer::Texture& texture, PS2Runtime* runtime, uint32_t& width, uint32_t& height,
                 HostDisplayFilterMode filter, ps2_present::PresenterPtr* presenter, bool captureForInterpolation,
                 uint64_t& lastHash, bool& changed);

// What the readback callback works on during one UploadFrame.
struct UploadFrameContext {
    hostlayer::Texture* texture = nullptr;
    DisplayUploadState* state = nullptr;
    ps2_present::PresenterPtr* presenter = nullptr;
    HostDisplayFilterMode filter = HostDisplayFilterMode::sharp;
    bool captureForInterpolation = false;
    uint64_t* lastHash = nullptr;
    bool* changed = nullptr;
    uint32_t* width = nullptr;
    uint32_t* height = nullptr;
    bool delivered = false;
};

// The body of the readback callback; the three display values are not used here.
void uploadFrameImageCallback(UploadFrameContext& context, const uint8_t* pixels, uint32_t width, uint32_t height,
                              uint32_t displayFbp, uint32_t sourceFbp, bool preferred);

// Point sampling for nearest, bilinear otherwise; clamp wrap. Nothing for texture 0.
void applyDisplayTextureFilter(hostlayer::Texture& texture, HostDisplayFilterMode filter);

// True when the host loop shall pace itself on guest vertical blanks (vsync off and the
// cap equal to the guest rate). Sets the swap interval and the host frame limiter.
bool configureSwapInterval(int fpsCap, int64_t guestVsyncRate, bool vsync);
void setSwapInterval(bool vsync);

// The frame limiter value configureSwapInterval chooses (0 = off), and whether it paces
// on the vertical blank; `monitorHz` is the current monitor's refresh rate (0 unknown).
struct SwapIntervalChoice {
    int targetFps = 0;
    bool pacedOnVsync = false;
};
SwapIntervalChoice chooseSwapInterval(int fpsCap, int64_t guestVsyncRate, bool vsync, int monitorHz);
