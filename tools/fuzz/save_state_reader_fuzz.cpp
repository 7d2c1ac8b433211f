// libFuzzer target for the save-state reader and the slot peek. The first byte chooses
// which checksums the harness seals again after the fuzzer's edits (header CRC, chunk
// CRCs of an uncompressed payload, payload hash), so inputs also get past the checks
// into the record parser. A refused file must leave the caller's SaveStateFile as it
// was; an accepted one must account for every payload byte; the peek must never fail
// loudly and must call a readable file valid when it looks only at the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "savestate/checksums.h"
#include "savestate/lz4_block.h"
#include "savestate/save_state_file.h"
#include "tests/savestate/test_save_state_io.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint64_t get64(const std::vector<uint8_t>& b, size_t at) { return get32(b, at) | uint64_t(get32(b, at + 4)) << 32; }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    put32(b, at, static_cast<uint32_t>(v));
    put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

void seal(std::vector<uint8_t>& f, uint8_t mode) {
    if (f.size() < 192) return;
    const bool compressed = get32(f, 12) & 1;
    if ((mode & 2) && !compressed) {
        // Walk the records as written and give each its true CRC.
        size_t at = 192;
        for (uint32_t i = 0, n = get32(f, 184); i < n && at + 16 <= f.size(); ++i) {
            const uint32_t size = get32(f, at + 8);
            if (size > f.size() - at - 16) break;
            put32(f, at + 12, crc32Update(f.data() + at + 16, size, 0));
            at += 16 + size;
        }
    }
    if (mode & 4) {
        const uint64_t raw = get64(f, 160);
        if (!compressed) {
            put64(f, 176, fnv1a64(f.data() + 192, f.size() - 192));
        } else if (raw <= (1u << 20)) {
            std::vector<uint8_t> out(raw);
            if (decompressLz4Block(f.data() + 192, f.size() - 192, out.data(), out.size()))
                put64(f, 176, fnv1a64(out.data(), out.size()));
        }
    }
    if (mode & 1) put32(f, 188, crc32Update(f.data(), 188, 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<uint8_t> file(data + 1, data + size);
    seal(file, data[0]);

    SaveStateFile f;
    addSaveStateChunk(f, saveStateChunkTag("KEEP"), 3, std::vector<uint8_t>{1, 2, 3});
    f.header.created = 12345;
    std::string error;
    const bool ok = readSaveStateBytes(file.data(), file.size(), f, &error);
    if (!ok) {
        require(!error.empty());
        require(f.chunks.size() == 1 && f.chunks[0].id == saveStateChunkTag("KEEP") && f.header.created == 12345);
    } else {
        require(f.chunks.size() == f.header.chunkCount);
        uint64_t total = 0;
        for (const SaveStateChunk& c : f.chunks) total += 16 + c.data.size();
        require(total == f.header.rawSize);
        require(file.size() == 192 + f.header.storedSize);
    }

    savestate_test::MemoryFileIo io(file.data(), file.size());
    const SaveSlotInfo header = peekSaveStateSlot("slot/fuzz.state", false, io);
    require(header.exists);
    if (ok) require(header.valid);
    const SaveSlotInfo full = peekSaveStateSlot("slot/fuzz.state", true, io);
    if (full.valid && full.thumbnailWidth) {
        require(full.thumbnailRgba.size() == size_t(full.thumbnailWidth) * full.thumbnailHeight * 4);
    }
    return 0;
}
