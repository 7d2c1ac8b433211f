#pragma once
// The mouse as PS2 port 0's right stick and its wheel as short button pulses, computed
// once per host frame on the main thread from the installed host window
// (input/pad_host_poll.h). The camera runs permanently with the cursor captured while
// the mouse camera is switched on, the window focused and the host menu closed; with the
// camera off it runs while the right mouse button is held. The published value and the
// wheel end times are read by the game thread without a lock (input/pad_host_snapshot.h).

void PadMouseCameraUpdate();

// Forgets the capture and the smoothing without touching the cursor (tests).
void PadResetMouseCameraForTest();
