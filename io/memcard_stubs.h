#pragma once
// Guest replacements of the memory-card library (stub convention: stubs/guest_stub.h) over
// the memory-card store (io/memcard_store.h). Every call finishes on the card folders
// before it returns; v0 is 0 (accepted) and the call's libmc function number and result
// are recorded for sceMcSync, which hands them out once. Port must be 0 or 1 and slot 0
// (else -4); the calls that touch the card also need it formatted (else -2).
//
// Transfers stay inside the guest memory region their buffer starts in: a longer
// sceMcRead or sceMcWrite is shortened to the region's end and reports the short count;
// a Chdir reply or a GetDir table that does not fit its region is not written (GetDir
// records -5).
//
// The library's entries, in the guest's order: mcResetCards, sceMcInit, sceMcOpen,
// sceMcMkdir, sceMcClose, sceMcSeek, sceMcRead, sceMcWrite, sceMcSync, sceMcGetInfo,
// sceMcGetDir, sceMcChdir, sceMcFormat, sceMcDelete, sceMcFlush, sceMcSetFileInfo,
// sceMcRename, sceMcUnformat, sceMcGetEntSpace.

#include <cstdint>

#include "iop/ps2_iop_host_adapter.h"
#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// Closes every card file without committing, resets descriptors, command state and both
// current directories; mcResetCards also marks both cards formatted (their roots are
// made by the first call that writes or lists them). Neither records a result.
void mcResetCards(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceMcInit(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

void sceMcGetInfo(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);  // 1: a2 type, a3 free, t0 format
void sceMcOpen(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);     // 2: a2 name, a3 mode
void sceMcClose(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);    // 3: a0 fd
void sceMcSeek(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);     // 4: a0 fd, a1 offset, a2 origin
void sceMcRead(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);     // 5: a0 fd, a1 buffer, a2 size
void sceMcWrite(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);    // 6: a0 fd, a1 buffer, a2 size
void sceMcFlush(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);    // 10: a0 fd
void sceMcMkdir(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);    // 11: a2 name
void sceMcChdir(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);    // 12: a2 name, a3 reply buffer
void sceMcGetDir(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);   // 13 (io/memcard_dir.h)
void sceMcSetFileInfo(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);  // 14: a2 name, a3 info, t0 flags
void sceMcDelete(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);   // 15: a2 name
// 16 and 17. The card's content is not thrown away: it moves into a dated folder in the
// card's .backups (a failed move puts it back and records -4). The other card's root is
// left where it is, also when it lies inside this card's root.
void sceMcFormat(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceMcUnformat(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceMcGetEntSpace(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);  // 18: records 1024
void sceMcRename(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);       // 19: a2 old, a3 new name
// a1 function-number pointer, a2 result pointer: v0 1 with both written when a result
// was pending, else -1 with nothing written.
void sceMcSync(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_stubs

// The IOP memory-card service's way to the same stubs (operations 0..14) and the store's
// last result.
PS2IopHostAdapter::MemcardBackend memcardIopBackend();
