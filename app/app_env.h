#pragma once
// The environment variables of start-up and configuration, and the two diagnostic
// switches every subsystem reads through this table.

#include "app/env_reader.h"

namespace app_env {

inline constexpr EnvOption kHeadless{.name = "LUMBREL_HEADLESS", .kind = EnvKind::flag};
inline constexpr EnvOption kSettingsPath{.name = "LUMBREL_SETTINGS_PATH", .kind = EnvKind::path};
inline constexpr EnvOption kDebugUi{.name = "QORV_DEBUG_UI", .kind = EnvKind::flag};
// Timing measurements and progress lines; also the lines of LUMBREL_VERBOSE_LOGS at the
// sites that test both.
inline constexpr EnvOption kProfile{.name = "LUMBREL_PROFILE", .kind = EnvKind::flag};
inline constexpr EnvOption kVerboseLogs{.name = "LUMBREL_VERBOSE_LOGS", .kind = EnvKind::flag};

}  // namespace app_env
