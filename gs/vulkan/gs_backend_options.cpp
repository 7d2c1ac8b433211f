// The option pushes into the Vulkan GS backend. They only reach a backend that the
// active-backend record says belongs to this runtime, under that record's mutex.
#include <mutex>

#include "gs/vulkan/gs_backend_options.h"
#include "gs/vulkan/gs_vulkan_backend.h"
#include "runtime/ps2_runtime.h"

ActiveVulkanBackend& activeVulkanBackend() {
    static ActiveVulkanBackend record;
    return record;
}

void setMipmapsOption(PS2Runtime& runtime, bool enabled) {
    runtime.setTextureMipmaps(enabled);
    ActiveVulkanBackend& avb = activeVulkanBackend();
    std::lock_guard<std::mutex> lock(avb.mutex);
    if (avb.runtime == &runtime && avb.backend != nullptr) avb.backend->setMipmaps(enabled);
}

void pushAspectToGsBackend(PS2Runtime& runtime) {
    // Computed before the mutex is taken: the aspect needs no backend state.
    const float aspect = runtime.displayAspectRatio();
    ActiveVulkanBackend& avb = activeVulkanBackend();
    std::lock_guard<std::mutex> lock(avb.mutex);
    if (avb.runtime == &runtime && avb.backend != nullptr) avb.backend->setDisplayAspect(aspect);
}
