#pragma once
// The global hot keys, read once per host-loop iteration after the host pads are polled
// and before drawing: quick save and load (F1, Shift+F1), the slot choice (Ctrl+1..5),
// the quick-settings menu (F2), mute (F3), fast-forward (F4 toggle, grave accent held),
// the settings shortcuts (Ctrl+F4, F5..F11, Alt+Enter), screenshots (F12) and Escape.
// With the menu open or the debugger active only F2, F3, F11, Alt+Enter, F12 and Escape
// act; with the window unfocused or a key capture running no key is read at all.

#include "host/layer/host_layer.h"

class SettingsOverlay;

// Key reads; the default reads the window's keyboard, tests feed their own.
class HotKeyInput {
public:
    virtual ~HotKeyInput() = default;
    virtual bool pressed(int key) const { return hostlayer::IsKeyPressed(key); }
    virtual bool down(int key) const { return hostlayer::IsKeyDown(key); }
};

// What the host loop keeps of the hot keys. The toggle lasts the run; the other two
// are decided again in every iteration.
struct HotKeyState {
    bool fastForwardToggle = false;    // F4
    bool graveHeld = false;            // the grave-accent key held this iteration
    bool screenshotRequested = false;  // F12: the loop takes the shot after the picture is drawn
};

// `padMenuToggle`: the pad's menu-toggle edge of this frame (or a taken toggle request).
// The overlay's bindings give the runtime, the settings, the message and the host.
void readHotKeys(SettingsOverlay& overlay, HotKeyState& state, const HotKeyInput& keys, bool focused,
                 bool padMenuToggle);
