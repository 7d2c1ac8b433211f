// The host layer's services to the runtime: its audio device, the GLFW monitor probe,
// and the window and the audio device as PS2Runtime::initialize opens them (the monitor
// probe has already found a display).
#include "host/host_layer_services.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cstdio>

#include "app/env_reader.h"
#include "audio/host_audio.h"
#include "host/frame_upload.h"
#include "host/host_audio_device.h"
#include "system/host_loop_settings.h"
#include "host/layer/host_layer.h"
#include "system/option_readers.h"
#include "host/window_status.h"
#include "runtime/ps2_runtime.h"
#include "system/host_services.h"

namespace hl = hostlayer;

namespace {

bool openHostWindow(PS2Runtime& runtime) {
    HostLoopSettings& settings = runtime.hostSettings();
    if (!diagnosticLogsEnabled()) hl::SetTraceLogLevel(hl::LOG_ERROR);

    unsigned int flags = hl::FLAG_WINDOW_RESIZABLE;
    if (settings.vsync) flags |= hl::FLAG_VSYNC_HINT;
    hl::SetConfigFlags(flags);
    hl::InitWindow(settings.windowWidth, settings.windowHeight, runtime.windowTitle().c_str());
    settings.windowReady = hl::IsWindowReady();
    if (!settings.windowReady) {
        // A display without a usable GL 3.3 context: run without a window.
        settings.headless = true;
        runtime.hostAudio().setDeviceReady(false);
        return false;
    }
    settings.headless = false;
    hl::SetExitKey(hl::KEY_NULL);

    if (settings.fullscreen) {
        hl::ToggleBorderlessWindowed();
    } else if (hl::GetMonitorCount() > 0) {
        const int monitor = hl::GetCurrentMonitor();
        const int mw = hl::GetMonitorWidth(monitor);
        const int mh = hl::GetMonitorHeight(monitor);
        const hl::Vector2 mpos = hl::GetMonitorPosition(monitor);
        if (mw > 0 && mh > 0) {
            const int w = std::min(hl::GetScreenWidth(), mw);
            const int h = std::min(hl::GetScreenHeight(), mh);
            hl::SetWindowSize(w, h);
            hl::SetWindowPosition(static_cast<int>(mpos.x) + std::max(0, (mw - w) / 2),
                                  static_cast<int>(mpos.y) + std::max(28, (mh - h) / 2));
        }
    }

    const int screenH = hl::GetScreenHeight();
    if (screenH > 0) {
        float a = static_cast<float>(hl::GetScreenWidth()) / static_cast<float>(screenH);
        if (!(a >= 1.3333334f)) a = 1.3333334f;
        if (a > 3.5555556f) a = 3.5555556f;
        runtime.setAutomaticAspect(a);
        pushAspectToGsBackend(runtime);
    }

    configureSwapInterval(settings.fpsCap, settings.guestVsyncRate, settings.vsync);
    // The present shader is built when the run starts, which sets the title again with
    // what it found; until then sharpening counts as available.
    formatWindowStatusSuffix(runtime, runtime.windowTitle(), settings.fpsCap, static_cast<int>(settings.filter), true,
                             settings.vsync, runtime.aspectMode());

    hl::InitAudioDevice();
    const bool audioReady = hl::IsAudioDeviceReady();
    runtime.hostAudio().setDeviceReady(audioReady);
    if (audioReady) hl::SetMasterVolume(readMuteOption() ? 0.0f : static_cast<float>(readVolumeOption()) * 0.01f);
    return true;
}

// The runtime marks the window and the device closed itself (PS2Runtime::closeWindow,
// closeAudioDevice), with or without a host.
void closeHostWindow() {
    if (hl::IsWindowReady()) hl::CloseWindow();
}

void closeHostAudioDevice() {
    if (hl::IsAudioDeviceReady()) hl::CloseAudioDevice();
}

// GLFW comes up only to count the monitors and goes down again: the host layer opens
// the window on its own afterwards.
int probeMonitorCount() {
    int monitors = 0;
    if (glfwInit() == GLFW_TRUE) {
        glfwGetMonitors(&monitors);
        glfwTerminate();
    }
    return monitors;
}

class HostLayerServices final : public HostServices {
public:
    HostAudioDevice* audioDevice() override { return &hostLayerAudioDevice(); }
    int monitorCount() override { return probeMonitorCount(); }
    bool openWindow(PS2Runtime& runtime) override { return openHostWindow(runtime); }
    void closeWindow(PS2Runtime&) override { closeHostWindow(); }
    void closeAudioDevice(PS2Runtime&) override { closeHostAudioDevice(); }
};

}  // namespace

HostServices& hostLayerServices() {
    static HostLayerServices services;
    return services;
}
