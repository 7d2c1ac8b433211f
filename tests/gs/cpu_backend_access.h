#pragma once
// Tests and benchmarks look inside a software backend (its memory, palette, change sets,
// texture cache) and call the rasteriser's components on it directly. The backend keeps
// that state as a private base and befriends this struct, which only test code defines.

#include "gs/cpu/gs_cpu_backend.h"

struct GSCpuBackendTestAccess {
    static GSCpuRaster& raster(GSCpuBackend& backend) { return backend; }
};

// The rasteriser state inside a software backend.
inline GSCpuRaster& rasterOf(GSCpuBackend& backend) { return GSCpuBackendTestAccess::raster(backend); }
