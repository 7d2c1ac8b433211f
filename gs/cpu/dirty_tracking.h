#pragma once
// Records of which GS memory blocks were written, so that copies derived from memory
// (decoded textures, page copies) are dropped before they are used stale.

#include <cstdint>
#include <cstring>

// One bit per 256-byte block, grouped by 8 KiB page, with a page bitmap on top so a
// test can skip untouched pages.
struct DirtyBlockSet {
    uint64_t pageBits[8] = {};      // bit p: page p has marked blocks
    uint32_t blockMasks[512] = {};  // bit k of mask p: block k of page p

    void clear() {
        std::memset(pageBits, 0, sizeof(pageBits));
        std::memset(blockMasks, 0, sizeof(blockMasks));
    }
    void fill() {
        std::memset(pageBits, 0xFF, sizeof(pageBits));
        std::memset(blockMasks, 0xFF, sizeof(blockMasks));
    }
    void markBlock(uint32_t block) {
        block &= 16383;
        const uint32_t page = block >> 5;
        blockMasks[page] |= 1u << (block & 31);
        pageBits[page >> 6] |= uint64_t(1) << (page & 63);
    }
    void markPage(uint32_t page, uint32_t mask) {
        page &= 511;
        blockMasks[page] |= mask;
        pageBits[page >> 6] |= uint64_t(1) << (page & 63);
    }
    bool pageMarked(uint32_t page) const { return (pageBits[(page & 511) >> 6] >> (page & 63)) & 1; }
    bool blockMarked(uint32_t block) const {
        block &= 16383;
        return pageMarked(block >> 5) && ((blockMasks[block >> 5] >> (block & 31)) & 1);
    }
    bool empty() const {
        for (uint64_t w : pageBits)
            if (w) return false;
        return true;
    }
};

// The blocks a decoded texture read: up to 16 exact (page, block mask) pairs, or, with
// count 17, whole pages in a bitmap.
struct TextureFootprint {
    static constexpr uint16_t kPageMode = 17;
    uint16_t count = 0;
    int16_t pages[16] = {};
    uint32_t blockMasks[16] = {};
    uint64_t pageBitmap[8] = {};
};

// Fills a footprint with the blocks of a width x height texture at tbp0 (tbw >= 1).
void computeTextureFootprint(TextureFootprint& footprint, uint8_t psm, uint32_t tbp0, uint32_t tbw, uint32_t width,
                             uint32_t height);
