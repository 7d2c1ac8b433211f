// The AVX2 form of the 32-bit block decode; built with -mavx2 and called only when the
// processor reports AVX2. Gives exactly the texels of the SSE2 and per-texel forms.
#include <immintrin.h>

#include <algorithm>

#include "gs/cpu/texture_decode.h"
#include "gs/gs_memory.h"

namespace texdecode_detail {

void decode32BlockRowsAvx2(const TextureDecodeJob& j, uint8_t psm, uint32_t y, uint32_t rows, uint32_t mask32) {
    uint32_t* out = j.texels + size_t(y) * j.width;
    const size_t pitch = j.width;
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(mask32));
    // Eight texels of rows r and r + 1 from the 64-byte chunk at p: its 64-bit pairs are
    // row r texels 0-1, row r+1 0-1, row r 2-3, row r+1 2-3, then the same for 4-7.
    auto pairOfRows = [&](const uint8_t* p, uint32_t* o0, uint32_t* o1) {
        const __m256i a = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), 0xD8);
        const __m256i b =
            _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o0),
                            _mm256_and_si256(_mm256_permute2x128_si256(a, b, 0x20), mask));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o1),
                            _mm256_and_si256(_mm256_permute2x128_si256(a, b, 0x31), mask));
    };
    for (uint32_t x = 0; x < j.width;) {
        const GSRowLocation loc = gsLocateRow(psm, j.tbp0, j.tbw, x, y);
        const uint32_t segStart = x;
        const uint32_t end = std::min<uint32_t>(x + loc.rowLength, j.width);
        // Two blocks side by side at a time, so each row receives a whole 64-byte line.
        for (; x + 16 <= end; x += 16) {
            const uint8_t* p = j.memory + size_t((loc.pageBase + loc.row[x - segStart]) & 0xFFFFFu) * 4;
            const uint8_t* q = j.memory + size_t((loc.pageBase + loc.row[x + 8 - segStart]) & 0xFFFFFu) * 4;
            for (uint32_t r = 0; r < rows; r += 2, p += 64, q += 64) {
                uint32_t* o0 = out + r * pitch + x;
                pairOfRows(p, o0, o0 + pitch);
                pairOfRows(q, o0 + 8, o0 + 8 + pitch);
            }
        }
        for (; x < end; x += 8) {
            const uint8_t* p = j.memory + size_t((loc.pageBase + loc.row[x - segStart]) & 0xFFFFFu) * 4;
            for (uint32_t r = 0; r < rows; r += 2, p += 64) {
                uint32_t* o0 = out + r * pitch + x;
                pairOfRows(p, o0, o0 + pitch);
            }
        }
    }
}

}  // namespace texdecode_detail
