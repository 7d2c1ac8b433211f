#pragma once
// The environment variables of the host shell: the host loop's pacing switches, the
// save-state folder and the automated-test harness. The display, sound and control
// options the option readers turn into typed values sit in the same namespace one layer
// down (system/option_env.h), where the runtime's start-up reads them too.

#include <cstdint>

#include "app/env_reader.h"
#include "system/option_env.h"

namespace host_env {

// The host loop's pacing: any flag here, where the scheduler takes only a leading "1".
inline constexpr EnvOption kTurbo{.name = "LUMBREL_TURBO", .kind = EnvKind::flag};
inline constexpr EnvOption kFastHeadless{.name = "LUMBREL_FAST_HEADLESS", .kind = EnvKind::flag};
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
