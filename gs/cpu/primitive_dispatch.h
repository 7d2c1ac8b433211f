#pragma once
// The drawing entry of the software backend: every primitive goes by its type to the
// point and line path, the triangle rasteriser or the sprite rasteriser.

#include <atomic>
#include <cstdint>

#include "gs/cpu/sprite_setup.h"
#include "gs/gs_raster_backend.h"

struct GSCpuRaster;

// Time spent drawing triangles (microseconds) and their count, kept only while
// LUMBREL_PROFILE is on. The host's profile report exchanges them with 0.
extern std::atomic<uint64_t> triangleProfileMicros;
extern std::atomic<uint64_t> triangleProfileCalls;

