/*
 * Forwards the pad layer's window, keyboard, mouse and gamepad queries to the host layer, keeping
 * no state of its own. The two free functions at the end are the entry points: both install the
 * shared window object before calling into the pad layer, so either may run first.
 */
#include "host/host_pad_window.h"

#include "host/host_loop_hooks.h"
#include "host/layer/host_layer.h"
#include "input/pad_mouse_camera.h"

namespace hl = hostlayer;

bool HostLayerPadWindow::windowReady() { return hl::IsWindowReady(); }
bool HostLayerPadWindow::windowFocused() { return hl::IsWindowFocused(); }
bool HostLayerPadWindow::keyDown(int key) { return hl::IsKeyDown(key); }
bool HostLayerPadWindow::mouseButtonDown(int button) { return hl::IsMouseButtonDown(button); }
bool HostLayerPadWindow::gamepadAvailable(int gamepad) { return hl::IsGamepadAvailable(gamepad); }
const char* HostLayerPadWindow::gamepadName(int gamepad) { return hl::GetGamepadName(gamepad); }
bool HostLayerPadWindow::gamepadButtonDown(int gamepad, int button) { return hl::IsGamepadButtonDown(gamepad, button); }
float HostLayerPadWindow::gamepadAxis(int gamepad, int axis) { return hl::GetGamepadAxisMovement(gamepad, axis); }
void HostLayerPadWindow::mouseDelta(float& dx, float& dy) {
    const hl::Vector2 d = hl::GetMouseDelta();
    dx = d.x;
    dy = d.y;
}
float HostLayerPadWindow::mouseWheel() { return hl::GetMouseWheelMove(); }
void HostLayerPadWindow::disableCursor() { hl::DisableCursor(); }
void HostLayerPadWindow::enableCursor() { hl::EnableCursor(); }

HostLayerPadWindow& hostLayerPadWindow() {
    // A function-local static is built on the first call and keeps one address until exit, so the
    // pointer given to PadSetHostWindow does not dangle between polls.
    static HostLayerPadWindow window;
    return window;
}

void hostPollPads() {
    PadSetHostWindow(&hostLayerPadWindow());
    padHostPoll();
}

void hostMouseCameraUpdate() {
    PadSetHostWindow(&hostLayerPadWindow());
    PadMouseCameraUpdate();
}
