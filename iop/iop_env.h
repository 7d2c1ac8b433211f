#pragma once
// The environment variables of the IOP.

#include "app/env_reader.h"

namespace iop_env {

// IOP code on the interpreter only; counts even when set to an empty text.
inline constexpr EnvOption kDisableJit{.name = "QORV_DISABLE_IOP_JIT", .kind = EnvKind::present};

}  // namespace iop_env
