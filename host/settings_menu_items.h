#pragma once
// The thirty items of the quick-settings menu (F2): their labels, value texts, the
// change each makes and the message it shows. The hot keys change the same items
// through SettingsOverlay::changeItem, so a hot key and the menu always behave alike.
// Every change takes effect at once, is shown as an on-screen message and (except the
// slot choice and the actions) is saved to the settings file at once, " (Saved)"
// telling that the write happened. Main thread only.
//
// Pages: 0 "Display" items 0..11, 1 "Audio & FX" 12..22, 2 "Controls" 23..29.

#include <string>
#include <vector>

#include "system/display_filter_mode.h"
#include "host/layer/host_layer.h"
#include "host/present/frame_interp_presenter.h"

class PS2Runtime;
struct OsdMessageState;
namespace ps2_present {
struct GlInteropState;
}

inline constexpr int kSettingsItemCount = 30;

// --- name tables and text helpers ------------------------------------------------------
const char* frameInterpConfigName(int mode);   // "off", "60", "auto"
const char* frameInterpDisplayName(int mode);  // "Off", "60 FPS (3D)", "Auto (VRR)"
const char* postFxDisplayName(int preset);     // "Off", "Subtle CRT", "Vibrant"

struct WindowSizeChoice {
    int width = 0;
    int height = 0;
    bool native = false;  // equal to the monitor
};
// The built-in sizes that fit a valid monitor (640..7680 x 480..4320) plus the monitor
// itself, marked native; every built-in size when the monitor is not valid. Sorted by
// height, then width.
std::vector<WindowSizeChoice> windowSizeChoices(int monitorWidth, int monitorHeight);
// "1920x1080 (16:9)", "2560x1080 (21:9 Native)", "1000x700" ...
std::string formatResolutionLabel(int width, int height, bool native);

// --- what the items do outside the settings themselves -----------------------------------
// The default implementation works on the real window, presenter and display texture;
// tests replace it.
class SettingsMenuHost {
public:
    virtual ~SettingsMenuHost() = default;
    virtual bool windowReady();
    virtual bool windowFocused();
    // False when the current monitor's size is not known.
    virtual bool currentMonitor(int& x, int& y, int& width, int& height);
    virtual void windowSize(int& width, int& height);
    virtual bool borderlessFullscreen();
    virtual void toggleBorderlessFullscreen();
    virtual void setWindowSize(int width, int height);
    virtual void setWindowPosition(int x, int y);
    virtual void setVsyncFlag(bool on);
    virtual bool configureSwapInterval(int fpsCap, int guestVsyncRate, bool vsync);
    virtual void updateWindowTitle(PS2Runtime& runtime, int fpsCap, int filter, bool sharpening, bool vsync,
                                   int aspectMode);
    // The display texture and, when ready, the two shared-image textures.
    virtual void applyDisplayFilter(HostDisplayFilterMode filter);
    // needsSetup of the shared Vulkan-OpenGL images.
    virtual void raiseSharedImageSetup();
    virtual void invalidateFlow();
    virtual void releaseFlowResources();
    virtual void applyMasterVolume(PS2Runtime& runtime, bool focused);
    virtual bool saveSettings(PS2Runtime& runtime);

    // Used by the default implementation; each may stay null.
    hostlayer::Texture* displayTexture = nullptr;
    ps2_present::PresenterPtr* presenter = nullptr;
    ps2_present::GlInteropState* glInterop = nullptr;
    // Raised by raiseSharedImageSetup (also without a shared-image state).
    bool sharedImageSetupRequested = false;
};

// What the items work on: the runtime (whose hostSettings() record holds every setting
// they edit), the message, the host and two flags of the loop. `runtime`, `osd` and
// `host` must be set.
struct SettingsMenuBindings {
    PS2Runtime* runtime = nullptr;
    OsdMessageState* osd = nullptr;
    SettingsMenuHost* host = nullptr;
    bool* pacedOnVsync = nullptr;          // the loop's guest-vsync pacing flag
    bool* focusPaused = nullptr;           // paused because the window lost focus
    bool sharpeningAvailable = true;       // the present shader built
    bool headless = false;
};

class SettingsOverlay {
public:
    SettingsOverlay() = default;
    explicit SettingsOverlay(const SettingsMenuBindings& bindings) : b_(bindings) {}
    void bind(const SettingsMenuBindings& bindings) { b_ = bindings; }
    const SettingsMenuBindings& bindings() const { return b_; }

    // Direction: negative -1, else +1. Numbers outside 0..29 do nothing.
    void changeItem(int item, int direction);
    // A number outside 0..29 gives an empty label and value. Actions (21, 22, 24) run
    // only on confirm.
    void describeItem(int item, std::string& label, std::string& value, bool& isAction) const;

    // Menu state shared with the navigation, the hot keys and the slot browser.
    bool menuOpen = false;
    bool remapperOpen = false;
    bool capturing = false;  // the remapper waits for a host input
    int remapSelection = 0;
    int page = 0;
    int selection = 0;
    int selectedSlot = 1;  // 1..5
    bool slotSummariesStale = true;

    // Opening or closing stops the remapper and any capture and tells the pad layer
    // whether guest input is blocked; opening marks the slot summaries stale.
    void openMenu(int page, bool remapPage);
    void closeMenu();
    void toggleMenu();

private:
    void show(const std::string& text, bool saved);
    bool save();
    void updateTitle();
    void changeResolution(int direction);
    void toggleDisplayMode();
    void postSlotRequest(int operation);

    SettingsMenuBindings b_;
};
