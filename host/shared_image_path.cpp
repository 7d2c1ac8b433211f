/*
 * Turns a picture the Vulkan backend has drawn into GL textures the host loop can sample, and
 * passes the slot back afterwards. loadSharedImagePath must succeed first; then each host frame
 * runs takeSharedFrame, the draw, and handOverSharedFrame, with the SharedFrame carrying the slot
 * between them. GlInteropState holds what outlasts a frame: the imports, their fences and the last
 * picture taken. RuntimeSharedImageBackend looks the backend up again in each call instead of
 * keeping a pointer to it.
 */
#include "host/shared_image_path.h"

#include <mutex>

#include "gs/gs_core.h"
#include "gs/vulkan/gs_vulkan_backend.h"
#include "host/present/gl_interop.h"
#include "runtime/ps2_runtime.h"

using ps2_present::GlInteropState;

namespace {

// The caller must hold avb.mutex, and may use the returned pointer only while still holding it.
GSVulkanBackend* registeredBackend(ActiveVulkanBackend& avb, PS2Runtime* runtime) {
    return (avb.runtime == runtime && avb.backend) ? avb.backend : nullptr;
}

void resetPresenterHistory(ps2_present::PresenterPtr* presenter) {
    if (presenter && *presenter) ps2_present::resetHistory(*presenter);
}

}  // namespace

bool RuntimeSharedImageBackend::sharing() {
    ActiveVulkanBackend& avb = activeVulkanBackend();
    std::lock_guard<std::mutex> lock(avb.mutex);
    GSVulkanBackend* vk = registeredBackend(avb, &runtime_);
    return vk && vk->isGlInteropActive();
}

bool RuntimeSharedImageBackend::prepare(SharedOutputInfo& info) {
    info = SharedOutputInfo{};
    GSDisplayState state;
    if (!runtime_.gsCore().getDisplayState(state)) return false;
    ActiveVulkanBackend& avb = activeVulkanBackend();
    std::lock_guard<std::mutex> lock(avb.mutex);
    GSVulkanBackend* vk = registeredBackend(avb, &runtime_);
    return vk && vk->prepareSharedOutput(state, info);
}

void RuntimeSharedImageBackend::releaseSlot(uint32_t slot) {
    ActiveVulkanBackend& avb = activeVulkanBackend();
    std::lock_guard<std::mutex> lock(avb.mutex);
    if (GSVulkanBackend* vk = registeredBackend(avb, &runtime_)) vk->releaseInteropSlot(slot);
}

void RuntimeSharedImageBackend::resetSlots() {
    ActiveVulkanBackend& avb = activeVulkanBackend();
    std::lock_guard<std::mutex> lock(avb.mutex);
    if (GSVulkanBackend* vk = registeredBackend(avb, &runtime_)) vk->resetInteropSlots();
}

bool loadSharedImagePath(PS2Runtime& runtime, GlInteropState& gl) {
    // The device is checked once: a later call returns the first outcome, even if a backend has
    // been registered since.
    if (gl.tried) return ps2_present::isGlInteropLoaded(gl);
    uint8_t device[16] = {}, driver[16] = {};
    bool known = false;
    {
        ActiveVulkanBackend& avb = activeVulkanBackend();
        std::lock_guard<std::mutex> lock(avb.mutex);
        GSVulkanBackend* vk = registeredBackend(avb, &runtime);
        known = vk && vk->isGlInteropActive() && vk->deviceUuids(device, driver);
    }
    if (!known) {
        // Nothing to share with: the run presents through UploadFrame.
        gl.tried = true;
        return false;
    }
    return ps2_present::loadGlInteropFunctions(gl, device, driver);
}

SharedFrame takeSharedFrame(GlInteropState& gl, SharedImageBackend& backend, int64_t vsync,
                            HostDisplayFilterMode filter, ps2_present::PresenterPtr* presenter) {
    SharedFrame frame;
    if (!ps2_present::isGlInteropLoaded(gl) || !backend.sharing()) return frame;

    // The same blank: the held picture again, without asking the backend.
    if (gl.frameTaken && vsync == gl.lastVsync && !gl.needsSetup && ps2_present::isGlInteropReady(gl)) {
        // newFrame and releaseDue stay false here, so handOverSharedFrame re-arms the fence
        // without releasing the slot again.
        frame.taken = true;
        frame.slot = gl.lastSlot;
        frame.previousSlot = gl.lastPreviousSlot;
        frame.twoSlot = gl.lastHasPrevious;
        frame.width = gl.width;
        frame.height = gl.height;
        return frame;
    }

    // The next picture goes to the slot not shown last: GL's reads of it must be over.
    if (ps2_present::isGlInteropReady(gl)) {
        // There are two slots, so ^ 1 names the other one: after slot 1 was shown, the wait is on
        // slot 0.
        if (gl.frameTaken) {
            ps2_present::glInteropWaitFence(gl, gl.lastSlot ^ 1u);
        } else {
            // With no last picture the next slot cannot be told, so both fences are waited on.
            ps2_present::glInteropWaitFence(gl, 0);
            ps2_present::glInteropWaitFence(gl, 1);
        }
    }

    SharedOutputInfo info;
    bool ok = backend.prepare(info);
    if (!ok && info.resetRequired) {
        // The backend must make its slots again but GL still imports them: drop the
        // imports, tell the backend, and ask once more.
        resetPresenterHistory(presenter);
        ps2_present::releaseGlInterop(gl);
        backend.resetSlots();
        // Cleared so that the reset request of the first attempt does not linger in the second
        // answer.
        info = SharedOutputInfo{};
        ok = backend.prepare(info);
    }
    if (!ok || !info.valid) {
        // This turns off the same-blank shortcut and makes the next call wait on both fences.
        gl.frameTaken = false;
        return frame;
    }

    const bool withGuide = info.layerPresent != 0;
    // Imports fit one generation of slots and one choice of guide image; when either changes, the
    // presenter's history is dropped before the textures are replaced.
    if (info.generation != gl.exportIdentity || !ps2_present::isGlInteropReady(gl) || withGuide != gl.hasGuide) {
        resetPresenterHistory(presenter);
        ps2_present::setupGlInterop(gl, info, filter == HostDisplayFilterMode::nearest);
    }
    if (!ps2_present::isGlInteropReady(gl)) {
        gl.frameTaken = false;
        return frame;
    }

    frame.taken = true;
    frame.slot = info.slot & 1u;
    frame.previousSlot = info.previousSlot & 1u;
    // Slot 1 with a valid previous slot 0 gives two pictures; if both are slot 0, there is only
    // one.
    frame.twoSlot = info.previousValid != 0 && frame.previousSlot != frame.slot;
    frame.newFrame = info.newPicture != 0;
    frame.releaseDue = info.releaseDue != 0;
    frame.width = info.width;
    frame.height = info.height;
    gl.lastSlot = frame.slot;
    gl.lastPreviousSlot = frame.previousSlot;
    gl.lastHasPrevious = frame.twoSlot;
    gl.frameTaken = true;
    gl.needsSetup = false;
    gl.lastVsync = vsync;
    return frame;
}

void handOverSharedFrame(GlInteropState& gl, SharedImageBackend& backend, const SharedFrame& frame,
                         bool previousUsed) {
    if (!frame.taken) return;
    // The fence is re-armed before the release, so a released slot already has a fence covering
    // this draw.
    ps2_present::glInteropResetFence(gl, frame.slot);
    if (frame.releaseDue) backend.releaseSlot(frame.slot);
    if (previousUsed && frame.twoSlot) ps2_present::glInteropResetFence(gl, frame.previousSlot);
}

uint32_t sharedSlotTexture(const GlInteropState& gl, uint32_t slot) { return slot < 2 ? gl.slots[slot].texture : 0; }

uint32_t sharedSlotGuideTexture(const GlInteropState& gl, uint32_t slot) {
    return (slot < 2 && gl.hasGuide) ? gl.slots[slot].guideTexture : 0;
}

void releaseSharedImagePath(GlInteropState& gl) {
    if (gl.loaded) ps2_present::releaseGlInterop(gl);
}
