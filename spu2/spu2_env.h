#pragma once
// The environment variables of the SPU2 model.

#include "app/env_reader.h"

namespace spu2_env {

// Trace of register reads and writes; counts even when set to an empty text.
inline constexpr EnvOption kTrace{.name = "LUMBREL_SPU2_TRACE", .kind = EnvKind::present};
// File of the WAV dump of the mixed output (its reverb share beside it, "_wet").
inline constexpr EnvOption kAudioDumpWav{.name = "LUMBREL_AUDIO_DUMP_WAV", .kind = EnvKind::path};

}  // namespace spu2_env
