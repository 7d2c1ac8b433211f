#pragma once
// Save-state files for the container tests, and raw access to the bytes they become.

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "savestate/save_state_file.h"
#include "tests/savestate/synthetic_state.h"
#include "tests/support/test_support.h"

namespace savestate_test {

using Bytes = std::vector<uint8_t>;

inline SaveStateThumbnail thumbnail(uint32_t w, uint32_t h, uint64_t seed) {
    SaveStateThumbnail t;
    t.width = w;
    t.height = h;
    appendTextureLike(t.rgba, size_t(w) * h * 4, seed);
    return t;
}

// A state shaped like the machine's: several component chunks, an unknown one, an
// empty one and a thumbnail added last (the writer moves it to the front).
inline SaveStateFile sampleFile(bool withThumbnail = true, size_t memorySize = 1 << 20) {
    SaveStateFile f;
    setSaveStateGameKey(f.header, "SLUS_209.99");
    setSaveStateSecondText(f.header, "ovl_town.bin");
    f.header.elfEntry = 0x00100008;
    f.header.reserved = 0xA5A5A5A5;
    f.header.created = 1798416000;  // 2026-12-27 UTC
    Bytes gs, mem, eesc;
    appendTextureLike(gs, 100000, 21);
    appendMostlyZero(mem, memorySize, 22);
    appendCodeLike(mem, 50000, 23);
    appendRandom(eesc, 3000, 24);
    addSaveStateChunk(f, saveStateChunkTag("GS00"), 1, std::move(gs));
    addSaveStateChunk(f, saveStateChunkTag("MEM0"), 1, std::move(mem));
    addSaveStateChunk(f, saveStateChunkTag("ZZ99"), 7, Bytes{9, 8, 7});
    addSaveStateChunk(f, saveStateChunkTag("EMPT"), 1, Bytes{});
    addSaveStateChunk(f, saveStateChunkTag("EESC"), 1, std::move(eesc));
    if (withThumbnail) addSaveStateChunk(f, kSaveStateThumbnailTag, 1, encodeThumbnailChunk(thumbnail(240, 120, 25)));
    return f;
}

// Chunks that LZ4 cannot shrink, so the payload is stored as it is.
inline SaveStateFile incompressibleFile(bool withThumbnail) {
    SaveStateFile f;
    setSaveStateGameKey(f.header, "SLUS_209.99");
    f.header.created = 1;
    Bytes a, b;
    appendRandom(a, 40000, 31);
    appendRandom(b, 5000, 32);
    addSaveStateChunk(f, saveStateChunkTag("RND0"), 1, std::move(a));
    addSaveStateChunk(f, saveStateChunkTag("RND1"), 1, std::move(b));
    if (withThumbnail) {
        SaveStateThumbnail t;
        t.width = 64;
        t.height = 32;
        appendRandom(t.rgba, 64 * 32 * 4, 33);
        addSaveStateChunk(f, kSaveStateThumbnailTag, 1, encodeThumbnailChunk(t));
    }
    return f;
}

inline uint32_t getU32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline uint64_t getU64(const Bytes& b, size_t at) { return uint64_t(getU32(b, at)) | uint64_t(getU32(b, at + 4)) << 32; }
inline void putU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putU64(Bytes& b, size_t at, uint64_t v) {
    putU32(b, at, static_cast<uint32_t>(v));
    putU32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
inline uint32_t zlibCrc32(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(::crc32(0, p, static_cast<uInt>(n)));
}
// Recomputes the header CRC after a test edited header fields.
inline void resealHeader(Bytes& file) { putU32(file, 188, zlibCrc32(file.data(), 188)); }

inline Bytes fileBytes(const std::filesystem::path& p) {
    std::string s = lqtest::readFile(p);
    return Bytes(s.begin(), s.end());
}
inline void putFile(const std::filesystem::path& p, const Bytes& b) {
    lqtest::writeFile(p, std::string(b.begin(), b.end()));
}

}  // namespace savestate_test
