// The SPIR-V modules compiled from shaders/ at build time.

#include "gs/vulkan/vk_impl.h"
#include "gs/vulkan/shaders/depth_copy_frag.h"
#include "gs/vulkan/shaders/depth_to_layer_frag.h"
#include "gs/vulkan/shaders/depth_to_layer_ms_frag.h"
#include "gs/vulkan/shaders/fullscreen_vert.h"
#include "gs/vulkan/shaders/gs_frag.h"
#include "gs/vulkan/shaders/gs_vert.h"
#include "gs/vulkan/shaders/layer_coverage_frag.h"

// Builds the table once, on the first call, and returns the same object afterwards, so a caller
// may keep the reference. The sizes come from sizeof and are therefore bytes, not SPIR-V words. An
// added shader needs kEmbeddedShaderCount raised too: surplus entries do not compile, while
// missing ones leave empty entries at the end.
const std::array<EmbeddedShader, kEmbeddedShaderCount>& embeddedShaders() {
    static const std::array<EmbeddedShader, kEmbeddedShaderCount> shaders = {{
        {"gs.vert", kGsVertexSpirv, sizeof(kGsVertexSpirv)},
        {"gs.frag", kGsFragmentSpirv, sizeof(kGsFragmentSpirv)},
        {"fullscreen.vert", kFullscreenVertexSpirv, sizeof(kFullscreenVertexSpirv)},
        {"depth_copy.frag", kDepthCopySpirv, sizeof(kDepthCopySpirv)},
        {"depth_to_layer.frag", kDepthToLayerSpirv, sizeof(kDepthToLayerSpirv)},
        {"depth_to_layer_ms.frag", kDepthToLayerMsSpirv, sizeof(kDepthToLayerMsSpirv)},
        {"layer_coverage.frag", kLayerCoverageSpirv, sizeof(kLayerCoverageSpirv)},
    }};
    return shaders;
}
