#pragma once
// The 32-byte pad reply of one read: what the game sees on a port at the moment of the
// read. Sources in priority: the scripted override (both ports), the host menu's block
// (neutral), the host pad assigned to the port, then for port 0 the keyboard and mouse
// bindings and the mouse camera.
//
// Runs on the game thread. It takes the pad-port, override, host-input and bindings
// mutexes one at a time, each only for a copy, never two at once.

#include <array>
#include <cstdint>
#include <vector>

#include "input/pad_binding_names.h"
#include "input/pad_host_snapshot.h"

// Writes the reply to hostBuffer (32 bytes, the translated guest buffer at guestAddress)
// and records it as the port's last read. False, writing nothing, for a null buffer, a
// port other than 0 and 1, a slot other than 0 or a port that is not open.
bool padReadReply(int32_t port, int32_t slot, uint8_t* hostBuffer, uint32_t guestAddress);

// True when any binding of the input is active: a key 1..511 down, or (focused window)
// a mouse button 0..7 down or a wheel pulse whose end time nowMs has not passed.
bool PadBindingActive(int input, const std::array<std::vector<PadBinding>, kPadInputCount>& bindings,
                      const PadHostSnapshot& snapshot, int64_t nowMs);

// -1..1 to 0..255 with 0 at 128: nearest integer of 127.5 v + 127.5, halves away from 0.
uint8_t PadAxisToByte(float v);
