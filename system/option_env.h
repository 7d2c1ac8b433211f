#pragma once
// The display, sound and control options of the host shell, as the option readers
// (system/option_readers.h) turn them into typed values. They keep the host shell's
// namespace: the runtime reads them at start-up and the host loop whenever they change,
// and host/host_env.h adds the host's own switches beside them.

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
// Frame-interpolation statistics: only a leading "1" (a "yes" that turns general
// profiling on does not).
inline constexpr EnvOption kInterpStats{.name = "LUMBREL_PROFILE", .kind = EnvKind::firstIsOne};

}  // namespace host_env
