#pragma once
// The host layer's window as the pad layer reads it (host polling, the mouse camera).

#include "input/pad_host_poll.h"

class HostLayerPadWindow : public PadHostWindow {
public:
    bool windowReady() override;
    bool windowFocused() override;
    bool keyDown(int key) override;
    bool mouseButtonDown(int button) override;
    bool gamepadAvailable(int gamepad) override;
    const char* gamepadName(int gamepad) override;
    bool gamepadButtonDown(int gamepad, int button) override;
    float gamepadAxis(int gamepad, int axis) override;
    void mouseDelta(float& dx, float& dy) override;
    float mouseWheel() override;
    void disableCursor() override;
    void enableCursor() override;
};

// The process's instance, installed into the pad layer by the first host poll.
HostLayerPadWindow& hostLayerPadWindow();
