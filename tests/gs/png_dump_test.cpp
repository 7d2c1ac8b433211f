// The PNG dump, read back with libpng.
#include "tests/gs/png_dump.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <vector>

namespace {

TEST(PngDump, LibpngReadsBackTheSamePixels) {
    const int w = 37, h = 11;  // odd sizes: rows are not padded
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    // All four channels vary, alpha included, so swapped channels or altered alpha would show in
    // the comparison.
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 7 + i / 13);
    const std::string path = testPicturePath("png_dump_check.png");
    ASSERT_TRUE(writePngRgba(path, w, h, rgba.data()));

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
    EXPECT_EQ(int(image.width), w);
    EXPECT_EQ(int(image.height), h);
    // The format must be set before PNG_IMAGE_SIZE, which works out the buffer from it: 37 x 11 x
    // 4 = 1628 bytes.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr)) << image.message;
    EXPECT_EQ(back, rgba);
    std::filesystem::remove(path);

    EXPECT_FALSE(writePngRgba(path, 0, 4, rgba.data()));
    // testPicturePath creates only gs_pictures, and stb makes no folders, so opening the file
    // fails.
    EXPECT_FALSE(writePngRgba(testPicturePath("no_such_dir/x/y.png"), w, h, rgba.data()));
}

}  // namespace
