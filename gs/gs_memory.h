#pragma once
// GS local memory: 4 MiB, cut into 8 KiB pages of 32 blocks of 256 bytes. Pixels are
// stored swizzled: the order of blocks in a page and of pixels in a block depends on
// the pixel format. Every address here is taken modulo 4 MiB, so a buffer that runs
// past the end continues at page 0.
//
// Finding a pixel costs one read of a precomputed table plus one addition: the
// tables below hold, for each base offset inside a page, row and column, the unit
// offset of the pixel relative to the page that holds the base block.

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kGSMemorySize = 4u * 1024u * 1024u;
inline constexpr uint32_t kGSMemoryMask = kGSMemorySize - 1;
inline constexpr uint32_t kGSPageBytes = 8192;
inline constexpr uint32_t kGSBlockBytes = 256;
inline constexpr uint32_t kGSPageCount = kGSMemorySize / kGSPageBytes;   // 512
inline constexpr uint32_t kGSBlockCount = kGSMemorySize / kGSBlockBytes; // 16384

// The thirteen supported pixel storage modes. Only the low six bits of a PSM code
// count; every other code reads as 0 and writes nothing.
struct GSPsm {
    static constexpr uint8_t PSMCT32 = 0x00;
    static constexpr uint8_t PSMCT24 = 0x01;
    static constexpr uint8_t PSMCT16 = 0x02;
    static constexpr uint8_t PSMCT16S = 0x0A;
    static constexpr uint8_t PSMT8 = 0x13;
    static constexpr uint8_t PSMT4 = 0x14;
    static constexpr uint8_t PSMT8H = 0x1B;
    static constexpr uint8_t PSMT4HL = 0x24;
    static constexpr uint8_t PSMT4HH = 0x2C;
    static constexpr uint8_t PSMZ32 = 0x30;
    static constexpr uint8_t PSMZ24 = 0x31;
    static constexpr uint8_t PSMZ16 = 0x32;
    static constexpr uint8_t PSMZ16S = 0x3A;
};

// True for the thirteen codes above (after masking to six bits).
bool gsIsSupportedPsm(uint8_t psm);

// The eight block arrangements of a page (PSMT8 shares CT32's, PSMT4 CT16's).
enum class GSArrangement : uint8_t { Unsupported, CT32, Z32, CT16, CT16S, Z16, Z16S, T8, T4 };

// Everything fixed about one pixel format, in one table for every user: the
// rasteriser, transfers, change tracking, the texture code and the Vulkan backend.
// Addresses count in the format's unit (32-bit word, halfword, byte or nibble); the
// unit address of a pixel shifted right by blockShift is its block number.
struct GSPsmInfo {
    bool supported = false;
    uint8_t bitsPerPixel = 32;    // bits of a pixel's value: 32 for the 24-bit formats
                                  // (one word each), 8 or 4 for PSMT8H/PSMT4HL/PSMT4HH;
                                  // unknown codes count as 32
    uint8_t transferBits = 0;     // bits per pixel of image data: 24 for PSMCT24/PSMZ24, 0 unsupported
    uint8_t unitBits = 32;        // the address unit: 32, 16, 8 or 4
    uint8_t blockShift = 6;       // units per block = 1 << blockShift
    uint16_t pageWidth = 64, pageHeight = 32;   // pixels
    uint16_t blockWidth = 8, blockHeight = 8;   // pixels
    uint8_t blocksAcross = 8, blocksDown = 4;   // blocks of a page
    GSArrangement arrangement = GSArrangement::Unsupported;
    // The block number at each block position of a page, rows of blocks from the top
    // (blocksAcross per row); null for unsupported codes.
    const uint8_t* blockNumbers = nullptr;
};

// The descriptor of psm & 63.
const GSPsmInfo& gsPsmInfo(uint8_t psm);

// The eight swizzle tables, indexed [base offset 0-31][row in page][column in page],
// in the format's address unit (word, halfword, byte, nibble). With a base offset
// above 0 an entry can reach into the following page.
extern uint16_t gsSwizzleCT32[32][32][64];
extern uint16_t gsSwizzleZ32[32][32][64];
extern uint16_t gsSwizzleCT16[32][64][64];
extern uint16_t gsSwizzleCT16S[32][64][64];
extern uint16_t gsSwizzleZ16[32][64][64];
extern uint16_t gsSwizzleZ16S[32][64][64];
extern uint16_t gsSwizzleT8[32][64][128];
extern uint16_t gsSwizzleT4[32][128][128];

// Fills the eight tables. Call through gsEnsureSwizzleTables, which builds them once
// per process however many threads arrive at once.
void gsBuildSwizzleTables();
void gsEnsureSwizzleTables();

struct GSRowLocation {
    uint32_t pageBase = 0;           // first unit of the pixel's page, not reduced mod 4 MiB
    const uint16_t* row = nullptr;   // rowLength table entries of the pixel's row
    uint32_t rowLength = 0;          // 64, 128 (PSMT8, PSMT4) or 0 (unsupported)
};

// The pixel at column x of the row is at pageBase + row[x % rowLength]. The width is
// used unchanged: 0 (or 1 for PSMT8/PSMT4) lays every row of pages over the same
// pages, so callers that take a width from a register turn 0 into 1 first.
GSRowLocation gsLocateRow(uint8_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y);

const uint16_t* gsSwizzleRowCT32(uint32_t base, uint32_t y);
const uint16_t* gsSwizzleRowZ32(uint32_t base, uint32_t y);

// Raw bits in, raw bits out: no colour conversion happens here.
using GSPixelReader = uint32_t (*)(const uint8_t* memory, uint32_t base, uint32_t width, uint32_t x, uint32_t y);
using GSPixelWriter = void (*)(uint8_t* memory, uint32_t base, uint32_t width, uint32_t x, uint32_t y, uint32_t value);

// Fills 64-entry tables indexed by PSM code: the format's reader and writer for the
// thirteen supported codes, a reader of 0 and a writer of nothing everywhere else.
void gsFillPixelAccessTables(GSPixelReader readers[64], GSPixelWriter writers[64]);

uint32_t gsReadPixel(const uint8_t* memory, uint8_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y);

// Byte address of a pixel (mod 4 MiB) and, for PSMT4, which nibble; the
// PSMT8H/PSMT4HL/PSMT4HH pixels report byte 3 of their word. False when the format
// is unsupported.
bool gsPixelByteAddress(uint8_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y,
                        uint32_t& byteAddress, bool& highNibble);

// A private copy of one page for texel and palette fetches. It is refreshed only when
// a fetch needs another page: writes to the cached page are not seen through it until
// the owner empties it (TEXFLUSH, reset, invalidation), as on the hardware.
struct GSPageCache {
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    alignas(64) uint8_t data[kGSPageBytes] = {};
    uint32_t tag = kEmpty;   // byte address of the page held in data
    void clear() { tag = kEmpty; }
};

// gsReadPixel through the page cache when it is not null.
uint32_t gsFetchTexel(GSPageCache* cache, const uint8_t* memory, uint8_t psm, uint32_t base, uint32_t width,
                      uint32_t x, uint32_t y);

// Ready-made row pointers for the cases the hot paths meet most.
struct GSRowTables {
    const uint16_t* t8Rows[32][64];   // gsLocateRow(PSMT8, b, 1, 0, y).row
    const uint16_t* ct32Rows[32];     // gsSwizzleRowCT32(0, y)
    const uint16_t* z32Rows[32];      // gsSwizzleRowZ32(0, y)
};
const GSRowTables& gsRowTables();
