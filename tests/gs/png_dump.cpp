/*
 * Saves test pictures through stb and names the folder they go to, creating it on the way.
 */
#include "tests/gs/png_dump.h"

#include <cstdlib>
#include <filesystem>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

bool writePngRgba(const std::string& path, int w, int h, const uint8_t* rgba) {
    if (w <= 0 || h <= 0 || rgba == nullptr) return false;
    // stb answers 0 on failure. The last argument is the row stride in bytes, here without
    // padding.
    return stbi_write_png(path.c_str(), w, h, 4, rgba, w * 4) != 0;
}

std::string testPicturePath(const std::string& name) {
    std::error_code ec;
    std::filesystem::path dir;
    if (const char* env = std::getenv("LQ_TEST_TMP"); env && *env) dir = env;
    else dir = std::filesystem::temp_directory_path(ec);
    dir /= "gs_pictures";
    std::filesystem::create_directories(dir, ec);
    return (dir / name).string();
}
