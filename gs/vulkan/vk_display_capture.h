#pragma once
// Display capture: the picture the display registers describe, read straight from the
// render target that holds it (at the internal resolution; two blended circuits are
// composed from their targets on the GPU), or, when no target shows it, composed on the
// CPU from GS memory after the targets over the shown pages were read back. A picture that has not changed is handed out again from a cache without
// GPU work. Everything runs under the Impl mutex.

#include <cstdint>
#include <vector>

#include "gs/vulkan/vk_impl.h"
#include "gs/vulkan/vk_targets.h"

// One read circuit as the display registers decode it.
struct DisplayCircuit {
    uint32_t fbp = 0, fbw = 0, psm = 0, dbx = 0, dby = 0;
    uint32_t width = 0, height = 0;  // the picture in GS pixels
    bool shown = false;
};
// Circuit n (1 or 2) of the state.
DisplayCircuit decodeDisplayCircuit(const GSDisplayState& state, int n);

// Which way the picture is made.
enum class DisplayChoice : uint8_t {
    None,        // no circuit shown
    Circuit1,    // circuit 1 alone (also a field pair, or MMOD with ALP 255)
    Circuit2,    // circuit 2 alone (only it is shown)
    Circuit2Only,  // both shown, MMOD with ALP 0: only circuit 2 is visible
    Blend,       // the two circuits blended over the background
};
DisplayChoice chooseDisplay(const GSDisplayState& state, const DisplayCircuit& c1, const DisplayCircuit& c2);

// The target that stands for a circuit's (FBP, FBW, PSM): the exact one, the other of
// PSMCT32/PSMCT24, or the one last looked up at the page when the widths agree.
RenderTarget* findCircuitTarget(GSVulkanBackend::Impl& impl, uint32_t fbp, uint32_t fbw, uint32_t psm);
// The target's GPU picture is current for rows dy .. dy + height - 1.
bool targetShowsCircuit(const RenderTarget& target, uint32_t dy, uint32_t height);

// The key of the picture: the settings and display registers, with GS memory's serials
// and the context frames when namesMemory is set (target fields are the caller's).
DisplayCaptureKey displayCaptureKey(const GSVulkanBackend::Impl& impl, const GSDisplayState& state,
                                    bool namesMemory);

// Where a circuit is read from: its own buffer, or the preferred source (the last
// full-screen copy into it) when the caller allows that and it names this circuit.
struct CircuitSource {
    uint32_t fbp = 0, fbw = 0, psm = 0;  // fbp in pages
    uint32_t reportedFbp = 0;            // what the image names as its source
    uint32_t dx = 0, dy = 0;
    bool preferred = false;
};
CircuitSource circuitSource(const GSDisplayState& state, const DisplayCircuit& c, bool preferredAllowed);

// The picture's region in the target image (internal-resolution pixels), clamped to it.
struct DisplayRegion {
    uint32_t x = 0, y = 0, w = 0, h = 0;
};
DisplayRegion targetRegion(const GSVulkanBackend::Impl& impl, const RenderTarget& target, uint32_t width,
                           uint32_t height, uint32_t dx, uint32_t dy);

// The region (dx, dy, width, height) in GS pixels of the target's image, copied out at
// the internal resolution; opaque forces every alpha byte to 0xFF. False when the
// target's picture is not current or the region is empty or too large.
bool readTargetRegion(GSVulkanBackend::Impl& impl, RenderTarget& target, uint32_t width, uint32_t height,
                      uint32_t dx, uint32_t dy, bool opaque, GSDisplayImage& out);

// The targets of a two-circuit blend (circuit 2's only without SLBG) with the circuits'
// sizes and offsets; false when one is missing or does not show its circuit.
bool blendTargets(GSVulkanBackend::Impl& impl, const GSDisplayState& state, const DisplayCircuit& c1,
                  const DisplayCircuit& c2, ComposedCircuit& first, ComposedCircuit& second);
// A region of an image copied into the readback buffer, waited for and handed out
// packed (opaque: every alpha byte 0xFF); counts as a GPU capture.
bool copyOutRegion(GSVulkanBackend::Impl& impl, GpuImage& image, const DisplayRegion& region, bool opaque,
                   GSDisplayImage& out);
// The composed picture at (0, 0) of the scratch colour image, made opaque.
bool readScratchRegion(GSVulkanBackend::Impl& impl, uint32_t width, uint32_t height, GSDisplayImage& out);

// The GPU side of captureDisplay (the backend is active, the lock held).
void captureDisplayGpu(GSVulkanBackend::Impl& impl, GSDisplayImage& out, const GSDisplayState& state);
