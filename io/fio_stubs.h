#pragma once
// Guest replacements of the file-descriptor I/O library (stub convention:
// stubs/guest_stub.h) over the runtime's GuestFileTable, with VAG capture on read and
// close (io/vag_capture.h). GameThread only.
//
// Transfers never reach past the guest memory region the buffer starts in: a longer
// read or write is shortened to the region's end and reports the short count.

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

void fioOpen(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);   // a0 path, a1 flags; v0 fd or -1
void fioClose(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);  // a0 fd; v0 0 or -1
void fioRead(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);   // a0 fd, a1 buffer, a2 size
void fioWrite(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);  // a0 fd, a1 buffer, a2 size
void fioLseek(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);  // a0 fd, a1 offset (signed), a2 whence

void sceOpen(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceClose(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceRead(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceWrite(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceLseek(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// a1 request, a2 argument: request 1 with an argument writes the word 0 there (v0 -1 when
// the word does not lie in guest memory); everything else does nothing. v0 0.
void sceIoctl(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_stubs
