#pragma once
// The environment variables of the GS: the Vulkan backend's quality options, its
// texture folders and the switches that turn its shared image and pipeline cache off.

#include "app/env_reader.h"

namespace gs_env {

// The decimal number at the start of the text (no sign), 1..4; anything else the default.
inline constexpr EnvOption kScale{.name = "LUMBREL_GS_SCALE", .kind = EnvKind::word, .fallback = 2};
// The decimal number at the start of the text (no sign), 1, 2 or 4.
inline constexpr EnvOption kMsaa{.name = "LUMBREL_GS_MSAA", .kind = EnvKind::word, .fallback = 4};
// The number at the start of the text mapped down to 1, 2, 4, 8 or 16; "of..." is 1.
inline constexpr EnvOption kAniso{.name = "LUMBREL_VK_ANISO", .kind = EnvKind::word, .fallback = 16};
// Off only when the text is exactly "0".
inline constexpr EnvOption kMipmaps{.name = "LUMBREL_VK_MIPMAPS", .kind = EnvKind::word, .fallback = 1};
inline constexpr EnvOption kNoGlInterop{.name = "LUMBREL_VK_NO_GL_INTEROP", .kind = EnvKind::flag};
inline constexpr EnvOption kNoPipelineCache{.name = "LUMBREL_VK_NO_PIPELINE_CACHE", .kind = EnvKind::flag};
inline constexpr EnvOption kTexturePack{.name = "LUMBREL_TEXTURE_PACK", .kind = EnvKind::path};
inline constexpr EnvOption kDumpTextures{.name = "LUMBREL_DUMP_TEXTURES", .kind = EnvKind::path};

}  // namespace gs_env
