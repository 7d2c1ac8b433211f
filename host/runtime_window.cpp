// The window and the audio device as PS2Runtime::initialize opens them (the monitor
// check has already found a display).
#include <algorithm>
#include <cstdio>

#include "app/env_reader.h"
#include "audio/host_audio.h"
#include "host/frame_upload.h"
#include "system/host_loop_settings.h"
#include "host/layer/host_layer.h"
#include "host/option_readers.h"
#include "host/window_status.h"
#include "runtime/ps2_runtime.h"

namespace hl = hostlayer;

bool PS2Runtime::openWindow() {
    if (!diagnosticLogsEnabled()) hl::SetTraceLogLevel(hl::LOG_ERROR);

    unsigned int flags = hl::FLAG_WINDOW_RESIZABLE;
    if (hostSettings_->vsync) flags |= hl::FLAG_VSYNC_HINT;
    hl::SetConfigFlags(flags);
    hl::InitWindow(hostSettings_->windowWidth, hostSettings_->windowHeight, windowTitle_.c_str());
    hostSettings_->windowReady = hl::IsWindowReady();
    if (!hostSettings_->windowReady) {
        // A display without a usable GL 3.3 context: run without a window.
        hostSettings_->headless = true;
        hostAudio_->setDeviceReady(false);
        return false;
    }
    hostSettings_->headless = false;
    hl::SetExitKey(hl::KEY_NULL);

    if (hostSettings_->fullscreen) {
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
        automaticAspect_ = a;
        pushAspectToGsBackend(*this);
    }

    configureSwapInterval(hostSettings_->fpsCap, hostSettings_->guestVsyncRate, hostSettings_->vsync);
    // The present shader is built when the run starts, which sets the title again with
    // what it found; until then sharpening counts as available.
    const HostLoopSettings& hs = *hostSettings_;
    formatWindowStatusSuffix(*this, windowTitle_, hs.fpsCap, static_cast<int>(hs.filter), true, hs.vsync, aspectMode_);

    hl::InitAudioDevice();
    const bool audioReady = hl::IsAudioDeviceReady();
    hostAudio_->setDeviceReady(audioReady);
    if (audioReady) hl::SetMasterVolume(readMuteOption() ? 0.0f : static_cast<float>(readVolumeOption()) * 0.01f);
    return true;
}

void PS2Runtime::closeWindow() {
    if (hl::IsWindowReady()) hl::CloseWindow();
    hostSettings_->windowReady = false;
}

void PS2Runtime::closeAudioDevice() {
    if (hl::IsAudioDeviceReady()) hl::CloseAudioDevice();
    hostAudio_->setDeviceReady(false);
}
