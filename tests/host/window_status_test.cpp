// The window title's status text and the master volume level rule.
#include "host/window_status.h"

#include "system/host_loop_settings.h"

#include <gtest/gtest.h>

// Scale 0 gives "CPU", a higher one "VK" with the factor, and an msaa of 1 adds no tag. The sharp
// flag matters only with filter 0: filters 1 and 2 read Bilinear and Nearest even when it is set.
// A cap of 0 reads "Uncapped", and vsync off leaves its tag out.
TEST(WindowStatus, TitleText) {
    const struct { int scale, msaa, cap, filter; bool sharp, vsync; int aspect; const char* text; } cases[] = {
        {0, 1, 60, 0, true, true, 0, "T [CPU | 4:3 | 60 FPS | Sharp | VSync]"},
        {0, 1, 0, 0, false, false, 2, "T [CPU | 16:9 | Uncapped | Bilinear]"},
        {2, 4, 120, 2, true, true, 4, "T [VK 2x 4xMSAA | Auto | 120 FPS | Nearest | VSync]"},
        {3, 1, 75, 1, true, false, 3, "T [VK 3x | 21:9 | 75 FPS | Bilinear]"},
        {0, 1, 30, 0, true, false, 1, "T [CPU | 16:10 | 30 FPS | Sharp]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatWindowStatusText("T", c.scale, c.msaa, c.cap, c.filter, c.sharp, c.vsync, c.aspect), c.text);
}

// Volume is a percentage clamped to 0..1, so 80 gives 0.8 and 150 gives 1.0. Muting or pausing
// silences it; losing focus does so only with muteUnfocused set.
TEST(WindowStatus, MasterVolumeLevel) {
    const struct { int volume; bool muted, muteUnfocused, paused, focused; float level; } cases[] = {
        {80, false, false, false, true, 0.8f}, {80, true, false, false, true, 0.0f},
        {80, false, false, true, true, 0.0f},  {80, false, true, false, false, 0.0f},
        {80, false, true, false, true, 0.8f},  {80, false, false, false, false, 0.8f},
        {150, false, false, false, true, 1.0f}, {-5, false, false, false, true, 0.0f},
    };
    for (const auto& c : cases) {
        HostLoopSettings l;
        l.volume = c.volume;
        l.muted = c.muted;
        l.muteUnfocused = c.muteUnfocused;
        EXPECT_FLOAT_EQ(masterVolumeLevel(l, c.paused, c.focused), c.level) << c.volume;
    }
}
