#pragma once
// The host-side settings of a run, in one record owned by PS2Runtime: initialize fills
// the window's part, the host loop reads the rest when the run starts, and the loop, the
// settings menu and hot keys, the test harness and the settings writer all read and
// change this record and nothing else. Main thread only.

#include <string>

#include "system/display_filter_mode.h"

struct HostLoopSettings {
    // --- the window -----------------------------------------------------------------------
    bool windowReady = false;
    bool headless = false;
    int windowWidth = 960;  // the size the window opens with
    int windowHeight = 720;
    bool fullscreen = false;
    // The last windowed size as "WxH"; kept while fullscreen, updated by each save.
    std::string rememberedWindowSize;

    // --- pacing -----------------------------------------------------------------------------
    int fpsCap = 60;  // 0 uncapped
    bool vsync = true;
    int guestVsyncRate = 60;

    // --- the picture ----------------------------------------------------------------------
    HostDisplayFilterMode filter = HostDisplayFilterMode::sharp;
    int frameInterpMode = 0;  // 0 off, 1 "60", 2 auto
    int sharpness = 28;
    bool dither = true;
    float gamma = 1.0f;
    int postFx = 0;  // 0 off, 1 crt, 2 vibrant

    // --- focus and speed --------------------------------------------------------------------
    bool pauseUnfocused = false;
    int fastForwardSpeed = 2;  // the setting (2 or 3) fast-forward runs at

    // --- audio ------------------------------------------------------------------------------
    int volume = 100;  // percent
    bool muted = false;
    bool muteUnfocused = false;
    float lastAppliedVolume = -1.0f;  // the level last passed to the audio device
};
