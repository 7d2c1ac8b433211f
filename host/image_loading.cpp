// loadImageRgba8 and writePngFile: image files as tightly packed 8-bit RGBA, row 0 at the
// top, through the host layer's image code (the texture pack's replacement pictures come
// in this way, and the test frames and texture dumps go out this way).
#include <cstring>

#include "host/layer/host_layer.h"
#include "runtime/ps2_runtime.h"

namespace hl = hostlayer;

bool loadImageRgba8(const char* path, int& width, int& height, std::vector<uint8_t>& pixels) {
    pixels.clear();
    width = 0;
    height = 0;
    if (!path || !*path) return false;
    hl::Image image = hl::LoadImage(path);
    if (!image.data || image.width < 1 || image.height < 1) {
        hl::UnloadImage(image);
        return false;
    }
    if (image.format != hl::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8) hl::ImageFormat(&image, hl::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8);
    // A conversion that could not allocate leaves the old format: nothing usable.
    if (image.format != hl::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8) {
        hl::UnloadImage(image);
        return false;
    }
    const size_t bytes = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4;
    pixels.resize(bytes);
    std::memcpy(pixels.data(), image.data, bytes);
    width = image.width;
    height = image.height;
    hl::UnloadImage(image);
    return true;
}

bool writePngFile(const char* path, const uint8_t* rgba, int width, int height) {
    if (!path || !*path || !rgba || width <= 0 || height <= 0) return false;
    hl::Image image;
    image.data = const_cast<uint8_t*>(rgba);  // borrowed: ExportImage only reads it
    image.width = width;
    image.height = height;
    image.mipmaps = 1;
    image.format = hl::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8;
    return hl::ExportImage(image, path);
}
