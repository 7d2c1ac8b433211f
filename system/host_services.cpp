/*
 * Keeps one process-wide pointer to the host shell's services and passes a runtime's window and
 * audio-device calls on to it. With none installed, opening makes the runtime headless, while both
 * closes still clear the ready flags themselves.
 */
#include "system/host_services.h"

#include <atomic>

#include "audio/host_audio.h"
#include "runtime/ps2_runtime.h"
#include "system/host_loop_settings.h"

namespace {
// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// object built.
std::atomic<HostServices*> gHostServices{nullptr};
}  // namespace

void installHostServices(HostServices* services) { gHostServices.store(services, std::memory_order_release); }

HostServices* installedHostServices() { return gHostServices.load(std::memory_order_acquire); }

bool PS2Runtime::openWindow() {
    HostServices* host = installedHostServices();
    if (host == nullptr) {
        hostSettings_->headless = true;
        hostAudio_->setDeviceReady(false);
        return false;
    }
    return host->openWindow(*this);
}

void PS2Runtime::closeWindow() {
    if (HostServices* host = installedHostServices()) host->closeWindow(*this);
    hostSettings_->windowReady = false;
}

void PS2Runtime::closeAudioDevice() {
    if (HostServices* host = installedHostServices()) host->closeAudioDevice(*this);
    hostAudio_->setDeviceReady(false);
}
