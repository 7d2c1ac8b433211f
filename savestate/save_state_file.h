#pragma once
// The save-state file: a 192-byte header and a payload of chunk records, one chunk per
// component of the machine. The container treats chunk data as opaque bytes (except
// the thumbnail chunk "THMB") and owns the integrity checks, the optional compression
// and the crash-safe write.
//
// File layout (all integers little-endian; the file is exactly 192 + stored size bytes):
//   header  0 magic "BRSNSTAT"     8 version u32 = 1     12 flags u32
//          16 game key [64]       80 ELF entry u32      84 reserved u32
//          88 overlay name [64]  152 created u64 (seconds since 1970, UTC)
//         160 raw size u64       168 stored size u64   176 payload hash u64 (FNV-1a-64, raw)
//         184 chunk count u32    188 header CRC-32 of bytes 0..187
//   record  0 id u32  4 version u32  8 size u32  12 CRC-32 of the data  16 data[size]
// Flags: bit 0 the stored payload is one LZ4 block of the raw payload, bit 1 a THMB
// chunk is present (and written first). Texts hold at most 63 bytes and a NUL.
//
// Use: build a SaveStateFile (header texts through the setters, created and ELF entry
// directly, chunks through addSaveStateChunk), hand it to writeSaveStateFile; read one
// back with readSaveStateFile and look chunks up with findSaveStateChunk. The writer
// fills magic, version, flags, sizes, hash, count and CRC itself.
//
// Every call that can fail returns false and, when `error` is given, sets it to one
// fixed message naming the first check that failed (users and logs see these texts and
// tests pin them: keep them as they are). A failed read leaves the caller's
// SaveStateFile as it was; a failed write leaves an existing file at the path as it was.
// The writer builds the whole payload in memory; if that memory cannot be had it throws
// std::bad_alloc before touching any file. No call keeps state, so calls from different
// threads on different values need no lock; a peek that runs while a write replaces the
// same file sees either the old or the new complete file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "savestate/save_state_io.h"

inline constexpr size_t kSaveStateHeaderSize = 192;
inline constexpr size_t kSaveStateChunkHeadSize = 16;
inline constexpr uint64_t kSaveStateMaxPayloadSize = 0x10000000;
inline constexpr uint32_t kSaveStateMaxChunks = 1024;
inline constexpr uint32_t kSaveStateFormatVersion = 1;
inline constexpr uint32_t kSaveStateFlagCompressed = 1u << 0;
inline constexpr uint32_t kSaveStateFlagThumbnail = 1u << 1;
inline constexpr uint32_t kSaveStateThumbnailMaxSide = 512;
inline constexpr size_t kSaveStateThumbnailMaxBytes = 8 + 512 * 512 * 4;

// A chunk id: four ASCII characters, the first in the lowest byte ("GS00" is stored as
// the bytes G, S, 0, 0).
using SaveStateChunkTag = uint32_t;
constexpr SaveStateChunkTag saveStateChunkTag(const char (&tag)[5]) {
    return uint32_t(uint8_t(tag[0])) | uint32_t(uint8_t(tag[1])) << 8 | uint32_t(uint8_t(tag[2])) << 16 |
           uint32_t(uint8_t(tag[3])) << 24;
}
inline constexpr SaveStateChunkTag kSaveStateThumbnailTag = saveStateChunkTag("THMB");

// The header fields in file order; a value-initialised header is all zeros.
struct SaveStateHeader {
    char magic[8] = {};
    uint32_t version = 0;
    uint32_t flags = 0;
    char gameKey[64] = {};
    uint32_t elfEntry = 0;  // entry point of the boot executable, 0 when unknown
    uint32_t reserved = 0;
    char overlayName[64] = {};  // the active overlay, empty when none
    uint64_t created = 0;
    uint64_t rawSize = 0;
    uint64_t storedSize = 0;
    uint64_t payloadHash = 0;
    uint32_t chunkCount = 0;
    uint32_t headerCrc = 0;
};
static_assert(sizeof(SaveStateHeader) == kSaveStateHeaderSize, "the header mirrors the file layout");

struct SaveStateChunk {
    SaveStateChunkTag id = 0;
    uint32_t version = 0;
    std::vector<uint8_t> data;
};

// Chunks in list order; a file that was read may repeat ids and carry ids this system
// does not know (they are kept as they are).
struct SaveStateFile {
    SaveStateHeader header;
    std::vector<SaveStateChunk> chunks;
};

// The THMB chunk's data: u32 width and height (1 to 512), then RGBA rows top to bottom.
struct SaveStateThumbnail {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// What the slot browser shows of a slot file; false, 0 or empty unless filled in.
struct SaveSlotInfo {
    bool exists = false;  // a regular file is at the path
    bool valid = false;   // its header checks out (and its thumbnail, when one was asked for)
    uint32_t version = 0;
    uint64_t createdSeconds = 0;
    uint64_t fileSize = 0;
    std::string gameKey;
    std::string displayName;  // the game key, or the name of the folder holding the file
    uint32_t thumbnailWidth = 0;
    uint32_t thumbnailHeight = 0;
    std::vector<uint8_t> thumbnailRgba;
    std::string overlayName;
};

// Assigns message to *error when error is given.
void setSaveStateError(std::string* error, const char* message);

// Zero the 64-byte field and copy at most 63 bytes of text into it.
void setSaveStateGameKey(SaveStateHeader& header, std::string_view text);
void setSaveStateSecondText(SaveStateHeader& header, std::string_view text);  // the overlay name
// The text of a 64-byte field up to its first NUL.
std::string readSaveStateHeaderText(const char (&field)[64]);
// The text as a header field gives it back: cut to 63 bytes and ended at a NUL. A key
// is compared with a stored one in this form.
std::string saveStateHeaderTextForm(std::string_view text);

// Replaces the version and data of the first chunk with this id, or appends a new one.
void addSaveStateChunk(SaveStateFile& file, SaveStateChunkTag id, uint32_t version, std::vector<uint8_t>&& data);
// The first chunk with this id, or null.
const SaveStateChunk* findSaveStateChunk(const SaveStateFile& file, SaveStateChunkTag id);
SaveStateChunk* findSaveStateChunk(SaveStateFile& file, SaveStateChunkTag id);

// Empty when the size is outside 1..512 or the pixels are not width x height x 4 bytes.
std::vector<uint8_t> encodeThumbnailChunk(const SaveStateThumbnail& thumbnail);
// Clears `thumbnail`, then fills it when the block is exactly 8 + width x height x 4
// bytes with both sides in 1..512.
bool decodeThumbnailChunk(const uint8_t* bytes, size_t length, SaveStateThumbnail& thumbnail);

// Writes the file through `path` + ".tmp" and an atomic replace: the target is the old
// file or the new complete one at every moment, also when the process dies mid-way.
// The payload is stored compressed only when that is strictly smaller. The folder is
// created when missing.
bool writeSaveStateFile(const std::filesystem::path& path, const SaveStateFile& file, std::string* error = nullptr,
                        SaveStateIo& io = hostSaveStateIo());

// Reads and checks a whole file (header, sizes, payload hash, every chunk CRC) and on
// success replaces `file`.
bool readSaveStateFile(const std::filesystem::path& path, SaveStateFile& file, std::string* error = nullptr,
                       SaveStateIo& io = hostSaveStateIo());

// The same checks on a whole file already in memory (the checks from the file-size
// range on).
bool readSaveStateBytes(const uint8_t* bytes, size_t length, SaveStateFile& file, std::string* error = nullptr,
                        SaveStateIo& io = hostSaveStateIo());

// Checks the first 192 bytes of a buffer (magic, version, CRC, size and count limits)
// and fills `header`; the flags are not checked.
bool validateSaveStateHeader(const uint8_t* bytes, size_t length, SaveStateHeader& header,
                             std::string* error = nullptr);

// Reads only the header and, when asked, what the thumbnail needs; never reports a
// message, only exists and valid.
SaveSlotInfo peekSaveStateSlot(const std::filesystem::path& path, bool wantThumbnail,
                               SaveStateIo& io = hostSaveStateIo());

// Inner steps, also used by the tests.
// Appends the 188 header bytes and their CRC-32.
void serializeSaveStateHeader(const SaveStateHeader& header, std::vector<uint8_t>& out);
// Appends one chunk record; the data must be at most 0xFFFFFFFF bytes (the writer
// checks far smaller limits first).
void writeSaveStateChunkRecord(std::vector<uint8_t>& out, const SaveStateChunk& chunk);
