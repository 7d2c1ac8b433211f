// The slot browser's cheap look at a slot file: the header and, when asked, the
// thumbnail, reading as little of the file as it can. Nothing here reports a message;
// the result says only whether a file exists and whether it is a valid save state.

#include <algorithm>
#include <exception>

#include "savestate/checksums.h"
#include "savestate/lz4_block.h"
#include "savestate/save_state_file.h"

namespace {

struct RecordHead {
    uint32_t id = 0;
    uint32_t version = 0;
    uint32_t size = 0;
    uint32_t crc = 0;
};

RecordHead parseRecordHead(const uint8_t* p) {
    auto u32 = [p](size_t at) {
        return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 | uint32_t(p[at + 3]) << 24;
    };
    return RecordHead{u32(0), u32(4), u32(8), u32(12)};
}

// Decodes the front of the compressed payload. The compressed bytes read so far stay
// buffered between requests; each round reads a little more than the wanted size (plus
// room for the block's own overhead), and when that was not enough, at least doubles
// the buffer and grows it by at least 64 KiB.
class PayloadPrefixReader {
public:
    PayloadPrefixReader(SaveStateReadStream& in, uint64_t storedSize, uint64_t rawSize)
        : in_(in), storedSize_(storedSize), rawSize_(rawSize) {}

    // The first `want` raw bytes, or null when they cannot be decoded.
    const uint8_t* read(size_t want) {
        raw_.resize(want);
        uint64_t target = std::max<uint64_t>(buffered_.size(), uint64_t(want) + want / 32 + 4096);
        for (;;) {
            const uint64_t goal = std::min(storedSize_, target);
            if (buffered_.size() < goal) {
                const size_t had = buffered_.size();
                buffered_.resize(static_cast<size_t>(goal));
                if (in_.read(buffered_.data() + had, buffered_.size() - had) != buffered_.size() - had) return nullptr;
            }
            const bool final = buffered_.size() == storedSize_;
            const int rc = decompressLz4BlockPrefix(buffered_.data(), buffered_.size(), final, raw_.data(), want,
                                                    static_cast<size_t>(rawSize_));
            if (rc == kLz4PrefixDone) return raw_.data();
            if (rc == kLz4PrefixCorrupt || final) return nullptr;
            target = std::min(storedSize_, std::max<uint64_t>(2 * uint64_t(buffered_.size()), target + 65536));
        }
    }

private:
    SaveStateReadStream& in_;
    uint64_t storedSize_;
    uint64_t rawSize_;
    std::vector<uint8_t> buffered_;
    std::vector<uint8_t> raw_;
};

// Checks a THMB record's data and moves the picture into the result.
bool takeThumbnail(const RecordHead& head, const uint8_t* data, SaveSlotInfo& info) {
    if (crc32Update(data, head.size, 0) != head.crc) return false;
    SaveStateThumbnail thumbnail;
    if (!decodeThumbnailChunk(data, head.size, thumbnail)) return false;
    info.thumbnailWidth = thumbnail.width;
    info.thumbnailHeight = thumbnail.height;
    info.thumbnailRgba = std::move(thumbnail.rgba);
    return true;
}

void peekCompressedThumbnail(SaveStateReadStream& in, const SaveStateHeader& header, SaveSlotInfo& info) {
    PayloadPrefixReader prefix(in, header.storedSize, header.rawSize);
    const uint8_t* first = prefix.read(kSaveStateChunkHeadSize);
    if (!first) return;
    const RecordHead head = parseRecordHead(first);
    if (head.id != kSaveStateThumbnailTag) {
        // Without a thumbnail up front the file is fine only if it claims none at all.
        info.valid = (header.flags & kSaveStateFlagThumbnail) == 0;
        return;
    }
    if (head.size > kSaveStateThumbnailMaxBytes || head.size > header.rawSize - kSaveStateChunkHeadSize) return;
    const uint8_t* record = prefix.read(kSaveStateChunkHeadSize + head.size);
    if (!record) return;
    info.valid = takeThumbnail(head, record + kSaveStateChunkHeadSize, info);
}

void peekUncompressedThumbnail(SaveStateReadStream& in, const SaveStateHeader& header, SaveSlotInfo& info) {
    uint64_t left = header.storedSize;
    for (uint32_t i = 0; i < header.chunkCount; ++i) {
        uint8_t bytes[kSaveStateChunkHeadSize];
        if (left < kSaveStateChunkHeadSize || in.read(bytes, sizeof(bytes)) != sizeof(bytes)) return;
        left -= kSaveStateChunkHeadSize;
        const RecordHead head = parseRecordHead(bytes);
        if (head.size > left) return;
        if (head.id != kSaveStateThumbnailTag) {
            if (!in.skip(head.size)) return;
            left -= head.size;
            continue;
        }
        if (head.size > kSaveStateThumbnailMaxBytes) return;
        std::vector<uint8_t> data(head.size);
        if (in.read(data.data(), data.size()) != data.size()) return;
        info.valid = takeThumbnail(head, data.data(), info);
        return;
    }
    info.valid = true;
}

void peek(const std::filesystem::path& path, bool wantThumbnail, SaveStateIo& io, SaveSlotInfo& info) {
    if (path.empty() || !io.isRegularFile(path)) return;
    info.exists = true;
    uint64_t size = 0;
    std::string systemText;
    if (!io.fileSize(path, size, systemText)) return;
    info.fileSize = size;
    if (size < kSaveStateHeaderSize || size > kSaveStateHeaderSize + kSaveStateMaxPayloadSize) return;

    std::unique_ptr<SaveStateReadStream> in = io.openRead(path);
    if (!in) return;
    uint8_t bytes[kSaveStateHeaderSize];
    if (in->read(bytes, sizeof(bytes)) != sizeof(bytes)) return;
    SaveStateHeader header;
    if (!validateSaveStateHeader(bytes, sizeof(bytes), header, nullptr)) return;
    if (size != kSaveStateHeaderSize + header.storedSize) return;
    const bool compressed = (header.flags & kSaveStateFlagCompressed) != 0;
    if (!compressed && header.storedSize != header.rawSize) return;

    info.version = header.version;
    info.createdSeconds = header.created;
    info.gameKey = readSaveStateHeaderText(header.gameKey);
    info.overlayName = readSaveStateHeaderText(header.overlayName);
    info.displayName = !info.gameKey.empty() ? info.gameKey : path.parent_path().filename().string();

    if (!wantThumbnail || header.chunkCount == 0 || header.rawSize < kSaveStateChunkHeadSize) {
        info.valid = true;
        return;
    }
    if (compressed) peekCompressedThumbnail(*in, header, info);
    else peekUncompressedThumbnail(*in, header, info);
}

}  // namespace

SaveSlotInfo peekSaveStateSlot(const std::filesystem::path& path, bool wantThumbnail, SaveStateIo& io) {
    SaveSlotInfo info;
    try {
        peek(path, wantThumbnail, io, info);
    } catch (const std::exception&) {
        // Out of memory for a buffer: the slot shows as not valid, and nothing is thrown
        // into the browser.
        info.valid = false;
        info.thumbnailWidth = info.thumbnailHeight = 0;
        info.thumbnailRgba.clear();
    }
    return info;
}
