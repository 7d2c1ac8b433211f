#pragma once
// Drawing of the quick-settings panel (F2) over the game picture: the UI zoom for large
// screens, the panel's geometry, tab bar, item rows, the control remapper page, the
// save-slot browser and the footer, plus the PAUSED / fast-forward badge shown while the
// menu is closed. The geometry functions are pure so that the menu's mouse handling and
// the drawing use the very same hit areas.

#include <cstdint>
#include <functional>
#include <string>

#include "host/layer/host_layer.h"

class PS2Runtime;
struct SettingsMenuState;
class SettingsMenuItemSource;

// --- UI zoom -----------------------------------------------------------------------
// Below 1200 screen rows the overlay works in screen pixels; from 1200 the zoom is 1.5,
// from 1800 it is 2, and the virtual size is the screen size divided by the zoom.
struct UiZoom {
    float zoom = 1.0f;
    int width = 0;   // virtual pixels
    int height = 0;
};
UiZoom computeUiZoom(int screenWidth, int screenHeight);
hostlayer::Vector2 toVirtual(const UiZoom& zoom, hostlayer::Vector2 screen);
// Begins a 2D camera with the zoom when it is above 1.01 (the host loop does so only while
// the panel, a badge or a message is shown); true when one was begun, for endUiZoom.
bool beginUiZoom(const UiZoom& zoom);
void endUiZoom(bool begun);

// --- panel geometry (virtual pixels) -----------------------------------------------------
struct PanelLayout {
    int W = 0, H = 0;   // virtual screen
    int RH = 0, FS = 0; // row height, item font size
    int PW = 0, HH = 0; // panel width, header height
    int N = 0, LH = 0;  // row count, list height
    int PX = 0, PY = 0, PH = 0;
    int CT = 0;         // content top
    bool remap = false;
    int page = 0;
};
// `itemCount`: the number of items of the page (ignored on the remap and States pages).
PanelLayout computePanelLayout(int W, int H, int page, bool remapPage, int itemCount);

hostlayer::Rectangle panelRect(const PanelLayout& l);
hostlayer::Rectangle closeBoxRect(const PanelLayout& l);
hostlayer::Rectangle tabRect(const PanelLayout& l, int tab);
hostlayer::Rectangle itemRowRect(const PanelLayout& l, int row);
int itemTextY(const PanelLayout& l, int row);
// Remapper: cells of inputs 0..23, then button 24 "Reset All to Preset" and 25 "< Back".
hostlayer::Rectangle remapCellRect(const PanelLayout& l, int index);
// Slot browser: slot rows 1..5, the details box and the three action buttons 0..2.
struct SlotBrowserLayout {
    int LW = 0;                          // list width
    int rowHeight = 0, pitch = 0, secondLine = 0;
    hostlayer::Rectangle details;
    int BH = 0, BY = 0, BW = 0;
};
SlotBrowserLayout computeSlotBrowserLayout(const PanelLayout& l);
int slotTextY(const PanelLayout& l, const SlotBrowserLayout& s, int slot);
hostlayer::Rectangle slotRowRect(const PanelLayout& l, const SlotBrowserLayout& s, int slot);
hostlayer::Rectangle slotButtonRect(const SlotBrowserLayout& s, int action);
// The thumbnail box: AW x AW/aspect, or aspect*AH x AH when that is too high, centred in
// the area whose top-left is (areaX, areaY).
hostlayer::Rectangle fitThumbnail(float areaX, float areaY, int AW, int AH, int texWidth, int texHeight);

bool pointInRect(hostlayer::Vector2 p, hostlayer::Rectangle r);

// Direction of a left click on an adjustable row: -1 from 12 pixels left of the value
// text up to (not including) its centre, +1 anywhere else on the row.
int valueClickDirection(float mouseX, int valueLeft, int valueWidth);

// Text width at a font size; the default measures with the host layer's font.
using TextMeasure = std::function<int(const std::string& text, int fontSize)>;
TextMeasure defaultTextMeasure();

// Left edge of an item row's value text ("< value >" unless an action), right-aligned 22
// from the panel's right edge.
std::string itemValueText(const std::string& value, bool isAction);

// --- drawing ------------------------------------------------------------------------------
// What the footer shows that the panel cannot find out itself.
struct PanelFooterInfo {
    bool vulkan = false;  // false: "CPU Software GS"
    int renderScale = 1, msaaSamples = 1, anisotropy = 1;
    bool zeroCopy = false;  // this iteration's picture came from the shared image
    int frameInterpMode = 0;
    bool guidedFlow = false;
    bool texturePack = false;
    uint64_t packHits = 0, packSize = 0;
    int deviceKind = 0;      // port 0's host pad: 0 none, 1 USB, 2 Bluetooth
    std::string deviceName;  // "Gamepad" when empty
    bool dualSense = false;
    bool settingsSaved = true;  // false: "Save Off"
};
// The first footer line of pages 0..3.
std::string formatPanelFooterLine(const PanelFooterInfo& info);
// The footer of the running system: settings are off under LUMBREL_HEADLESS or
// LUMBREL_NO_SAVE_SETTINGS; the rest stays at the CPU defaults for the caller to fill.
PanelFooterInfo defaultPanelFooterInfo();
// The footer of this iteration: the defaults, the Vulkan backend's figures when this
// runtime owns one (read under the ActiveVulkanBackend mutex), the interpolation mode,
// port 0's host pad and the DualSense reader.
PanelFooterInfo runningPanelFooterInfo(PS2Runtime& runtime, bool sharedImage, bool guidedFlow);

// Draws the open panel for this iteration (between BeginDrawing and EndDrawing, inside
// the UI zoom). The menu's mouse and key handling has already run.
void drawSettingsPanel(const SettingsMenuState& menu, const SettingsMenuItemSource& items, const UiZoom& zoom,
                       hostlayer::Vector2 mouseVirtual, const PanelFooterInfo& footer);

// The closed-menu badge: "PAUSED", else "FF " + speed + "x"; nothing when neither.
void drawStatusBadge(int virtualWidth, bool paused, bool fastForward, int speed);
