// writePngFile on its own: the test frames and the texture dumps write through it, and
// the dumps must not pull the rest of the automated-test code into the GS backend.
#include "host/auto_test.h"
#include "host/layer/host_layer.h"

bool writePngFile(const char* path, const uint8_t* rgba, int width, int height) {
    if (!path || !*path || !rgba || width <= 0 || height <= 0) return false;
    hostlayer::Image image;
    image.data = const_cast<uint8_t*>(rgba);  // borrowed: ExportImage only reads it
    image.width = width;
    image.height = height;
    image.mipmaps = 1;
    image.format = hostlayer::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8;
    return hostlayer::ExportImage(image, path);
}
