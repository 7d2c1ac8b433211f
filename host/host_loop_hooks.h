#pragma once
// Call sites of the host loop whose components are not part of this build yet: host
// pads, the mouse camera and the save-state requests. Each hook does nothing, so the
// loop keeps its full order and the components slot in without changing it.

class PS2Runtime;

// What the hot keys decide for one iteration.
struct HostHotKeyState {
    bool fastForwardToggle = false;  // F4
    bool graveHeld = false;          // the grave-accent key (96) held this iteration
    bool screenshotRequested = false;  // F12
};

// Host pads: poll, menu edges, menu toggle.
inline void hostPollPads() {}
inline void hostMouseCameraUpdate() {}

// The safe-point task: a pending save or load request, run on the game thread.
inline void hostProcessSaveStateRequest(PS2Runtime&) {}
