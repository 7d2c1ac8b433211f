// saveHostSettings: the running system's settings gathered into a record and written.
#include <mutex>

#include "gs/vulkan/gs_vulkan_backend.h"
#include "system/host_loop_settings.h"
#include "host/layer/host_layer.h"
#include "host/settings_writer.h"
#include "input/pad_bindings.h"
#include "runtime/ps2_runtime.h"

namespace {

// Modes outside 1 to 4, negative ones included, fall to "4:3", so the record gets a usable word
// for any number.
const char* aspectWord(int mode) {
    switch (mode) {
        case 1: return "16:10";
        case 2: return "16:9";
        case 3: return "21:9";
        case 4: return "auto";
        default: return "4:3";
    }
}

}  // namespace

// Builds a fresh record from the live state. `base` is read only for the four values the Vulkan
// backend owns; everything else comes from the runtime, its loop settings and the pad functions.
// The call also has a side effect: it may update the loop's remembered window size.
HostSettings collectHostSettings(PS2Runtime& runtime, const HostSettings& base, int windowWidth, int windowHeight) {
    HostLoopSettings& loop = runtime.hostSettings();
    HostSettings s;
    s.aspect = aspectWord(runtime.aspectMode());
    s.hud_aspect = runtime.hudAspectCorrection() ? "4:3" : "stretch";
    s.mipmaps = runtime.textureMipmaps();

    {
        ActiveVulkanBackend& avb = activeVulkanBackend();
        // The lock is held across the ownership test and all the reads, so the backend cannot be
        // swapped between them by code that takes the same mutex. Comparing the runtime keeps
        // another runtime's figures out of this record.
        std::lock_guard<std::mutex> lock(avb.mutex);
        if (avb.runtime == &runtime && avb.backend != nullptr) {
            s.gs_scale = avb.backend->renderScale();
            s.msaa = avb.backend->msaaSamples();
            s.aniso = avb.backend->anisotropy();
            std::string pack = avb.backend->texturePackDirectory();
            // An empty directory does not erase the entry: the pack named in the file is carried
            // over.
            s.texture_pack = pack.empty() ? base.texture_pack : pack;
        } else {
            // Without the Vulkan backend these are not known here: keep the file's values.
            s.gs_scale = base.gs_scale;
            s.msaa = base.msaa;
            s.aniso = base.aniso;
            s.texture_pack = base.texture_pack;
        }
    }

    switch (static_cast<int>(loop.filter)) {
        case HostDisplayFilterMode::bilinear: s.filter = "bilinear"; break;
        case HostDisplayFilterMode::nearest: s.filter = "nearest"; break;
        default: s.filter = "sharp"; break;
    }
    s.frame_interp = loop.frameInterpMode == 1 ? "60" : (loop.frameInterpMode == 2 ? "auto" : "off");
    s.sharpness = loop.sharpness < 0 ? 0 : (loop.sharpness > 100 ? 100 : loop.sharpness);
    s.dither = loop.dither;
    // The negated test is deliberate: NaN fails every comparison, so it lands on 0.8 here, whereas
    // `gamma < 0.8f` would let it through. A gamma of 1.5 becomes 1.3.
    s.gamma = !(loop.gamma >= 0.8f) ? 0.8f : (loop.gamma > 1.3f ? 1.3f : loop.gamma);
    s.post_fx = loop.postFx == 1 ? "crt" : (loop.postFx == 2 ? "vibrant" : "off");
    s.pause_unfocused = loop.pauseUnfocused;
    s.fast_forward_speed = loop.fastForwardSpeed == 3 ? 3 : 2;

    s.fps = loop.fpsCap;
    s.vsync = loop.vsync;
    s.vsync_hz = loop.guestVsyncRate;
    s.fullscreen = loop.fullscreen;

    // Remember the windowed size; while fullscreen the last windowed one is kept.
    if (!loop.fullscreen && windowWidth >= 640 && windowWidth <= 7680 && windowHeight >= 480 &&
        windowHeight <= 4320) {
        // Stored in the loop settings, not just in the record, so a later save made in fullscreen
        // still has it. Sizes outside the limits, such as 0 by 0, leave the earlier text alone.
        loop.rememberedWindowSize = formatWindowSize(windowWidth, windowHeight);
    }
    s.window_size = loop.rememberedWindowSize;

    s.volume = loop.volume;
    s.muted = loop.muted;
    s.mute_unfocused = loop.muteUnfocused;

    s.control_preset = PadGetControlPreset() == 1 ? "kbm" : "classic";
    s.rumble = PadGetRumbleEnabled();
    s.mouse_camera = PadGetMouseCamera();
    s.mouse_sensitivity = PadGetMouseSensitivity();
    s.mouse_invert_y = PadGetMouseInvertY();
    s.deadzone = runtime.stickDeadzone();
    s.controls = serializePadBindings();
    return s;
}

// False means nothing was written, either because saving is off or because the write failed. The
// old file must be loaded before collecting, since its values stand in for the backend's when
// there is none; the whole file is then rewritten from the record.
bool saveHostSettings(PS2Runtime& runtime) {
    if (runtime.hostSettings().headless || settingsSaveDisabled()) return false;
    const std::filesystem::path path = resolveSettingsPath();
    HostSettings base;
    loadSettingsFile(path, base);  // a missing file leaves the defaults
    // The window's own size: the user may have resized it by its frame, which no setting
    // of the loop records.
    const bool window = hostlayer::IsWindowReady();
    // Zero falls below the 640 by 480 minimum in collectHostSettings, so without a window the
    // remembered size survives.
    const int width = window ? hostlayer::GetScreenWidth() : 0;
    const int height = window ? hostlayer::GetScreenHeight() : 0;
    return writeSettingsFile(path, collectHostSettings(runtime, base, width, height));
}
