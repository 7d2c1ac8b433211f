// The built-in font: stb_easy_font's ASCII glyphs, which are stored as horizontal and
// vertical pixel runs, drawn as rectangles at any integer size. Size 10 draws the
// glyphs at their native pixel size (about 7 pixels from cap line to baseline).
#include <cstring>
#include <string>
#include <vector>

#include <stb/stb_easy_font.h>

#include "host/layer/layer_internal.h"

namespace hostlayer {

namespace {

constexpr int kBaseSize = 10;
constexpr std::size_t kMaxDrawnChars = 4096;         // longer texts are cut when drawn
constexpr std::size_t kBytesPerCharBound = 64 * 48;  // generous per-character vertex bound

// stb_easy_font indexes its tables with (byte - 32) unchecked: every byte outside
// printable ASCII must be replaced before it gets there.
std::string sanitize(const char* text) {
    std::string out;
    if (!text) return out;
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\n' || (c >= 32 && c <= 126)) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x80 || (c & 0xC0) == 0xC0) {
            // One '?' per character: UTF-8 continuation bytes add nothing.
            out.push_back('?');
        }
    }
    return out;
}

int effectiveSize(int fontSize) { return fontSize < kBaseSize ? kBaseSize : fontSize; }

}  // namespace

namespace detail {

void fontDraw(const char* text, float x, float y, float scale, Color color) {
    std::string clean = sanitize(text);
    if (clean.size() > kMaxDrawnChars) clean.resize(kMaxDrawnChars);
    if (clean.empty()) return;
    std::vector<unsigned char> buffer(clean.size() * kBytesPerCharBound);
    // Glyph runs come back as quads of four 16-byte vertices (x, y, z, colour); vertex 0
    // is the top-left and vertex 2 the bottom-right corner.
    const int quads = stb_easy_font_print(0.0f, 0.0f, clean.data(), nullptr, buffer.data(),
                                          static_cast<int>(buffer.size()));
    for (int q = 0; q < quads; ++q) {
        float v0[2], v2[2];
        std::memcpy(v0, buffer.data() + static_cast<std::size_t>(q) * 64, sizeof(v0));
        std::memcpy(v2, buffer.data() + static_cast<std::size_t>(q) * 64 + 32, sizeof(v2));
        batchRect(x + v0[0] * scale, y + v0[1] * scale, (v2[0] - v0[0]) * scale, (v2[1] - v0[1]) * scale, color);
    }
}

}  // namespace detail

void DrawText(const char* text, int x, int y, int fontSize, Color color) {
    if (!text || !IsWindowReady()) return;
    const float scale = static_cast<float>(effectiveSize(fontSize)) / kBaseSize;
    detail::fontDraw(text, static_cast<float>(x), static_cast<float>(y), scale, color);
}

int MeasureText(const char* text, int fontSize) {
    if (!text || !*text) return 0;
    std::string clean = sanitize(text);
    const float scale = static_cast<float>(effectiveSize(fontSize)) / kBaseSize;
    return static_cast<int>(static_cast<float>(stb_easy_font_width(clean.data())) * scale);
}

}  // namespace hostlayer
