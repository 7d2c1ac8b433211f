// Building a save-state file in memory and writing it.

#include "savestate/save_state_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/byte_stream.h"
#include "platform/platform.h"
#include "savestate/checksums.h"
#include "savestate/lz4_block.h"
#include "savestate/save_state_header_layout.h"

namespace {

constexpr char kMagic[8] = {'B', 'R', 'S', 'N', 'S', 'T', 'A', 'T'};

// Clearing the whole field first keeps stale bytes out of the file and guarantees a NUL in byte
// 63, since at most 63 bytes are copied. The cut counts bytes, so it can split a multi-byte
// character.
void setHeaderText(char (&field)[64], std::string_view text) {
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, text.data(), std::min<size_t>(text.size(), sizeof(field) - 1));
}

bool fail(std::string* error, const char* message) {
    setSaveStateError(error, message);
    return false;
}

}  // namespace

void setSaveStateError(std::string* error, const char* message) {
    if (error) *error = message;
}

void setSaveStateGameKey(SaveStateHeader& header, std::string_view text) { setHeaderText(header.gameKey, text); }

void setSaveStateSecondText(SaveStateHeader& header, std::string_view text) {
    setHeaderText(header.overlayName, text);
}

// The search is bounded to the field, so 64 bytes without a NUL come back as a 64-character string
// rather than running on into the next field.
std::string readSaveStateHeaderText(const char (&field)[64]) {
    const char* end = static_cast<const char*>(std::memchr(field, 0, sizeof(field)));
    return std::string(field, end ? static_cast<size_t>(end - field) : sizeof(field));
}

// Runs the text through the same write and read steps as a stored field: a 70-byte text without a
// NUL returns its first 63 bytes.
std::string saveStateHeaderTextForm(std::string_view text) {
    char field[64];
    setHeaderText(field, text);
    return readSaveStateHeaderText(field);
}

// A replaced chunk keeps its place in the list, and later chunks with the same id stay untouched.
// Appending may move the list, which invalidates pointers obtained earlier from
// findSaveStateChunk.
void addSaveStateChunk(SaveStateFile& file, SaveStateChunkTag id, uint32_t version, std::vector<uint8_t>&& data) {
    if (SaveStateChunk* existing = findSaveStateChunk(file, id)) {
        existing->version = version;
        existing->data = std::move(data);
        return;
    }
    file.chunks.push_back(SaveStateChunk{id, version, std::move(data)});
}

const SaveStateChunk* findSaveStateChunk(const SaveStateFile& file, SaveStateChunkTag id) {
    for (const SaveStateChunk& c : file.chunks)
        if (c.id == id) return &c;
    return nullptr;
}

SaveStateChunk* findSaveStateChunk(SaveStateFile& file, SaveStateChunkTag id) {
    // The cast is sound because the file passed in here is not const.
    return const_cast<SaveStateChunk*>(findSaveStateChunk(static_cast<const SaveStateFile&>(file), id));
}

std::vector<uint8_t> encodeThumbnailChunk(const SaveStateThumbnail& t) {
    if (t.width < 1 || t.width > kSaveStateThumbnailMaxSide || t.height < 1 || t.height > kSaveStateThumbnailMaxSide)
        return {};
    if (t.rgba.size() != size_t(t.width) * t.height * 4) return {};
    std::vector<uint8_t> out;
    out.reserve(8 + t.rgba.size());
    ByteWriter w(out);
    w.u32(t.width);
    w.u32(t.height);
    w.bytes(t.rgba.data(), t.rgba.size());
    return out;
}

// The output is cleared before the first check, so a refused block leaves an empty thumbnail, not
// the previous picture.
bool decodeThumbnailChunk(const uint8_t* bytes, size_t length, SaveStateThumbnail& t) {
    t = SaveStateThumbnail{};
    if (!bytes || length < 8 || length > kSaveStateThumbnailMaxBytes) return false;
    ByteReader r(bytes, length);
    uint32_t width = 0, height = 0;
    r.u32(width);
    r.u32(height);
    if (width < 1 || width > kSaveStateThumbnailMaxSide || height < 1 || height > kSaveStateThumbnailMaxSide)
        return false;
    // The sides were limited above, so the product stays small; a 2 x 2 picture needs exactly 8 +
    // 16 = 24 bytes.
    if (length != 8 + size_t(width) * height * 4) return false;
    t.width = width;
    t.height = height;
    t.rgba.assign(bytes + 8, bytes + length);
    return true;
}

void serializeSaveStateHeader(const SaveStateHeader& h, std::vector<uint8_t>& out) {
    const size_t start = out.size();
    ByteWriter w(out);
    visitSaveStateHeaderFields(h, w);
    // The checksum starts at this header's own first byte, so the output may already hold other
    // data. It is computed before its own four bytes are appended and covers the 188 bytes just
    // written.
    w.u32(crc32Update(out.data() + start, kSaveStateHeaderSize - 4, 0));
}

void writeSaveStateChunkRecord(std::vector<uint8_t>& out, const SaveStateChunk& chunk) {
    ByteWriter w(out);
    w.u32(chunk.id);
    w.u32(chunk.version);
    w.u32(static_cast<uint32_t>(chunk.data.size()));
    w.u32(crc32Update(chunk.data.data(), chunk.data.size(), 0));
    w.bytes(chunk.data.data(), chunk.data.size());
}

bool writeSaveStateFile(const std::filesystem::path& path, const SaveStateFile& file, std::string* error,
                        SaveStateIo& io) {
    if (path.empty()) return fail(error, "save state path is empty");
    if (file.chunks.size() > kSaveStateMaxChunks) return fail(error, "save state chunk count exceeds limit");

    // The whole payload must fit the reader's limit. Sums are 64-bit: a total that
    // already sits at the limit must refuse every further record, even an empty one.
    uint64_t rawSize = 0;
    for (const SaveStateChunk& c : file.chunks) {
        const uint64_t size = c.data.size();
        // Testing the size alone first keeps the sum from wrapping. One chunk of 268435440 bytes
        // plus its 16-byte head lands exactly on the limit and still passes.
        if (size > kSaveStateMaxPayloadSize || rawSize + kSaveStateChunkHeadSize + size > kSaveStateMaxPayloadSize)
            return fail(error, "save state payload exceeds maximum allowed size");
        rawSize += kSaveStateChunkHeadSize + size;
    }

    // The thumbnail goes first so the slot browser finds it in the file's first bytes.
    const SaveStateChunk* thumbnail = findSaveStateChunk(file, kSaveStateThumbnailTag);
    std::vector<uint8_t> raw;
    // Reserving the exact total means the appends below never move the buffer, so the huge-page
    // advice applies to the memory that really gets filled.
    raw.reserve(rawSize);
    platform::adviseHugePages(raw.data(), rawSize);
    if (thumbnail) writeSaveStateChunkRecord(raw, *thumbnail);
    // Chunks are compared by address, not by id, so a second chunk with the thumbnail id is still
    // written in its list position.
    for (const SaveStateChunk& c : file.chunks)
        if (&c != thumbnail) writeSaveStateChunkRecord(raw, c);

    // The caller's header is only copied. Its creation time, ELF entry, reserved word and texts
    // pass through, while the fields the writer owns are overwritten.
    SaveStateHeader header = file.header;
    std::memcpy(header.magic, kMagic, sizeof(kMagic));
    header.version = kSaveStateFormatVersion;
    header.flags = thumbnail ? kSaveStateFlagThumbnail : 0;
    header.gameKey[63] = 0;
    header.overlayName[63] = 0;
    header.rawSize = raw.size();
    // The hash covers the raw payload, so its value does not depend on whether the payload is
    // stored compressed.
    header.payloadHash = fnv1a64(raw.data(), raw.size());
    header.chunkCount = static_cast<uint32_t>(file.chunks.size());

    std::vector<uint8_t> compressed;
    bool keepCompressed = false;
    if (!raw.empty()) {
        try {
            // Running out of memory here costs only the compression. The raw payload is already
            // complete and remains a valid thing to store.
            keepCompressed = compressLz4Block(raw.data(), raw.size(), compressed) && compressed.size() < raw.size();
        } catch (const std::bad_alloc&) {
            keepCompressed = false;  // stored raw instead
        }
    }
    const std::vector<uint8_t>& stored = keepCompressed ? compressed : raw;
    if (keepCompressed) header.flags |= kSaveStateFlagCompressed;
    header.storedSize = stored.size();

    std::vector<uint8_t> headerBytes;
    headerBytes.reserve(kSaveStateHeaderSize);
    // This has to follow the last header change, because the CRC also covers the flags and the
    // stored size.
    serializeSaveStateHeader(header, headerBytes);

    const std::filesystem::path folder = path.parent_path();
    // A bare file name has an empty parent path, and there is no folder to create.
    if (!folder.empty()) {
        std::string systemText;
        if (!io.createDirectories(folder, systemText)) {
            if (error) *error = "failed to create save state directory: " + systemText;
            return false;
        }
    }

    std::filesystem::path temporary = path;
    // The suffix is appended to the full name, so "slot3.ps2state" becomes "slot3.ps2state.tmp" in
    // the same folder, which lets the replace be a rename within one file system.
    temporary += ".tmp";
    std::unique_ptr<SaveStateWriteStream> out = io.openWrite(temporary);
    if (!out) return fail(error, "failed to open temporary save state file for writing");
    bool written = out->write(headerBytes.data(), headerBytes.size());
    if (written && !stored.empty()) written = out->write(stored.data(), stored.size());
    // close() stands first so that it runs even after a failed write; its own result counts too,
    // since an error may surface only there.
    written = out->close() && written;
    out.reset();
    if (!written) {
        io.removeFile(temporary);
        return fail(error, "failed while writing save state file");
    }
    if (!io.replaceFile(temporary, path)) {
        io.removeFile(temporary);
        return fail(error, "failed to atomically rename temporary save state file");
    }
    return true;
}
