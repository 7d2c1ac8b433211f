#pragma once
// The environment variables of the host shell: the display, sound and control options
// the option readers turn into typed values, the host loop's pacing switches, the
// save-state folder and the automated-test harness.

#include <cstdint>

#include "app/env_reader.h"

namespace host_env {

// Words: each option reader holds the grammar; anything it does not know is the default.
inline constexpr EnvOption kAspect{.name = "LUMBREL_ASPECT", .kind = EnvKind::word, .fallbackText = "4:3"};
inline constexpr EnvOption kHudAspect{.name = "LUMBREL_HUD_ASPECT", .kind = EnvKind::word, .fallbackText = "4:3"};
inline constexpr EnvOption kDisplayFilter{.name = "LUMBREL_DISPLAY_FILTER", .kind = EnvKind::word, .fallbackText = "sharp"};
inline constexpr EnvOption kFrameInterp{.name = "LUMBREL_FRAME_INTERP", .kind = EnvKind::word, .fallbackText = "off"};
inline constexpr EnvOption kPostFx{.name = "LUMBREL_POST_FX", .kind = EnvKind::word, .fallbackText = "off"};
inline constexpr EnvOption kControlPreset{.name = "LUMBREL_CONTROL_PRESET", .kind = EnvKind::word, .fallbackText = "classic"};
inline constexpr EnvOption kGsBackend{.name = "LUMBREL_GS_BACKEND", .kind = EnvKind::word, .fallbackText = "auto"};
// Off for "0", "off", "false" or "no" in any case.
inline constexpr EnvOption kVkMipmaps{.name = "LUMBREL_VK_MIPMAPS", .kind = EnvKind::word, .fallback = 1};
// "WxH" as parseWindowSize takes it; else a size chosen from the aspect.
inline constexpr EnvOption kWindowSize{.name = "LUMBREL_WINDOW_SIZE", .kind = EnvKind::word};

inline constexpr EnvOption kSharpness{.name = "LUMBREL_SHARPNESS", .kind = EnvKind::integer, .fallback = 28, .low = 0, .high = 100};
inline constexpr EnvOption kDither{.name = "LUMBREL_DITHER", .kind = EnvKind::boolean, .fallback = 1};
inline constexpr EnvOption kGamma{
    .name = "LUMBREL_GAMMA", .kind = EnvKind::number, .fallbackNumber = 1.0f, .lowNumber = 0.8f, .highNumber = 1.3f};
inline constexpr EnvOption kPauseUnfocused{.name = "LUMBREL_PAUSE_UNFOCUSED", .kind = EnvKind::boolean};
inline constexpr EnvOption kFastForwardSpeed{
    .name = "LUMBREL_FAST_FORWARD_SPEED", .kind = EnvKind::integer, .fallback = 2, .low = 2, .high = 3};
inline constexpr EnvOption kVolume{.name = "LUMBREL_VOLUME", .kind = EnvKind::integer, .fallback = 100, .low = 0, .high = 100};
inline constexpr EnvOption kMute{.name = "LUMBREL_MUTE", .kind = EnvKind::boolean};
inline constexpr EnvOption kMuteUnfocused{.name = "LUMBREL_MUTE_UNFOCUSED", .kind = EnvKind::boolean};

// The host loop's pacing: any flag here, where the scheduler takes only a leading "1".
inline constexpr EnvOption kTurbo{.name = "LUMBREL_TURBO", .kind = EnvKind::flag};
inline constexpr EnvOption kFastHeadless{.name = "LUMBREL_FAST_HEADLESS", .kind = EnvKind::flag};
// Frame-interpolation statistics: only a leading "1" (a "yes" that turns general
// profiling on does not).
inline constexpr EnvOption kInterpStats{.name = "LUMBREL_PROFILE", .kind = EnvKind::firstIsOne};
// Root of the save-state slots, read at every use; else "savestates" in the per-user folder.
inline constexpr EnvOption kSaveStateDir{.name = "LUMBREL_SAVESTATE_DIR", .kind = EnvKind::path};

// The automated-test harness. Its counts are the decimal at the start of the text; 0 or
// below, or no number, leaves the default.
inline constexpr int64_t kCountMax = INT64_MAX;
inline constexpr EnvOption kMaxFrames{.name = "LUMBREL_MAX_FRAMES", .kind = EnvKind::leadingInteger, .low = 1, .high = kCountMax};
inline constexpr EnvOption kMaxVsyncs{.name = "LUMBREL_MAX_VSYNCS", .kind = EnvKind::leadingInteger, .low = 1, .high = kCountMax};
inline constexpr EnvOption kScreenshotDir{.name = "LUMBREL_SCREENSHOT_DIR", .kind = EnvKind::path};
inline constexpr EnvOption kScreenshotEvery{
    .name = "LUMBREL_SCREENSHOT_EVERY", .kind = EnvKind::leadingInteger, .fallback = 60, .low = 1, .high = kCountMax};
inline constexpr EnvOption kScreenshotVsyncEvery{
    .name = "LUMBREL_SCREENSHOT_VSYNC_EVERY", .kind = EnvKind::leadingInteger, .low = 1, .high = kCountMax};
inline constexpr EnvOption kSaveStateVsync{
    .name = "LUMBREL_AUTOTEST_SAVESTATE_VSYNC", .kind = EnvKind::leadingInteger, .low = 1, .high = kCountMax};
inline constexpr EnvOption kLoadStateVsync{
    .name = "LUMBREL_AUTOTEST_LOADSTATE_VSYNC", .kind = EnvKind::leadingInteger, .low = 1, .high = kCountMax};
inline constexpr EnvOption kSaveStateTestPath{.name = "LUMBREL_SAVESTATE_TEST_PATH", .kind = EnvKind::path};
// The settings-menu page to open, 0..3; -1 opens none.
inline constexpr EnvOption kOpenPanelTab{
    .name = "LUMBREL_AUTOTEST_OPEN_F2_TAB", .kind = EnvKind::leadingInteger, .fallback = -1, .low = 0, .high = 3};
inline constexpr EnvOption kOpenRemapPage{.name = "LUMBREL_AUTOTEST_OPEN_F2_REMAP", .kind = EnvKind::firstIsOne};
inline constexpr EnvOption kGlShotPath{.name = "LUMBREL_AUTOTEST_GL_SHOT_PATH", .kind = EnvKind::path};
inline constexpr EnvOption kGlShotVsync{
    .name = "LUMBREL_AUTOTEST_GL_SHOT_VSYNC", .kind = EnvKind::leadingInteger, .low = 1, .high = kCountMax};
inline constexpr EnvOption kGlShotInterpOnly{.name = "LUMBREL_AUTOTEST_GL_SHOT_INTERP_ONLY", .kind = EnvKind::firstIsOne};
inline constexpr EnvOption kInputScript{.name = "LUMBREL_INPUT_SCRIPT", .kind = EnvKind::text};

}  // namespace host_env
