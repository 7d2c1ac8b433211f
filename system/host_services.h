#pragma once
// What PS2Runtime asks of the host shell, at start-up and shutdown only: the device its
// host audio plays through, whether a window could open on a monitor, and the window
// with its audio device. The host shell installs its implementation before it builds a
// runtime. Without one a runtime runs as on a machine with no display: headless, with no
// sound device.

class HostAudioDevice;
class PS2Runtime;

class HostServices {
public:
    virtual ~HostServices() = default;

    // The device the runtime's host audio plays through; null for none.
    virtual HostAudioDevice* audioDevice() = 0;
    // Monitors a window could open on: 0 without a display.
    virtual int monitorCount() = 0;
    // Opens the window from the runtime's host settings, then the audio device, and
    // records both in the runtime (host settings, host audio). False when no window
    // opened: the runtime has then been set to run headless.
    virtual bool openWindow(PS2Runtime& runtime) = 0;
    virtual void closeWindow(PS2Runtime& runtime) = 0;
    virtual void closeAudioDevice(PS2Runtime& runtime) = 0;
};

// Process-wide, set once before the first runtime is built (null removes it); a runtime
// reads it when it is built, initialised and destroyed.
void installHostServices(HostServices* services);
HostServices* installedHostServices();
