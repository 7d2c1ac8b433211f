/*
 * Moves the GS readback into the texture the host loop draws. UploadFrame checks the guest
 * vertical blank count, then has the readback call uploadFrameImageCallback, which hashes the
 * pixels, gives the outgoing picture to the presenter and updates or recreates the texture; if
 * nothing was delivered, the placeholder takes over. What must last between calls sits in the
 * runtime's displayUpload record and the caller's lastHash, while UploadFrameContext serves a
 * single call. The swap interval functions at the end share no state with the upload.
 */
#include "host/frame_upload.h"

#include <GLFW/glfw3.h>

#include <cstdlib>
#include <cstring>

#include "gs/gs_core.h"
#include "kernel/ee_scheduler.h"
#include "runtime/ps2_runtime.h"

namespace hl = hostlayer;

namespace {

constexpr uint32_t kPlaceholderWidth = 640;
constexpr uint32_t kPlaceholderHeight = 448;

// The CPU image is released once the texture exists. The caller owns the result and unloads the
// texture it replaces beforehand.
hl::Texture makePlaceholderTexture(HostDisplayFilterMode filter) {
    hl::Image image = hl::GenImageColor(static_cast<int>(kPlaceholderWidth), static_cast<int>(kPlaceholderHeight),
                                        hl::Color{255, 0, 255, 255});
    hl::Texture texture = hl::LoadTextureFromImage(image);
    hl::UnloadImage(image);
    applyDisplayTextureFilter(texture, filter);
    return texture;
}

}  // namespace

uint64_t sampleFrameHash(const uint8_t* pixels, uint32_t width, uint32_t height) {
    constexpr uint64_t kOffset = 0xcbf29ce484222325ull;
    constexpr uint64_t kPrime = 0x100000001b3ull;
    const uint64_t bytes = static_cast<uint64_t>(width) * height * 4u;
    if (!pixels || bytes < 8) return 0;
    // An odd pixel count leaves the last 4 bytes out: a 3x1 picture has 12 bytes and gives one
    // word.
    const uint64_t words = bytes / 8;
    // A 640x448 picture has 143360 words, so the step is 560 and 256 words are read; with 511
    // words the step is 1 and all are read. The lower bound of 1 keeps the loop advancing on small
    // pictures.
    const uint64_t step = words / 256 > 1 ? words / 256 : 1;
    uint64_t hash = kOffset ^ ((static_cast<uint64_t>(width) << 32) | height);
    for (uint64_t i = 0; i < words; i += step) {
        uint64_t word = 0;
        const uint8_t* p = pixels + i * 8;
        for (int b = 7; b >= 0; --b) word = (word << 8) | p[b];  // little-endian on every host
        hash = (hash ^ word) * kPrime;
    }
    return hash;
}

void applyDisplayTextureFilter(hl::Texture& texture, HostDisplayFilterMode filter) {
    if (texture.id == 0) return;
    hl::SetTextureFilter(texture, filter == HostDisplayFilterMode::nearest ? hl::TEXTURE_FILTER_POINT
                                                                           : hl::TEXTURE_FILTER_BILINEAR);
    hl::SetTextureWrap(texture, hl::TEXTURE_WRAP_CLAMP);
}

void uploadFrameImageCallback(UploadFrameContext& c, const uint8_t* pixels, uint32_t width, uint32_t height,
                              uint32_t, uint32_t, bool) {
    // Returning here leaves delivered false, which sends UploadFrame on to its placeholder branch.
    if (!pixels || width == 0 || height == 0 || width > kMaxUploadWidth || height > kMaxUploadHeight) return;
    DisplayUploadState& state = *c.state;
    hl::Texture& texture = *c.texture;
    const uint64_t hash = sampleFrameHash(pixels, width, height);
    const bool isNew = !(state.hasFrame && width == state.width && height == state.height && hash == *c.lastHash);
    state.width = width;
    state.height = height;
    if (texture.id != 0 && texture.width == static_cast<int>(width) && texture.height == static_cast<int>(height)) {
        // The texture still shows the previous picture: that is what the presenter keeps.
        if (isNew && c.captureForInterpolation && c.presenter && *c.presenter)
            ps2_present::captureFrame(*c.presenter, texture.id, static_cast<int>(width), static_cast<int>(height));
        // This overwrites the old picture in place, so the capture has to come first.
        hl::UpdateTexture(texture, pixels);
    } else {
        // A different size starts a new picture sequence, so the presenter's history is dropped
        // before the old texture is released.
        if (c.presenter && *c.presenter) ps2_present::resetHistory(*c.presenter);
        if (texture.id != 0) hl::UnloadTexture(texture);
        hl::Image image;
        // The image only borrows the readback's pixels, so unlike the generated placeholder image
        // it is not passed to UnloadImage.
        image.data = const_cast<uint8_t*>(pixels);
        image.width = static_cast<int>(width);
        image.height = static_cast<int>(height);
        image.mipmaps = 1;
        image.format = hl::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8;
        texture = hl::LoadTextureFromImage(image);
        // A new texture needs its filter and wrap set; the update path above leaves the existing
        // settings alone.
        applyDisplayTextureFilter(texture, c.filter);
    }
    *c.lastHash = hash;
    *c.changed = isNew;
    *c.width = width;
    *c.height = height;
    state.hasFrame = true;
    state.textureHoldsPicture = true;
    c.delivered = true;
}

void UploadFrame(hl::Texture& texture, PS2Runtime* runtime, uint32_t& width, uint32_t& height,
                 HostDisplayFilterMode filter, ps2_present::PresenterPtr* presenter, bool captureForInterpolation,
                 uint64_t& lastHash, bool& changed) {
    // Stays false on each path that delivers no picture, including the repeat calls within one
    // vertical blank.
    changed = false;
    if (!runtime) {
        width = kPlaceholderWidth;
        height = kPlaceholderHeight;
        return;
    }
    DisplayUploadState& state = runtime->displayUpload;
    EeScheduler* scheduler = runtime->eeScheduler();
    const uint64_t vsync = scheduler ? scheduler->vsyncCount() : 0;
    // Clearing valid forces a refresh even when the count has not moved.
    if (!state.valid || vsync != state.lastVsync) {
        runtime->gsCore().refreshDisplayReadback();
        // This is the count read before the refresh, so a blank that arrives meanwhile still
        // counts as new on the next call. The host loop also waits for the count to move past this
        // value.
        state.lastVsync = vsync;
        state.valid = true;
    } else if (state.hasFrame) {
        width = state.width ? state.width : kPlaceholderWidth;
        height = state.height ? state.height : kPlaceholderHeight;
        return;
    }

    UploadFrameContext context;
    context.texture = &texture;
    context.state = &state;
    context.presenter = presenter;
    context.filter = filter;
    context.captureForInterpolation = captureForInterpolation;
    context.lastHash = &lastHash;
    context.changed = &changed;
    context.width = &width;
    context.height = &height;
    // The context points at this call's parameters and delivered is read right afterwards, so the
    // callback has to run before withDisplayReadback returns.
    runtime->gsCore().withDisplayReadback(
        state.pixels, [&context](const uint8_t* pixels, uint32_t w, uint32_t h, uint32_t displayFbp,
                                 uint32_t sourceFbp, bool preferred) {
            uploadFrameImageCallback(context, pixels, w, h, displayFbp, sourceFbp, preferred);
        });
    if (context.delivered) return;

    // No usable picture: an existing 640x448 texture keeps its last real picture. The
    // blank texture the host loop starts with is no picture, so the placeholder shows
    // until the first image arrives.
    const bool keep = texture.id != 0 && texture.width == static_cast<int>(kPlaceholderWidth) &&
                      texture.height == static_cast<int>(kPlaceholderHeight) && state.textureHoldsPicture;
    if (!keep) {
        if (texture.id != 0) hl::UnloadTexture(texture);
        texture = makePlaceholderTexture(filter);
        state.textureHoldsPicture = false;
    }
    width = kPlaceholderWidth;
    height = kPlaceholderHeight;
    state.width = kPlaceholderWidth;
    state.height = kPlaceholderHeight;
    // Counting the placeholder as a frame makes further calls in the same vertical blank return
    // early instead of trying the readback again.
    state.hasFrame = true;
}

SwapIntervalChoice chooseSwapInterval(int fpsCap, int64_t guestVsyncRate, bool vsync, int monitorHz) {
    SwapIntervalChoice choice;
    if (vsync) {
        int cap = fpsCap;
        // With vsync the swap already limits the rate, so only caps of 1..59 matter. A cap within
        // 2 Hz of the monitor is dropped too: at 60 Hz a cap of 58 becomes 0, while 57 stays. An
        // unknown rate of 0 skips that comparison.
        if (cap < 1 || cap > 59) cap = 0;
        else if (monitorHz > 0 && std::abs(monitorHz - cap) <= 2) cap = 0;
        choice.targetFps = cap;
        return choice;
    }
    // Cap 60 at guest rate 60 leaves targetFps at 0, because the loop waits for guest blanks
    // instead; cap 30 sets the limiter to 30. A cap of 0 falls through and keeps the limiter off.
    if (fpsCap > 0 && fpsCap == guestVsyncRate) {
        choice.pacedOnVsync = true;
        return choice;
    }
    choice.targetFps = fpsCap;
    return choice;
}

void setSwapInterval(bool vsync) {
    // GLFW applies the interval to the calling thread's current context and reports an error if
    // there is none.
    if (!hl::IsWindowReady() || !glfwGetCurrentContext()) return;
    glfwSwapInterval(vsync ? 1 : 0);
}

bool configureSwapInterval(int fpsCap, int64_t guestVsyncRate, bool vsync) {
    if (!hl::IsWindowReady()) return false;
    setSwapInterval(vsync);
    int monitorHz = 0;
    // The rate is queried only with vsync, the one case in which chooseSwapInterval looks at it.
    if (vsync && hl::GetMonitorCount() > 0) monitorHz = hl::GetMonitorRefreshRate(hl::GetCurrentMonitor());
    const SwapIntervalChoice choice = chooseSwapInterval(fpsCap, guestVsyncRate, vsync, monitorHz);
    hl::SetTargetFPS(choice.targetFps);
    return choice.pacedOnVsync;
}
