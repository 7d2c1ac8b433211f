/*
 * Captures the window, names the picture after the game and local time, and writes it as a PNG.
 * Each outcome of the save is reported through an on-screen message, and an empty path means
 * failure.
 */
#include "host/screenshots.h"

#include <cstdio>
#include <ctime>
#include <system_error>

#include "host/osd_messages.h"
#include "host/save_state_requests.h"
#include "runtime/io_paths.h"
#include "runtime/ps2_runtime.h"

namespace {

// The names other tools expect fit a 96-byte buffer with its terminator.
constexpr size_t kMaxScreenshotName = 95;

}  // namespace

std::string formatScreenshotFileName(const std::string& gameName, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Counts 100-nanosecond ticks: 17500000 give 1 second and 1750 - 1000 = 750 milliseconds.
    const int64_t ticks = duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(when.time_since_epoch()).count();
    const int64_t seconds = ticks / 10000000;
    int64_t millis = ticks / 10000 - seconds * 1000;
    // Times before the epoch would give a negative remainder and spoil the three-digit field.
    if (millis < 0) millis = 0;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);

    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "_%04d%02d%02d_%02d%02d%02d_%03d.png", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    std::string name = sanitizeSaveStateGameName(gameName);
    const std::string tail(suffix);
    // The game name is cut, not the tail, so time and extension survive. The usual tail has 24
    // characters, which leaves 71.
    if (name.size() + tail.size() > kMaxScreenshotName)
        name.resize(kMaxScreenshotName > tail.size() ? kMaxScreenshotName - tail.size() : 0);
    return name + tail;
}

std::filesystem::path screenshotDirectory() { return userDataDirectory() / "screenshots"; }

std::filesystem::path saveScreenshotImage(const hostlayer::Image& image, const std::filesystem::path& folder,
                                          const std::string& gameName, OsdMessageState& osd) {
    if (!image.data || image.width < 1 || image.height < 1) {
        showOsdMessage(osd, "Screenshot capture failed", false);
        return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // an existing folder is no error
    const std::string fileName = formatScreenshotFileName(gameName);
    const std::filesystem::path path = folder / fileName;
    // A folder error skips the export and ends in the write-failure message.
    if (!ec && hostlayer::ExportImage(image, path.string().c_str())) {
        showOsdMessage(osd, "Screenshot: " + fileName, true);
        return path;
    }
    showOsdMessage(osd, "Screenshot failed to write", false);
    return {};
}

void takeScreenshot(PS2Runtime& runtime, OsdMessageState& osd) {
    // Flushes batched drawing first, or the capture would lack whatever is still queued.
    hostlayer::rlDrawRenderBatchActive();
    hostlayer::Image image = hostlayer::LoadImageFromScreen();
    saveScreenshotImage(image, screenshotDirectory(), currentGameName(runtime), osd);
    // Saving only borrows the image, so it is freed here whether or not the write worked.
    hostlayer::UnloadImage(image);
}
