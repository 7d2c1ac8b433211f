#pragma once
// Saves a picture as PNG so a person can look at what a failing test drew.

#include <cstdint>
#include <string>

// rgba: w x h pixels of 4 bytes, R first, rows packed. False when the file cannot be
// written or the size is not positive.
bool writePngRgba(const std::string& path, int w, int h, const uint8_t* rgba);

// Where a test saves its pictures: $LQ_TEST_TMP when set, else the system temp folder.
std::string testPicturePath(const std::string& name);
