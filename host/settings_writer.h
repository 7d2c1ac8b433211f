#pragma once
// Writing the settings file: the record normalised into valid values, written to
// "<path>.tmp", synced, and renamed over the old file in one step. The old file is never
// removed first, so a failed save leaves the previous settings (and the temporary) intact.

#include <filesystem>
#include <string>

#include "app/settings_file.h"
#include "system/display_filter_mode.h"

class PS2Runtime;

// The file's text: the header comment, [display], [audio], [input], and [controls] only
// when it has entries; LF line ends; every value normalised.
std::string formatSettingsFile(const HostSettings& settings);

// False when the folder cannot be created, the temporary cannot be written and synced,
// or the rename fails; the old file is untouched in each case. Never throws for file
// problems.
bool writeSettingsFile(const std::filesystem::path& path, const HostSettings& settings);

// The record a save writes: the running system's values, and the file's own values for
// what a run without the Vulkan backend cannot know (scale, MSAA, anisotropy, pack).
// `windowWidth` x `windowHeight` is the window's current size (0 x 0 without a window);
// a plausible windowed size becomes the runtime's remembered one.
HostSettings collectHostSettings(PS2Runtime& runtime, const HostSettings& base, int windowWidth, int windowHeight);

// Gathers the current settings and writes them to the settings file. False without
// writing when the run is headless or LUMBREL_HEADLESS / LUMBREL_NO_SAVE_SETTINGS is on;
// false when the write fails. Main thread only.
bool saveHostSettings(PS2Runtime& runtime);
