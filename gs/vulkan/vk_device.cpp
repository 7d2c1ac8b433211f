// Device bring-up and teardown: the loader, the instance, the GPU choice, the device and
// every object that lives as long as it. Bring-up is silent: a failure only leaves the
// backend inactive. Every destroy step skips null handles and writes null back, so the
// teardown can run at any point of bring-up and more than once.

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "gs/gs_env.h"
#include "gs/vulkan/vk_impl.h"
#include "gs/vulkan/vk_pipeline_cache.h"
#include "gs/vulkan/vk_pipelines.h"
#include "gs/vulkan/vk_settings.h"
#include "gs/vulkan/vk_texture_cache.h"
#include "gs/vulkan/vk_texture_pack.h"

namespace {

// volk keeps the loader entry and the instance-level pointers in globals: bring-ups
// and teardowns of different backends take turns.
std::mutex& volkMutex() {
    // The mutex is created on first use and lives until the process ends, so it works even when a
    // backend is built during static initialisation. C++ makes this first construction
    // thread-safe. It is not recursive: code that holds it must call destroyDeviceObjects, not
    // destroyVulkanDevice.
    static std::mutex m;
    return m;
}

// The loader libraries opened so far by name; loaded once, never unloaded.
void* openLoader(const std::string& name) {
    static std::mutex m;
    static std::map<std::string, void*> opened;
    std::lock_guard<std::mutex> lock(m);
    auto it = opened.find(name);
    // A second request for the same name gets the same handle without another dlopen. The lock is
    // held across lookup and load, so two threads asking at once cannot both load it.
    if (it != opened.end()) return it->second;
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Failures are not remembered, so a name that could not be opened is tried again on the next
    // bring-up. The caller gets null in that case and must check for it.
    if (handle != nullptr) opened.emplace(name, handle);
    return handle;
}

// Turns the mask of supported counts into the largest usable count and the one selected for the
// user's request. Both are derived values, so bringUp calls this again after each stage that can
// remove a count; skipping a call would leave msaaSamples naming a count without passes or
// pipelines.
void deriveSampleCounts(GSVulkanBackend::Impl& impl) {
    impl.maxMsaaSamples = maxMsaaSamplesFor(impl.supportedSampleCounts);
    impl.msaaSamples = selectMsaaSamples(impl.requestedMsaa, impl.supportedSampleCounts);
}

// The per-count arrays are indexed 0, 1, 2 for 1, 2 and 4 samples. A Vulkan sample flag has the
// same numeric value as its count, so index 2 gives 1 << 2 = 4, the 4-sample bit of
// supportedSampleCounts.
uint32_t sampleBitOfIndex(uint32_t index) { return 1u << index; }

// The same mapping as sampleBitOfIndex, as the enum that attachment descriptions take. Indices
// above 2 also yield 4 samples, so callers must stay within 0 to 2.
VkSampleCountFlagBits sampleFlagOfIndex(uint32_t index) {
    return index == 0 ? VK_SAMPLE_COUNT_1_BIT : index == 1 ? VK_SAMPLE_COUNT_2_BIT : VK_SAMPLE_COUNT_4_BIT;
}

}  // namespace

// Shared by the colour and depth pass builders. It passes no subpass dependencies, so only
// Vulkan's implicit ones apply, and other access to the attachments has to be ordered with
// barriers around the pass. Failure comes back as a null handle and leaves nothing to free.
VkRenderPass createSingleSubpassPass(GSVulkanBackend::Impl& impl, const VkAttachmentDescription* attachments,
                                     uint32_t count, const VkSubpassDescription& subpass) {
    auto info = vkStruct<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
    info.attachmentCount = count;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    VkRenderPass pass = VK_NULL_HANDLE;
    if (impl.vk.vkCreateRenderPass(impl.device, &info, nullptr, &pass) != VK_SUCCESS) return VK_NULL_HANDLE;
    return pass;
}

namespace {

// Builds the pass that draws colour with depth attached: attachment 0 is colour, attachment 1 is
// depth, and framebuffers must list their views in that order. The clear flag concerns colour
// only. The load and clear variants differ just in load operation and initial layout, so they stay
// render-pass compatible and can share framebuffers and pipelines.
VkRenderPass makeColourDepthPass(GSVulkanBackend::Impl& impl, uint32_t index, bool clear) {
    VkAttachmentDescription att[2]{};
    att[0].format = VK_FORMAT_R8G8B8A8_UNORM;
    att[0].samples = sampleFlagOfIndex(index);
    att[0].loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    att[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // A cleared image may come from any layout because UNDEFINED lets the driver discard the old
    // contents. The loading variant needs the image already in the attachment layout, or its
    // pixels would be undefined.
    att[0].initialLayout = clear ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Depth starts as a copy of the colour description to share the sample count and store
    // operation; format, load operation and both layouts are then replaced. Setting loadOp is
    // essential, since the copy would otherwise carry the colour clear over to depth.
    att[1] = att[0];
    att[1].format = VK_FORMAT_D32_SFLOAT;
    att[1].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att[1].initialLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    att[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference depth{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &colour;
    sub.pDepthStencilAttachment = &depth;
    return createSingleSubpassPass(impl, att, 2, sub);
}

// A pass with depth as its only attachment, at index 0. Unlike makeColourDepthPass, the clear flag
// here acts on depth itself, and the previous contents are dropped through the UNDEFINED layout.
// The zeroed subpass description leaves the colour attachment count at 0.
VkRenderPass makeDepthPass(GSVulkanBackend::Impl& impl, uint32_t index, bool clear) {
    VkAttachmentDescription att{};
    att.format = VK_FORMAT_D32_SFLOAT;
    att.samples = sampleFlagOfIndex(index);
    att.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    att.initialLayout = clear ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    att.finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    VkAttachmentReference depth{0, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.pDepthStencilAttachment = &depth;
    return createSingleSubpassPass(impl, &att, 1, sub);
}

// Declares bindings 0 to bindings - 1, each one descriptor of the same type, visible to the
// fragment stage only. The local array has two entries, so bindings must not exceed 2. Vulkan
// copies the description during the call, which is why a local array is enough.
VkDescriptorSetLayout makeSetLayout(GSVulkanBackend::Impl& impl, VkDescriptorType type, uint32_t bindings) {
    VkDescriptorSetLayoutBinding b[2]{};
    for (uint32_t i = 0; i < bindings; ++i) {
        b[i].binding = i;
        b[i].descriptorType = type;
        b[i].descriptorCount = 1;
        b[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    auto info = vkStruct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    info.bindingCount = bindings;
    info.pBindings = b;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    if (impl.vk.vkCreateDescriptorSetLayout(impl.device, &info, nullptr, &layout) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return layout;
}

// One descriptor set and one push-constant range starting at offset 0. Vulkan requires pushBytes
// to be a multiple of 4, and later push commands must name the same stages as the range given
// here.
VkPipelineLayout makePipelineLayout(GSVulkanBackend::Impl& impl, VkDescriptorSetLayout set, uint32_t pushBytes,
                                    VkShaderStageFlags stages) {
    VkPushConstantRange range{stages, 0, pushBytes};
    auto info = vkStruct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    info.setLayoutCount = 1;
    info.pSetLayouts = &set;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (impl.vk.vkCreatePipelineLayout(impl.device, &info, nullptr, &layout) != VK_SUCCESS) return VK_NULL_HANDLE;
    return layout;
}

// Creates a pool without the flag for freeing single sets, so its sets can only be returned
// together, by a pool reset or by destroying the pool. Sets that are reused one by one have to be
// recycled by the backend itself.
VkDescriptorPool makePool(GSVulkanBackend::Impl& impl, uint32_t combined, uint32_t sampled, uint32_t maxSets) {
    VkDescriptorPoolSize sizes[2]{{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, combined},
                                  {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, sampled}};
    auto info = vkStruct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    info.maxSets = maxSets;
    // Vulkan does not accept a pool size with a zero descriptor count, so the sampled-image entry
    // is left out when none are wanted, as for the persistent pool.
    info.poolSizeCount = sampled ? 2 : 1;
    info.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (impl.vk.vkCreateDescriptorPool(impl.device, &info, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
    return pool;
}

// The array index is the sampler's description: bit 0 repeats in V, bit 1 repeats in U, bit 2 is
// linear, bit 3 anisotropic, bit 4 mipmapped, and bits 5 and 6 give the anisotropy level. Code
// that picks a sampler must build its index the same way. Skipped indices get no sampler object.
bool makeSamplers(GSVulkanBackend::Impl& impl) {
    const VkPhysicalDeviceLimits& limits = impl.deviceProperties.limits;
    for (uint32_t k = 0; k < kSamplerCount; ++k) {
        const bool lin = (k & 4) != 0;
        // Unsupported bits are ignored instead of failing. Without anisotropy, index 12 gives the
        // same plain linear sampler as index 4, so such an index still has a valid object while
        // its level bits are zero.
        const bool aniso = (k & 8) != 0 && impl.anisotropyUsable;
        const bool mip = (k & 16) != 0 && impl.mipmapBlitSupported;
        const uint32_t level = (k >> 5) & 3;
        // Level bits only mean something for a linear anisotropic sampler.
        if (level != 0 && !(aniso && lin)) continue;
        auto info = vkStruct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
        info.magFilter = info.minFilter = lin ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
        // Mipmapping takes effect only together with linear filtering. A nearest sampler with the
        // mip bit set behaves as one without it, including the LOD bias and maximum below.
        info.mipmapMode = (mip && lin) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
        info.addressModeU = (k & 2) ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        info.addressModeV = (k & 1) ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        // The small negative bias favours the sharper mip level. It is applied only when the
        // device's limit allows a magnitude of 0.25, since a bias beyond the limit is invalid.
        info.mipLodBias = (mip && lin && limits.maxSamplerLodBias >= 0.25f) ? -0.25f : 0.0f;
        if (aniso && lin) {
            // Levels 0 to 3 ask for 2, 4, 8 and 16 samples. Index 44 is 32 + 8 + 4, so level 1
            // with anisotropic and linear bits: 2 << 1 = 4. A device limited to 2 would get 2
            // instead, since exceeding its limit is invalid.
            float wanted = static_cast<float>(2u << level);
            if (wanted > limits.maxSamplerAnisotropy) wanted = limits.maxSamplerAnisotropy;
            info.anisotropyEnable = VK_TRUE;
            info.maxAnisotropy = wanted;
        } else {
            info.anisotropyEnable = VK_FALSE;
            info.maxAnisotropy = 1.0f;
        }
        info.compareEnable = VK_FALSE;
        info.minLod = 0.0f;
        // With both LOD limits at 0 the sampler stays on the base level even if the image has
        // more. The value 1000 is Vulkan's own "no clamp" constant, leaving the image view's level
        // count as the limit.
        info.maxLod = (mip && lin) ? 1000.0f : 0.0f;
        info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        info.unnormalizedCoordinates = VK_FALSE;
        if (impl.vk.vkCreateSampler(impl.device, &info, nullptr, &impl.samplers[k]) != VK_SUCCESS) {
            // The handle is undefined after a failed create, so it is nulled here for the
            // teardown, which destroys the non-null entries made before it.
            impl.samplers[k] = VK_NULL_HANDLE;
            return false;
        }
    }
    return true;
}

bool hasExtension(const std::vector<VkExtensionProperties>& list, const char* name) {
    for (const VkExtensionProperties& e : list)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// Device functions bring-up cannot do without.
bool requiredDeviceFunctionsPresent(const VolkDeviceTable& t) {
    // volk leaves a pointer null when the driver does not provide the function, so one scan
    // replaces a check at each call. Functions with a fallback are left out on purpose: image
    // resolve, attachment clears, the pipeline cache and semaphores are tested where they are
    // used.
    const void* const required[] = {
        (void*)t.vkGetDeviceQueue, (void*)t.vkDeviceWaitIdle, (void*)t.vkDestroyDevice,
        (void*)t.vkCreateCommandPool, (void*)t.vkDestroyCommandPool, (void*)t.vkAllocateCommandBuffers,
        (void*)t.vkResetCommandBuffer, (void*)t.vkBeginCommandBuffer, (void*)t.vkEndCommandBuffer,
        (void*)t.vkQueueSubmit, (void*)t.vkCreateFence, (void*)t.vkDestroyFence, (void*)t.vkWaitForFences,
        (void*)t.vkResetFences, (void*)t.vkCreateRenderPass, (void*)t.vkDestroyRenderPass,
        (void*)t.vkCreateDescriptorSetLayout, (void*)t.vkDestroyDescriptorSetLayout,
        (void*)t.vkCreatePipelineLayout, (void*)t.vkDestroyPipelineLayout, (void*)t.vkCreateDescriptorPool,
        (void*)t.vkDestroyDescriptorPool, (void*)t.vkResetDescriptorPool, (void*)t.vkAllocateDescriptorSets,
        (void*)t.vkUpdateDescriptorSets, (void*)t.vkCreateShaderModule, (void*)t.vkDestroyShaderModule,
        (void*)t.vkCreateGraphicsPipelines, (void*)t.vkDestroyPipeline, (void*)t.vkCreateSampler,
        (void*)t.vkDestroySampler, (void*)t.vkCreateFramebuffer, (void*)t.vkDestroyFramebuffer,
        (void*)t.vkCreateBuffer, (void*)t.vkDestroyBuffer, (void*)t.vkGetBufferMemoryRequirements,
        (void*)t.vkCreateImage, (void*)t.vkDestroyImage, (void*)t.vkGetImageMemoryRequirements,
        (void*)t.vkCreateImageView, (void*)t.vkDestroyImageView, (void*)t.vkAllocateMemory, (void*)t.vkFreeMemory,
        (void*)t.vkBindBufferMemory, (void*)t.vkBindImageMemory, (void*)t.vkMapMemory,
        (void*)t.vkCmdBeginRenderPass, (void*)t.vkCmdEndRenderPass, (void*)t.vkCmdBindPipeline,
        (void*)t.vkCmdBindDescriptorSets, (void*)t.vkCmdBindVertexBuffers, (void*)t.vkCmdPushConstants,
        (void*)t.vkCmdSetViewport, (void*)t.vkCmdSetScissor, (void*)t.vkCmdDraw, (void*)t.vkCmdPipelineBarrier,
        (void*)t.vkCmdCopyBufferToImage, (void*)t.vkCmdCopyImage, (void*)t.vkCmdCopyImageToBuffer,
        (void*)t.vkCmdBlitImage, (void*)t.vkCmdClearColorImage, (void*)t.vkCmdClearDepthStencilImage,
    };
    for (const void* f : required)
        if (f == nullptr) return false;
    return true;
}

// The body of bring-up; false means "fail" (tear down), and the caller distinguishes
// "stop" by the instance still being null.
bool bringUp(GSVulkanBackend::Impl& impl) {
    const GSVulkanSeams& seams = impl.seams;
    // Test hook: when failAtStep equals n, step(n) is false and that step is treated as failed,
    // which exercises the teardown from that point. Step 19 compares the field directly because
    // its failure only turns multisampling off.
    auto step = [&](int n) { return seams.failAtStep != n; };

    // 1. The loader, and through it the global entry points.
    impl.loaderLibrary = openLoader(seams.loaderName.empty() ? std::string("libvulkan.so.1") : seams.loaderName);
    if (impl.loaderLibrary == nullptr || !step(1)) return false;
    // Entry points come from this library handle, so volk uses the loader named by the seams and
    // does not search for one itself. At this stage only the functions that need no instance
    // become available.
    auto getInstanceProcAddr =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(impl.loaderLibrary, "vkGetInstanceProcAddr"));
    if (getInstanceProcAddr == nullptr) return false;
    volkInitializeCustom(getInstanceProcAddr);

    // 2. API 1.1 when the loader offers it and sharing with OpenGL is allowed.
    const bool interopAllowed = !envOn(gs_env::kNoGlInterop);
    // Version 1.0 is the base because vkEnumerateInstanceVersion does not exist on 1.0 loaders,
    // where its pointer is null. Even if the loader reports a higher version than 1.1, exactly 1.1
    // is requested.
    impl.instanceApiVersion = VK_API_VERSION_1_0;
    if (interopAllowed && vkEnumerateInstanceVersion != nullptr) {
        uint32_t version = 0;
        if (vkEnumerateInstanceVersion(&version) == VK_SUCCESS && version >= VK_API_VERSION_1_1)
            impl.instanceApiVersion = VK_API_VERSION_1_1;
    }

    // 3. The instance: no layers, no extensions (the environment may still add layers).
    if (vkCreateInstance == nullptr || !step(3)) return false;
    auto app = vkStruct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "Brisendal";
    app.applicationVersion = 0x400000;
    app.pEngineName = "BrisendalGS";
    app.engineVersion = 0x400000;
    app.apiVersion = impl.instanceApiVersion;
    auto instanceInfo = vkStruct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    instanceInfo.pApplicationInfo = &app;
    if (vkCreateInstance(&instanceInfo, nullptr, &impl.instance) != VK_SUCCESS || impl.instance == VK_NULL_HANDLE) {
        // Nulling the handle on failure matters because destroyDeviceObjects passes any non-null
        // instance to vkDestroyInstance.
        impl.instance = VK_NULL_HANDLE;
        return false;
    }
    // Only instance-level functions go into volk's globals. Device-level calls go through the
    // per-backend table impl.vk, so two backends with different devices do not overwrite each
    // other's pointers.
    volkLoadInstanceOnly(impl.instance);

    // 4. Instance functions bring-up needs, then the devices.
    if (!vkEnumeratePhysicalDevices || !vkGetPhysicalDeviceProperties || !vkGetPhysicalDeviceFeatures ||
        !vkGetPhysicalDeviceQueueFamilyProperties || !vkGetPhysicalDeviceMemoryProperties ||
        !vkGetPhysicalDeviceFormatProperties || !vkCreateDevice || !vkGetDeviceProcAddr || !step(4))
        return false;
    uint32_t count = 0;
    // The usual two-call pattern: the first call fetches the count, the second fills the array. A
    // machine with a loader but no GPU ends here, because a count of 0 counts as failure.
    if (vkEnumeratePhysicalDevices(impl.instance, &count, nullptr) != VK_SUCCESS || count == 0) return false;
    std::vector<VkPhysicalDevice> physical(count);
    // Only negative results are errors. VK_INCOMPLETE is positive and accepted: the entries
    // written are valid, and count now holds how many there are, so the array is cut to that
    // length. The candidate list below relies on both having equal length.
    if (vkEnumeratePhysicalDevices(impl.instance, &count, physical.data()) < 0 || count == 0) return false;
    physical.resize(count);

    // 5. The GPU.
    std::vector<GpuCandidateInfo> candidates(count);
    for (uint32_t i = 0; i < count; ++i) {
        VkPhysicalDeviceProperties props;
        VkPhysicalDeviceFeatures features;
        vkGetPhysicalDeviceProperties(physical[i], &props);
        vkGetPhysicalDeviceFeatures(physical[i], &features);
        uint32_t families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(physical[i], &families, nullptr);
        std::vector<VkQueueFamilyProperties> familyProps(families);
        vkGetPhysicalDeviceQueueFamilyProperties(physical[i], &families, familyProps.data());
        // Copies just the facts the choice depends on into plain structs, so chooseGpu works
        // without Vulkan calls. Candidate i describes physical[i], and the returned index is used
        // for both arrays.
        candidates[i].deviceType = props.deviceType;
        candidates[i].dualSrcBlend = features.dualSrcBlend == VK_TRUE;
        candidates[i].samplerAnisotropy = features.samplerAnisotropy == VK_TRUE;
        for (uint32_t f = 0; f < families; ++f) candidates[i].queueFamilyFlags.push_back(familyProps[f].queueFlags);
    }
    const GpuChoice choice = chooseGpu(candidates);
    // A negative index means no candidate was acceptable. The index must be tested before it is
    // cast to size_t, where it would become a huge subscript.
    if (choice.index < 0 || !step(5)) return false;
    impl.physicalDevice = physical[static_cast<size_t>(choice.index)];
    impl.queueFamily = choice.queueFamily;
    vkGetPhysicalDeviceProperties(impl.physicalDevice, &impl.deviceProperties);
    vkGetPhysicalDeviceMemoryProperties(impl.physicalDevice, &impl.memoryProperties);
    impl.deviceName = impl.deviceProperties.deviceName;
    const VkPhysicalDeviceLimits& limits = impl.deviceProperties.limits;

    // 6. Anisotropy.
    const bool samplerAnisotropy = candidates[static_cast<size_t>(choice.index)].samplerAnisotropy;
    impl.maxAnisotropy = deviceMaxAnisotropy(samplerAnisotropy, limits.maxSamplerAnisotropy);
    // A maximum of 1 is the same as no anisotropy, so the feature counts as usable from 2 upwards.
    // This flag decides both whether the device feature is enabled and whether makeSamplers may
    // use it.
    impl.anisotropyUsable = impl.maxAnisotropy >= 2 ? 1 : 0;
    // The request is capped by the hardware: asking for 16 on a device with a maximum of 8 gives
    // 8.
    impl.anisotropy = impl.requestedAnisotropy < impl.maxAnisotropy ? impl.requestedAnisotropy : impl.maxAnisotropy;

    // 7. Formats and sample counts.
    VkFormatProperties depthFormat{}, colourFormat{};
    vkGetPhysicalDeviceFormatProperties(impl.physicalDevice, VK_FORMAT_D32_SFLOAT, &depthFormat);
    vkGetPhysicalDeviceFormatProperties(impl.physicalDevice, VK_FORMAT_R8G8B8A8_UNORM, &colourFormat);
    const VkFormatFeatureFlags depthTiling = depthFormat.optimalTilingFeatures;
    const VkFormatFeatureFlags colourTiling = colourFormat.optimalTilingFeatures;
    const VkFormatFeatureFlags blit = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    // Both bits are required, since a depth blit reads from one image and writes to another of the
    // same format. The mipmap test adds linear filtering, because each level is made by a filtered
    // blit from a larger one.
    impl.depthBlitSupported = (depthTiling & blit) == blit ? 1 : 0;
    const VkFormatFeatureFlags mipBlit = blit | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    impl.mipmapBlitSupported = (colourTiling & mipBlit) == mipBlit ? 1 : 0;
    // Starts from single sampling alone, so each way past the next block without a successful
    // query leaves multisampling off.
    impl.supportedSampleCounts = 1;
    impl.depthSampleable = (depthTiling & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) ? 1 : 0;
    if (impl.depthSampleable && vkGetPhysicalDeviceImageFormatProperties != nullptr) {
        VkImageFormatProperties colourProps{}, depthProps{};
        const VkResult colourResult = vkGetPhysicalDeviceImageFormatProperties(
            impl.physicalDevice, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
            0, &colourProps);
        const VkResult depthResult = vkGetPhysicalDeviceImageFormatProperties(
            impl.physicalDevice, VK_FORMAT_D32_SFLOAT, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 0, &depthProps);
        // The format's feature bit is not enough. The device must also accept an image that is a
        // depth attachment and sampled at once, so the result of that exact query replaces the
        // first answer.
        impl.depthSampleable =
            (depthResult == VK_SUCCESS && (depthProps.sampleCounts & VK_SAMPLE_COUNT_1_BIT)) ? 1 : 0;
        // A count must work for colour and depth framebuffers and for both image kinds. The mask 6
        // keeps the 2- and 4-sample bits, the only multisample counts with array slots, and bit 1
        // is put back. For example, limits of 15 and 7 with image counts of 15 and 15 give (7 & 6)
        // | 1 = 7.
        if (colourResult == VK_SUCCESS && depthResult == VK_SUCCESS)
            impl.supportedSampleCounts = (limits.framebufferColorSampleCounts & limits.framebufferDepthSampleCounts &
                                          colourProps.sampleCounts & depthProps.sampleCounts & 6) |
                                         1;
    }
    // The seam can hide counts from the device's answer but cannot remove single sampling, which
    // the rest of bring-up requires.
    impl.supportedSampleCounts = (impl.supportedSampleCounts & seams.sampleCountMask) | 1;

    // 8. The horizontal factor now that the device's image limit is known.
    impl.horizontalScale = horizontalScaleFor(impl.renderScale, impl.displayAspect, limits.maxImageDimension2D);

    // 9-10. Features and extensions.
    VkPhysicalDeviceFeatures enabled{};
    // Dual-source blending is requested without a fallback. If the chosen GPU did not offer it,
    // vkCreateDevice would return an error and bring-up would end there.
    enabled.dualSrcBlend = VK_TRUE;
    enabled.samplerAnisotropy = impl.anisotropyUsable ? VK_TRUE : VK_FALSE;
    const float priority = 1.0f;
    auto queueInfo = vkStruct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queueInfo.queueFamilyIndex = impl.queueFamily;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    std::vector<const char*> extensions;
    // Both the instance and the device must be at 1.1, because the base external-memory
    // functionality became core in that version. The instance is created without extensions, so a
    // 1.0 instance could not provide it.
    if (interopAllowed && impl.instanceApiVersion >= VK_API_VERSION_1_1 &&
        impl.deviceProperties.apiVersion >= VK_API_VERSION_1_1 && vkEnumerateDeviceExtensionProperties != nullptr) {
        uint32_t n = 0;
        std::vector<VkExtensionProperties> offered;
        if (vkEnumerateDeviceExtensionProperties(impl.physicalDevice, nullptr, &n, nullptr) == VK_SUCCESS) {
            offered.resize(n);
            if (vkEnumerateDeviceExtensionProperties(impl.physicalDevice, nullptr, &n, offered.data()) < 0)
                offered.clear();
            // An error clears the list, and it must then stay empty: resizing to n would fill it
            // with blank entries. After success this trims the list to the number actually written
            // by the second call.
            offered.resize(offered.empty() ? 0 : n);
        }
        // Memory export is what sharing needs; semaphore export joins it when offered.
        if (hasExtension(offered, VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME)) {
            extensions.push_back(VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME);
            if (hasExtension(offered, VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME))
                extensions.push_back(VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME);
        }
    }
    auto deviceInfo = vkStruct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    deviceInfo.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    deviceInfo.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
    deviceInfo.pEnabledFeatures = &enabled;

    // 11. The device and its entry points.
    if (!step(11) || vkCreateDevice(impl.physicalDevice, &deviceInfo, nullptr, &impl.device) != VK_SUCCESS ||
        impl.device == VK_NULL_HANDLE) {
        impl.device = VK_NULL_HANDLE;
        return false;
    }
    for (const char* e : extensions) impl.enabledDeviceExtensions.emplace_back(e);
    volkLoadDeviceTable(&impl.vk, impl.device);
    if (!extensions.empty()) {
        // These two functions are fetched by hand because their availability depends on the
        // extensions just enabled. Memory export is pushed first, so a list longer than 1 means
        // semaphore export was enabled too.
        impl.getMemoryFd = reinterpret_cast<PFN_vkGetMemoryFdKHR>(vkGetDeviceProcAddr(impl.device, "vkGetMemoryFdKHR"));
        if (extensions.size() > 1)
            impl.getSemaphoreFd =
                reinterpret_cast<PFN_vkGetSemaphoreFdKHR>(vkGetDeviceProcAddr(impl.device, "vkGetSemaphoreFdKHR"));
        // Sharing needs the memory export function and the semaphore create and destroy pair. A
        // missing semaphore export does not disable it, so getSemaphoreFd can be null while
        // glInteropUsable is 1.
        impl.glInteropUsable =
            (impl.getMemoryFd && impl.vk.vkCreateSemaphore && impl.vk.vkDestroySemaphore) ? 1 : 0;
    }

    // 12. Every device function the backend calls.
    if (!requiredDeviceFunctionsPresent(impl.vk) || !step(12)) return false;

    // 13. The queue; resolving and attachment clears are what multisampling needs.
    impl.vk.vkGetDeviceQueue(impl.device, impl.queueFamily, 0, &impl.queue);
    if (impl.queue == VK_NULL_HANDLE || !step(13)) return false;
    if (seams.withoutResolve) impl.vk.vkCmdResolveImage = nullptr;
    // Removing the multisample bits here, before step 16, keeps the loops there from building
    // passes for counts that could not be resolved or cleared.
    if (!impl.vk.vkCmdResolveImage || !impl.vk.vkCmdClearAttachments) impl.supportedSampleCounts = 1;
    deriveSampleCounts(impl);

    // 14. The pipeline cache, seeded from its file when that belongs to this GPU, driver
    // and shader set. Never fails bring-up.
    if (impl.vk.vkCreatePipelineCache && impl.vk.vkDestroyPipelineCache) createPipelineCache(impl);

    // 15. Command pool, the three slots' command buffers and fences.
    if (!step(15)) return false;
    auto poolInfo = vkStruct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // This flag allows each command buffer to be reset alone. Without it, recording one frame slot
    // again would require resetting the whole pool, including buffers the GPU may still be
    // executing.
    poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    poolInfo.queueFamilyIndex = impl.queueFamily;
    if (impl.vk.vkCreateCommandPool(impl.device, &poolInfo, nullptr, &impl.commandPool) != VK_SUCCESS) {
        impl.commandPool = VK_NULL_HANDLE;
        return false;
    }
    VkCommandBuffer buffers[kFrameSlotCount]{};
    auto allocInfo = vkStruct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    allocInfo.commandPool = impl.commandPool;
    allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocInfo.commandBufferCount = kFrameSlotCount;
    if (impl.vk.vkAllocateCommandBuffers(impl.device, &allocInfo, buffers) != VK_SUCCESS) return false;
    // Each slot owns one command buffer, one fence and its own region of the shared vertex buffer:
    // slot 2 starts at 2 * kVertexRegionSize. Separate regions let the CPU fill one slot while the
    // GPU still reads another. The fences start unsignalled, so a wait can only complete after a
    // submission that uses them.
    for (uint32_t i = 0; i < kFrameSlotCount; ++i) {
        FrameSlot& slot = impl.slots[i];
        slot.commandBuffer = buffers[i];
        auto fenceInfo = vkStruct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
        if (impl.vk.vkCreateFence(impl.device, &fenceInfo, nullptr, &slot.fence) != VK_SUCCESS) {
            slot.fence = VK_NULL_HANDLE;
            return false;
        }
        slot.vertexBase = i * kVertexRegionSize;
    }

    // 16. Render passes by sample count; a multisample count whose passes cannot be
    // made is no longer usable.
    if (!step(16)) return false;
    // The single-sample loading pass is the one that cannot be missing. A clear variant that could
    // not be made is stored as null and does not stop bring-up, at this count or at the higher
    // ones.
    impl.colourDepthLoadPass[0] = makeColourDepthPass(impl, 0, false);
    if (impl.colourDepthLoadPass[0] == VK_NULL_HANDLE) return false;
    impl.colourClearPass[0] = makeColourDepthPass(impl, 0, true);
    // For 2 and 4 samples, losing a loading pass removes just that count from the mask. Passes
    // already made for it stay in their arrays until the teardown. Depth-only passes are built for
    // these two indices and not for index 0.
    for (uint32_t i = 1; i < 3; ++i) {
        if (!(impl.supportedSampleCounts & sampleBitOfIndex(i))) continue;
        impl.colourDepthLoadPass[i] = makeColourDepthPass(impl, i, false);
        if (impl.colourDepthLoadPass[i] == VK_NULL_HANDLE) {
            impl.supportedSampleCounts &= ~sampleBitOfIndex(i);
            continue;
        }
        impl.colourClearPass[i] = makeColourDepthPass(impl, i, true);
        impl.depthLoadPass[i] = makeDepthPass(impl, i, false);
        if (impl.depthLoadPass[i] == VK_NULL_HANDLE) {
            impl.supportedSampleCounts &= ~sampleBitOfIndex(i);
            continue;
        }
        impl.depthClearPass[i] = makeDepthPass(impl, i, true);
    }
    deriveSampleCounts(impl);

    // 17. Descriptor layouts and pools.
    if (!step(17)) return false;
    impl.textureSetLayout = makeSetLayout(impl, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2);
    if (impl.textureSetLayout == VK_NULL_HANDLE) return false;
    // 64 bytes of push constants fit every device, as Vulkan guarantees at least 128. They are
    // shared by the vertex and fragment stages, so both shaders see the same range.
    impl.mainPipelineLayout = makePipelineLayout(impl, impl.textureSetLayout, 64,
                                                 VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT);
    if (impl.mainPipelineLayout == VK_NULL_HANDLE) return false;
    for (FrameSlot& slot : impl.slots) {
        // The sizes follow the two set layouts: 16384 texture sets with 2 combined samplers each
        // need 32768 descriptors, and 256 depth-copy sets need one sampled image each. Together
        // that is 16384 + 256 = 16640 sets per slot.
        slot.descriptorPool = makePool(impl, 32768, 256, 16640);
        if (slot.descriptorPool == VK_NULL_HANDLE) return false;
    }
    // Room for 8193 sets of two combined samplers, hence 16386 descriptors. A failure here is
    // tolerated: the handle stays null, and createFixedDescriptorSet checks for that.
    impl.persistentPool = makePool(impl, 16386, 0, 8193);

    // 18. The GS shader modules.
    if (!step(18)) return false;
    impl.gsVertexModule = makeShaderModule(impl, kShaderGsVertex);
    impl.gsFragmentModule = makeShaderModule(impl, kShaderGsFragment);
    if (impl.gsVertexModule == VK_NULL_HANDLE || impl.gsFragmentModule == VK_NULL_HANDLE) return false;

    // 19. Depth copies between multisampled targets; without them multisampling is off.
    if (impl.maxMsaaSamples > 1) {
        // Results are tested together below, so the return value is not needed here. This runs
        // after the layouts of step 17 and the passes of step 16, which the copy pipelines refer
        // to.
        ensureDepthCopyLayouts(impl);
        impl.fullscreenVertexModule = makeShaderModule(impl, kShaderFullscreenVertex);
        impl.depthCopyModule = makeShaderModule(impl, kShaderDepthCopy);
        if (impl.depthCopyPipelineLayout == VK_NULL_HANDLE || impl.fullscreenVertexModule == VK_NULL_HANDLE ||
            impl.depthCopyModule == VK_NULL_HANDLE || seams.failAtStep == 19) {
            // Falls back to single sampling and continues. The modules and layouts that were made
            // stay in impl for the teardown to release.
            impl.supportedSampleCounts = 1;
        } else {
            for (uint32_t i = 1; i < 3; ++i) {
                if (!(impl.supportedSampleCounts & sampleBitOfIndex(i)) || impl.depthLoadPass[i] == VK_NULL_HANDLE)
                    continue;
                impl.depthCopyPipelines[i] = makeDepthCopyPipeline(impl, i);
                // As in step 16, only the failing count is dropped: if the 4-sample pipeline
                // cannot be made, 2 samples remain possible. The call to deriveSampleCounts after
                // the loop then moves the selection to a count still in the mask.
                if (impl.depthCopyPipelines[i] == VK_NULL_HANDLE) impl.supportedSampleCounts &= ~sampleBitOfIndex(i);
            }
        }
        deriveSampleCounts(impl);
    }

    // 20. Samplers.
    if (!step(20) || !makeSamplers(impl)) return false;

    // 21. The persistently mapped buffers: vertices, staging (a smaller slice when the
    // large one cannot be had), read-back.
    const VkMemoryPropertyFlags hostVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // Host-coherent memory makes CPU writes visible to the GPU without explicit flushes, and the
    // buffers stay mapped for their whole life.
    if (!step(21) ||
        !createBuffer(impl, kVertexBufferSize, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, hostVisible, impl.vertexBuffer, true))
        return false;
    if (!seams.failLargeStaging && createBuffer(impl, 3 * kStagingSliceLarge, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                                hostVisible, impl.stagingBuffer, true)) {
        // Later code must use stagingSliceSize and not either constant, since which one applies
        // depends on what could be allocated. createBuffer cleans up after a failed attempt, so
        // the smaller request starts from an empty buffer.
        impl.stagingSliceSize = kStagingSliceLarge;
    } else if (createBuffer(impl, 3 * kStagingSliceSmall, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, hostVisible,
                            impl.stagingBuffer, true)) {
        impl.stagingSliceSize = kStagingSliceSmall;
    } else {
        return false;
    }
    // Cached memory is only preferred here, because CPU reads from uncached mappings are slow. If
    // no memory type offers it, findMemoryType settles for a visible and coherent one.
    if (!createBuffer(impl, kReadbackBufferSize, VK_BUFFER_USAGE_TRANSFER_DST_BIT, hostVisible, impl.readbackBuffer,
                      true, VK_MEMORY_PROPERTY_HOST_CACHED_BIT))
        return false;
    // This has to wait until the slice size is known, unlike vertexBase, which is fixed in step
    // 15. Slot 1 starts one slice into the buffer and slot 2 starts two slices in.
    for (uint32_t i = 0; i < kFrameSlotCount; ++i) impl.slots[i].stagingBase = i * impl.stagingSliceSize;

    // 22. The 1x1 white image unbound texture slots sample.
    if (!step(22) || !createImage(impl, 1, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                  VK_IMAGE_ASPECT_COLOR_BIT, impl.fallbackImage, 1, 1))
        return false;

    // 23. (The GPU texture table is sized by the texture-cache component.)

    // 24. Fill the fallback image and make the fixed descriptor set.
    if (!step(24) || !beginFrameSlot(impl)) return false;
    const uint32_t white = 0xFFFFFFFFu;
    // The first real use of a frame slot, so it needs the command buffers, fences, pools and
    // staging memory from the steps above. The image ends in the shader-read layout, ready for the
    // fixed descriptor set made afterwards.
    uploadImage(impl, impl.fallbackImage, &white, 1, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    submitFrameSlot(impl, true);
    createFixedDescriptorSet(impl);

    // 25.
    impl.active = true;
    // The backend becomes active only after everything else has succeeded. The teardown depends on
    // this: an incomplete bring-up is never active, so it does not write a pipeline cache file.
    return true;
}

// Declared ahead because initVulkanDevice needs it for a failed bring-up, while its definition
// comes later in another block of the same unnamed namespace.
void destroyDeviceObjects(GSVulkanBackend::Impl& impl);

}  // namespace

// Wraps one embedded SPIR-V binary. Vulkan takes codeSize in bytes although pCode points to 32-bit
// words, so the two fields use different units. The device must exist, and the caller owns the
// returned module.
VkShaderModule makeShaderModule(GSVulkanBackend::Impl& impl, EmbeddedShaderIndex index) {
    const EmbeddedShader& shader = embeddedShaders()[index];
    auto info = vkStruct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    info.codeSize = shader.bytes;
    info.pCode = shader.words;
    VkShaderModule module = VK_NULL_HANDLE;
    if (impl.vk.vkCreateShaderModule(impl.device, &info, nullptr, &module) != VK_SUCCESS) return VK_NULL_HANDLE;
    return module;
}

// Creates only what is still missing, so repeated calls are cheap and a call after a partial
// failure picks up where the last one stopped. The pipeline layout refers to the set layout, which
// is why it is attempted second and only when the first exists.
bool ensureDepthCopyLayouts(GSVulkanBackend::Impl& impl) {
    if (impl.depthCopySetLayout == VK_NULL_HANDLE)
        impl.depthCopySetLayout = makeSetLayout(impl, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1);
    if (impl.depthCopySetLayout != VK_NULL_HANDLE && impl.depthCopyPipelineLayout == VK_NULL_HANDLE)
        impl.depthCopyPipelineLayout =
            makePipelineLayout(impl, impl.depthCopySetLayout, 32, VK_SHADER_STAGE_FRAGMENT_BIT);
    return impl.depthCopyPipelineLayout != VK_NULL_HANDLE;
}

// The lock covers bring-up and the cleanup after a failure as one unit, since both use volk's
// global pointers. Callers learn the outcome from impl.active, as nothing is returned.
void initVulkanDevice(GSVulkanBackend::Impl& impl) {
    std::lock_guard<std::mutex> lock(volkMutex());
    if (!bringUp(impl)) {
        impl.active = false;
        // Calls the inner function because the mutex is already held; destroyVulkanDevice would
        // try to lock it again and hang.
        destroyDeviceObjects(impl);
    }
}

void destroyVulkanDevice(GSVulkanBackend::Impl& impl) {
    std::lock_guard<std::mutex> lock(volkMutex());
    destroyDeviceObjects(impl);
}

namespace {

// Releases everything in dependency order: objects that use others go first, then the device, then
// the instance. The caller must hold volkMutex. The device handle is copied for convenience, while
// vk is a reference into impl, so it reads as an empty table once impl.vk is reset.
void destroyDeviceObjects(GSVulkanBackend::Impl& impl) {
    // 1. The dump worker writes what is queued and ends; the replacement cache empties.
    stopTexturePack(impl);
    VkDevice device = impl.device;
    const VolkDeviceTable& vk = impl.vk;

    // 2-3. Let the GPU finish; an active backend writes its pipeline cache file.
    if (device != VK_NULL_HANDLE && vk.vkDeviceWaitIdle) vk.vkDeviceWaitIdle(device);
    // The cache must be saved while the device and the cache object still exist, and before active
    // is cleared on the next line, since active is the condition for saving.
    if (impl.active) savePipelineCache(impl);
    impl.active = false;

    // 4. (Sharing slots.) Render and depth targets.
    dropRenderTargets(impl);

    // 5. Every frame slot's parked objects.
    for (FrameSlot& slot : impl.slots) {
        // These objects were parked because the GPU might still have been using them. After the
        // idle wait above they can be destroyed without looking at the slots' fences.
        for (VkFramebuffer& fb : slot.deferredFramebuffers) destroyDeviceHandle(device, fb, vk.vkDestroyFramebuffer);
        for (GpuImage& image : slot.deferredImages) destroyGpuImage(impl, image);
        for (GpuBuffer& buffer : slot.deferredBuffers) destroyBuffer(impl, buffer);
        for (GpuImage& image : slot.recyclableImages) destroyGpuImage(impl, image);
        slot.deferredFramebuffers.clear();
        slot.deferredImages.clear();
        slot.deferredBuffers.clear();
        slot.recyclableImages.clear();
        // Descriptor sets are only forgotten here, not freed one by one: destroying their pools
        // further down releases them. The maps must be emptied too, or a later bring-up could find
        // sets from a destroyed pool.
        slot.freedPersistentSets.clear();
        slot.textureSetMap.clear();
        slot.depthCopySetMap.clear();
        slot.textureSetCount = slot.depthCopySetCount = 0;
        slot.vertexUsed = slot.stagingUsed = 0;
        slot.recording = slot.submitted = slot.submitFailed = 0;
    }

    // 6. The texture table and the image pool.
    destroyTextureTable(impl);

    // 7. Stand-alone images.
    destroyGpuImage(impl, impl.fallbackImage);

    // 8-9. Pipelines and the cache.
    destroyPipelines(impl);
    // Follows destroyPipelines so that no pipeline is released after the cache it may have been
    // created with. The path is cleared as well, since it belongs to the GPU and driver just left.
    destroyDeviceHandle(device, impl.pipelineCache, vk.vkDestroyPipelineCache);
    impl.cachePath.clear();

    // 10. Samplers and buffers.
    for (VkSampler& s : impl.samplers) destroyDeviceHandle(device, s, vk.vkDestroySampler);
    destroyBuffer(impl, impl.vertexBuffer);
    destroyBuffer(impl, impl.stagingBuffer);
    destroyBuffer(impl, impl.readbackBuffer);

    // 11. Modules, pools, fences, layouts, passes, the command pool, the device.
    destroyDeviceHandle(device, impl.gsVertexModule, vk.vkDestroyShaderModule);
    destroyDeviceHandle(device, impl.gsFragmentModule, vk.vkDestroyShaderModule);
    destroyDeviceHandle(device, impl.fullscreenVertexModule, vk.vkDestroyShaderModule);
    destroyDeviceHandle(device, impl.depthCopyModule, vk.vkDestroyShaderModule);
    // Destroying a pool also releases the sets allocated from it, among them the fixed set, whose
    // handle is nulled in the bookkeeping below.
    destroyDeviceHandle(device, impl.persistentPool, vk.vkDestroyDescriptorPool);
    for (FrameSlot& slot : impl.slots) {
        destroyDeviceHandle(device, slot.descriptorPool, vk.vkDestroyDescriptorPool);
        destroyDeviceHandle(device, slot.fence, vk.vkDestroyFence);
    }
    destroyDeviceHandle(device, impl.mainPipelineLayout, vk.vkDestroyPipelineLayout);
    destroyDeviceHandle(device, impl.textureSetLayout, vk.vkDestroyDescriptorSetLayout);
    destroyDeviceHandle(device, impl.depthCopyPipelineLayout, vk.vkDestroyPipelineLayout);
    destroyDeviceHandle(device, impl.depthCopySetLayout, vk.vkDestroyDescriptorSetLayout);
    // The loop goes through pointers to the arrays so that destroyDeviceHandle writes null into
    // impl itself. Entries for unsupported sample counts are already null and are skipped.
    for (auto* passes : {&impl.colourDepthLoadPass, &impl.colourClearPass, &impl.depthLoadPass, &impl.depthClearPass})
        for (VkRenderPass& p : *passes) destroyDeviceHandle(device, p, vk.vkDestroyRenderPass);
    destroyDeviceHandle(device, impl.commandPool, vk.vkDestroyCommandPool);  // frees the command buffers
    for (FrameSlot& slot : impl.slots) slot.commandBuffer = VK_NULL_HANDLE;
    if (device != VK_NULL_HANDLE && vk.vkDestroyDevice) vk.vkDestroyDevice(device, nullptr);
    impl.device = VK_NULL_HANDLE;
    impl.queue = VK_NULL_HANDLE;
    // Device functions must not be called once the device is gone. An empty table makes the null
    // checks in a second teardown fail cleanly, and nothing below this line may go through vk.
    impl.vk = VolkDeviceTable{};

    // 12. Bookkeeping, then the instance. The loader stays loaded.
    impl.persistentSetCount = 0;
    impl.fixedSet = VK_NULL_HANDLE;
    impl.freeSets.clear();
    impl.loadedCacheSize = 0;
    impl.pipelinesCreated = 0;
    impl.currentSlot = 0;
    impl.getMemoryFd = nullptr;
    impl.getSemaphoreFd = nullptr;
    impl.glInteropUsable = 0;
    impl.enabledDeviceExtensions.clear();
    // The instance goes last because the device was created from it. The function pointer is one
    // of volk's globals, which is a reason the whole teardown runs under the mutex. Physical
    // devices belong to the instance, so their handle is just cleared.
    if (impl.instance != VK_NULL_HANDLE && vkDestroyInstance != nullptr) vkDestroyInstance(impl.instance, nullptr);
    impl.instance = VK_NULL_HANDLE;
    impl.physicalDevice = VK_NULL_HANDLE;
}

}  // namespace

// Picks the lowest-numbered memory type allowed by typeBits that has the wanted properties. The
// first pass asks for required and preferred together, the second for required alone. If type 1 is
// visible and coherent and type 3 is also cached, a cached preference selects 3; without type 3
// the second pass returns 1. The result 0xFFFFFFFF means no type fits and must not reach an
// allocation.
uint32_t findMemoryType(const GSVulkanBackend::Impl& impl, uint32_t typeBits, VkMemoryPropertyFlags required,
                        VkMemoryPropertyFlags preferred) {
    const VkPhysicalDeviceMemoryProperties& m = impl.memoryProperties;
    for (uint32_t pass = 0; pass < 2; ++pass) {
        const VkMemoryPropertyFlags want = pass == 0 ? (required | preferred) : required;
        for (uint32_t i = 0; i < m.memoryTypeCount; ++i)
            if ((typeBits & (1u << i)) && (m.memoryTypes[i].propertyFlags & want) == want) return i;
    }
    return 0xFFFFFFFFu;
}

bool createBuffer(GSVulkanBackend::Impl& impl, uint64_t size, VkBufferUsageFlags usage,
                  VkMemoryPropertyFlags required, GpuBuffer& out, bool mapped, VkMemoryPropertyFlags preferred) {
    // The old contents are overwritten without being destroyed, so out must not own a buffer when
    // this is called.
    out = GpuBuffer{};
    auto info = vkStruct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (impl.vk.vkCreateBuffer(impl.device, &info, nullptr, &out.buffer) != VK_SUCCESS) {
        out.buffer = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements req;
    impl.vk.vkGetBufferMemoryRequirements(impl.device, out.buffer, &req);
    const uint32_t type = findMemoryType(impl, req.memoryTypeBits, required, preferred);
    auto alloc = vkStruct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = type;
    // Each stage runs only if the one before it succeeded, and the type is tested first so that an
    // invalid index never reaches the driver. A failed allocation resets the memory handle,
    // keeping the cleanup below from freeing an undefined value.
    bool ok = type != 0xFFFFFFFFu && impl.vk.vkAllocateMemory(impl.device, &alloc, nullptr, &out.memory) == VK_SUCCESS;
    if (!ok) out.memory = VK_NULL_HANDLE;
    ok = ok && impl.vk.vkBindBufferMemory(impl.device, out.buffer, out.memory, 0) == VK_SUCCESS;
    // Mapping requires a host-visible memory type, so callers that pass mapped must include that
    // property in required. The pointer covers size bytes, not the possibly larger allocation.
    if (ok && mapped) ok = impl.vk.vkMapMemory(impl.device, out.memory, 0, size, 0, &out.mapped) == VK_SUCCESS;
    if (!ok) {
        destroyBuffer(impl, out);
        return false;
    }
    return true;
}

// Works on complete, partial and empty buffers, which lets createBuffer use it for its own
// failures. The GPU must be finished with the buffer; otherwise it belongs in a slot's deferred
// list.
void destroyBuffer(GSVulkanBackend::Impl& impl, GpuBuffer& buffer) {
    destroyDeviceHandle(impl.device, buffer.buffer, impl.vk.vkDestroyBuffer);
    // Freeing the memory unmaps it.
    destroyDeviceHandle(impl.device, buffer.memory, impl.vk.vkFreeMemory);
    buffer.mapped = nullptr;
}

// Allocates device-local memory for an existing image and binds it at offset 0. The chain is
// attached to the allocation, which is how extension structures can be added by a caller that
// makes its own image. On failure the image is left for the caller to destroy, and allocationSize
// is written only on success.
bool bindImageMemory(GSVulkanBackend::Impl& impl, GpuImage& image, const void* allocateChain,
                     VkDeviceSize* allocationSize) {
    VkMemoryRequirements req;
    impl.vk.vkGetImageMemoryRequirements(impl.device, image.image, &req);
    const uint32_t type = findMemoryType(impl, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    auto alloc = vkStruct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    alloc.pNext = allocateChain;
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = type;
    if (type == 0xFFFFFFFFu || impl.vk.vkAllocateMemory(impl.device, &alloc, nullptr, &image.memory) != VK_SUCCESS) {
        image.memory = VK_NULL_HANDLE;
        return false;
    }
    // When binding fails the memory is already stored in the image, so the caller's
    // destroyGpuImage releases both. Freeing it here as well would require nulling the handle.
    if (impl.vk.vkBindImageMemory(impl.device, image.image, image.memory, 0) != VK_SUCCESS) return false;
    if (allocationSize != nullptr) *allocationSize = req.size;
    return true;
}

bool createImage(GSVulkanBackend::Impl& impl, uint32_t width, uint32_t height, VkFormat format,
                 VkImageUsageFlags usage, VkImageAspectFlags aspect, GpuImage& out, uint32_t samples,
                 uint32_t mipLevels) {
    // Vulkan allows a multisampled image only one mip level, so a larger request is reduced to 1,
    // and a request for 0 levels also becomes 1. The value actually used is kept in out.mipLevels.
    const uint32_t levels = (samples == 1 && mipLevels > 1) ? mipLevels : 1;
    // Generating mip levels copies from one level of the image to the next, so a mipmapped image
    // must also be usable as a transfer source even if the caller did not ask for it.
    if (levels > 1) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    out = GpuImage{};
    out.width = width;
    out.height = height;
    out.mipLevels = levels;
    out.samples = samples;
    auto info = vkStruct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = levels;
    info.arrayLayers = 1;
    // The plain count can be cast because each flag equals its number: 4 samples is the flag with
    // value 4. Only 1, 2, 4 and further powers of two are therefore valid inputs.
    info.samples = static_cast<VkSampleCountFlagBits>(samples);
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The size fields in out are already filled at this point, so after this early return a caller
    // must go by the result or the null handle, not by width and height.
    if (impl.vk.vkCreateImage(impl.device, &info, nullptr, &out.image) != VK_SUCCESS) {
        out.image = VK_NULL_HANDLE;
        return false;
    }
    bool ok = bindImageMemory(impl, out, nullptr);
    if (ok) {
        auto view = vkStruct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        view.image = out.image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        // The view covers all mip levels from level 0 and the single array layer. The aspect must
        // suit the format: colour for RGBA8, depth for D32.
        view.subresourceRange = {aspect, 0, levels, 0, 1};
        ok = impl.vk.vkCreateImageView(impl.device, &view, nullptr, &out.view) == VK_SUCCESS;
        if (!ok) out.view = VK_NULL_HANDLE;
    }
    if (!ok) {
        destroyGpuImage(impl, out);
        return false;
    }
    return true;
}

// Destroys the view before the image it refers to, and the image before the memory behind it. The
// struct is then reset completely, so size, level and sample fields do not outlive the handles.
void destroyGpuImage(GSVulkanBackend::Impl& impl, GpuImage& image) {
    destroyDeviceHandle(impl.device, image.view, impl.vk.vkDestroyImageView);
    destroyDeviceHandle(impl.device, image.image, impl.vk.vkDestroyImage);
    destroyDeviceHandle(impl.device, image.memory, impl.vk.vkFreeMemory);
    image = GpuImage{};
}

// Makes the set that points both texture bindings at the white fallback image. Missing
// prerequisites or a failed allocation leave fixedSet null without reporting an error, so code
// that binds it has to allow for that. It must run after the samplers, the fallback image and the
// persistent pool have been created.
void createFixedDescriptorSet(GSVulkanBackend::Impl& impl) {
    impl.fixedSet = VK_NULL_HANDLE;
    if (impl.persistentPool == VK_NULL_HANDLE || impl.textureSetLayout == VK_NULL_HANDLE ||
        impl.fallbackImage.view == VK_NULL_HANDLE || impl.samplers[0] == VK_NULL_HANDLE)
        return;
    auto alloc = vkStruct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    alloc.descriptorPool = impl.persistentPool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &impl.textureSetLayout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (impl.vk.vkAllocateDescriptorSets(impl.device, &alloc, &set) != VK_SUCCESS) return;
    // Both bindings are written before the handle is published in fixedSet, since a set with
    // unwritten bindings must not be used by a draw. Sampler 0 is nearest, clamped and without
    // mipmaps, which is enough for a single pixel.
    writeTextureSet(impl, set, impl.samplers[0], impl.fallbackImage.view, impl.fallbackImage.view);
    impl.fixedSet = set;
}
