#pragma once
// The environment variables the runtime core reads when it initialises: the pad and
// mouse options, the pacing options and the host paths.

#include "app/env_reader.h"

namespace runtime_env {

// Radial analog-stick dead zone: the number at the start of the text, clamped to 0..0.5.
inline constexpr EnvOption kDeadzone{.name = "LUMBREL_DEADZONE", .kind = EnvKind::word, .fallbackNumber = 0.12f};
// Off when it begins with "0", "f", "n" or "of" (any case).
inline constexpr EnvOption kVsync{.name = "LUMBREL_VSYNC", .kind = EnvKind::word, .fallback = 1};
// Digits only; 0 means no cap, others are clamped to 15..1000.
inline constexpr EnvOption kMaxFps{.name = "LUMBREL_MAX_FPS", .kind = EnvKind::word, .fallback = 60};
inline constexpr EnvOption kRumble{.name = "LUMBREL_RUMBLE", .kind = EnvKind::boolean, .fallback = 1};
inline constexpr EnvOption kMouseCamera{.name = "LUMBREL_MOUSE_CAMERA", .kind = EnvKind::boolean};
inline constexpr EnvOption kMouseInvertY{.name = "LUMBREL_MOUSE_INVERT_Y", .kind = EnvKind::boolean};
inline constexpr EnvOption kMouseSensitivity{.name = "LUMBREL_MOUSE_SENSITIVITY",
                                             .kind = EnvKind::number,
                                             .fallbackNumber = 1.0f,
                                             .lowNumber = 0.1f,
                                             .highNumber = 5.0f};
inline constexpr EnvOption kFullscreen{.name = "LUMBREL_FULLSCREEN", .kind = EnvKind::flag};
inline constexpr EnvOption kNoSaveSettings{.name = "LUMBREL_NO_SAVE_SETTINGS", .kind = EnvKind::flag};
// Timing of the IOP advance only.
inline constexpr EnvOption kProfileIop{.name = "LUMBREL_PROFILE_IOP", .kind = EnvKind::flag};
inline constexpr EnvOption kMc0Dir{.name = "LUMBREL_MC0_DIR", .kind = EnvKind::path};
inline constexpr EnvOption kIsoPath{.name = "LUMBREL_ISO_PATH", .kind = EnvKind::path};

}  // namespace runtime_env
