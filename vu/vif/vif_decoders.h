#pragma once
// The VIF0 and VIF1 command decoders. Each call decodes one stream on its own: a
// command cut off at the end of a call is not resumed by the next (a STROW at the end
// of a 16-byte FIFO store changes nothing). The only transfer state carried between
// calls, besides the registers, is the rest of a GS IMAGE packet that a DIRECT cut off.
// The I bit only sets STAT.INT; FLUSH, FLUSHE and FLUSHA never wait. Failures are
// silent: processing ends, the registers stay as the commands before set them.
// GameThread only; no lock.

#include <atomic>
#include <cstdint>

#include "vu/vif/vif_unpack.h"

class VifMachinePort;

// VIF1: every command; unknown opcodes are skipped as one word.
void decodeVif1Stream(VifMachinePort& machine, const uint8_t* data, uint32_t length,
                      UnpackRoute route = UnpackRoute::Automatic);
// VIF0: the reduced set; processing ends at VIF1-only commands and unknown opcodes.
// MSCAL, MSCALF and MSCNT start VU0 when a VU0 kick is installed, else end processing.
void decodeVif0Stream(VifMachinePort& machine, const uint8_t* data, uint32_t length);

// Sends `count` quadwords as the next part of a cut-off IMAGE packet, behind a GIF tag
// of their own (NLOOP count, EOP on the last part), on PATH2.
void continueDirectImage(VifMachinePort& machine, const uint8_t* qwords, uint32_t count);

// Process-wide VIF1 counters: "[vif1:cmd]" lines printed (at most 80 per process, never
// reset), and, while LUMBREL_PROFILE is on, the microseconds spent in non-empty VIF1
// streams and their number (the "[prof]" report exchanges both with 0).
std::atomic<uint64_t>& vif1CmdLogLines();
std::atomic<uint64_t>& vif1ProfileMicros();
std::atomic<uint64_t>& vif1ProfileCalls();
