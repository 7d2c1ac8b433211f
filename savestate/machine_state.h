#pragma once
// The machine's own chunks of a save state and the pieces shared by taking and restoring
// one (PS2Runtime::saveState and PS2Runtime::restoreSaveState live in machine_save.cpp
// and machine_restore.cpp).
//
// Chunk order of a state: GS00 MEM0 GIF0 VU00 VU10 EESC IOP0 VFS0 KERN RT00 OVLY, and
// THMB when a picture was there (the container writes it first). All chunks have chunk
// version 1; each component checks the version word inside its own data.
//
//   RT00  the runtime's bookkeeping: boot context, exit handlers, syscall overrides and
//         mirrors, guest heap, top-down stack area, active overlay, loaded modules.
//   OVLY  one record per registered save-state extension (name, data).
//   KERN  "KRN1", version 1, then ten library-stub pieces in a fixed order.
//
// The readers' count and length limits are enforced by the writers too: a state that
// could never be loaded again is refused when it is taken, not when it is needed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/guest_heap.h"
#include "runtime/ps2_runtime.h"
#include "runtime/r5900_context.h"
#include "savestate/save_state_file.h"

inline constexpr SaveStateChunkTag kChunkGs = saveStateChunkTag("GS00");
inline constexpr SaveStateChunkTag kChunkMemory = saveStateChunkTag("MEM0");
inline constexpr SaveStateChunkTag kChunkGif = saveStateChunkTag("GIF0");
inline constexpr SaveStateChunkTag kChunkVu0 = saveStateChunkTag("VU00");
inline constexpr SaveStateChunkTag kChunkVu1 = saveStateChunkTag("VU10");
inline constexpr SaveStateChunkTag kChunkScheduler = saveStateChunkTag("EESC");
inline constexpr SaveStateChunkTag kChunkIop = saveStateChunkTag("IOP0");
inline constexpr SaveStateChunkTag kChunkFiles = saveStateChunkTag("VFS0");
inline constexpr SaveStateChunkTag kChunkKernel = saveStateChunkTag("KERN");
inline constexpr SaveStateChunkTag kChunkRuntime = saveStateChunkTag("RT00");
inline constexpr SaveStateChunkTag kChunkExtensions = saveStateChunkTag("OVLY");

// The MEM0 buffer is reserved at its final size before the memories are copied.
inline constexpr size_t kMemoryChunkReserve = 0x2480000;
inline constexpr uint32_t kThumbnailWidth = 240;
inline constexpr uint32_t kThumbnailHeight = 120;

// Limits shared by the RT00 and OVLY writers and readers.
inline constexpr uint32_t kRuntimeChunkMaxEntries = 4096;  // E, each n, S, M
inline constexpr uint32_t kRuntimeChunkMaxHeapBlocks = 65536;
inline constexpr uint32_t kRuntimeChunkMaxOverlayName = 256;
inline constexpr uint32_t kRuntimeChunkMaxModules = 1024;
inline constexpr uint32_t kRuntimeChunkMaxModuleName = 1024;
inline constexpr uint32_t kExtensionChunkMaxRecords = 256;
inline constexpr uint32_t kExtensionChunkMaxName = 256;
inline constexpr uint32_t kExtensionChunkMaxData = 0x1000000;

// The runtime's bookkeeping as RT00 carries it, copied out under the owners' locks.
struct RuntimeChunkData {
    R5900Context context{};
    std::unordered_map<int32_t, std::vector<ThreadExitHandler>> exitHandlers;
    std::unordered_map<int32_t, uint32_t> syscallOverrides;
    std::unordered_set<uint32_t> syscallMirrors;
    uint32_t heapStart = 0;
    uint32_t heapHighWater = 0;
    uint32_t heapEnd = 0;
    uint32_t heapConfiguredBase = 0;
    bool heapSetUp = false;
    std::vector<GuestHeapBlock> heapBlocks;  // `free` as the runtime keeps it
    uint32_t topFloor = 0;
    uint32_t top = 0;
    std::string overlayName;
    std::vector<LoadedModuleRecord> modules;
};

// Copies the bookkeeping out of the runtime, each lock taken alone.
RuntimeChunkData captureRuntimeChunk(PS2Runtime& runtime);
// Appends the RT00 data; false with a message naming the limit when a count or a
// length is beyond what the reader accepts (nothing useful is appended then).
bool buildRuntimeChunk(const RuntimeChunkData& data, std::vector<uint8_t>& out, std::string* error);
// Parses a whole RT00; false with one of the reader's fixed messages.
bool parseRuntimeChunk(const uint8_t* bytes, size_t length, RuntimeChunkData& out, std::string* error);
// Puts parsed bookkeeping into the runtime (each lock alone) and moves the process-wide
// override count by the difference.
void applyRuntimeChunk(PS2Runtime& runtime, RuntimeChunkData&& data);

// One OVLY record.
struct ExtensionRecord {
    std::string name;
    std::vector<uint8_t> data;
};
// Appends the OVLY data from the registered extensions' save callbacks; false with a
// message naming the limit.
bool buildExtensionChunk(std::vector<uint8_t>& out, std::string* error);
// Parses a whole OVLY; an empty chunk gives no records.
bool parseExtensionChunk(const uint8_t* bytes, size_t length, std::vector<ExtensionRecord>& out, std::string* error);
// Asks the extension each record goes to (as applyExtensionRecords picks it) whether it
// would take the record, when it can tell; false with the message a failed load gives.
bool checkExtensionRecords(const std::vector<ExtensionRecord>& records, std::string* error);
// Hands each record to the first registered extension of that name with a load
// callback; unknown names are skipped.
bool applyExtensionRecords(const std::vector<ExtensionRecord>& records, std::string* error);

// The KRN1 container of the library-stub pieces. The writer fails only when a piece
// refuses its own state (with a message); the reader parses every piece before it
// applies any, so a refused chunk leaves every piece as it was.
bool buildKernelStateChunk(std::vector<uint8_t>& out, std::string* error = nullptr);
bool restoreKernelStateChunk(const uint8_t* data, size_t length, size_t& position);

// Bilinear with 8-bit weights and pixel centres aligned; an empty result for a null
// source, a source side outside 1..16384 or a target side outside 1..512.
SaveStateThumbnail scaleThumbnail(const uint8_t* pixels, int sourceWidth, int sourceHeight, int width, int height);

// The header's game key: the first loaded module's name, else the boot executable's
// file name.
std::string saveStateGameKey(const PS2Runtime& runtime);
