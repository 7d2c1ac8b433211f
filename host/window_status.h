#pragma once
// The window title's status suffix and the master volume rule shared by the host loop,
// the hot keys and the settings menu.

#include <string>

#include "system/display_filter_mode.h"

class PS2Runtime;
struct HostLoopSettings;

const char* aspectDisplayName(int aspectMode);
// "Sharp" only when the present shader (sharpening) is available.
const char* displayFilterName(int filter, bool sharpeningAvailable);

// base + " [" + backend + aspect + " | " + cap + " | " + filter + (" | VSync") + "]".
// renderScale 0 means the CPU rasteriser.
std::string formatWindowStatusText(const std::string& baseTitle, int renderScale, int msaaSamples, int fpsCap,
                                   int filter, bool sharpeningAvailable, bool vsync, int aspectMode);
// Sets the window title from the text above with the active Vulkan backend's scale and
// MSAA count (window only).
void formatWindowStatusSuffix(PS2Runtime& runtime, const std::string& baseTitle, int fpsCap, int filter,
                              bool sharpeningAvailable, bool vsync, int aspectMode);

// 0 when muted, paused, or unfocused with mute-when-unfocused; else volume / 100 in 0..1.
float masterVolumeLevel(const HostLoopSettings& settings, bool paused, bool focused);
// Passes the runtime's level to the audio device when it moved by more than 0.0001 (device
// ready only), remembering it in the settings record.
void applyMasterVolume(PS2Runtime& runtime, bool focused);
