#pragma once
// The environment variables of the EE scheduler's clock.

#include "app/env_reader.h"

namespace kernel_env {

// Guest vertical-blank rate: the whole text a positive decimal, clamped to 30..120.
inline constexpr EnvOption kVsyncHz{.name = "LUMBREL_VSYNC_HZ", .kind = EnvKind::word, .fallback = 60};
// Unpaced guest time. The scheduler takes only a leading "1", where the host loop takes
// any flag.
inline constexpr EnvOption kTurbo{.name = "LUMBREL_TURBO", .kind = EnvKind::firstIsOne};
inline constexpr EnvOption kFastHeadless{.name = "LUMBREL_FAST_HEADLESS", .kind = EnvKind::firstIsOne};

}  // namespace kernel_env
