/*
 * Lays out and paints the quick-settings panel, and works out the footer text and the status
 * badge. A frame starts at computeUiZoom, which turns the screen size into a smaller virtual size;
 * computePanelLayout then derives the panel's integer metrics from that size, and the rectangle
 * functions derive tabs, rows, cells and buttons from those metrics. The drawing code asks these
 * same functions for its positions, so hit tests that use them agree with what is on screen.
 * drawSettingsPanel picks the remapper, the slot browser or the item rows from the overlay state,
 * which it only reads. Rectangles are in virtual units, so the drawing belongs between beginUiZoom
 * and endUiZoom, and the mouse must first go through toVirtual.
 */
#include "host/settings_panel_draw.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "gs/vulkan/gs_vulkan_backend.h"
#include "system/host_loop_settings.h"
#include "host/settings_menu.h"
#include "host/settings_menu_items.h"
#include "host/settings_writer.h"
#include "input/pad_bindings.h"
#include "input/pad_host_poll.h"
#include "input/pad_menu.h"
#include "runtime/ps2_runtime.h"

namespace hl = hostlayer;

namespace {

// Layout is done in whole units and converted to float only here, which keeps edges on integer
// virtual coordinates.
hl::Rectangle rect(int x, int y, int w, int h) {
    return hl::Rectangle{static_cast<float>(x), static_cast<float>(y), static_cast<float>(w), static_cast<float>(h)};
}
// Each component is narrowed to eight bits, so arguments must lie in 0..255; a larger one would
// wrap, not saturate.
constexpr hl::Color rgba(int r, int g, int b, int a) {
    return hl::Color{static_cast<unsigned char>(r), static_cast<unsigned char>(g), static_cast<unsigned char>(b),
                     static_cast<unsigned char>(a)};
}

void text(const std::string& s, int x, int y, int size, hl::Color c) { hl::DrawText(s.c_str(), x, y, size, c); }
int width(const std::string& s, int size) { return hl::MeasureText(s.c_str(), size); }
// `right` is the edge where the text ends; the start is found by measuring at the same size it is
// drawn with.
void textRight(const std::string& s, int right, int y, int size, hl::Color c) { text(s, right - width(s, size), y, size, c); }
void textCentred(const std::string& s, hl::Rectangle r, int y, int size, hl::Color c) {
    text(s, static_cast<int>(r.x + (r.width - static_cast<float>(width(s, size))) / 2.0f), y, size, c);
}
// The fill goes first so that the outline stays visible on top of it; a thickness of 0 draws no
// outline.
void box(hl::Rectangle r, hl::Color fill, float thick, hl::Color outline) {
    hl::DrawRectangleRec(r, fill);
    if (thick > 0.0f) hl::DrawRectangleLinesEx(r, thick, outline);
}
// Footer lines shrink to size 11 when they would not fit at 13.
void footerLine(const std::string& s, int x, int y, int maxWidth, hl::Color c) {
    text(s, x, y, width(s, 13) > maxWidth ? 11 : 13, c);
}

// Labels are centred by hand in the tab, which starts at PY + 42 and is HH - 6 high. With HH 32
// the tab is 26 high and a label of size 15 starts 5 below its top, at PY + 47. The current tab's
// look wins over hover, and `mouseHits` false turns hover off altogether.
void drawTabs(const PanelLayout& l, int page, hl::Vector2 mouse, bool mouseHits) {
    const int labelY = (l.HH - 21) / 2 < 3 ? l.PY + 44 : l.PY + (l.HH - 21) / 2 + 42;
    for (int t = 0; t < kSettingsMenuPageCount; ++t) {
        const hl::Rectangle r = tabRect(l, t);
        const bool current = t == page;
        const bool hover = mouseHits && pointInRect(mouse, r);
        if (current) box(r, rgba(32, 108, 132, 240), 1.0f, rgba(115, 240, 255, 235));
        else box(r, hover ? rgba(24, 62, 82, 220) : rgba(14, 34, 48, 210), 1.0f, rgba(45, 110, 130, 180));
        textCentred(settingsTabTitle(t), r, labelY, 15, current ? hl::WHITE : rgba(175, 215, 225, 240));
    }
}

// Rows count from 0 within the page, and `selection` is such a row number, not an item number. The
// item asked for is the page's first item plus the row, so row 2 of a page that starts at item 12
// shows item 14.
void drawItems(const PanelLayout& l, const SettingsMenuState& m, const SettingsMenuItemSource& items) {
    const int count = settingsPageItemCount(l.page);
    for (int k = 0; k < count; ++k) {
        std::string label, value;
        bool action = false;
        items.describeItem(settingsPageFirstItem(l.page) + k, label, value, action);
        const hl::Rectangle r = itemRowRect(l, k);
        const bool selected = k == m.overlay.selection;
        if (selected) box(r, rgba(30, 96, 118, 220), 1.0f, rgba(110, 235, 250, 220));
        else if (k % 2 == 1) hl::DrawRectangleRec(r, rgba(16, 32, 44, 140));
        const int ty = itemTextY(l, k);
        text(label, l.PX + 20, ty, l.FS, selected ? hl::WHITE : rgba(195, 220, 230, 255));
        textRight(itemValueText(value, action), l.PX + l.PW - 22, ty, l.FS,
                  selected ? rgba(130, 255, 235, 255) : rgba(140, 215, 230, 255));
    }
}

// Paints the input cells in two columns of twelve, then the two buttons in a thirteenth row, then
// its own two footer lines; drawSettingsPanel therefore skips the common footer for this page.
void drawRemapper(const PanelLayout& l, const SettingsMenuState& m, const PanelFooterInfo& footer) {
    const SettingsOverlay& ov = m.overlay;
    if (ov.capturing)
        text("Press any Key, Mouse Button, or Wheel...  [Esc / Circle: Cancel]", l.PX + 16, l.PY + 45, 13,
             rgba(255, 230, 120, 255));
    else
        text("Click or Enter: Rebind  |  Del / Backspace / Right-Click: Reset Action", l.PX + 16, l.PY + 45, 13,
             rgba(150, 215, 225, 235));
    const int TS = l.RH < 24 ? 13 : 14;
    for (int i = 0; i < kPadInputCount; ++i) {
        const hl::Rectangle c = remapCellRect(l, i);
        // A cell that waits for input takes precedence over the selection colours, so the prompt
        // stands out even when the same cell is selected.
        const bool capturingThis = ov.capturing && m.captureInput == i;
        const bool selected = ov.remapSelection == i;
        if (capturingThis) box(c, rgba(110, 75, 20, 235), 1.5f, rgba(255, 220, 100, 255));
        else if (selected) box(c, rgba(30, 96, 118, 220), 1.0f, rgba(110, 235, 250, 220));
        else if ((i % 12) % 2 == 1) hl::DrawRectangleRec(c, rgba(16, 32, 44, 140));
        // Centres the text in the drawn cell, which is RH - 2 high. RH 28 gives (28 - 14) / 2 - 1
        // = 6 for size 14 in 26; RH 23 gives (23 - 14 + 1) / 2 - 1 = 4 for size 13 in 21.
        const int ty = static_cast<int>(c.y) + (l.RH - 14 + (l.RH < 24 ? 1 : 0)) / 2 - 1;
        text(remapInputLabel(i), static_cast<int>(c.x) + 8, ty, TS, selected ? hl::WHITE : rgba(195, 220, 230, 255));
        const int right = static_cast<int>(c.x + c.width) - 8;
        if (capturingThis) textRight("[Press Key...]", right, ty, TS, rgba(255, 240, 140, 255));
        else
            textRight(PadBindingText(i), right, ty, TS,
                      PadBindingIsCustom(i) ? rgba(140, 255, 185, 255) : rgba(140, 215, 230, 255));
    }
    const hl::Rectangle reset = remapCellRect(l, kRemapResetAll);
    const hl::Rectangle back = remapCellRect(l, kRemapBack);
    const bool r24 = ov.remapSelection == kRemapResetAll, r25 = ov.remapSelection == kRemapBack;
    box(reset, r24 ? rgba(120, 48, 56, 230) : rgba(48, 28, 34, 210), 1.0f,
        r24 ? rgba(255, 140, 145, 240) : rgba(130, 70, 80, 200));
    box(back, r25 ? rgba(30, 96, 118, 230) : rgba(20, 48, 64, 210), 1.0f,
        r25 ? rgba(110, 235, 250, 240) : rgba(50, 120, 140, 200));
    const int by = static_cast<int>(reset.y) + (l.RH - TS - 2) / 2;
    textCentred("Reset All to Preset", reset, by, TS, hl::WHITE);
    textCentred("< Back to Controls", back, by, TS, hl::WHITE);

    // The number of serialized entries is what the footer shows as the count of overrides.
    const size_t custom = serializePadBindings().size();
    std::string line1 = std::string("Active Preset: ") + (PadGetControlPreset() == 1 ? "Modern KB+M" : "Classic KB") +
                        "  |  Custom Overrides: " + std::to_string(custom) +
                        (footer.settingsSaved ? "  |  Auto-Saved to [controls]" : "  |  Save Off");
    text(line1, l.PX + 16, l.CT + l.LH + 10, 13, rgba(120, 225, 215, 235));
    text("Green = Custom Override  |  Blue = Preset Default  |  Gamepad buttons auto-mapped", l.PX + 16,
         l.CT + l.LH + 28, 13, rgba(170, 195, 210, 220));
}

struct ButtonLook {
    hl::Color fill, outline, label;
};
// Availability is tested before selection, so an unavailable button looks disabled even if
// selected. `action` indexes the tables directly and must be 0 (Load), 1 (Save) or 2 (Delete).
ButtonLook buttonLook(int action, bool selected, bool available) {
    if (!available) return {rgba(22, 30, 38, 165), rgba(52, 70, 82, 140), rgba(102, 122, 134, 175)};
    static const ButtonLook kSelected[3] = {
        {rgba(26, 118, 126, 240), rgba(125, 250, 240, 245), hl::WHITE},
        {rgba(32, 100, 138, 240), rgba(120, 235, 255, 245), hl::WHITE},
        {rgba(135, 44, 54, 240), rgba(255, 140, 145, 245), hl::WHITE}};
    static const ButtonLook kAvailable[3] = {
        {rgba(18, 52, 66, 220), rgba(56, 138, 152, 205), rgba(190, 242, 245, 245)},
        {rgba(20, 48, 68, 220), rgba(58, 128, 156, 205), rgba(195, 235, 248, 245)},
        {rgba(54, 26, 32, 215), rgba(140, 72, 82, 205), rgba(240, 185, 190, 240)}};
    return selected ? kSelected[action] : kAvailable[action];
}

// Draws the slot list on the left and the details of the selected slot on the right. Three states
// are told apart throughout: no file, a file that can be loaded, and a file that exists but cannot
// be loaded.
void drawSlotBrowser(const PanelLayout& l, const SettingsMenuState& m) {
    const SlotBrowserLayout s = computeSlotBrowserLayout(l);
    // Slots are numbered from 1 while the array starts at 0. The clamp keeps `selected - 1` a
    // valid index whatever the overlay holds.
    const int selected = std::clamp(m.overlay.selectedSlot, 1, kSlotCount);
    for (int slot = 1; slot <= kSlotCount; ++slot) {
        const SaveSlotEntry& info = m.slots[static_cast<size_t>(slot - 1)];
        const hl::Rectangle r = slotRowRect(l, s, slot);
        const int ty = slotTextY(l, s, slot);
        const bool sel = slot == selected;
        if (sel) box(r, rgba(30, 96, 118, 228), 1.5f, rgba(110, 235, 250, 235));
        else box(r, slot % 2 ? rgba(15, 31, 44, 190) : rgba(12, 25, 36, 190), 1.0f, rgba(42, 92, 112, 165));
        text("Slot " + std::to_string(slot), l.PX + 22, ty, 15, sel ? hl::WHITE : rgba(195, 222, 232, 255));
        const int right = static_cast<int>(r.x + r.width);
        // The badge takes the place of the size or state text on the selected row; that slot's
        // size is shown in the details pane instead.
        if (sel) {
            const int w = width("F1 Active", 11);
            const hl::Rectangle badge = rect(right - 6 - (w + 10), ty - 1, w + 10, 17);
            box(badge, rgba(20, 140, 155, 225), 1.0f, rgba(145, 255, 245, 235));
            text("F1 Active", static_cast<int>(badge.x) + 5, ty + 2, 11, rgba(235, 255, 255, 255));
        } else if (!info.exists) {
            textRight("Empty", right - 8, ty + 2, 12, rgba(115, 145, 160, 190));
        } else if (info.loadable) {
            textRight(formatByteSize(info.fileSize), right - 8, ty + 2, 12, rgba(135, 215, 225, 225));
        } else {
            textRight("Invalid", right - 8, ty + 2, 12, rgba(235, 125, 115, 230));
        }
        const int y2 = ty + s.secondLine;
        if (!info.exists) text("Empty Slot", l.PX + 22, y2, 12, rgba(125, 155, 170, 210));
        else if (info.loadable)
            text(formatSlotTime(info.createdAt, true), l.PX + 22, y2, 12,
                 sel ? rgba(185, 245, 250, 245) : rgba(145, 200, 215, 220));
        else text("Corrupt Save State", l.PX + 22, y2, 12, rgba(240, 140, 130, 235));
    }

    const SaveSlotEntry& info = m.slots[static_cast<size_t>(selected - 1)];
    const hl::Rectangle d = s.details;
    const int DX = static_cast<int>(d.x), DW = static_cast<int>(d.width);
    box(d, rgba(12, 28, 40, 225), 1.0f, rgba(55, 145, 165, 200));
    // The preview area keeps 10 units free on both sides and is never narrower than 60 or lower
    // than 56, so the fit below always works with positive sizes. For LH 308 on a tall screen AH
    // is 190: the area ends at CT + 204, 6 above the separator line at BY - 52 = CT + 210.
    const int AW = DW < 81 ? 60 : DW - 20;
    int AH = l.LH - 118 + (l.H < 560 ? 4 : 0);
    if (AH < 57) AH = 56;
    // A preview needs a texture id and a size of at least 1x1. Otherwise fitThumbnail gets 0x0,
    // falls back to its default shape, and a placeholder is drawn in that frame.
    const bool thumb = info.thumbnail.id != 0 && info.thumbnail.width >= 1 && info.thumbnail.height >= 1;
    const hl::Rectangle tb = fitThumbnail(static_cast<float>(DX + 10), static_cast<float>(l.CT + 14), AW, AH,
                                          thumb ? info.thumbnail.width : 0, thumb ? info.thumbnail.height : 0);
    hl::DrawRectangleRec(tb, rgba(6, 14, 22, 245));
    if (thumb) {
        hl::DrawTexturePro(info.thumbnail,
                           hl::Rectangle{0, 0, static_cast<float>(info.thumbnail.width),
                                         static_cast<float>(info.thumbnail.height)},
                           tb, hl::Vector2{}, 0.0f, hl::WHITE);
    } else {
        // The inner frame is inset by 8 on each side, with a minimum of 10 so that a small preview
        // cannot give it a negative size.
        const hl::Rectangle inner{tb.x + 8, tb.y + 8, std::max(10.0f, tb.width - 16), std::max(10.0f, tb.height - 16)};
        hl::DrawRectangleLinesEx(inner, 1.0f, rgba(40, 88, 108, 130));
        const char* title = !info.exists ? "Empty Slot" : info.loadable ? "No Thumbnail" : "Invalid Save State";
        const char* line = !info.exists ? "Click Save or press F1 in-game"
                           : info.loadable ? "Legacy state without preview"
                                           : "Corrupt or incompatible file";
        const int cy = static_cast<int>(tb.y + tb.height / 2);
        textCentred(title, tb, cy - 16 - 8, 17,
                    info.exists && !info.loadable ? rgba(240, 130, 120, 240) : rgba(150, 195, 210, 225));
        textCentred(line, tb, cy + 6, 12, rgba(115, 150, 168, 210));
    }
    hl::DrawRectangleLinesEx(tb, 1.5f, thumb ? rgba(85, 215, 235, 230) : rgba(50, 125, 145, 195));

    const int BY = s.BY;
    hl::DrawLine(DX + 10, BY - 52, DX + DW - 10, BY - 52, rgba(42, 102, 122, 165));
    text("Slot " + std::to_string(selected) + "  [F1 Active]", DX + 10, BY - 47, 15, rgba(175, 248, 255, 255));
    if (info.exists) textRight(formatByteSize(info.fileSize), DX + DW - 10, BY - 46, 14, rgba(140, 230, 220, 245));
    else textRight("--", DX + DW - 10, BY - 46, 14, rgba(120, 145, 160, 200));
    if (info.exists && info.loadable) {
        const std::string date = formatSlotTime(info.createdAt, false);
        text(date, DX + 10, BY - 27, 13, rgba(195, 225, 235, 240));
        const int dateW = width(date, 13);
        // The description shares a line with the date and is left out when fewer than 69 units
        // remain beside it. It is shortened from the end until it leaves 32 units free: 10 for
        // each margin and 12 between the two texts. Shortening stops at four bytes even if that is
        // still too wide.
        if (!info.description.empty() && DW - dateW >= 69) {
            std::string desc = info.description;
            while (desc.size() >= 5 && width(desc, 12) > DW - dateW - 32) desc.pop_back();
            textRight(desc, DX + DW - 10, BY - 26, 12, rgba(135, 200, 215, 215));
        }
    } else if (info.exists) {
        text("File cannot be loaded (corrupt or unsupported)", DX + 10, BY - 27, 12, rgba(240, 135, 125, 235));
    } else {
        text("No save state stored in this slot yet", DX + 10, BY - 27, 13, rgba(130, 165, 180, 215));
    }
    static const char* kLabels[3] = {"Load", "Save", "Delete"};
    const int labelSize = l.H < 560 ? 14 : 15;
    for (int a = 0; a < 3; ++a) {
        const hl::Rectangle b = slotButtonRect(s, a);
        // The chosen action is highlighted only if the selected slot allows it, so `slotAction`
        // may point at a button that currently shows as disabled.
        const bool available = isSlotActionAvailable(m.slots, selected, a);
        const bool sel = available && m.slotAction == a;
        const ButtonLook look = buttonLook(a, sel, available);
        box(b, look.fill, sel ? 1.5f : 1.0f, look.outline);
        textCentred(kLabels[a], b, BY + (s.BH - 15 + (l.H < 560 ? 1 : 0)) / 2, labelSize, look.label);
    }
}

}  // namespace

// Picks one of three fixed zoom steps from the height alone and divides both sides by it.
// 1920x1080 stays as it is, 2560x1440 becomes 1707x960 at 1.5, and 3840x2160 becomes 1920x1080 at
// 2.
UiZoom computeUiZoom(int screenWidth, int screenHeight) {
    UiZoom z;
    // A zero or negative height counts as 1 and a negative width as 0, so the virtual height is
    // never below 1.
    const int h = std::max(1, screenHeight);
    const int w = std::max(0, screenWidth);
    if (h < 1200) {
        z.zoom = 1.0f;
        z.width = w;
        z.height = h;
    } else if (h < 1800) {
        z.zoom = 1.5f;
        z.width = static_cast<int>(std::lround(w / 1.5));
        z.height = static_cast<int>(std::lround(h / 1.5));
    } else {
        z.zoom = 2.0f;
        z.width = static_cast<int>(std::lround(w * 0.5));
        z.height = static_cast<int>(std::lround(h * 0.5));
    }
    return z;
}

// Maps a point in screen pixels to the virtual units of the layout: at zoom 1.5 the point (1500,
// 900) becomes (1000, 600). The zoom must not be 0; computeUiZoom gives at least 1.
hl::Vector2 toVirtual(const UiZoom& zoom, hl::Vector2 p) {
    const float inv = 1.0f / zoom.zoom;
    return hl::Vector2{p.x * inv, p.y * inv};
}

// At zoom 1 no camera is needed and nothing is begun. The result must be handed to endUiZoom, so
// that EndMode2D is called exactly when BeginMode2D was.
bool beginUiZoom(const UiZoom& zoom) {
    if (zoom.zoom <= 1.01f) return false;
    hl::Camera2D camera;
    camera.zoom = zoom.zoom;
    hl::BeginMode2D(camera);
    return true;
}

void endUiZoom(bool begun) {
    if (begun) hl::EndMode2D();
}

// Derives all panel metrics from the virtual size. For 1920x1080 and a page of 12 items: RH 28, PW
// 660, HH 32, LH 336, PX 630, PY (1080 - 336 - 32 - 96) / 2 = 308, PH 464 and CT 380.
PanelLayout computePanelLayout(int W, int H, int page, bool remapPage, int itemCount) {
    PanelLayout l;
    l.W = W;
    l.H = H;
    l.page = page;
    l.remap = remapPage;
    // Lower screens get lower rows and smaller text so that the longest page still fits: at height
    // 480, 12 rows of 23 take 276.
    l.RH = H < 560 ? 23 : (H < 700 ? 26 : 28);
    l.FS = l.RH < 24 ? 14 : 16;
    // The width follows the screen between a floor and a ceiling, 540 to 700 for the remapper and
    // 440 to 660 for the other pages. On a screen narrower than the floor, PX turns negative and
    // the panel is cut off on both sides.
    if (remapPage) l.PW = std::min(W < 565 ? 540 : W - 24, 700);
    else l.PW = std::min(W < 469 ? 440 : W - 28, 660);
    l.HH = remapPage ? 26 : 32;
    // The remapper needs 12 rows of cells and one of buttons. Page 3 shows the slot browser, so
    // its height is a fixed 11 rows whatever its item count.
    l.N = remapPage ? 13 : (page == 3 ? 11 : std::max(0, itemCount));
    l.LH = l.N * l.RH;
    l.PX = (W - l.PW) / 2;
    // The 96 units outside header and rows are 40 above the list and 56 below it for the separator
    // and two footer lines. If less than 10 is left over, the panel is pinned 4 from the top, so
    // any excess runs off the bottom and not over the title.
    const int q = H - l.LH - l.HH - 96;
    l.PY = q < 10 ? 4 : q / 2;
    l.PH = l.HH + l.LH + 96;
    l.CT = l.PY + l.HH + 40;
    return l;
}

hl::Rectangle panelRect(const PanelLayout& l) { return rect(l.PX, l.PY, l.PW, l.PH); }
hl::Rectangle closeBoxRect(const PanelLayout& l) { return rect(l.PX + l.PW - 34, l.PY + 6, 26, 26); }
// The 38 units are two side margins of 10 and three gaps of 6 between four tabs. PW 660 gives tabs
// 155 wide, spaced 161 apart.
hl::Rectangle tabRect(const PanelLayout& l, int tab) {
    const int TW = (l.PW - 38) / 4;
    return rect(l.PX + 10 + tab * (TW + 6), l.PY + 42, TW, l.HH - 6);
}
hl::Rectangle itemRowRect(const PanelLayout& l, int row) { return rect(l.PX + 10, l.CT + row * l.RH, l.PW - 20, l.RH - 2); }
// Centres the text in the drawn row, which is 2 lower than RH to leave a gap: RH 28 and FS 16 give
// 6 - 1 = 5.
int itemTextY(const PanelLayout& l, int row) {
    const int half = (l.RH - l.FS) / 2;
    return l.CT + row * l.RH + (half < 4 ? 2 : half - 1);
}

// Indexes 0..23 fill the left column from top to bottom and then the right, so index 14 is column
// 1, row 2. The two button constants are handled first because they sit side by side in the
// thirteenth row instead of following that pattern.
hl::Rectangle remapCellRect(const PanelLayout& l, int index) {
    const int CW = (l.PW - 34) / 2;
    if (index == kRemapResetAll || index == kRemapBack) {
        const int y2 = l.CT + 12 * l.RH + 2;
        return rect(index == kRemapResetAll ? l.PX + 12 : l.PX + CW + 22, y2, CW, l.RH - 2);
    }
    const int column = index / 12, row = index % 12;
    return rect(l.PX + 12 + column * (CW + 10), l.CT + row * l.RH, CW, l.RH - 2);
}

// Splits the panel into a slot list and a details pane 12 units apart. The list is 38% of PW - 24,
// held within 196..240; with PW 660 it is 240, which leaves 384 for the details.
SlotBrowserLayout computeSlotBrowserLayout(const PanelLayout& l) {
    SlotBrowserLayout s;
    s.LW = std::clamp((l.PW * 38 - 912) / 100, 196, 240);
    // Five rows share the height left after four gaps of 5 and 4 units at top and bottom. LH 308
    // gives rows of 56 at a pitch of 61, so the last row ends at CT + 304, level with the details
    // pane.
    const int e = (l.LH - 28) / 5;
    if (e < 39) {
        s.rowHeight = 38;
        s.pitch = 43;
        s.secondLine = 15;
    } else {
        s.rowHeight = e;
        s.pitch = e + 5;
        s.secondLine = e - 23;
    }
    s.details = rect(l.PX + s.LW + 24, l.CT + 4, l.PW - s.LW - 36, l.LH - 8);
    // On low screens the buttons are 4 lower in height and start 4 further down, so their bottom
    // edge stays at CT + LH - 14 in both cases.
    s.BH = l.H < 560 ? 28 : 32;
    s.BY = l.CT + l.LH - 46 + (l.H < 560 ? 4 : 0);
    // The 36 units are two margins of 10 and two gaps of 8; a pane of 384 gives three buttons of
    // 116.
    s.BW = (static_cast<int>(s.details.width) - 36) / 3;
    return s;
}
// The row rectangle is derived from this text position by going 5 up, so the text and its row
// always move together.
int slotTextY(const PanelLayout& l, const SlotBrowserLayout& s, int slot) { return l.CT + 9 + (slot - 1) * s.pitch; }
hl::Rectangle slotRowRect(const PanelLayout& l, const SlotBrowserLayout& s, int slot) {
    return rect(l.PX + 12, slotTextY(l, s, slot) - 5, s.LW, s.rowHeight);
}
hl::Rectangle slotButtonRect(const SlotBrowserLayout& s, int action) {
    return rect(static_cast<int>(s.details.x) + 10 + action * (s.BW + 8), s.BY, s.BW, s.BH);
}

// Fits the picture to the full width first and, if that is too high, to the full height, then
// centres it, keeping the aspect ratio. In a 364x190 area a 640x448 texture would be about 255
// high, so it becomes about 271x190. Without a valid texture size the shape is 2:1, here 364x182.
hl::Rectangle fitThumbnail(float areaX, float areaY, int AW, int AH, int texWidth, int texHeight) {
    const float aspect = (texWidth >= 1 && texHeight >= 1) ? static_cast<float>(texWidth) / texHeight : 2.0f;
    float w = static_cast<float>(AW), h = static_cast<float>(AW) / aspect;
    if (h > static_cast<float>(AH)) {
        h = static_cast<float>(AH);
        w = aspect * static_cast<float>(AH);
    }
    return hl::Rectangle{areaX + (static_cast<float>(AW) - w) / 2.0f, areaY + (static_cast<float>(AH) - h) / 2.0f, w, h};
}

// The right and bottom edges are outside, so of two rectangles that touch, a point hits at most
// one.
bool pointInRect(hl::Vector2 p, hl::Rectangle r) {
    return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

// The left half of the value, with 12 extra units before it, steps back; everything else steps
// forward. For a value at 600 that is 80 wide, x from 588 up to but not including 640 gives -1,
// while 640 and beyond, and also anything left of 588, gives +1.
int valueClickDirection(float mouseX, int valueLeft, int valueWidth) {
    const float centre = static_cast<float>(valueLeft) + static_cast<float>(valueWidth) / 2.0f;
    return (mouseX >= static_cast<float>(valueLeft - 12) && mouseX < centre) ? -1 : +1;
}

// Uses the same measurement as the drawing, so value bounds computed with it match the text on
// screen.
TextMeasure defaultTextMeasure() {
    return [](const std::string& s, int size) { return hl::MeasureText(s.c_str(), size); };
}

// The arrows are part of the drawn string, so code that works out a value's width must measure
// this result and not the bare value.
std::string itemValueText(const std::string& value, bool isAction) { return isAction ? value : "< " + value + " >"; }

// Paints from back to front: the dimmed screen, the panel, the title bar, the page content, then
// the footer. `mouse` must already be in virtual units, since it is compared with layout
// rectangles.
void drawSettingsPanel(const SettingsMenuState& m, const SettingsMenuItemSource& items, const UiZoom& zoom,
                       hl::Vector2 mouse, const PanelFooterInfo& footer) {
    const SettingsOverlay& ov = m.overlay;
    if (!ov.menuOpen) return;
    // The clamped page, not the raw one, is used for the layout, the tabs and the content, so an
    // out-of-range number still gives one consistent page.
    const int page = std::clamp(ov.page, 0, kSettingsMenuPageCount - 1);
    const PanelLayout l = computePanelLayout(zoom.width, zoom.height, page, ov.remapperOpen, settingsPageItemCount(page));
    hl::DrawRectangle(0, 0, l.W, l.H, rgba(0, 6, 12, 136));
    const hl::Rectangle panel = panelRect(l);
    box(panel, rgba(10, 22, 32, 238), 2.0f, rgba(64, 210, 225, 220));
    hl::DrawRectangleRec(rect(l.PX, l.PY, l.PW, 38), rgba(16, 46, 62, 240));
    text(ov.remapperOpen ? "CUSTOMIZE CONTROLS  [Esc: Back]" : "QUICK SETTINGS  [F2]", l.PX + 16, l.PY + 10, 18,
         rgba(165, 245, 255, 255));
    const hl::Rectangle close = closeBoxRect(l);
    // While the remapper captures an input, hover highlights are off here and in the tabs.
    const bool hot = !ov.capturing && pointInRect(mouse, close);
    hl::DrawRectangleRec(close, hot ? rgba(180, 90, 65, 230) : rgba(40, 74, 94, 200));
    text("X", static_cast<int>(close.x) + 8, static_cast<int>(close.y) + 4, 17, hl::WHITE);

    if (ov.remapperOpen) {
        drawRemapper(l, m, footer);
    } else {
        drawTabs(l, page, mouse, !ov.capturing);
        if (page == 3) drawSlotBrowser(l, m);
        else drawItems(l, m, items);
    }
    hl::DrawLine(l.PX + 12, l.CT + l.LH + 3, l.PX + l.PW - 12, l.CT + l.LH + 3, rgba(50, 120, 140, 180));
    if (ov.remapperOpen) return;

    const std::string line1 = formatPanelFooterLine(footer);
    footerLine(line1, l.PX + 16, l.CT + l.LH + 9, l.PW - 32, rgba(120, 225, 215, 235));
    footerLine(page == 3 ? "Up/Down: Slot | Left/Right: Action | Enter/Cross: Run | Del: Delete | F2 / Select+R3 / PS: Close"
                         : "Q/E or L1/R1: Tabs | Arrows/Click: Adjust | F1/Shift+F1: Save/Load | F2 / Select+R3 / PS: Close",
               l.PX + 16, l.CT + l.LH + 28, l.PW - 32, rgba(170, 195, 210, 220));
}

// Joins the parts with " | " and leaves out those that do not apply, for example "Vulkan 2x 4xMSAA
// 16xAF | Zero-Copy GL | Interp:Auto+DepthGuide | HD:12/340 | Gamepad (USB) | Auto-Saved". Device
// kind 0 means no pad, 2 is Bluetooth, and other values read as USB.
std::string formatPanelFooterLine(const PanelFooterInfo& f) {
    std::string s;
    if (f.vulkan)
        s = "Vulkan " + std::to_string(f.renderScale) + "x " + std::to_string(f.msaaSamples) + "xMSAA " +
            std::to_string(f.anisotropy) + "xAF | " + (f.zeroCopy ? "Zero-Copy GL" : "CPU Present");
    else
        s = "CPU Software GS";
    if (f.frameInterpMode == 2) s += " | Interp:Auto";
    else if (f.frameInterpMode == 1) s += " | Interp:60";
    if (f.frameInterpMode != 0 && f.guidedFlow) s += "+DepthGuide";
    if (f.texturePack) s += " | HD:" + std::to_string(f.packHits) + "/" + std::to_string(f.packSize);
    if (f.deviceKind != 0)
        s += " | " + (f.deviceName.empty() ? std::string("Gamepad") : f.deviceName) +
             (f.deviceKind == 2 ? " (BT)" : " (USB)");
    if (f.dualSense) s += " | Sony HID";
    s += f.settingsSaved ? " | Auto-Saved" : " | Save Off";
    return s;
}

PanelFooterInfo defaultPanelFooterInfo() {
    PanelFooterInfo f;
    f.settingsSaved = !settingsSaveDisabled();
    return f;
}

PanelFooterInfo runningPanelFooterInfo(PS2Runtime& runtime, bool sharedImage, bool guidedFlow) {
    PanelFooterInfo f = defaultPanelFooterInfo();
    {
        ActiveVulkanBackend& avb = activeVulkanBackend();
        // The backend is read under its mutex and its values are copied into `f`; the lock ends
        // with this block, before the pad layer is queried. A backend that belongs to another
        // runtime, or none at all, leaves `vulkan` at its default.
        std::lock_guard<std::mutex> lock(avb.mutex);
        if (avb.runtime == &runtime && avb.backend) {
            const GSVulkanBackend& vk = *avb.backend;
            f.vulkan = true;
            f.renderScale = vk.renderScale();
            f.msaaSamples = vk.msaaSamples();
            f.anisotropy = vk.anisotropy();
            f.packSize = vk.texturePackSize();
            f.texturePack = !vk.texturePackDirectory().empty();
            f.packHits = vk.texturePackHitCount();
        }
    }
    // A shared image counts as zero-copy only when the Vulkan backend was found above.
    f.zeroCopy = f.vulkan && sharedImage;
    f.frameInterpMode = runtime.hostSettings().frameInterpMode;
    f.guidedFlow = guidedFlow;
    const PadHostDeviceDescription pad = PadHostDeviceInfo(0);
    if (pad.family != kPadFamilyNone) {
        f.deviceKind = pad.connection == 2 ? 2 : 1;
        f.deviceName = pad.name;
    }
    f.dualSense = PadDualSenseConnected();
    return f;
}

// Pause takes precedence when both flags are set. The box is the text width plus 20 and ends 12
// units from the right edge, so `W` must be the width of the coordinate space being drawn in.
void drawStatusBadge(int W, bool paused, bool fastForward, int speed) {
    if (!paused && !fastForward) return;
    const std::string s = paused ? std::string("PAUSED") : "FF " + std::to_string(speed) + "x";
    const int w = width(s, 16);
    box(rect(W - w - 32, 14, w + 20, 28), rgba(12, 26, 38, 215), 1.5f,
        paused ? rgba(240, 195, 80, 225) : rgba(90, 235, 215, 225));
    text(s, W - w - 22, 20, 16, paused ? rgba(255, 230, 150, 255) : rgba(165, 255, 235, 255));
}
