// Images in memory: generated, loaded with stb_image, converted between the 8-bit
// formats and exported with stb_image_write. No GL here.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#define STBI_MAX_DIMENSIONS (1 << 14)
#define STB_IMAGE_IMPLEMENTATION
#define STBI_FAILURE_USERMSG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "host/layer/layer_internal.h"

namespace hostlayer {

namespace detail {

bool imageSizeOk(int w, int h) { return w > 0 && h > 0 && w <= kMaxImageSide && h <= kMaxImageSide; }

}  // namespace detail

namespace {

using detail::imageSizeOk;

std::string lowerExtension(const char* fileName) {
    const char* dot = std::strrchr(fileName, '.');
    const char* slash = std::strrchr(fileName, '/');
    if (!dot || (slash && slash > dot)) return {};
    std::string ext(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace

int PixelFormatBytes(int format) {
    switch (format) {
        case PIXELFORMAT_UNCOMPRESSED_GRAYSCALE: return 1;
        case PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA: return 2;
        case PIXELFORMAT_UNCOMPRESSED_R8G8B8: return 3;
        case PIXELFORMAT_UNCOMPRESSED_R8G8B8A8: return 4;
        default: return 0;
    }
}

Image GenImageColor(int width, int height, Color color) {
    Image image;
    if (!imageSizeOk(width, height)) return Image{nullptr, 0, 0, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    auto* data = static_cast<unsigned char*>(std::malloc(pixels * 4));
    if (!data) return Image{nullptr, 0, 0, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    for (std::size_t i = 0; i < pixels; ++i) {
        data[i * 4 + 0] = color.r;
        data[i * 4 + 1] = color.g;
        data[i * 4 + 2] = color.b;
        data[i * 4 + 3] = color.a;
    }
    image.data = data;
    image.width = width;
    image.height = height;
    return image;
}

Image LoadImage(const char* fileName) {
    Image image{nullptr, 0, 0, 1, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    if (!fileName || !*fileName) return image;
    int w = 0, h = 0, comp = 0;
    unsigned char* data = stbi_load(fileName, &w, &h, &comp, 0);
    if (!data) {
        TraceLog(LOG_WARNING, "IMAGE: %s: %s", fileName, stbi_failure_reason());
        return image;
    }
    if (!imageSizeOk(w, h) || comp < 1 || comp > 4) {
        stbi_image_free(data);
        return image;
    }
    static constexpr int kFormats[5] = {0, PIXELFORMAT_UNCOMPRESSED_GRAYSCALE, PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA,
                                        PIXELFORMAT_UNCOMPRESSED_R8G8B8, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    image.data = data;  // stb allocates with malloc, so UnloadImage's free matches
    image.width = w;
    image.height = h;
    image.format = kFormats[comp];
    return image;
}

void ImageFormat(Image* image, int newFormat) {
    if (!image || !image->data || image->format == newFormat) return;
    const int from = PixelFormatBytes(image->format);
    const int to = PixelFormatBytes(newFormat);
    if (from == 0 || to == 0 || !imageSizeOk(image->width, image->height)) return;
    const std::size_t pixels = static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height);
    auto* out = static_cast<unsigned char*>(std::malloc(pixels * static_cast<std::size_t>(to)));
    if (!out) return;
    const auto* in = static_cast<const unsigned char*>(image->data);
    for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned char* p = in + i * static_cast<std::size_t>(from);
        unsigned char r, g, b, a;
        switch (from) {
            case 1: r = g = b = p[0]; a = 255; break;
            case 2: r = g = b = p[0]; a = p[1]; break;
            case 3: r = p[0]; g = p[1]; b = p[2]; a = 255; break;
            default: r = p[0]; g = p[1]; b = p[2]; a = p[3]; break;
        }
        unsigned char* q = out + i * static_cast<std::size_t>(to);
        if (to <= 2) {
            // Rec. 601 luma, as the usual grayscale conversions do.
            q[0] = static_cast<unsigned char>((r * 299 + g * 587 + b * 114 + 500) / 1000);
            if (to == 2) q[1] = a;
        } else {
            q[0] = r;
            q[1] = g;
            q[2] = b;
            if (to == 4) q[3] = a;
        }
    }
    std::free(image->data);
    image->data = out;
    image->format = newFormat;
}

bool ExportImage(Image image, const char* fileName) {
    if (!fileName || !*fileName || !image.data || !imageSizeOk(image.width, image.height)) return false;
    const int comp = PixelFormatBytes(image.format);
    if (comp == 0) return false;
    const std::string ext = lowerExtension(fileName);
    int ok = 0;
    if (ext == ".png") {
        ok = stbi_write_png(fileName, image.width, image.height, comp, image.data, image.width * comp);
    } else if (ext == ".bmp") {
        ok = stbi_write_bmp(fileName, image.width, image.height, comp, image.data);
    } else if (ext == ".tga") {
        ok = stbi_write_tga(fileName, image.width, image.height, comp, image.data);
    } else if (ext == ".jpg" || ext == ".jpeg") {
        ok = stbi_write_jpg(fileName, image.width, image.height, comp, image.data, 90);
    } else {
        TraceLog(LOG_WARNING, "IMAGE: %s: unsupported export format", fileName);
        return false;
    }
    if (!ok) TraceLog(LOG_WARNING, "IMAGE: %s: could not be written", fileName);
    return ok != 0;
}

void UnloadImage(Image image) { std::free(image.data); }

}  // namespace hostlayer
