// loadImageRgba8 over PNG files written by libpng: every colour type comes back as
// tightly packed RGBA8, and what is no picture is refused with the outputs emptied.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <vector>

#include "runtime/ps2_runtime.h"
#include "tests/support/test_support.h"

namespace {

// Writes `rows` (each width * channels bytes) as a PNG of `colourType`.
bool writePng(const std::string& path, int width, int height, int colourType, int channels,
              const std::vector<uint8_t>& data) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports an error by jumping back to this setjmp, which then returns non-zero. A
    // failure in any later call therefore lands in this branch too, and both the structures and
    // the file are released in one place.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows are packed without padding, so row y starts at y * width * channels. For the 3x2 RGB
    // picture, row 1 starts at byte 1 * 3 * 3 = 9.
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(data.data() + static_cast<size_t>(y) * width * channels));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only at the close, so a failed close counts as a failed
    // write.
    return std::fclose(f) == 0;
}

}  // namespace

TEST(LoadImageRgba8, EveryColourTypeComesBackAsRgba8) {
    lqtest::TempDir tmp;
    // Each case pairs the samples stored in the file with the RGBA8 bytes they must load as. A
    // missing alpha becomes 255 and a grey value is repeated in red, green and blue: RGB 10, 20,
    // 30 gives 10, 20, 30, 255, and grey-alpha 9, 1 gives 9, 9, 9, 1.
    struct Case {
        const char* name;
        int colourType, channels;
        std::vector<uint8_t> data;      // 3x2 pixels
        std::vector<uint8_t> expected;  // the same as RGBA8
    } cases[] = {
        {"rgba", PNG_COLOR_TYPE_RGBA, 4,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
        {"rgb", PNG_COLOR_TYPE_RGB, 3, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180},
         {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 100, 110, 120, 255, 130, 140, 150, 255, 160, 170, 180, 255}},
        {"grey", PNG_COLOR_TYPE_GRAY, 1, {0, 51, 102, 153, 204, 255},
         {0, 0, 0, 255, 51, 51, 51, 255, 102, 102, 102, 255, 153, 153, 153, 255, 204, 204, 204, 255, 255, 255, 255, 255}},
        {"grey-alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 2, {9, 1, 8, 2, 7, 3, 6, 4, 5, 5, 4, 6},
         {9, 9, 9, 1, 8, 8, 8, 2, 7, 7, 7, 3, 6, 6, 6, 4, 5, 5, 5, 5, 4, 4, 4, 6}},
    };
    for (const Case& c : cases) {
        const std::string path = (tmp / (std::string(c.name) + ".png")).string();
        ASSERT_TRUE(writePng(path, 3, 2, c.colourType, c.channels, c.data)) << c.name;
        int w = -1, h = -1;
        // Starts with stale bytes, and a length that fits no case, so the comparison fails if the
        // loader appends to the vector or leaves it alone.
        std::vector<uint8_t> pixels(7, 0xEE);
        ASSERT_TRUE(loadImageRgba8(path.c_str(), w, h, pixels)) << c.name;
        EXPECT_EQ(w, 3) << c.name;
        EXPECT_EQ(h, 2) << c.name;
        EXPECT_EQ(pixels, c.expected) << c.name;
    }
}

TEST(LoadImageRgba8, RefusesWhatIsNoPicture) {
    lqtest::TempDir tmp;
    lqtest::writeFile(tmp / "text.png", "not a picture");
    const std::string text = (tmp / "text.png").string();
    const std::string missing = (tmp / "missing.png").string();
    // Four ways to have no picture: a null path, an empty path, a file of plain text despite its
    // .png name, and a file that does not exist. The cast gives the null entry the same type as
    // the others, which the braced list needs to deduce its element type.
    for (const char* path : {static_cast<const char*>(nullptr), "", text.c_str(), missing.c_str()}) {
        // The outputs begin non-zero and non-empty, so the checks below prove that a refusal
        // clears them.
        int w = 5, h = 5;
        std::vector<uint8_t> pixels(16, 1);
        EXPECT_FALSE(loadImageRgba8(path, w, h, pixels)) << (path ? path : "null");
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
        EXPECT_TRUE(pixels.empty());
    }
}
