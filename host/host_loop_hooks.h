#pragma once
// Call sites of the host loop whose components are not part of this build yet: host
// pads and the mouse camera, hot keys, the quick-settings menu and badges, on-screen
// messages and screenshots. Each hook does nothing, so the loop keeps its full order and
// the components slot in without changing it.

#include <cstdint>
#include <string>

class PS2Runtime;

// What the hot keys decide for one iteration.
struct HostHotKeyState {
    bool fastForwardToggle = false;  // F4
    bool graveHeld = false;          // the grave-accent key (96) held this iteration
    bool screenshotRequested = false;  // F12
};

// Host pads: poll, menu edges, menu toggle.
inline void hostPollPads() {}
// The remapper's capture, else the hot keys and the menu navigation (window focused).
inline void hostReadHotKeys(PS2Runtime&, HostHotKeyState&) {}
inline void hostMouseCameraUpdate() {}
// Rumble off and guest input unblocked at the end of a run.
inline void hostReleasePads() {}

// The on-screen message (text, ok flag) posted by another thread or shown by an action.
inline void hostShowOsdMessage(const std::string&, bool) {}
// The quick-settings menu, else the PAUSED / fast-forward badge; then the message.
inline void hostDrawOverlays(PS2Runtime&) {}
// The picture alone, without overlays.
inline void hostTakeScreenshot(PS2Runtime&) {}
// The safe-point task: a pending save or load request, run on the game thread.
inline void hostProcessSaveStateRequest(PS2Runtime&) {}
// The slot summaries of the quick-settings menu are stale after a save or load.
inline void hostMarkSlotSummariesStale() {}
