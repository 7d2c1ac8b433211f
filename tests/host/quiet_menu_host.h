#pragma once
// A menu host without a window for the hot-key and menu tests: it answers the window
// queries with fixed values, remembers the borderless toggle and counts the saves.

#include "system/host_loop_settings.h"
#include "host/settings_menu_items.h"
#include "host/settings_writer.h"
#include "host/window_status.h"

namespace hosttest {

class QuietMenuHost : public SettingsMenuHost {
public:
    bool windowReady() override { return false; }
    bool windowFocused() override { return true; }
    bool currentMonitor(int&, int&, int&, int&) override { return false; }
    void windowSize(int& w, int& h) override { w = 1280, h = 720; }
    bool borderlessFullscreen() override { return borderless; }
    void toggleBorderlessFullscreen() override { borderless = !borderless; }
    void setWindowSize(int, int) override {}
    void setWindowPosition(int, int) override {}
    void setVsyncFlag(bool) override {}
    bool configureSwapInterval(int, int, bool) override { return false; }
    void updateWindowTitle(PS2Runtime&, int, int, bool, bool, int) override {}
    void applyDisplayFilter(HostDisplayFilterMode) override {}
    void raiseSharedImageSetup() override {}
    void invalidateFlow() override {}
    void releaseFlowResources() override {}
    void applyMasterVolume(PS2Runtime& rt, bool) override { appliedMuted = rt.hostSettings().muted; }
    bool saveSettings(PS2Runtime&) override {
        ++saves;
        return saveResult;
    }
    bool borderless = false, saveResult = true, appliedMuted = false;
    int saves = 0;
};

}  // namespace hosttest
