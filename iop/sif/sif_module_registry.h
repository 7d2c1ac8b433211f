#pragma once
// The EE side's table of IOP modules the guest loaded (SifLoadModule and
// SifLoadModuleBuffer): one record per module id, an index by normalised path. Saved
// with the SIF RPC piece of the kernel chunk; listed by the debugger.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

struct SifModuleRecord {
    int32_t id = 0;
    std::string path;            // the guest path as read, or the buffer name
    std::string normalizedPath;  // normalizeGuestPath, lower-cased
    int32_t refCount = 0;
    bool loaded = false;
};

struct SifModuleRegistry {
    static constexpr uint32_t kMaxModuleLogs = 24;
    std::mutex mutex;
    std::unordered_map<int32_t, SifModuleRecord> byId;
    std::unordered_map<std::string, int32_t> idByPath;
    int32_t nextId = 1;         // one above the highest recorded id
    uint32_t moduleLogs = 0;    // successful loads, up to 24; not saved
};

SifModuleRegistry& sifModuleRegistry();

// '\' to '/', a ";<digits>" version suffix cut, then every leading '/' and '\' dropped.
std::string normalizeGuestPath(std::string path);

// Records a successful load; the id, or -1 for an empty path / key or an id below 1. A
// path loaded again under another id moves to that id (the old record stays, unloaded).
int32_t recordSifModuleLoad(const std::string& path, int32_t id);
// moduleLogs + 1 while below 24.
void noteSifModuleLog();

// "iopbuf:fnv64:%016llx" over the first 2048 bytes at `address` (RDRAM, wrapping).
std::string sifModuleBufferName(const uint8_t* rdram, uint32_t address);

// `length` guest bytes by the stub address rule into `out` (cleared first). True with no
// bytes for length 0; false for no RDRAM, address 0, length > limit or a byte that does
// not translate.
bool readGuestBytes(const uint8_t* rdram, uint32_t address, uint32_t length, uint32_t limit,
                    std::vector<uint8_t>& out);

// Guest stubs: a0 path / image address, a1 argument length, a2 argument block. v0 = the
// module id, or -1.
void sceSifLoadModuleStub(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSifLoadModuleBufferStub(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

// The NUL-terminated string at address & 0x1FFFFFF in RDRAM only (no scratchpad), at most
// `limit` bytes, wrapping at the end of RDRAM; "" for no RDRAM, address 0 or limit 0.
std::string readGuestCString(const uint8_t* rdram, uint32_t address, uint32_t limit);

}  // namespace ps2_stubs

namespace ps2_syscalls {

// The path-load worker: a0 path (at most 260 bytes), a1 argument length (at most
// 0x10000), a2 argument block.
void SifLoadModule(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_syscalls
