#pragma once
// Texture decoders: GS local memory (and, for indexed formats, a palette of final
// RGBA8 colours) to an array of RGBA8 texels with row pitch = width. TEXA is applied
// to PSMCT24 and PSMCT16/16S while decoding; TCC and TFX are left to the pixel
// pipeline. Every decoder writes exactly the rows first..last it is given, so the
// rows of a large texture can be decoded in bands on the worker pool.

#include <cstdint>

struct TextureDecodeJob {
    uint32_t* texels = nullptr;       // width x height texels
    uint32_t width = 0, height = 0;
    uint32_t tbp0 = 0;
    uint32_t tbw = 1;                 // buffer width as used (a register value of 0 as 1)
    uint32_t psm = 0;
    const uint8_t* memory = nullptr;  // 4 MiB of GS local memory
    uint32_t ta0 = 0;                 // TEXA.TA0 << 24
    uint32_t ta1 = 0;                 // TEXA.TA1 << 24
    bool aem = false;
    const uint32_t* palette = nullptr;   // 16 or 256 colours for the indexed formats
};

void decodeCt32Rows(const TextureDecodeJob& job, int32_t first, int32_t last);   // PSMCT32, PSMZ32
void decodeCt24Rows(const TextureDecodeJob& job, int32_t first, int32_t last);
void decodeZ24Rows(const TextureDecodeJob& job, int32_t first, int32_t last);
void decodeCt16Rows(const TextureDecodeJob& job, int32_t first, int32_t last);   // PSMCT16, PSMCT16S
void decodeZ16Rows(const TextureDecodeJob& job, int32_t first, int32_t last);    // PSMZ16, PSMZ16S
void decodeT8Rows(const TextureDecodeJob& job, int32_t first, int32_t last);
void decodeT4Rows(const TextureDecodeJob& job, int32_t first, int32_t last);
// PSMT8H, PSMT4HL, PSMT4HH: the palette index in the top byte or nibble of a word.
void decodeHighIndexRows(const TextureDecodeJob& job, int32_t first, int32_t last);

// One PSMT8 row (the row path of decodeT8Rows); decodeT8Rows with the four-row path
// off, for comparing the two.
void decodeT8Row(const TextureDecodeJob& job, uint32_t y);
void decodeT8RowsByRow(const TextureDecodeJob& job, int32_t first, int32_t last);

// The 32-bit decoders' paths: per texel (with pair reads), whole blocks with SSE2, or
// whole blocks with AVX2 (taken when the processor has it). All give the same texels;
// this runs the chosen one (PSMZ24 masked, other formats whole words) for comparison.
enum class Decode32Path { Plain, Sse2, Avx2 };
void decode32RowsOnPath(const TextureDecodeJob& job, int32_t first, int32_t last, Decode32Path path);

namespace texdecode_detail {
// Rows y .. y + rows - 1 (y a multiple of 8, rows even, at most 8), width a multiple of
// 8; built with AVX2.
void decode32BlockRowsAvx2(const TextureDecodeJob& job, uint8_t psm, uint32_t y, uint32_t rows, uint32_t mask);
}  // namespace texdecode_detail

// Whether a texture of this size is decoded in bands on the worker pool.
inline bool textureDecodeIsBanded(uint32_t width, uint32_t height) {
    return uint64_t(width) * height >= 65536 && height >= 32;
}

// The whole texture: the format's decoder (opaque magenta for unsupported formats),
// banded on the worker pool for large textures of the ten banded formats.
void decodeTexture(const TextureDecodeJob& job);
