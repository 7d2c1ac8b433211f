#pragma once
// The display composer: the picture that the privileged display registers describe,
// read out of GS local memory by one or both read circuits, merged over the
// background colour, as an RGBA8 image of at most 640 x 512 with rows 2560 bytes apart.
//
// A display base of 0 that shows nothing but black while the game drew elsewhere is
// common; the composer then looks for the picture in the last full-screen copy and in
// the two drawing contexts' frame buffers.

#include <atomic>
#include <cstdint>
#include <vector>

#include "gs/gs_raster_backend.h"

struct GSCpuRaster;

inline constexpr uint32_t kDisplayMaxWidth = 640;
inline constexpr uint32_t kDisplayMaxHeight = 512;
inline constexpr uint32_t kDisplayPitch = kDisplayMaxWidth * 4;                          // 2560
inline constexpr uint32_t kDisplayImageBytes = kDisplayPitch * kDisplayMaxHeight;        // 1,310,720

// Time spent reading display pictures out of memory (microseconds) and the reads,
// kept only while LUMBREL_PROFILE is on; the host's report exchanges them with 0.
extern std::atomic<uint64_t> displayCopyMicros;
extern std::atomic<uint64_t> displayCopyCalls;

// Where a picture is read from: a base (pages or blocks, as the caller says), a buffer
// width in 64-pixel units (0 reads as 10, 640 pixels) and a PSM.
struct GSDisplaySource {
    uint32_t base = 0;
    uint32_t width = 0;
    uint8_t psm = 0;
};

// The size of one read circuit from its DISPLAY register: DW+1 over MAGH+1 by DH+1,
// 640 x 448 when either side is under 64, at most 640 x 512.
struct GSCircuitSize {
    uint32_t width = 0;
    uint32_t height = 0;
};
GSCircuitSize displayCircuitSize(uint64_t display);

// Reads width x height pixels from buffer pixel (dx, dy) into out (resized to a
// 640 x 512 image when it has another size; rows 2560 bytes apart). Reads PSMCT32,
// PSMCT24, PSMCT16 and PSMCT16S; false (out emptied) for other formats, false (out
// untouched) without memory. With keepAlpha the alpha byte is PSMCT32's own, or 0x80/0
// from a 16-bit pixel's bit; otherwise 255.
bool readFrameRgba(const GSCpuRaster& backend, const GSDisplaySource& source, uint32_t width, uint32_t height,
                   std::vector<uint8_t>& out, bool keepAlpha, bool baseInPages, uint32_t dx, uint32_t dy);

struct GSDisplayRead {
    bool ok = false;
    std::vector<uint8_t> pixels;
    GSDisplaySource used;
    bool preferred = false;
};

// One circuit, with the preferred-source and black-picture fallbacks.
GSDisplayRead readDisplaySource(const GSCpuRaster& backend, const GSDisplayState& state,
                                const GSDisplaySource& source, uint32_t dx, uint32_t dy, uint32_t width,
                                uint32_t height, bool usePreferred, bool keepAlpha);

// Pixels of the width x height area (rows 2560 bytes apart) with a non-zero R, G or B.
uint32_t countLitPixels(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height);
