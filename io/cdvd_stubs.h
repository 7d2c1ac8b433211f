#pragma once
// Guest replacements of the CD library (stub convention: stubs/guest_stub.h). Every read
// completes before its stub returns, so the drive-control stubs report an idle, ready
// drive. All run on GameThread under the CDVD lock.

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// a0 LBN, a1 sectors, a2 buffer; v0 1 when read. The buffer is an RDRAM offset modulo
// 32 MiB (never the scratchpad) and the read stops at the end of RDRAM. When the LBN
// cannot be resolved the three arguments are tried in other orders (each recovery is
// logged); otherwise the buffer is zero-filled and v0 is 0.
void sceCdRead(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// a0 sceCdlFILE record, a1 path; v0 1 when found and the record written.
void sceCdSearchFile(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

void sceCdInit(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);       // v0 1; stream defaults
void sceCdMmode(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);      // mode = a0; v0 1
void sceCdDiskReady(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);  // v0 2 (ready)
void sceCdGetError(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);   // v0 lastError
void sceCdStatus(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);     // v0 6 once initialised, else 0

// CD streaming (io/cdvd_stream.h).
void sceCdStInit(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceCdStStart(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceCdStRead(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceCdStStop(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceCdStPause(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceCdStResume(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceCdStSeek(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceCdStStat(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// The continuation of a blocking sceCdStRead that waited on the vertical blank: values
// are the resume record's requested, buffer, error address and delivered. The EE
// scheduler calls it for kind-2 resume records (the EeCdStreamRead signature).
void sceCdStReadWithArgs(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime, const uint32_t values[4]);

}  // namespace ps2_stubs
