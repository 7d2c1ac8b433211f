#pragma once
// Storing the pixels of one host-to-local upload call into the destination rectangle.
// The plain routine goes pixel by pixel through the format's writer; the fast one
// walks page runs with one located row per run, moves CT32 word pairs and writes
// whole PSMT8 columns. Both give byte-identical memory.

#include <cstdint>

#include "gs/gs_memory.h"

struct GSUploadRun {
    uint8_t* vram;          // 4 MiB of local memory
    uint8_t dpsm;           // masked to six bits, one of the supported formats
    uint32_t dbp;
    uint32_t dbw;           // 0 already turned into 1
    uint32_t dsax, dsay;
    uint32_t rrw;           // > 0
    uint32_t first;         // index in the rectangle of the run's first pixel
    uint32_t count;         // pixels to store
    const uint8_t* data;    // count pixels of image data
};

// Bits per pixel of an upload into dpsm: 32, 24, 16, 8 or 4; 0 for other formats.
inline uint32_t gsTransferBits(uint8_t psm) { return gsPsmInfo(psm).transferBits; }

void gsUploadPlain(const GSUploadRun& run);
void gsUploadFast(const GSUploadRun& run);
