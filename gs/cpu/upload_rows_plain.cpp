/*
 * Writes a run of transfer pixels into local memory one by one, unpacking 32, 24, 16, 8 or 4
 * source bits and storing through the destination format's writer.
 */
#include <cstring>

#include "gs/cpu/upload_rows.h"
#include "gs/gs_memory.h"

void gsUploadPlain(const GSUploadRun& run) {
    GSPixelReader readers[64];
    GSPixelWriter writers[64];
    gsFillPixelAccessTables(readers, writers);
    const GSPixelWriter write = writers[run.dpsm & 63];
    const uint32_t bits = gsTransferBits(run.dpsm);
    for (uint32_t k = 0; k < run.count; ++k) {
        // Data is indexed from the run's own start, position from the rectangle's: first 20, k 0
        // and rrw 16 give column 4, row 1.
        const uint32_t i = run.first + k;
        const uint32_t x = run.dsax + i % run.rrw;
        const uint32_t y = run.dsay + i / run.rrw;
        uint32_t v = 0;
        switch (bits) {
        case 32: std::memcpy(&v, run.data + 4 * k, 4); break;
        case 24: v = run.data[3 * k] | run.data[3 * k + 1] << 8 | run.data[3 * k + 2] << 16; break;
        case 16: v = run.data[2 * k] | run.data[2 * k + 1] << 8; break;
        case 8: v = run.data[k]; break;
        case 4: v = (run.data[k / 2] >> ((k & 1) * 4)) & 0xF; break;
        default: return;
        }
        write(run.vram, run.dbp, run.dbw, x, y, v);
    }
}
