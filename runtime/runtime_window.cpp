// The window and the audio device as PS2Runtime::initialize opens them.
#include <cstdio>

#include "runtime/ps2_runtime.h"

bool PS2Runtime::openWindow() {
    // The window layer is not part of this build yet: say so and run headless rather
    // than pretend a window opened.
    std::fprintf(stderr, "[runtime] No window layer in this build; running headless.\n");
    window_.headless = true;
    window_.windowReady = false;
    hostAudio_.setDeviceReady(false);
    return false;
}

void PS2Runtime::closeWindow() { window_.windowReady = false; }

void PS2Runtime::closeAudioDevice() { hostAudio_.setDeviceReady(false); }
