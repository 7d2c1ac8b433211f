/*
 * Reads image files into pixel buffers and writes them back through stb, whose implementation is
 * compiled into this translation unit. loadImageRgba8 widens what decodeImageFile returns to four
 * channels, and writePngFile is encodeImageFile with the channel count fixed at four.
 * writeNewPngFile stands apart: it opens the file itself and hands stb a callback, because stb's
 * own file writers would replace an existing file. The one piece of shared state is the warning
 * switch, which may be flipped from another thread.
 */
#include "runtime/image_files.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

// Must be defined before stb_image.h is included to take effect. At the limit, 16384 x 16384 x 4
// channels is 2^30 bytes, which still fits in an int.
#define STBI_MAX_DIMENSIONS (1 << 14)
#define STB_IMAGE_IMPLEMENTATION
#define STBI_FAILURE_USERMSG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "runtime/ps2_runtime.h"

namespace {

// Relaxed order is enough because no other data is published through the flag.
std::atomic<bool> gWarnings{true};

void warn(const char* format, ...) {
    if (!gWarnings.load(std::memory_order_relaxed)) return;
    std::fputs("WARNING: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// The result keeps its dot: "shots/A.PNG" gives ".png". A dot before the last slash belongs to a
// folder, so "pack.v2/image" gives an empty string, which encodeImageFile then rejects as
// unsupported.
std::string lowerExtension(const char* fileName) {
    const char* dot = std::strrchr(fileName, '.');
    const char* slash = std::strrchr(fileName, '/');
    if (!dot || (slash && slash > dot)) return {};
    std::string ext(dot);
    // tolower is undefined for negative values, so a char above 127 has to pass through unsigned
    // char first.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace

void setImageFileWarnings(bool on) { gWarnings.store(on, std::memory_order_relaxed); }

// The three outputs are zero on every failure, since they are assigned only after the last check.
unsigned char* decodeImageFile(const char* path, int& width, int& height, int& channels) {
    width = height = channels = 0;
    if (!path || !*path) return nullptr;
    int w = 0, h = 0, comp = 0;
    // stb allocates with malloc (its default), so std::free releases what it returns.
    unsigned char* data = stbi_load(path, &w, &h, &comp, 0);
    if (!data) {
        warn("IMAGE: %s: %s", path, stbi_failure_reason());
        return nullptr;
    }
    if (w < 1 || h < 1 || comp < 1 || comp > 4) {
        stbi_image_free(data);
        return nullptr;
    }
    width = w;
    height = h;
    channels = comp;
    return data;
}

bool encodeImageFile(const char* path, const unsigned char* pixels, int width, int height, int channels) {
    if (!path || !*path || !pixels || width < 1 || height < 1 || width > kImageMaxSide || height > kImageMaxSide ||
        channels < 1 || channels > 4)
        return false;
    const std::string ext = lowerExtension(path);
    int ok = 0;
    if (ext == ".png") {
        // Rows are tightly packed, so the stride is width * channels; the side limit keeps it to
        // 32768 * 4 = 131072.
        ok = stbi_write_png(path, width, height, channels, pixels, width * channels);
    } else if (ext == ".bmp") {
        ok = stbi_write_bmp(path, width, height, channels, pixels);
    } else if (ext == ".tga") {
        ok = stbi_write_tga(path, width, height, channels, pixels);
    } else if (ext == ".jpg" || ext == ".jpeg") {
        ok = stbi_write_jpg(path, width, height, channels, pixels, 90);
    } else {
        warn("IMAGE: %s: unsupported export format", path);
        return false;
    }
    if (!ok) warn("IMAGE: %s: could not be written", path);
    return ok != 0;
}

bool writeNewPngFile(const char* path, const unsigned char* rgba, int width, int height) {
    if (!path || !*path || !rgba || width < 1 || height < 1 || width > kImageMaxSide || height > kImageMaxSide)
        return false;
    // The name is claimed and written through one descriptor: no test of the name can
    // go stale between the test and the write.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // stb's callback returns nothing, so a failed write is remembered here and checked once
    // encoding is over.
    struct Sink {
        int fd;
        bool ok = true;
    } sink{fd};
    const auto put = [](void* context, void* data, int size) {
        Sink& s = *static_cast<Sink*>(context);
        const auto* p = static_cast<const unsigned char*>(data);
        // write may take fewer bytes than asked, so the loop advances by what was accepted. An
        // interrupted call is retried; a result of zero counts as failure, or the loop could spin
        // forever.
        for (size_t left = static_cast<size_t>(size); s.ok && left > 0;) {
            const ssize_t n = ::write(s.fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) s.ok = false;
            else p += n, left -= static_cast<size_t>(n);
        }
    };
    // A nonzero result says only that the PNG was encoded; whether its bytes reached the file is
    // in sink.ok.
    const bool encoded = stbi_write_png_to_func(put, &sink, width, height, 4, rgba, width * 4) != 0;
    // Closed before any result is tested, so the failure path releases the descriptor too; close
    // itself may report a delayed write error.
    const bool closed = ::close(fd) == 0;
    if (!encoded || !sink.ok || !closed) {
        warn("IMAGE: %s: could not be written", path);
        return false;
    }
    return true;
}

bool loadImageRgba8(const char* path, int& width, int& height, std::vector<uint8_t>& pixels) {
    pixels.clear();
    width = 0;
    height = 0;
    int w = 0, h = 0, comp = 0;
    unsigned char* data = decodeImageFile(path, w, h, comp);
    if (!data) return false;
    const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
    try {
        // The decoded buffer is a raw malloc block, so running out of memory is caught here to
        // free it before returning.
        pixels.resize(count * 4);
    } catch (const std::bad_alloc&) {
        std::free(data);
        pixels.clear();
        return false;
    }
    // Grey spreads to the three colours; a missing alpha is opaque.
    for (size_t i = 0; i < count; ++i) {
        const unsigned char* p = data + i * static_cast<size_t>(comp);
        uint8_t* q = pixels.data() + i * 4;
        switch (comp) {
            case 1: q[0] = q[1] = q[2] = p[0]; q[3] = 255; break;
            case 2: q[0] = q[1] = q[2] = p[0]; q[3] = p[1]; break;
            case 3: q[0] = p[0]; q[1] = p[1]; q[2] = p[2]; q[3] = 255; break;
            // Only four channels can arrive here, as decodeImageFile refuses counts outside 1 to
            // 4.
            default: std::memcpy(q, p, 4); break;
        }
    }
    std::free(data);
    width = w;
    height = h;
    return true;
}

bool writePngFile(const char* path, const uint8_t* rgba, int width, int height) {
    return encodeImageFile(path, rgba, width, height, 4);
}
