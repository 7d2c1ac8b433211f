#pragma once
// Guest ELF loading over SIF: the loader library's SifLoadElf / SifLoadElfPart requests
// never reach the IOP. The guest device path is resolved to a host file and every
// loadable segment is copied straight into RDRAM or the scratchpad before the stub
// returns. The ELF is outside input: every size and offset is checked in 64 bits.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// root / normalizeGuestPath(relative), lexically normalised. "" when the relative part,
// once folded, is absolute, names a drive or still climbs out with "..".
std::string joinHostPath(const std::string& root, const std::string& relative);
// The memory-card root, else <base>/mc0, else <working folder>/mc0, else "mc0".
std::string sifMemoryCardRoot();
// The host path of a guest device path; "" for rom0:, unknown devices or a path that
// would leave its root.
std::string resolveSifHostPath(const std::string& guestPath);

// The gp of the MIPS register-information block (program header 0x70000000 first, then
// section 0x70000006), none when there is none or a read fails.
std::optional<uint32_t> readMipsRegInfoGp(std::FILE* file, const uint8_t header[52]);

// 0 on success (SifExecData {entry, gp, sp, 0} written at execData unless it is 0), -1 on
// any failure. The section name does not narrow the load. runtime may be null.
int32_t SifLoadElfPart(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, uint32_t pathAddr,
                       const std::string& section, uint32_t execData);

// a0 path, a1 section name (0 or "" = "all"), a2 SifExecData.
void sceSifLoadElfPartStub(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// a0 path, a1 SifExecData.
void sceSifLoadElfStub(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_stubs
