/*
 * Holds the rows of the settings menu: for an item number it builds the text shown and carries out
 * a step up or down. changeItem and describeItem share one numbering, 0 to 29, and work on the
 * runtime's host settings, the pad settings and the active Vulkan backend, whose shared record is
 * used under its mutex. A typical change alters the setting, asks for a fresh picture where
 * needed, then saves and shows a message. SettingsMenuHost wraps the window, presentation and
 * saving calls; SettingsOverlay also keeps the open state and blocks guest input while the menu is
 * open.
 */
#include "host/settings_menu_items.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/settings_file.h"
#include "gs/vulkan/gs_vulkan_backend.h"
#include "host/auto_test.h"
#include "host/frame_upload.h"
#include "system/host_loop_settings.h"
#include "system/option_readers.h"
#include "host/osd_messages.h"
#include "host/present/gl_interop.h"
#include "host/settings_writer.h"
#include "host/window_status.h"
#include "input/pad_bindings.h"
#include "input/pad_override.h"
#include "runtime/ps2_runtime.h"

namespace hl = hostlayer;

// ------------------------------------------------------------------------ names

const char* frameInterpConfigName(int mode) {
    switch (mode) {
    case 1: return "60";
    case 2: return "auto";
    default: return "off";
    }
}

const char* frameInterpDisplayName(int mode) {
    switch (mode) {
    case 1: return "60 FPS (3D)";
    case 2: return "Auto (VRR)";
    default: return "Off";
    }
}

const char* postFxDisplayName(int preset) {
    switch (preset) {
    case 1: return "Subtle CRT";
    case 2: return "Vibrant";
    default: return "Off";
    }
}

// Lists the fixed sizes that fit the monitor, by height and then width. For 1366x768 the table
// leaves 800x600, 1024x768 and 1280x720; the monitor's own size is then added as native, giving
// 800x600, 1280x720, 1024x768, 1366x768.
std::vector<WindowSizeChoice> windowSizeChoices(int monitorWidth, int monitorHeight) {
    static constexpr int kSizes[][2] = {
        {800, 600},   {1024, 768},  {1280, 720},  {1280, 800},  {1280, 960},  {1440, 1080},
        {1600, 900},  {1680, 1050}, {1720, 720},  {1920, 1080}, {1920, 1200}, {1920, 1440},
        {2560, 1080}, {2560, 1440}, {2560, 1600}, {3440, 1440}, {3840, 2160},
    };
    // Sizes outside these bounds, including the 0 by 0 passed when the monitor is unknown, switch
    // the fitting off: the whole table is offered and no entry is native.
    const bool monitorValid =
        monitorWidth >= 640 && monitorWidth <= 7680 && monitorHeight >= 480 && monitorHeight <= 4320;
    std::vector<WindowSizeChoice> out;
    bool haveNative = false;
    for (const auto& s : kSizes) {
        WindowSizeChoice c{s[0], s[1], false};
        if (monitorValid) {
            if (c.width > monitorWidth || c.height > monitorHeight) continue;
            c.native = c.width == monitorWidth && c.height == monitorHeight;
            haveNative = haveNative || c.native;
        }
        out.push_back(c);
    }
    if (monitorValid && !haveNative) out.push_back({monitorWidth, monitorHeight, true});
    std::stable_sort(out.begin(), out.end(), [](const WindowSizeChoice& a, const WindowSizeChoice& b) {
        return a.height != b.height ? a.height < b.height : a.width < b.width;
    });
    return out;
}

std::string formatResolutionLabel(int width, int height, bool native) {
    std::string label = std::to_string(width) + "x" + std::to_string(height);
    const char* ratio = nullptr;
    if (width > 0 && height > 0) {
        const float r = static_cast<float>(width) / static_cast<float>(height);
        // The tolerances let near matches through: 1366x768 is 1.7786 and counts as 16:9, while
        // 1280x1024 is 1.25, misses 4:3 by 0.083 and gets no ratio. The bands do not overlap, so
        // the order of the tests does not matter.
        if (std::fabs(r - 1.3333334f) <= 0.04f) ratio = "4:3";
        else if (std::fabs(r - 1.6f) <= 0.04f) ratio = "16:10";
        else if (std::fabs(r - 1.7777778f) <= 0.04f) ratio = "16:9";
        else if (std::fabs(r - 2.3333333f) <= 0.08f || std::fabs(r - 2.3888888f) <= 0.08f) ratio = "21:9";
        else if (std::fabs(r - 3.5555556f) <= 0.1f) ratio = "32:9";
    }
    if (ratio) label += std::string(" (") + ratio + (native ? " Native)" : ")");
    else if (native) label += " (Native)";
    return label;
}

// ------------------------------------------------------------------------ default host

bool SettingsMenuHost::windowReady() { return hl::IsWindowReady(); }
bool SettingsMenuHost::windowFocused() { return hl::IsWindowFocused(); }

// The outputs count only on a true result: without a window they are left untouched, and a monitor
// reporting no size also gives false.
bool SettingsMenuHost::currentMonitor(int& x, int& y, int& width, int& height) {
    if (!hl::IsWindowReady() || hl::GetMonitorCount() < 1) return false;
    const int m = hl::GetCurrentMonitor();
    const hl::Vector2 pos = hl::GetMonitorPosition(m);
    x = static_cast<int>(pos.x);
    y = static_cast<int>(pos.y);
    width = hl::GetMonitorWidth(m);
    height = hl::GetMonitorHeight(m);
    return width > 0 && height > 0;
}

void SettingsMenuHost::windowSize(int& width, int& height) {
    width = hl::GetScreenWidth();
    height = hl::GetScreenHeight();
}

bool SettingsMenuHost::borderlessFullscreen() { return hl::IsWindowState(hl::FLAG_BORDERLESS_WINDOWED_MODE); }
void SettingsMenuHost::toggleBorderlessFullscreen() { hl::ToggleBorderlessWindowed(); }
void SettingsMenuHost::setWindowSize(int width, int height) { hl::SetWindowSize(width, height); }
void SettingsMenuHost::setWindowPosition(int x, int y) { hl::SetWindowPosition(x, y); }

void SettingsMenuHost::setVsyncFlag(bool on) {
    if (on) hl::SetWindowState(hl::FLAG_VSYNC_HINT);
    else hl::ClearWindowState(hl::FLAG_VSYNC_HINT);
}

bool SettingsMenuHost::configureSwapInterval(int fpsCap, int guestVsyncRate, bool vsync) {
    // The leading :: picks the free function; without it the method would call itself.
    return ::configureSwapInterval(fpsCap, guestVsyncRate, vsync);
}

void SettingsMenuHost::updateWindowTitle(PS2Runtime& runtime, int fpsCap, int filter, bool sharpening, bool vsync,
                                         int aspectMode) {
    formatWindowStatusSuffix(runtime, runtime.windowTitle(), fpsCap, filter, sharpening, vsync, aspectMode);
}

void SettingsMenuHost::applyDisplayFilter(HostDisplayFilterMode filter) {
    // The display texture and the shared images each hold their own filter, so both are set, and
    // either pointer may be null. The interop side learns only whether the filter is nearest.
    if (displayTexture) applyDisplayTextureFilter(*displayTexture, filter);
    if (glInterop) ps2_present::glInteropApplyFilter(*glInterop, filter == HostDisplayFilterMode::nearest);
}

// The next picture is taken afresh from the backend, even within the same blank; the
// imports stay unless the backend made new slots.
void SettingsMenuHost::raiseSharedImageSetup() {
    sharedImageSetupRequested = true;
    if (glInterop) glInterop->needsSetup = true;
}

void SettingsMenuHost::invalidateFlow() {
    if (presenter) ::ps2_present::invalidateFlow(*presenter);
}

void SettingsMenuHost::releaseFlowResources() {
    if (presenter) ::ps2_present::releaseFlowResources(*presenter);
}

void SettingsMenuHost::applyMasterVolume(PS2Runtime& runtime, bool focused) { ::applyMasterVolume(runtime, focused); }

bool SettingsMenuHost::saveSettings(PS2Runtime& runtime) { return saveHostSettings(runtime); }

// ------------------------------------------------------------------------ the overlay

namespace {

const char* onOff(bool on) { return on ? "On" : "Off"; }

std::string formatFixed(const char* format, double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// 0 stands for no cap and comes last, so a step up from 144 gives Uncapped and one more returns to
// 60.
constexpr int kFpsCaps[] = {60, 90, 120, 144, 0};

// The Vulkan backend of this runtime, with the record's mutex held by the caller.
GSVulkanBackend* ownBackend(ActiveVulkanBackend& avb, PS2Runtime* runtime) {
    return (avb.runtime == runtime && avb.backend) ? avb.backend : nullptr;
}

// Takes the mutex itself, so it must not be called by code that already holds it: std::mutex is
// not recursive. ownBackend does not lock, which is why the cases below use it inside their own
// lock.
bool hasOwnBackend(PS2Runtime* runtime) {
    ActiveVulkanBackend& avb = activeVulkanBackend();
    std::lock_guard<std::mutex> lock(avb.mutex);
    return ownBackend(avb, runtime) != nullptr;
}

// The width comes from the horizontal scale and the height from the whole scale, both times 512:
// scale 2 with horizontal 2.5 gives "2x (1280x1024)". A horizontal below 1 counts as 1.
std::string scaleText(int scale, float horizontal) {
    const int width = static_cast<int>(std::max(1.0f, horizontal) * 512.0f);
    return std::to_string(scale) + "x (" + std::to_string(width) + "x" + std::to_string(scale * 512) + ")";
}

// 1 is always in the list, so it is never empty and stepIndex never divides by zero. A limit of 2
// gives 1 and 2; a limit of 8 gives 1, 2 and 4.
std::vector<int> msaaChoices(int highest) {
    std::vector<int> out;
    for (int n : {1, 2, 4})
        if (n == 1 || n <= highest) out.push_back(n);
    return out;
}

std::vector<int> anisotropyChoices(int maxLevel) {
    std::vector<int> out{1};
    for (int n : {2, 4, 8, 16})
        if (n <= maxLevel) out.push_back(n);
    return out;
}

// Wraps in both directions; count must be above 0. Index 0 with direction -1 and count 5 gives -1,
// then -1 + 5 = 4.
int stepIndex(int index, int direction, int count) { return ((index + direction) % count + count) % count; }

// A value not in the list counts as the first entry, so an FPS cap of 75 steps up to 90 and down
// to uncapped.
int indexOf(const std::vector<int>& list, int value) {
    auto it = std::find(list.begin(), list.end(), value);
    return it == list.end() ? 0 : static_cast<int>(it - list.begin());
}

}  // namespace

// The message is shown as a success either way; a failed save only drops the suffix. Callers pass
// save() as the argument, so the settings are written before the message appears. b_.osd must be
// set, which changeItem checks.
void SettingsOverlay::show(const std::string& text, bool saved) {
    showOsdMessage(*b_.osd, saved ? text + " (Saved)" : text, true);
}

bool SettingsOverlay::save() { return b_.host->saveSettings(*b_.runtime); }

void SettingsOverlay::updateTitle() {
    if (!b_.host->windowReady()) return;
    const HostLoopSettings& s = b_.runtime->hostSettings();
    b_.host->updateWindowTitle(*b_.runtime, s.fpsCap, static_cast<int>(s.filter), b_.sharpeningAvailable, s.vsync,
                               b_.runtime->aspectMode());
}

// Opens at a chosen page with fresh selections, unlike toggleMenu, which keeps the last page and
// row. Guest input is blocked while the menu is open, so keys that steer the menu do not reach the
// game. Leave through closeMenu, as it lifts the block.
void SettingsOverlay::openMenu(int newPage, bool remapPage) {
    menuOpen = true;
    page = std::clamp(newPage, 0, 3);
    selection = 0;
    remapperOpen = remapPage;
    remapSelection = 0;
    capturing = false;
    slotSummariesStale = true;
    PadSetGuestInputBlocked(true);
}

void SettingsOverlay::closeMenu() {
    menuOpen = false;
    remapperOpen = false;
    capturing = false;
    PadSetGuestInputBlocked(false);
}

void SettingsOverlay::toggleMenu() {
    if (menuOpen) {
        closeMenu();
    } else {
        menuOpen = true;
        remapperOpen = false;
        capturing = false;
        slotSummariesStale = true;
        PadSetGuestInputBlocked(true);
    }
}

// Posts for the selected slot and closes the menu, which unblocks guest input. The slot file
// changes only when the request is served, so the summaries are marked stale rather than read
// here.
void SettingsOverlay::postSlotRequest(int operation) {
    b_.runtime->postSaveStateRequest(operation, b_.runtime->saveStateSlotPath(selectedSlot));
    slotSummariesStale = true;
    closeMenu();
}

void SettingsOverlay::changeResolution(int d) {
    SettingsMenuHost& host = *b_.host;
    PS2Runtime& rt = *b_.runtime;
    HostLoopSettings& win = rt.hostSettings();
    int mx = 0, my = 0, mw = 0, mh = 0;
    const bool monitorKnown = host.currentMonitor(mx, my, mw, mh);
    const std::vector<WindowSizeChoice> choices = windowSizeChoices(monitorKnown ? mw : 0, monitorKnown ? mh : 0);
    if (choices.empty()) return;
    int ww = 0, wh = 0;
    host.windowSize(ww, wh);

    int current = -1;
    for (size_t i = 0; i < choices.size(); ++i)
        if (choices[i].width == ww && choices[i].height == wh) current = static_cast<int>(i);
    // A window dragged to a free size matches no choice, so the one nearest in pixel area is the
    // start. On a 1920x1080 monitor 1300x740 has 962000 pixels; 1280x720 is 40400 away, the
    // closest, and a step up gives 1720x720.
    if (current < 0) {
        const long long area = static_cast<long long>(ww) * wh;
        long long best = -1;
        for (size_t i = 0; i < choices.size(); ++i) {
            const long long diff = std::llabs(static_cast<long long>(choices[i].width) * choices[i].height - area);
            if (best < 0 || diff < best) {
                best = diff;
                current = static_cast<int>(i);
            }
        }
    }
    const WindowSizeChoice next = choices[stepIndex(current, d, static_cast<int>(choices.size()))];
    const bool fillsMonitor = monitorKnown && next.width >= mw && next.height >= mh;

    if (!fillsMonitor) {
        // Borderless mode is left before the size is set, so the new size applies to a normal
        // window. The swap interval is configured again after the toggle and its result kept in
        // pacedOnVsync.
        if (host.borderlessFullscreen()) {
            host.toggleBorderlessFullscreen();
            if (b_.pacedOnVsync) *b_.pacedOnVsync = host.configureSwapInterval(win.fpsCap, win.guestVsyncRate, win.vsync);
        }
        // After the resize the window is centred, with y at least 28 below the monitor's top: on
        // 1920x1080 a 1280x720 window goes to offset 320, 180, while 1680x1050 would sit at y 15
        // and is moved to 28.
        host.setWindowSize(next.width, next.height);
        if (monitorKnown)
            host.setWindowPosition(mx + std::max(0, (mw - next.width) / 2), my + std::max(28, (mh - next.height) / 2));
        win.rememberedWindowSize = formatWindowSize(next.width, next.height);
        win.fullscreen = false;
    } else {
        // The windowed size is remembered before the switch, while windowSize still reports it,
        // and only when it is smaller than the monitor in some direction; otherwise leaving
        // fullscreen would bring back a window as large as the screen.
        if (ww >= 640 && wh >= 480 && (ww < mw || wh < mh))
            win.rememberedWindowSize = formatWindowSize(ww, wh);
        if (!host.borderlessFullscreen()) host.toggleBorderlessFullscreen();
        if (b_.pacedOnVsync) *b_.pacedOnVsync = host.configureSwapInterval(win.fpsCap, win.guestVsyncRate, win.vsync);
        if (win.rememberedWindowSize.empty())
            win.rememberedWindowSize = formatWindowSize(next.width, next.height);
        win.fullscreen = true;
    }
    // In mode 4 the aspect follows the chosen size, held between 4:3 and 32:9: 1280x720 gives
    // 1.7778, and a 4:1 size would be cut to 3.5556.
    if (rt.aspectMode() == 4) {
        rt.setAutomaticAspect(std::clamp(static_cast<float>(next.width) / static_cast<float>(next.height), 1.3333334f,
                                         3.5555556f));
        pushAspectToGsBackend(rt);
    }
    host.raiseSharedImageSetup();
    host.invalidateFlow();
    std::string text = "Resolution: " + formatResolutionLabel(next.width, next.height, next.native);
    if (fillsMonitor) text += " [Fullscreen]";
    show(text, save());
}

void SettingsOverlay::toggleDisplayMode() {
    SettingsMenuHost& host = *b_.host;
    HostLoopSettings& win = b_.runtime->hostSettings();
    int mx = 0, my = 0, mw = 0, mh = 0;
    const bool monitorKnown = host.currentMonitor(mx, my, mw, mh);
    // Read before the toggle, since both the saving of the old size and the restoring below depend
    // on which way the switch goes.
    const bool wasFullscreen = host.borderlessFullscreen();
    if (!wasFullscreen) {
        int ww = 0, wh = 0;
        host.windowSize(ww, wh);
        const bool plausible = ww >= 640 && wh >= 480 && ww <= 7680 && wh <= 4320;
        if (plausible && (!monitorKnown || ww < mw || wh < mh))
            win.rememberedWindowSize = formatWindowSize(ww, wh);
    }
    host.toggleBorderlessFullscreen();
    if (b_.pacedOnVsync) *b_.pacedOnVsync = host.configureSwapInterval(win.fpsCap, win.guestVsyncRate, win.vsync);
    if (wasFullscreen) {
        int w = 0, h = 0;
        // A remembered size that does not parse, or that covers the monitor in both directions, is
        // not applied; the window then keeps whatever size the toggle left.
        if (parseWindowSize(win.rememberedWindowSize, w, h) && (!monitorKnown || w < mw || h < mh)) {
            host.setWindowSize(w, h);
            if (monitorKnown) host.setWindowPosition(mx + std::max(0, (mw - w) / 2), my + std::max(28, (mh - h) / 2));
        }
    }
    win.fullscreen = !wasFullscreen;
    host.raiseSharedImageSetup();
    host.invalidateFlow();
    show(std::string("Display: ") + (win.fullscreen ? "Borderless Fullscreen" : "Windowed"), save());
}

void SettingsOverlay::changeItem(int item, int direction) {
    // The code below uses the runtime, the host and, through show, the osd without further checks,
    // so they are tested once here. The other pointers are optional and tested where they are
    // used.
    if (item < 0 || item >= kSettingsItemCount || !b_.runtime || !b_.osd || !b_.host) return;
    // A step of any size counts as one, and 0 counts as a step up.
    const int d = direction < 0 ? -1 : 1;
    PS2Runtime& rt = *b_.runtime;
    HostLoopSettings& s = rt.hostSettings();
    SettingsMenuHost& host = *b_.host;

    auto applyVolume = [&] { host.applyMasterVolume(rt, host.windowFocused()); };
    // Shared by VSync and the FPS cap, since both feed the swap interval. Without a window nothing
    // is applied, though the setting has already changed and is still saved.
    auto swapInterval = [&] {
        if (!host.windowReady()) return;
        const bool paced = host.configureSwapInterval(s.fpsCap, s.guestVsyncRate, s.vsync);
        if (b_.pacedOnVsync) *b_.pacedOnVsync = paced;
        updateTitle();
    };

    switch (item) {
    case 0: {
        rt.setAspectMode((rt.aspectMode() + d + 5) % 5);
        pushAspectToGsBackend(rt);
        // The next picture must be fetched anew and the flow dropped, because both still belong to
        // the old aspect.
        host.raiseSharedImageSetup();
        host.invalidateFlow();
        updateTitle();
        show(std::string("Aspect: ") + aspectDisplayName(rt.aspectMode()), save());
        break;
    }
    case 1:
        rt.setHudAspectCorrection(!rt.hudAspectCorrection());
        host.raiseSharedImageSetup();
        host.invalidateFlow();
        show(std::string("2D HUD: ") + (rt.hudAspectCorrection() ? "4:3 Aspect-Correct" : "Stretched"), save());
        break;
    case 2: changeResolution(d); break;
    case 3: toggleDisplayMode(); break;
    case 4: {
        int scale = 0;
        float horizontal = 1.0f;
        {
            // The lock covers only the backend and its record; the title, the saving and the
            // message run after the block has released it.
            ActiveVulkanBackend& avb = activeVulkanBackend();
            std::lock_guard<std::mutex> lock(avb.mutex);
            GSVulkanBackend* backend = ownBackend(avb, &rt);
            if (!backend) return;  // the CPU rasteriser has no internal scale
            // Scales run 1..4: a step up from 4 gives (4 + 1 + 3) % 4 + 1 = 1, and a step down
            // from 1 gives 3 % 4 + 1 = 4.
            scale = ((backend->renderScale() + d + 3) % 4 + 4) % 4 + 1;
            backend->setRenderScale(scale);
            avb.renderScale = scale;
            horizontal = backend->horizontalRenderScale();
        }
        host.raiseSharedImageSetup();
        host.invalidateFlow();
        updateTitle();
        show("GPU Scale: " + scaleText(scale, horizontal), save());
        break;
    }
    case 5: {
        int samples = 1;
        {
            ActiveVulkanBackend& avb = activeVulkanBackend();
            std::lock_guard<std::mutex> lock(avb.mutex);
            GSVulkanBackend* backend = ownBackend(avb, &rt);
            if (!backend) return;
            const std::vector<int> choices = msaaChoices(backend->maxMsaaSamples());
            const int next = choices[stepIndex(indexOf(choices, backend->msaaSamples()), d,
                                               static_cast<int>(choices.size()))];
            backend->setMsaaSamples(next);
            // Read back rather than assumed, so the record and the message show the count the
            // backend actually reports.
            samples = backend->msaaSamples();
            avb.msaaSamples = samples;
        }
        host.raiseSharedImageSetup();
        host.invalidateFlow();
        updateTitle();
        show("MSAA: " + std::to_string(samples) + "x", save());
        break;
    }
    case 6:
        setMipmapsOption(rt, !rt.textureMipmaps());
        host.raiseSharedImageSetup();
        host.invalidateFlow();
        show(std::string("3D Mipmaps: ") + onOff(rt.textureMipmaps()), save());
        break;
    case 7: {
        int level = 1;
        {
            ActiveVulkanBackend& avb = activeVulkanBackend();
            std::lock_guard<std::mutex> lock(avb.mutex);
            GSVulkanBackend* backend = ownBackend(avb, &rt);
            if (!backend) return;
            const std::vector<int> choices = anisotropyChoices(backend->maxAnisotropy());
            level = choices[stepIndex(indexOf(choices, backend->anisotropy()), d, static_cast<int>(choices.size()))];
            backend->setAnisotropy(level);
        }
        host.raiseSharedImageSetup();
        host.invalidateFlow();
        show("Anisotropic Filter: " + (level <= 1 ? std::string("Off (1x)") : std::to_string(level) + "x"), save());
        break;
    }
    case 8: {
        int f = static_cast<int>(s.filter);
        // With sharpening there are three filters to step through. Without it the choice only
        // flips between nearest and bilinear, whichever the direction, and any other stored filter
        // becomes nearest.
        if (b_.sharpeningAvailable) f = ((f + d + 3) % 3 + 3) % 3;
        else f = (f == HostDisplayFilterMode::nearest) ? HostDisplayFilterMode::bilinear : HostDisplayFilterMode::nearest;
        s.filter = static_cast<HostDisplayFilterMode>(f);
        host.applyDisplayFilter(s.filter);
        updateTitle();
        show(std::string("Filter: ") + displayFilterName(f, b_.sharpeningAvailable), save());
        break;
    }
    case 9: {
        s.frameInterpMode = ((s.frameInterpMode + d + 3) % 3 + 3) % 3;
        const bool on = s.frameInterpMode != 0 && !b_.headless;
        rt.setBackendFrameInterp(on);
        host.raiseSharedImageSetup();
        host.invalidateFlow();
        if (s.frameInterpMode == 0) host.releaseFlowResources();
        show(std::string("Frame Interp: ") + frameInterpDisplayName(s.frameInterpMode), save());
        break;
    }
    case 10:
        s.vsync = !s.vsync;
        if (host.windowReady()) host.setVsyncFlag(s.vsync);
        swapInterval();
        show(std::string("VSync: ") + (s.vsync ? "On" : "Off (VRR/FreeSync)"), save());
        break;
    case 11: {
        const std::vector<int> caps(std::begin(kFpsCaps), std::end(kFpsCaps));
        s.fpsCap = caps[stepIndex(indexOf(caps, s.fpsCap), d, static_cast<int>(caps.size()))];
        swapInterval();
        show("FPS Cap: " + (s.fpsCap > 0 ? std::to_string(s.fpsCap) : std::string("Uncapped")), save());
        break;
    }
    case 12:
        // Touching the volume also ends a mute, even when the clamp leaves the number unchanged at
        // 0 or 100.
        s.muted = false;
        s.volume = std::clamp(s.volume + 5 * d, 0, 100);
        applyVolume();
        show("Volume: " + std::to_string(s.volume) + "%", save());
        break;
    case 13:
        s.muteUnfocused = !s.muteUnfocused;
        applyVolume();
        show(std::string("Mute Unfocused: ") + onOff(s.muteUnfocused), save());
        break;
    case 14:
        s.pauseUnfocused = !s.pauseUnfocused;
        // When the option is turned off during a pause marked in focusPaused, that pause is lifted
        // here too. A pause without the mark is left alone.
        if (!s.pauseUnfocused && b_.focusPaused && *b_.focusPaused) {
            *b_.focusPaused = false;
            rt.setPaused(false);
            host.invalidateFlow();
        }
        show(std::string("Pause Unfocused: ") + onOff(s.pauseUnfocused), save());
        break;
    case 15: {
        const int speed = s.fastForwardSpeed == 3 ? 2 : 3;
        s.fastForwardSpeed = speed;
        // While fast-forward runs the new speed applies at once.
        rt.setFastForward(rt.fastForward(), speed);
        show("Fast-Forward Speed: " + std::to_string(speed) + "x", save());
        break;
    }
    case 16:
        s.sharpness = std::clamp(s.sharpness + 4 * d, 0, 100);
        show("CAS Sharpness: " + std::to_string(s.sharpness) + "%", save());
        break;
    case 17:
        s.dither = !s.dither;
        show(std::string("Deband Dither: ") + onOff(s.dither), save());
        break;
    case 18: {
        // Gamma is stepped in whole twentieths, from 16 to 26, which is 0.80 to 1.30. Rounding to
        // an integer first stops small float errors from building up: 1.00 is 20, one up is 21,
        // stored as 1.05.
        const long steps = std::clamp(std::lround(s.gamma * 20.0f) + d, 16L, 26L);
        s.gamma = static_cast<float>(steps) / 20.0f;
        show("Display Gamma: " + formatFixed("%.2f", s.gamma), save());
        break;
    }
    case 19:
        s.postFx = ((s.postFx + d + 3) % 3 + 3) % 3;
        show(std::string("Post-FX: ") + postFxDisplayName(s.postFx), save());
        break;
    case 20:
        selectedSlot = ((selectedSlot + d + 4) % 5 + 5) % 5 + 1;
        slotSummariesStale = true;
        // False because nothing is saved here: the slot lives in the overlay, not in the host
        // settings.
        show("Save State Slot: " + std::to_string(selectedSlot), false);
        break;
    // 1 asks for a save and 2 for a load, matching kRequestSave and kRequestLoad in the menu code.
    // Both close the menu.
    case 21: postSlotRequest(1); break;
    case 22: postSlotRequest(2); break;
    case 23: {
        const int preset = PadGetControlPreset() == 1 ? 0 : 1;
        PadSetControlPreset(preset);
        show(std::string("Controls: ") +
                 (preset == 1 ? "Modern KB+M (LMB=Atk, Wheel=L1/R1, Tab=Map)" : "Classic KB (WASD+ZXCV)"),
             save());
        break;
    }
    case 24:
        remapperOpen = true;
        remapSelection = 0;
        capturing = false;
        break;
    case 25:
        PadSetRumbleEnabled(!PadGetRumbleEnabled());
        show(std::string("Rumble: ") + onOff(PadGetRumbleEnabled()), save());
        break;
    case 26: {
        // Worked in whole percent in steps of 2, from 0 to 40: 0.15 is 15 and goes up to 17,
        // stored as 0.17.
        const long n = std::clamp(std::lround(rt.stickDeadzone() * 100.0f) + 2 * d, 0L, 40L);
        rt.setStickDeadzone(static_cast<float>(n) / 100.0f);
        show("Deadzone: " + std::to_string(n) + "%", save());
        break;
    }
    case 27:
        PadSetMouseCameraEnabled(!PadGetMouseCamera());
        show(std::string("Mouse Camera: ") + (PadGetMouseCamera() ? "Captured (F5/Esc to release)" : "Off (RMB Hold)"),
             save());
        break;
    case 28: {
        // Tenths in steps of 2, from 0.2 to 3.0. The capture state and Y inversion are passed back
        // unchanged because the setter takes the three together.
        const long n = std::clamp(std::lround(PadGetMouseSensitivity() * 10.0f) + 2 * d, 2L, 30L);
        PadSetMouseCamera(PadGetMouseCamera(), static_cast<float>(n) / 10.0f, PadGetMouseInvertY());
        show("Mouse Sens: " + formatFixed("%.1fx", PadGetMouseSensitivity()), save());
        break;
    }
    case 29:
        PadSetMouseCamera(PadGetMouseCamera(), PadGetMouseSensitivity(), !PadGetMouseInvertY());
        show(std::string("Mouse Invert Y: ") + onOff(PadGetMouseInvertY()), save());
        break;
    default: break;
    }
}

void SettingsOverlay::describeItem(int item, std::string& label, std::string& value, bool& isAction) const {
    // Positions must match the case numbers in both switches and the page ranges in
    // settingsPageFirstItem; a label added in the middle shifts those after it.
    static const char* const kLabels[kSettingsItemCount] = {
        "Aspect Ratio [F7]", "2D HUD Aspect", "Resolution", "Display Mode [F11]", "Internal Scale [F8]",
        "Hardware MSAA [F6]", "3D Mipmaps", "Anisotropic Filter", "Display Filter [F10]", "Frame Interp [Ctrl+F4]",
        "VSync", "Host FPS Cap [F9]", "Master Volume [F3]", "Mute When Unfocused", "Pause When Unfocused",
        "Fast-Forward Speed [F4]", "CAS Sharpness", "Deband Dither", "Display Gamma", "Post-FX", "Save State Slot",
        "Quick Save State [F1]", "Quick Load State [Shift+F1]", "Control Preset", "Customize Controls...",
        "Gamepad Rumble", "Analog Deadzone", "Mouse Camera [F5]", "Mouse Sensitivity", "Mouse Invert Y",
    };
    // Outputs are cleared first, so an unknown item or a missing runtime gives an empty row rather
    // than text left from the last call.
    label.clear();
    value.clear();
    isAction = false;
    if (item < 0 || item >= kSettingsItemCount || !b_.runtime) return;
    label = kLabels[item];
    // These three rows run something instead of holding a value: quick save, quick load and the
    // remapper. The menu ignores left and right on them.
    isAction = item == 21 || item == 22 || item == 24;
    PS2Runtime& rt = *b_.runtime;
    const HostLoopSettings& s = rt.hostSettings();

    switch (item) {
    case 0: value = aspectDisplayName(rt.aspectMode()); break;
    case 1: value = rt.hudAspectCorrection() ? "4:3 (Aspect-Correct)" : "Stretch"; break;
    case 2: {
        int ww = 0, wh = 0, mx = 0, my = 0, mw = 0, mh = 0;
        if (b_.host) b_.host->windowSize(ww, wh);
        const bool native = b_.host && b_.host->currentMonitor(mx, my, mw, mh) && ww == mw && wh == mh;
        value = formatResolutionLabel(ww, wh, native);
        break;
    }
    case 3: value = s.fullscreen ? "Borderless Fullscreen" : "Windowed"; break;
    case 4:
    case 5:
    case 7: {
        ActiveVulkanBackend& avb = activeVulkanBackend();
        std::lock_guard<std::mutex> lock(avb.mutex);
        GSVulkanBackend* backend = ownBackend(avb, &rt);
        if (!backend) value = "CPU (N/A)";
        else if (item == 4) value = scaleText(backend->renderScale(), backend->horizontalRenderScale());
        else {
            const int n = item == 5 ? backend->msaaSamples() : backend->anisotropy();
            value = n <= 1 ? std::string("Off (1x)") : std::to_string(n) + "x";
        }
        break;
    }
    case 6: value = !hasOwnBackend(&rt) ? "CPU (N/A)" : (rt.textureMipmaps() ? "On (Trilinear)" : "Off"); break;
    case 8: value = displayFilterName(static_cast<int>(s.filter), b_.sharpeningAvailable); break;
    case 9: value = frameInterpDisplayName(s.frameInterpMode); break;
    case 10: value = s.vsync ? "On" : "Off (VRR / FreeSync)"; break;
    case 11: value = s.fpsCap > 0 ? std::to_string(s.fpsCap) + " FPS" : std::string("Uncapped"); break;
    case 12:
        value = s.muted ? "Muted (" + std::to_string(s.volume) + "%)" : std::to_string(s.volume) + "%";
        break;
    case 13: value = onOff(s.muteUnfocused); break;
    case 14: value = onOff(s.pauseUnfocused); break;
    case 15:
        value = std::to_string(s.fastForwardSpeed) + "x";
        break;
    case 16: value = std::to_string(s.sharpness) + "%"; break;
    case 17: value = s.dither ? "On (IGN)" : "Off"; break;
    case 18: value = formatFixed("%.2f", s.gamma); break;
    case 19: value = postFxDisplayName(s.postFx); break;
    case 20: value = "Slot " + std::to_string(selectedSlot); break;
    case 21: value = "Save Slot " + std::to_string(selectedSlot) + " >"; break;
    case 22: value = "Load Slot " + std::to_string(selectedSlot) + " >"; break;
    case 23: value = PadGetControlPreset() == 1 ? "Modern KB+M" : "Classic KB"; break;
    case 24: {
        const size_t custom = serializePadBindings().size();
        value = custom ? std::to_string(custom) + " Custom >" : std::string("Open Remapper >");
        break;
    }
    case 25: value = onOff(PadGetRumbleEnabled()); break;
    case 26: value = std::to_string(std::lround(rt.stickDeadzone() * 100.0f)) + "%"; break;
    case 27: value = PadGetMouseCamera() ? "Captured" : "Off (RMB Hold)"; break;
    case 28: value = formatFixed("%.1fx", PadGetMouseSensitivity()); break;
    case 29: value = onOff(PadGetMouseInvertY()); break;
    default: break;
    }
}

// The harness's automatic opening of the menu lives here because it needs the overlay.
void autoTestOpenMenu(PS2Runtime& runtime, AutoTestState& state, SettingsOverlay* overlay) {
    // A null overlay leaves before a page is taken; a negative page means there is nothing to
    // open.
    if (!overlay) return;
    const int page = takeAutoTestMenuPage(runtime, state);
    if (page < 0) return;
    // openMenu clamps the page to 0..3, and missing options count as no remapper.
    overlay->openMenu(page, state.options && state.options->openRemapPage);
}
