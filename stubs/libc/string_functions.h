#pragma once
// Guest string functions over guest memory.
//
// Each pointer is translated once by the stub address rule. A guest string is its bytes
// up to the terminator or up to the end of the region its pointer falls in, whichever
// comes first: nothing reads or writes past the end of RDRAM or the scratchpad. A
// destination is cut at its region end too (so a copy that reaches it is left without
// a terminator). Within a region the results are those of the host C library.
//
// A pointer that does not translate is reported on standard error ("strcpy error:
// Invalid address provided. Dest: 0x.. (host ptr valid: 0), Src: ...") every time, and
// the stub answers a0 (strcat, strcpy, strncpy), 0 (strchr, strlen, strstr) or, for the
// comparisons, 1 when string 1 is bad and -1 when only string 2 is, so bad strings
// never compare equal.
//
// strchr and strstr return the match's guest address as a0 + its distance from the
// start, so a match in the scratchpad or through an alias keeps the address the guest
// passed in.

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

void strcat(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);   // a0 dst, a1 src; v0 = a0
void strchr(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);   // a0 s, a1 char (low 8 bits)
void strcmp(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);   // a0 s1, a1 s2
void strcpy(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);   // a0 dst, a1 src; v0 = a0
void strlen(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);   // a0 s
void strncmp(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);  // a0 s1, a1 s2, a2 count
void strncpy(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);  // a0 dst, a1 src, a2 count; v0 = a0
void strstr(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);   // a0 haystack, a1 needle

}  // namespace ps2_stubs
