// Images in memory: generated, loaded and exported through the runtime's image files
// (stb), converted between the 8-bit formats. No GL here.
#include <cstdlib>

#include "host/layer/layer_internal.h"
#include "runtime/image_files.h"

namespace hostlayer {

namespace detail {

// Builds, converts and saves pixel buffers held in malloc'd memory. GenImageColor and LoadImage
// create a buffer, ImageFormat swaps it for a newly allocated one, ExportImage only reads it, and
// UnloadImage frees it. Creation, conversion and export share this size test, so zero, negative or
// oversized sides are turned away before pixel counts are multiplied out. PixelFormatBytes doubles
// as the channel count, because each channel takes one byte.
bool imageSizeOk(int w, int h) { return w > 0 && h > 0 && w <= kMaxImageSide && h <= kMaxImageSide; }

}  // namespace detail

using detail::imageSizeOk;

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
    // Widening before the multiplication keeps the product out of int arithmetic.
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
    int w = 0, h = 0, comp = 0;
    unsigned char* data = decodeImageFile(fileName, w, h, comp);
    if (!data) return image;
    // The decoder has already allocated the pixels, so a refused size must free them before the
    // empty image is returned.
    if (!imageSizeOk(w, h)) {
        std::free(data);
        return image;
    }
    // Indexed by the decoder's channel count, so 3 selects R8G8B8; slot 0 only pads the table.
    static constexpr int kFormats[5] = {0, PIXELFORMAT_UNCOMPRESSED_GRAYSCALE, PIXELFORMAT_UNCOMPRESSED_GRAY_ALPHA,
                                        PIXELFORMAT_UNCOMPRESSED_R8G8B8, PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    image.data = data;  // malloc'ed, so UnloadImage's free matches
    image.width = w;
    image.height = h;
    image.format = kFormats[comp];
    return image;
}

// Works through r, g, b, a for each pixel, with alpha 255 where the source has none. Any early
// return leaves the image as it was. The old buffer gets freed, so it must come from malloc, and
// other Image copies sharing it are left dangling.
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
        // The weights add up to 1000 and 500 rounds to nearest: pure red gives 76745 / 1000 = 76,
        // and a grey value v comes back as exactly v.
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
    // Freed only now because the loop reads from it through in.
    std::free(image->data);
    image->data = out;
    image->format = newFormat;
}

bool ExportImage(Image image, const char* fileName) {
    if (!fileName || !*fileName || !image.data || !imageSizeOk(image.width, image.height)) return false;
    const int comp = PixelFormatBytes(image.format);
    if (comp == 0) return false;
    return encodeImageFile(fileName, static_cast<const unsigned char*>(image.data), image.width, image.height, comp);
}

// The struct arrives by value, so the caller's data pointer still holds the old address; null data
// is harmless.
void UnloadImage(Image image) { std::free(image.data); }

}  // namespace hostlayer
