#pragma once
// Image files through stb, the one place the program decodes and encodes them: the
// texture pack's replacement pictures come in this way, and the test frames, texture
// dumps and screenshots go out this way (loadImageRgba8 and writePngFile in
// runtime/ps2_runtime.h sit on top; the host layer's images use the same two calls).

// Decodes `path` in the channel count it carries (1 grey, 2 grey and alpha, 3 RGB,
// 4 RGBA), 8 bits each, row 0 at the top, no side above 16384. Null with a warning when
// it does not decode. The pixels are malloc'ed: release them with std::free.
unsigned char* decodeImageFile(const char* path, int& width, int& height, int& channels);

// The largest side an image in memory may have (the host layer's images keep to it too).
inline constexpr int kImageMaxSide = 1 << 15;

// Writes `channels` 8-bit channels per pixel in the format the extension names, in any
// case: ".png", ".bmp", ".tga", ".jpg" or ".jpeg" (quality 90). False, silently, for no
// path or pixels or a side outside 1..kImageMaxSide; false with a warning for another
// extension or a failed write.
bool encodeImageFile(const char* path, const unsigned char* pixels, int width, int height, int channels);

// Writes 8-bit RGBA as a PNG into a file it creates: false, touching nothing, when
// anything already has the name, a symbolic link too (dangling or not), so neither an
// existing file nor a link's target outside the folder is ever written. False, with a
// warning, for a failed write; silently for no path or pixels or a side outside
// 1..kImageMaxSide.
bool writeNewPngFile(const char* path, const unsigned char* rgba, int width, int height);

// The warnings above go to stderr as "WARNING: IMAGE: ..." lines while on (from the
// start); the host layer turns them off and on with its log level.
void setImageFileWarnings(bool on);
