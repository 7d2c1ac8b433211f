#pragma once
// Call sites of the host loop whose components are not part of this build yet: host
// pads, the mouse camera and the save-state requests. Each hook does nothing, so the
// loop keeps its full order and the components slot in without changing it.

class PS2Runtime;

// Host pads: poll, menu edges, menu toggle.
inline void hostPollPads() {}
inline void hostMouseCameraUpdate() {}

// The safe-point task: a pending save or load request, run on the game thread.
inline void hostProcessSaveStateRequest(PS2Runtime&) {}
