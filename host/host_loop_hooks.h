#pragma once
// Call sites of the host loop for the pad layer (host/host_pad_window.cpp) and for a
// component not part of this build yet (the save-state requests, a hook that does
// nothing, so the loop keeps its full order).

class PS2Runtime;

// Host pads through the host layer's window: the poll, then the mouse camera.
void hostPollPads();
void hostMouseCameraUpdate();

// The safe-point task: a pending save or load request, run on the game thread.
inline void hostProcessSaveStateRequest(PS2Runtime&) {}
