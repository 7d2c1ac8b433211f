#pragma once
// Call sites of the host loop for the pad layer (host/host_pad_window.cpp).

class PS2Runtime;

// Host pads through the host layer's window: the poll, then the mouse camera.
void hostPollPads();
void hostMouseCameraUpdate();
