// Checking and reading a whole save-state file. The order of the checks is part of the
// behaviour (users see the first message that applies): sizes, header, payload size,
// decompression, payload hash, then the chunk records.

#include <cstring>
#include <utility>

#include "platform/byte_stream.h"
#include "savestate/checksums.h"
#include "savestate/lz4_block.h"
#include "savestate/save_state_file.h"
#include "savestate/save_state_header_layout.h"

namespace {

// The constant false result lets a check store its message and leave in one return statement.
bool fail(std::string* error, const char* message) {
    setSaveStateError(error, message);
    return false;
}

// Both bounds are inclusive, so a file that is only a header, with no payload, passes.
bool fileSizeInRange(uint64_t size) {
    return size >= kSaveStateHeaderSize && size <= kSaveStateHeaderSize + kSaveStateMaxPayloadSize;
}

}  // namespace

// Fields are parsed into a local copy, and the caller's header is assigned only after every check
// has passed. Only the leading header bytes are read; whether the payload length fits is left to
// readSaveStateBytes.
bool validateSaveStateHeader(const uint8_t* bytes, size_t length, SaveStateHeader& header, std::string* error) {
    if (!bytes || length < kSaveStateHeaderSize) return fail(error, "save state file is smaller than header size");
    if (std::memcmp(bytes, "BRSNSTAT", 8) != 0) return fail(error, "invalid save state magic (expected BRSNSTAT)");

    SaveStateHeader h;
    ByteReader r(bytes, kSaveStateHeaderSize);
    visitSaveStateHeaderFields(h, r);
    // The CRC is read where the field visitor stopped, so this read has to stay after the visit.
    r.u32(h.headerCrc);

    // Tested before the CRC, so a file of another version is reported as such even when its
    // checksum would fail too.
    if (h.version != kSaveStateFormatVersion) return fail(error, "unsupported save state format version");
    // The sum leaves out the header's last four bytes because it cannot cover its own stored
    // value.
    if (crc32Update(bytes, kSaveStateHeaderSize - 4, 0) != h.headerCrc)
        return fail(error, "save state header CRC32 mismatch");
    if (h.rawSize > kSaveStateMaxPayloadSize || h.storedSize > kSaveStateMaxPayloadSize)
        return fail(error, "save state payload exceeds size limit");
    if (h.chunkCount > kSaveStateMaxChunks) return fail(error, "save state chunk count exceeds limit");
    // The last byte of each name is forced to zero so that a name filling its field still ends.
    // The CRC was taken over the input bytes, so this does not disturb it.
    h.gameKey[63] = 0;
    h.overlayName[63] = 0;
    header = h;
    return true;
}

// Works on a complete file image in memory. On failure the caller's file keeps its old header and
// chunks.
bool readSaveStateBytes(const uint8_t* bytes, size_t length, SaveStateFile& file, std::string* error,
                        SaveStateIo& io) {
    if (!fileSizeInRange(length)) return fail(error, "save state file size is out of valid range");
    SaveStateHeader header;
    if (!validateSaveStateHeader(bytes, length, header, error)) return false;
    // The match must be exact: a truncated file and one with extra bytes at the end are both
    // refused. From here on, storedSize bytes can be read at the payload's start.
    if (length != kSaveStateHeaderSize + header.storedSize)
        return fail(error, "save state compressed payload size mismatch");

    const uint8_t* stored = bytes + kSaveStateHeaderSize;
    const size_t rawSize = static_cast<size_t>(header.rawSize);
    std::vector<uint8_t> decompressed;
    // Points at whichever buffer holds the plain payload, so uncompressed data is not copied. The
    // vector is declared outside the branch because this pointer may refer to it until the end.
    const uint8_t* raw = stored;
    // For example, 10 stored bytes allow a raw size of at most 255 * 10 + 16 = 2566.
    if (header.flags & kSaveStateFlagCompressed) {
        // An LZ4 block grows at most 255 times (a match's length bytes add 255 each): a
        // larger raw size cannot decode, and is refused before its buffer is made.
        if (header.rawSize > 255 * header.storedSize + 16)
            return fail(error, "save state decompression failed (corrupt block)");
        if (!io.allocate(decompressed, rawSize)) return fail(error, "failed to read chunk bytes in save state");
        if (!decompressLz4Block(stored, static_cast<size_t>(header.storedSize), decompressed.data(), rawSize))
            return fail(error, "save state decompression failed (corrupt block)");
        raw = decompressed.data();
    } else if (header.storedSize != header.rawSize) {
        // The hash below reads rawSize bytes straight from the stored data, so a larger raw size
        // would run past the input.
        return fail(error, "uncompressed save state size mismatch");
    }

    // Taken over the plain bytes, so it also covers the result of the decompression.
    if (fnv1a64(raw, rawSize) != header.payloadHash) return fail(error, "save state payload integrity hash mismatch");

    // Every record is checked into a list of our own before the caller's file changes.
    std::vector<SaveStateChunk> chunks;
    chunks.reserve(header.chunkCount);
    ByteReader r(raw, rawSize);
    for (uint32_t i = 0; i < header.chunkCount; ++i) {
        uint32_t id = 0, version = 0, size = 0, crc = 0;
        // The size is compared with what is left after the 16 bytes of record fields: with 20
        // bytes left, a chunk may hold 4 at most. This comes before the allocation, so a false
        // size cannot ask for a huge buffer.
        if (!(r.u32(id) && r.u32(version) && r.u32(size) && r.u32(crc)) || size > r.remaining())
            return fail(error, "corrupt chunk header in save state");
        SaveStateChunk chunk{id, version, {}};
        if (!io.allocate(chunk.data, size)) return fail(error, "failed to read chunk bytes in save state");
        r.bytes(chunk.data.data(), size);
        // This sum covers the chunk's data alone; its id, version and size are covered by the
        // payload hash.
        if (crc32Update(chunk.data.data(), size, 0) != crc) return fail(error, "chunk CRC32 mismatch in save state");
        chunks.push_back(std::move(chunk));
    }
    // The records must fill the payload exactly, so a chunk count of 0 is accepted only with an
    // empty payload.
    if (r.position() != rawSize) return fail(error, "trailing unread bytes in save state payload");

    file.header = header;
    file.chunks = std::move(chunks);
    return true;
}

// Loads the whole file into memory and leaves all format checks to readSaveStateBytes.
bool readSaveStateFile(const std::filesystem::path& path, SaveStateFile& file, std::string* error, SaveStateIo& io) {
    uint64_t size = 0;
    std::string systemText;
    if (!io.fileSize(path, size, systemText)) {
        // Set directly, with its own null test, because the message carries the system's text.
        if (error) *error = "failed to stat save state file: " + systemText;
        return false;
    }
    // Repeated later on the bytes, but needed here before a buffer of that size is requested.
    if (!fileSizeInRange(size)) return fail(error, "save state file size is out of valid range");
    std::unique_ptr<SaveStateReadStream> in = io.openRead(path);
    if (!in) return fail(error, "failed to open save state file");
    std::vector<uint8_t> bytes;
    const size_t length = static_cast<size_t>(size);
    // A failed allocation skips the read, and a file that shrank after its size was taken gives a
    // short read and is refused.
    if (!io.allocate(bytes, length) || in->read(bytes.data(), length) != length)
        return fail(error, "failed to read complete save state file");
    // Closes the file before the decoding starts.
    in.reset();
    return readSaveStateBytes(bytes.data(), bytes.size(), file, error, io);
}
