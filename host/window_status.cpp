/*
 * Builds the window title from the current display settings and works out the master volume. The
 * text and the level come from functions without side effects, formatWindowStatusText and
 * masterVolumeLevel; formatWindowStatusSuffix and applyMasterVolume gather live values for them
 * and pass the results to the host layer.
 */
#include "host/window_status.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "system/host_loop_settings.h"
#include "host/layer/host_layer.h"
#include "runtime/ps2_runtime.h"

namespace hl = hostlayer;

const char* aspectDisplayName(int aspectMode) {
    switch (aspectMode) {
    case 1: return "16:10";
    case 2: return "16:9";
    case 3: return "21:9";
    case 4: return "Auto";
    default: return "4:3";
    }
}

const char* displayFilterName(int filter, bool sharpeningAvailable) {
    if (filter == 1) return "Bilinear";
    if (filter == 2) return "Nearest";
    return sharpeningAvailable ? "Sharp" : "Bilinear";
}

std::string formatWindowStatusText(const std::string& baseTitle, int renderScale, int msaaSamples, int fpsCap,
                                   int filter, bool sharpeningAvailable, bool vsync, int aspectMode) {
    std::string t = baseTitle + " [";
    // Scale 2, 4 samples, aspect 2, cap 60, filter 0 with sharpening and vsync give "Base [VK 2x
    // 4xMSAA | 16:9 | 60 FPS | Sharp | VSync]" for the title "Base".
    if (renderScale > 0) {
        t += "VK " + std::to_string(renderScale) + "x";
        if (msaaSamples > 1) t += " " + std::to_string(msaaSamples) + "xMSAA";
        t += " | ";
    } else {
        t += "CPU | ";
    }
    t += aspectDisplayName(aspectMode);
    t += " | ";
    t += fpsCap > 0 ? std::to_string(fpsCap) + " FPS" : std::string("Uncapped");
    t += " | ";
    t += displayFilterName(filter, sharpeningAvailable);
    if (vsync) t += " | VSync";
    t += "]";
    return t;
}

void formatWindowStatusSuffix(PS2Runtime& runtime, const std::string& baseTitle, int fpsCap, int filter,
                              bool sharpeningAvailable, bool vsync, int aspectMode) {
    if (!hl::IsWindowReady()) return;
    // These values stand when this runtime has no registered backend, and make the title say CPU.
    int scale = 0;
    int msaa = 1;
    {
        ActiveVulkanBackend& avb = activeVulkanBackend();
        // The lock covers only the copying of two numbers and is released before the text is built
        // and the title set.
        std::lock_guard<std::mutex> lock(avb.mutex);
        if (avb.runtime == &runtime && avb.backend) {
            scale = avb.renderScale;
            msaa = avb.msaaSamples;
        }
    }
    const std::string title =
        formatWindowStatusText(baseTitle, scale, msaa, fpsCap, filter, sharpeningAvailable, vsync, aspectMode);
    hl::SetWindowTitle(title.c_str());
}

float masterVolumeLevel(const HostLoopSettings& settings, bool paused, bool focused) {
    if (settings.muted || paused || (settings.muteUnfocused && !focused)) return 0.0f;
    // A volume of 50 gives 0.5, and 150 is held to 1.0.
    return std::clamp(static_cast<float>(settings.volume) * 0.01f, 0.0f, 1.0f);
}

void applyMasterVolume(PS2Runtime& runtime, bool focused) {
    if (!hl::IsAudioDeviceReady()) return;
    HostLoopSettings& settings = runtime.hostSettings();
    const float v = masterVolumeLevel(settings, runtime.paused(), focused);
    // The last level sent is kept, so calling this every frame reaches the device only after a
    // real change.
    if (std::fabs(v - settings.lastAppliedVolume) > 0.0001f) {
        hl::SetMasterVolume(v);
        settings.lastAppliedVolume = v;
    }
}
