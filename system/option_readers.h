#pragma once
// Option readers: each reads its LUMBREL_ variable again on every call and turns it into a
// typed value, an unset and an empty variable both giving the default. The two pushes
// of a changed option into the active Vulkan GS backend come with it
// (gs/vulkan/gs_backend_options.h).

#include <string>

#include "gs/vulkan/gs_backend_options.h"
#include "system/display_filter_mode.h"

// Aspect modes: 0 = 4:3, 1 = 16:10, 2 = 16:9, 3 = 21:9, 4 = auto.
int readAspectOption();
// True: 2D HUD, portraits and menus kept at 4:3 in widescreen.
bool readHudAspectOption();
HostDisplayFilterMode readDisplayFilterOption();
// Frame-interpolation modes: 0 = off, 1 = 60, 2 = auto.
int readFrameInterpOption();
// White space removed, lower-cased; more than 31 characters are "off".
int parseFrameInterpMode(const std::string& text);
int readSharpnessOption();
bool readDitherOption();
float readGammaOption();
// Post-processing presets: 0 = off, 1 = crt (scanlines), 2 = vibrant.
int readPostFxOption();
bool readPauseUnfocusedOption();
int readFastForwardSpeedOption();
int readVolumeOption();
bool readMuteOption();
bool readMuteUnfocusedOption();
// Control presets: 0 = classic, 1 = kbm.
int readControlPresetOption();
// GS backends: 0 = auto, 1 = Vulkan, 2 = CPU rasteriser.
int readGsBackendOption();
bool readVkMipmapsOption();

// Frame-interpolation statistics: only LUMBREL_PROFILE starting with '1' (a "yes" that
// turns general profiling on does not).
bool interpStatsEnabled();

// LUMBREL_WINDOW_SIZE when valid; else a size for the aspect (16:10 1280x800, 16:9 and
// auto 1280x720, 21:9 1720x720); 4:3 leaves the caller's size.
void windowSizeFromEnvironment(int aspectMode, int& width, int& height);
