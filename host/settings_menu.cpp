/*
 * Runs one frame of the quick-settings panel: input becomes navigation, then changes to the shared
 * overlay state and calls on the item source and the services. SettingsMenu::update reads the
 * window and pad into a SettingsMenuInput and hands it to updateSettingsMenu, which serves a
 * running capture first, then keys and pad, then the mouse. Save-slot summaries are cached in
 * SettingsMenuState and reread only when the overlay's stale mark is set. update must run before
 * draw, because draw reuses the zoom and mouse position of the last update.
 */
#include "host/settings_menu.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "host/osd_messages.h"
#include "host/save_slot_browser.h"
#include "host/settings_menu_items.h"
#include "input/pad_bindings.h"
#include "runtime/ps2_runtime.h"

namespace hl = hostlayer;

namespace {

constexpr const char* kTabTitles[kSettingsMenuPageCount] = {"Display", "Audio & FX", "Controls", "States"};
constexpr const char* kInputLabels[kPadInputCount] = {
    "D-Pad Up", "D-Pad Down", "D-Pad Left", "D-Pad Right", "Square", "Cross", "Circle", "Triangle",
    "L1", "R1", "L2", "R2", "Start", "Select", "L3", "R3",
    "L-Stick Up", "L-Stick Down", "L-Stick Left", "L-Stick Right",
    "R-Stick Up", "R-Stick Down", "R-Stick Left", "R-Stick Right"};

// The save-state mailbox's operation numbers (as the hot keys post them).
constexpr int kRequestSave = 1;
constexpr int kRequestLoad = 2;

// Slots are numbered from 1 while the summaries array starts at 0, so the clamp keeps slot - 1 a
// valid index: 0 becomes slot 1 and 9 becomes slot 5.
int clampSlot(int slot) { return std::clamp(slot, 1, kSlotCount); }

const SaveSlotEntry& slotInfo(const SettingsMenuState& m, int slot) {
    return m.slots[static_cast<size_t>(clampSlot(slot) - 1)];
}

std::string withSaved(std::string text, bool saved) { return saved ? text + " (Saved)" : text; }

// Directional intent of this frame from keys and the pad.
struct Nav {
    bool up = false, down = false, left = false, right = false;
    bool confirm = false, erase = false, prevTab = false, nextTab = false, cancel = false;
};

// An unfocused window yields an empty Nav, so neither keys nor pad buttons steer the menu while
// another window is in front.
Nav readNav(const SettingsMenuInput& in) {
    Nav n;
    if (!in.focused) return n;
    n.up = in.pressed(hl::KEY_UP) || in.pressed(hl::KEY_W) || in.pad.up;
    n.down = in.pressed(hl::KEY_DOWN) || in.pressed(hl::KEY_S) || in.pad.down;
    n.left = in.pressed(hl::KEY_LEFT) || in.pressed(hl::KEY_A) || in.pad.left;
    n.right = in.pressed(hl::KEY_RIGHT) || in.pressed(hl::KEY_D) || in.pad.right;
    // Enter counts only without Alt, so an Alt+Enter press does not also activate the selected
    // row.
    n.confirm = in.pressed(hl::KEY_SPACE) || (in.pressed(hl::KEY_ENTER) && !in.altDown) || in.pad.cross;
    n.erase = in.pressed(hl::KEY_DELETE) || in.pressed(hl::KEY_BACKSPACE);
    const bool tab = in.pressed(hl::KEY_TAB);
    n.prevTab = in.pressed(hl::KEY_Q) || in.pressed(hl::KEY_LEFT_BRACKET) || in.pad.l1 || (tab && in.shiftDown);
    n.nextTab = in.pressed(hl::KEY_E) || in.pressed(hl::KEY_RIGHT_BRACKET) || in.pad.r1 || (tab && !in.shiftDown);
    n.cancel = in.pad.circle;
    return n;
}

// The 24 inputs form two columns, 0..11 and 12..23, with Reset All ending the first and Back
// ending the second. Up wraps inside its column: 0 goes to 24, 24 to 11, 12 to 25 and 25 to 23.
int remapUp(int s) {
    if (s == kRemapResetAll) return 11;
    if (s == kRemapBack) return 23;
    if (s == 0) return kRemapResetAll;
    if (s == 12) return kRemapBack;
    return s - 1;
}
// The inverse of remapUp. 11 and 23 must be caught before the plain s + 1, or 11 would run on into
// the second column and 23 would land on Reset All.
int remapDown(int s) {
    if (s == 11) return kRemapResetAll;
    if (s == 23) return kRemapBack;
    if (s == kRemapResetAll) return 0;
    if (s == kRemapBack) return 12;
    return s + 1;
}
int remapSide(int s) {
    if (s == kRemapResetAll) return kRemapBack;
    if (s == kRemapBack) return kRemapResetAll;
    return s < 12 ? s + 12 : s - 12;
}

void resetOneBinding(SettingsMenuState& m, SettingsMenuServices& sv, int input) {
    PadResetBinding(input);
    const bool saved = sv.saveSettings();
    sv.showMessage(withSaved(std::string("Reset ") + remapInputLabel(input), saved), true);
}

void resetAllBindings(SettingsMenuServices& sv) {
    PadResetAllBindings();
    const bool saved = sv.saveSettings();
    sv.showMessage(withSaved("Controls reset to preset", saved), true);
}

// Only arms the capture. updateSettingsMenu leaves right after the keys once it is armed, so the
// press that started it is not taken as the new binding; serveCapture starts looking on the next
// frame.
void startCapture(SettingsMenuState& m, int input) {
    m.overlay.capturing = true;
    m.captureInput = input;
}

void remapConfirm(SettingsMenuState& m, SettingsMenuServices& sv, int sel) {
    if (sel >= 0 && sel < kPadInputCount) startCapture(m, sel);
    else if (sel == kRemapResetAll) resetAllBindings(sv);
    else if (sel == kRemapBack) {
        m.overlay.remapperOpen = false;
        m.overlay.capturing = false;
    }
}

// The capture runs regardless of focus, but losing focus ends it without a change.
void serveCapture(SettingsMenuState& m, SettingsMenuServices& sv, const SettingsMenuInput& in) {
    if (!in.focused) {
        m.overlay.capturing = false;
        return;
    }
    PadBinding binding;
    bool escape = false;
    const bool got = PadCaptureHostInput(in.capture, binding, escape);
    // Escape and the pad's circle end the capture with the old binding kept. They are tested
    // before got, so a cancelling press is never stored.
    if (escape || in.pad.circle) {
        m.overlay.capturing = false;
        return;
    }
    if (!got) return;
    const std::string name = PadBindingName(binding);
    const int input = std::clamp(m.captureInput, 0, kPadInputCount - 1);
    PadSetBindingText(input, name);
    m.overlay.capturing = false;
    const bool saved = sv.saveSettings();
    sv.showMessage(withSaved(std::string(remapInputLabel(input)) + " -> " + name, saved), true);
}

// The mark is cleared after the refresh, so the slot files are read once per change and not on
// each frame the States page is open.
void refreshIfStale(SettingsMenuState& m, SettingsMenuServices& sv) {
    if (!m.overlay.slotSummariesStale) return;
    sv.refreshSlots(m.slots);
    m.overlay.slotSummariesStale = false;
}

// Steps round the three actions and skips those the slot does not allow. On an empty slot only
// Save is available, so a step right from Save passes Delete and Load and comes back to Save.
void cycleSlotAction(SettingsMenuState& m, int step) {
    int a = m.slotAction;
    for (int tries = 0; tries < 3; ++tries) {
        // The second % 3 is needed because C++ keeps the sign: Load with step -1 gives -1, then 2,
        // which is Delete.
        a = ((a + step) % 3 + 3) % 3;
        if (isSlotActionAvailable(m.slots, m.overlay.selectedSlot, a)) {
            m.slotAction = a;
            return;
        }
    }
}

void changeSelectedItem(SettingsMenuState& m, SettingsMenuItemSource& items, int row, int direction) {
    items.changeItem(settingsPageFirstItem(m.overlay.page) + row, direction);
}

bool selectedIsAction(const SettingsMenuState& m, const SettingsMenuItemSource& items, int row) {
    std::string label, value;
    bool action = false;
    items.describeItem(settingsPageFirstItem(m.overlay.page) + row, label, value, action);
    return action;
}

void keysOnRemapper(SettingsMenuState& m, SettingsMenuServices& sv, const Nav& n) {
    int& sel = m.overlay.remapSelection;
    sel = std::clamp(sel, 0, kRemapBack);
    if (n.up) sel = remapUp(sel);
    if (n.down) sel = remapDown(sel);
    if (n.left || n.right) sel = remapSide(sel);
    if (n.erase && sel < kPadInputCount) resetOneBinding(m, sv, sel);
    if (n.confirm) remapConfirm(m, sv, sel);
}

void keysOnStates(SettingsMenuState& m, SettingsMenuServices& sv, const Nav& n) {
    int& slot = m.overlay.selectedSlot;
    slot = clampSlot(slot);
    if (n.up) {
        // Slots run 1..5, so moving up from 1 gives 4 % 5 + 1 = 5 and from 3 gives 6 % 5 + 1 = 2.
        // The new slot may not allow the highlighted action, hence the fix after the move.
        slot = ((slot + 3) % kSlotCount) + 1;
        fixSlotAction(m, slot);
    }
    if (n.down) {
        slot = (slot % kSlotCount) + 1;
        fixSlotAction(m, slot);
    }
    if (n.left) cycleSlotAction(m, -1);
    if (n.right) cycleSlotAction(m, +1);
    // Delete works from the keyboard whatever action is highlighted. The return keeps a confirm
    // pressed in the same frame from running on the slot just emptied.
    if (n.erase && isSlotActionAvailable(m.slots, slot, kSlotDelete)) {
        runSlotAction(m, sv, kSlotDelete);
        return;
    }
    if (n.confirm) runSlotAction(m, sv, m.slotAction);
}

void keysOnItems(SettingsMenuState& m, SettingsMenuItemSource& items, const Nav& n) {
    const int count = settingsPageItemCount(m.overlay.page);
    if (count <= 0) return;
    int& sel = m.overlay.selection;
    sel = std::clamp(sel, 0, count - 1);
    if (n.up) sel = (sel + count - 1) % count;
    if (n.down) sel = (sel + 1) % count;
    // Action rows react only to confirm, so left or right cannot trigger a quick save by accident.
    if ((n.left || n.right) && !selectedIsAction(m, items, sel)) {
        if (n.left) changeSelectedItem(m, items, sel, -1);
        if (n.right && m.overlay.menuOpen) changeSelectedItem(m, items, sel, +1);
    }
    if (n.confirm && m.overlay.menuOpen) changeSelectedItem(m, items, sel, +1);
}

// Mouse on the open panel; false when the click closed the menu.
bool mouseOnPanel(SettingsMenuState& m, SettingsMenuItemSource& items, SettingsMenuServices& sv,
                  const SettingsMenuInput& in, const TextMeasure& measure) {
    SettingsOverlay& ov = m.overlay;
    const int page = std::clamp(ov.page, 0, kSettingsMenuPageCount - 1);
    const PanelLayout l =
        computePanelLayout(in.zoom.width, in.zoom.height, page, ov.remapperOpen, settingsPageItemCount(page));
    const hl::Vector2 p = in.mouse;
    // The close box and a click outside the panel come before the rest, so they also work while
    // the remapper is shown.
    if (in.leftPressed && (pointInRect(p, closeBoxRect(l)) || !pointInRect(p, panelRect(l)))) {
        ov.closeMenu();
        return false;
    }
    if (ov.remapperOpen) {
        for (int i = 0; i <= kRemapBack; ++i) {
            if (!pointInRect(p, remapCellRect(l, i))) continue;
            // Hover moves the selection only when the mouse was used this frame; otherwise a
            // resting pointer would pull it back after each key press.
            if (in.mouseActive) ov.remapSelection = i;
            if (in.leftPressed) remapConfirm(m, sv, i);
            else if (in.rightPressed && i < kPadInputCount) resetOneBinding(m, sv, i);
            break;
        }
        return true;
    }
    for (int t = 0; t < kSettingsMenuPageCount; ++t) {
        if (in.leftPressed && pointInRect(p, tabRect(l, t))) {
            selectSettingsPage(m, sv, t);
            return true;
        }
    }
    if (page == 3) {
        const SlotBrowserLayout s = computeSlotBrowserLayout(l);
        for (int slot = 1; slot <= kSlotCount; ++slot) {
            // Clicking a row only selects the slot. Rows are tested before the buttons, so a
            // button is checked against the slot that is selected now.
            if ((in.mouseActive || in.leftPressed) && pointInRect(p, slotRowRect(l, s, slot))) {
                ov.selectedSlot = slot;
                fixSlotAction(m, slot);
            }
        }
        for (int a = 0; a < 3; ++a) {
            if (!pointInRect(p, slotButtonRect(s, a)) || !isSlotActionAvailable(m.slots, ov.selectedSlot, a)) continue;
            if (in.mouseActive) m.slotAction = a;
            if (in.leftPressed) runSlotAction(m, sv, a);
        }
        return ov.menuOpen;
    }
    const int count = settingsPageItemCount(page);
    for (int k = 0; k < count; ++k) {
        if (!pointInRect(p, itemRowRect(l, k))) continue;
        if (in.mouseActive) ov.selection = k;
        std::string label, value;
        bool action = false;
        items.describeItem(settingsPageFirstItem(page) + k, label, value, action);
        if (in.leftPressed) {
            int dir = +1;
            // On a value row the click position decides the direction. The text ends 22 virtual
            // pixels inside the panel's right edge, so with PX 100, PW 600 and a width of 80 its
            // left edge is 100 + 600 - 22 - 80 = 598.
            if (!action) {
                const std::string shown = itemValueText(value, false);
                const int fs = l.FS;
                const int w = measure(shown, fs);
                const int left = l.PX + l.PW - 22 - w;
                dir = valueClickDirection(p.x, left, w);
            }
            changeSelectedItem(m, items, k, dir);
        } else if (in.rightPressed && !action) {
            changeSelectedItem(m, items, k, -1);
        }
        break;
    }
    // A changed item may have closed the menu, as the quick save and load rows do, so the flag is
    // read again.
    return ov.menuOpen;
}

}  // namespace

const char* settingsTabTitle(int page) {
    return (page >= 0 && page < kSettingsMenuPageCount) ? kTabTitles[page] : "";
}

const char* remapInputLabel(int input) { return (input >= 0 && input < kPadInputCount) ? kInputLabels[input] : ""; }

void unloadSlotThumbnails(SaveSlotSummaries& slots) {
    for (SaveSlotEntry& slot : slots) {
        if (slot.thumbnail.id != 0) hostlayer::UnloadTexture(slot.thumbnail);
        slot.thumbnail = hostlayer::Texture{};
    }
}

bool isSlotActionAvailable(const SaveSlotSummaries& slots, int slot, int action) {
    const SaveSlotEntry& s = slots[static_cast<size_t>(clampSlot(slot) - 1)];
    switch (action) {
    case kSlotLoad: return s.exists && s.loadable;
    case kSlotSave: return true;
    case kSlotDelete: return s.exists;
    default: return false;
    }
}

void fixSlotAction(SettingsMenuState& m, int slot) {
    if (isSlotActionAvailable(m.slots, slot, m.slotAction)) return;
    const SaveSlotEntry& s = slotInfo(m, slot);
    m.slotAction = (s.exists && s.loadable) ? kSlotLoad : kSlotSave;
}

std::string formatByteSize(uint64_t n) {
    char buf[64];
    if (n < 1024) std::snprintf(buf, sizeof buf, "%" PRIu64 " B", n);
    else if (n < 1024ull * 1024ull) std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
    else std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
    return buf;
}

std::string formatSlotTime(int64_t seconds, bool shortForm) {
    if (seconds == 0) return "Unknown time";
    const std::time_t t = static_cast<std::time_t>(seconds);
    // A time_t narrower than 64 bits would cut the value; the round trip catches that instead of
    // showing a wrong date.
    if (static_cast<int64_t>(t) != seconds) return "Unknown time";
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return "Unknown time";
    char buf[64];
    const long long year = static_cast<long long>(tm.tm_year) + 1900;
    if (shortForm)
        std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min);
    else
        std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Each start is the sum of the item counts before it: 12, then 12 + 11 = 23. Both page functions
// must change together with the item numbers in SettingsOverlay. Page 3 has no items, so it gives
// 0 here and a count of 0.
int settingsPageFirstItem(int page) {
    switch (page) {
    case 0: return 0;
    case 1: return 12;
    case 2: return 23;
    default: return 0;
    }
}

int settingsPageItemCount(int page) {
    switch (page) {
    case 0: return 12;
    case 1: return 11;
    case 2: return 7;
    default: return 0;
    }
}

void OverlayItemSource::describeItem(int item, std::string& label, std::string& value, bool& isAction) const {
    overlay_.describeItem(item, label, value, isAction);
}
void OverlayItemSource::changeItem(int item, int direction) { overlay_.changeItem(item, direction); }

bool OverlayMenuServices::saveSettings() {
    const SettingsMenuBindings& b = overlay_.bindings();
    if (!b.host || !b.runtime) return false;
    return b.host->saveSettings(*b.runtime);
}

void OverlayMenuServices::showMessage(const std::string& text, bool ok) {
    if (overlay_.bindings().osd) showOsdMessage(*overlay_.bindings().osd, text, ok);
}

void OverlayMenuServices::refreshSlots(SaveSlotSummaries& slots) {
    PS2Runtime* rt = overlay_.bindings().runtime;
    if (!rt) {
        // The textures are unloaded before the array is overwritten, because their ids would
        // otherwise be lost while they are still allocated.
        unloadSlotThumbnails(slots);
        slots = SaveSlotSummaries{};
        return;
    }
    refreshSaveSlotList(slots, *rt);
}

void OverlayMenuServices::postSlotRequest(int slot, int action) {
    PS2Runtime* rt = overlay_.bindings().runtime;
    if (!rt) return;
    rt->postSaveStateRequest(action == kSlotLoad ? kRequestLoad : kRequestSave, rt->saveStateSlotPath(slot));
}

bool OverlayMenuServices::deleteSlot(int slot) {
    PS2Runtime* rt = overlay_.bindings().runtime;
    if (!rt) return false;
    std::error_code ec;
    // The error_code form does not throw on file errors, and remove returns false when there was
    // no file, so a missing file counts as a failure too.
    return std::filesystem::remove(rt->saveStateSlotPath(slot), ec) && !ec;
}

bool SettingsMenuInput::pressed(int key) const {
    return std::find(keysPressed.begin(), keysPressed.end(), key) != keysPressed.end();
}

SettingsMenuInput readSettingsMenuInput(const PadMenuInput& pad) {
    SettingsMenuInput in;
    const bool ready = hl::IsWindowReady();
    in.focused = ready && hl::IsWindowFocused();
    in.pad = pad;
    // A window that is not ready gives a size of 0 by 0, and the keys and mouse below keep their
    // defaults.
    in.zoom = computeUiZoom(ready ? hl::GetScreenWidth() : 0, ready ? hl::GetScreenHeight() : 0);
    if (ready) {
        for (int key = 1; key < hl::MAX_KEYBOARD_KEYS; ++key)
            if (hl::IsKeyPressed(key)) in.keysPressed.push_back(key);
        in.shiftDown = hl::IsKeyDown(hl::KEY_LEFT_SHIFT) || hl::IsKeyDown(hl::KEY_RIGHT_SHIFT);
        in.altDown = hl::IsKeyDown(hl::KEY_LEFT_ALT) || hl::IsKeyDown(hl::KEY_RIGHT_ALT);
        // The panel is laid out in virtual pixels, so the window position is converted once here
        // and the hit tests need no scaling.
        in.mouse = toVirtual(in.zoom, hl::GetMousePosition());
        in.leftPressed = hl::IsMouseButtonPressed(hl::MOUSE_BUTTON_LEFT);
        in.rightPressed = hl::IsMouseButtonPressed(hl::MOUSE_BUTTON_RIGHT);
        const hl::Vector2 d = hl::GetMouseDelta();
        in.mouseActive = d.x != 0.0f || d.y != 0.0f || in.leftPressed || in.rightPressed;
        for (int b = 0; b < 5; ++b) in.capture.mousePressed[b] = hl::IsMouseButtonPressed(b);
        in.capture.wheel = hl::GetMouseWheelMove();
    }
    in.capture.windowReady = ready;
    in.capture.focused = in.focused;
    in.capture.keysPressed = in.keysPressed;
    return in;
}

void selectSettingsPage(SettingsMenuState& m, SettingsMenuServices& sv, int page) {
    SettingsOverlay& ov = m.overlay;
    ov.page = ((page % kSettingsMenuPageCount) + kSettingsMenuPageCount) % kSettingsMenuPageCount;
    ov.selection = 0;
    if (ov.page == 3) {
        refreshIfStale(m, sv);
        m.slotAction = isSlotActionAvailable(m.slots, ov.selectedSlot, kSlotLoad) ? kSlotLoad : kSlotSave;
    }
}

void runSlotAction(SettingsMenuState& m, SettingsMenuServices& sv, int action) {
    SettingsOverlay& ov = m.overlay;
    const int slot = clampSlot(ov.selectedSlot);
    if (!isSlotActionAvailable(m.slots, slot, action)) return;
    if (action == kSlotLoad || action == kSlotSave) {
        sv.postSlotRequest(slot, action);
        // The request is served later on the game thread, so the file may not have changed yet.
        // Marking the summaries stale makes the next visit to the States page read them again.
        ov.slotSummariesStale = true;
        ov.closeMenu();
        return;
    }
    const bool ok = sv.deleteSlot(slot);
    sv.showMessage((ok ? "Deleted Slot " : "Failed to delete Slot ") + std::to_string(slot), ok);
    ov.slotSummariesStale = true;
    // The menu stays open after a delete, so the list is reread at once and the action moves off
    // Delete when the file is gone.
    refreshIfStale(m, sv);
    fixSlotAction(m, slot);
}

void updateSettingsMenu(SettingsMenuState& m, SettingsMenuItemSource& items, SettingsMenuServices& sv,
                        const SettingsMenuInput& in, const TextMeasure& measure) {
    SettingsOverlay& ov = m.overlay;
    if (!ov.menuOpen) return;
    ov.page = std::clamp(ov.page, 0, kSettingsMenuPageCount - 1);
    // A capture takes over the whole frame: keys that would navigate must reach the binding
    // instead.
    if (ov.capturing) {
        serveCapture(m, sv, in);
        return;  // the frame that ends a capture does nothing else
    }
    // Refreshed before the keys are served, because the available slot actions depend on the
    // summaries.
    if (ov.page == 3 && !ov.remapperOpen) refreshIfStale(m, sv);

    const Nav n = readNav(in);
    if (n.cancel) {
        if (ov.remapperOpen) ov.remapperOpen = false;
        else ov.closeMenu();
        return;
    }
    if (ov.remapperOpen) {
        keysOnRemapper(m, sv, n);
    } else if (n.prevTab || n.nextTab) {
        selectSettingsPage(m, sv, ov.page + (n.nextTab ? 1 : -1));
    } else if (ov.page == 3) {
        keysOnStates(m, sv, n);
    } else {
        keysOnItems(m, items, n);
    }
    // Keys may have closed the menu or armed a capture; the mouse must then not act in the same
    // frame.
    if (!ov.menuOpen || ov.capturing) return;
    mouseOnPanel(m, items, sv, in, measure);
}

void SettingsMenu::update(const PadMenuInput& pad) {
    lastInput_ = readSettingsMenuInput(pad);
    updateSettingsMenu(state, items_, services_, lastInput_, defaultTextMeasure());
}

void SettingsMenu::draw(const PanelFooterInfo& footer) {
    drawSettingsPanel(state, items_, lastInput_.zoom, lastInput_.mouse, footer);
}
