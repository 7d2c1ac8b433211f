#pragma once
// F12 screenshots: what the window shows, as a PNG in "screenshots" under the per-user
// data folder, named after the game and the local time to the millisecond. The
// outcome is reported as an on-screen message.

#include <chrono>
#include <filesystem>
#include <string>

#include "host/layer/host_layer.h"

class PS2Runtime;
struct OsdMessageState;

// "<game>_YYYYMMDD_HHMMSS_mmm.png" in local time, at most 95 characters: a long game
// name is shortened so the date, time and extension always stay whole.
std::string formatScreenshotFileName(const std::string& gameName, std::chrono::system_clock::time_point when);
inline std::string formatScreenshotFileName(const std::string& gameName) {
    return formatScreenshotFileName(gameName, std::chrono::system_clock::now());
}

std::filesystem::path screenshotDirectory();

// Writes `image` into `folder` (created with its parents) under the screenshot name of
// `gameName` and shows the outcome. Returns the written path, empty on failure.
std::filesystem::path saveScreenshotImage(const hostlayer::Image& image, const std::filesystem::path& folder,
                                          const std::string& gameName, OsdMessageState& osd);

// Main thread, after the picture is drawn and before any overlay.
void takeScreenshot(PS2Runtime& runtime, OsdMessageState& osd);
