#pragma once
// The host loop's zero-copy picture: the Vulkan backend's shared output slots drawn
// straight from their imported GL textures, with UploadFrame as the fallback whenever
// this path cannot deliver (no Vulkan backend, GL cannot import its memory, a failed
// set-up, a picture the backend cannot share). Main thread only.
//
// The hand-over is the fence form: the backend hands out a slot only once the GPU has
// filled it, so nothing waits before GL samples it. After the draw GL re-arms the slot's
// fence, and before the backend is asked for the next picture the host waits on the
// fence of the slot that picture will go to, so Vulkan never writes a slot GL still reads.
// Within one guest vertical blank the backend is asked once; later host frames of that
// blank show the same slot again.

#include <cstdint>

#include "system/display_filter_mode.h"
#include "host/present/frame_interp_presenter.h"

class PS2Runtime;
struct SharedOutputInfo;

namespace ps2_present {
struct GlInteropState;
}

// What the path needs of the Vulkan backend.
class SharedImageBackend {
public:
    virtual ~SharedImageBackend() = default;
    // The backend exists, belongs to this runtime and shares its output.
    virtual bool sharing() = 0;
    // The current display state's picture in a shared slot; false when the display state
    // or the picture cannot be had (the info may then ask for a reset).
    virtual bool prepare(SharedOutputInfo& info) = 0;
    // GL is done with the slot's new picture.
    virtual void releaseSlot(uint32_t slot) = 0;
    // GL dropped every import.
    virtual void resetSlots() = 0;
};

// The runtime's backend, each call under the ActiveVulkanBackend mutex and only while
// this runtime is the registered one. The display state is read from the GS core
// before that mutex is taken (the GS core's locks come first).
class RuntimeSharedImageBackend final : public SharedImageBackend {
public:
    explicit RuntimeSharedImageBackend(PS2Runtime& runtime) : runtime_(runtime) {}
    bool sharing() override;
    bool prepare(SharedOutputInfo& info) override;
    void releaseSlot(uint32_t slot) override;
    void resetSlots() override;

private:
    PS2Runtime& runtime_;
};

// This iteration's shared picture.
struct SharedFrame {
    bool taken = false;  // the picture is the shared image; false: use UploadFrame
    uint32_t slot = 0;
    uint32_t previousSlot = 0;
    bool twoSlot = false;     // the previous slot holds the picture before this one
    bool newFrame = false;    // the backend filled the slot in this iteration
    bool releaseDue = false;  // report the slot to the backend after the draw
    uint32_t width = 0, height = 0;
};

// Once, after the window exists: looks up the GL entry points and checks that GL can
// import the memory of this runtime's Vulkan device. False without a sharing backend,
// under LUMBREL_VK_NO_GL_INTEROP, or when GL lacks the extensions or draws on another
// device; the run then presents through UploadFrame.
bool loadSharedImagePath(PS2Runtime& runtime, ps2_present::GlInteropState& gl);

// Takes the newest shared picture for the guest vertical blank `vsync`: the held one
// again within the same blank (unless a refresh is marked), else a new one from the
// backend, importing its slots again when the backend made new ones. A backend that
// asks for a reset gets one, then one more request. `presenter` may be null.
SharedFrame takeSharedFrame(ps2_present::GlInteropState& gl, SharedImageBackend& backend, int64_t vsync,
                            HostDisplayFilterMode filter, ps2_present::PresenterPtr* presenter);

// After the draw (raylib's batch already flushed): re-arms the shown slot's fence and
// reports a new picture to the backend; re-arms the previous slot's fence too when it
// was sampled in this iteration.
void handOverSharedFrame(ps2_present::GlInteropState& gl, SharedImageBackend& backend, const SharedFrame& frame,
                         bool previousUsed);

// The GL texture of a slot's picture and of its guide image (0 when none).
uint32_t sharedSlotTexture(const ps2_present::GlInteropState& gl, uint32_t slot);
uint32_t sharedSlotGuideTexture(const ps2_present::GlInteropState& gl, uint32_t slot);

// Releases every import (the end of the run, with the GL context still current).
void releaseSharedImagePath(ps2_present::GlInteropState& gl);
