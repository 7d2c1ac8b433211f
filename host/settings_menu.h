#pragma once
// The quick-settings menu's behaviour, run once per host-loop iteration while the menu
// is open: tab and row navigation by keyboard, pad and mouse, the control remapper with
// its capture of a host input for each of the 24 pad inputs, and the save-slot browser.
// Opening and closing (F2, Esc) belong to the hot keys; the items themselves to
// SettingsOverlay::changeItem / describeItem. Main thread only.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/layer/host_layer.h"
#include "host/settings_panel_draw.h"
#include "input/pad_menu.h"

class SettingsOverlay;

inline constexpr int kSettingsMenuPageCount = 4;
inline constexpr int kRemapResetAll = 24;
inline constexpr int kRemapBack = 25;
inline constexpr int kSlotCount = 5;

enum SlotAction : int { kSlotLoad = 0, kSlotSave = 1, kSlotDelete = 2 };

// "Display", "Audio & FX", "Controls", "States"; empty outside 0..3.
const char* settingsTabTitle(int page);
// "D-Pad Up" ... "R-Stick Right" for pad inputs 0..23; empty otherwise.
const char* remapInputLabel(int input);

// What the browser knows of one slot file.
struct SaveSlotEntry {
    bool exists = false;    // the file is present
    bool loadable = false;  // it holds a state this build can load
    int64_t createdAt = 0;  // seconds since the epoch
    uint64_t fileSize = 0;
    std::string description;
    hostlayer::Texture thumbnail{};  // id 0: none
};
using SaveSlotSummaries = std::array<SaveSlotEntry, kSlotCount>;

// Unloads every slot's thumbnail texture (while the GL context still exists) and marks
// the slot as having none.
void unloadSlotThumbnails(SaveSlotSummaries& slots);

// Load needs a present, loadable file; Save is always available; Delete needs a present
// file; anything else is unavailable. The slot is clamped to 1..5.
bool isSlotActionAvailable(const SaveSlotSummaries& slots, int slot, int action);

// "%llu B" below 1024, "%.1f KB" below 1 MiB, else "%.1f MB".
std::string formatByteSize(uint64_t bytes);
// Local time "YYYY-MM-DD HH:MM" (short) or "YYYY-MM-DD HH:MM:SS"; 0 or a time that cannot
// be converted gives "Unknown time".
std::string formatSlotTime(int64_t secondsSinceEpoch, bool shortForm);

// The item rows of pages 0..2 (the real source is SettingsOverlay; tests use their own).
class SettingsMenuItemSource {
public:
    virtual ~SettingsMenuItemSource() = default;
    virtual void describeItem(int item, std::string& label, std::string& value, bool& isAction) const = 0;
    virtual void changeItem(int item, int direction) = 0;
};
// Page 0 holds items 0..11, page 1 items 12..22, page 2 items 23..29.
int settingsPageFirstItem(int page);
int settingsPageItemCount(int page);

class OverlayItemSource : public SettingsMenuItemSource {
public:
    explicit OverlayItemSource(SettingsOverlay& overlay) : overlay_(overlay) {}
    void describeItem(int item, std::string& label, std::string& value, bool& isAction) const override;
    void changeItem(int item, int direction) override;

private:
    SettingsOverlay& overlay_;
};

// What the menu needs from the rest of the host: saving, messages and the save-state
// slots. The default implementation works through the overlay's bindings.
class SettingsMenuServices {
public:
    virtual ~SettingsMenuServices() = default;
    virtual bool saveSettings() = 0;
    virtual void showMessage(const std::string& text, bool ok) = 0;
    virtual void refreshSlots(SaveSlotSummaries& slots) = 0;
    // Posts a load or save of the slot's file for the game thread.
    virtual void postSlotRequest(int slot, int action) = 0;
    // Removes the slot file; false when that failed.
    virtual bool deleteSlot(int slot) = 0;
};

// Saves and messages through the overlay's bindings; load and save are posted to the
// runtime's save-state mailbox; the slots are read from the runtime's slot files.
class OverlayMenuServices : public SettingsMenuServices {
public:
    explicit OverlayMenuServices(SettingsOverlay& overlay) : overlay_(overlay) {}
    bool saveSettings() override;
    void showMessage(const std::string& text, bool ok) override;
    void refreshSlots(SaveSlotSummaries& slots) override;
    void postSlotRequest(int slot, int action) override;
    bool deleteSlot(int slot) override;

private:
    SettingsOverlay& overlay_;
};

// The menu state beyond what SettingsOverlay shares with the hot keys and the items
// (open, page, selection, remapper, capture flag, slot and the stale mark live there).
struct SettingsMenuState {
    explicit SettingsMenuState(SettingsOverlay& o) : overlay(o) {}
    SettingsOverlay& overlay;
    int slotAction = kSlotLoad;
    int captureInput = 0;  // the pad input the capture is for
    SaveSlotSummaries slots{};
};

// Leaves slotAction when it is available for the slot, else Save when the slot holds no
// loadable state and Load otherwise.
void fixSlotAction(SettingsMenuState& menu, int slot);

// One iteration's input, read from the window by readSettingsMenuInput.
struct SettingsMenuInput {
    bool focused = true;
    std::vector<int> keysPressed;  // press edges of this frame
    bool shiftDown = false;
    bool altDown = false;
    PadMenuInput pad;
    UiZoom zoom;                   // the virtual screen the panel is laid out on
    hostlayer::Vector2 mouse;      // virtual pixels
    bool mouseActive = false;      // moved, or a button went down this frame
    bool leftPressed = false;
    bool rightPressed = false;
    PadHostInputFrame capture;     // for the remapper's capture

    bool pressed(int key) const;
};
SettingsMenuInput readSettingsMenuInput(const PadMenuInput& pad);

// One iteration of the open menu's behaviour; nothing while it is closed. `measure`
// gives text widths for the value hit areas (the same font the panel is drawn with).
void updateSettingsMenu(SettingsMenuState& menu, SettingsMenuItemSource& items, SettingsMenuServices& services,
                        const SettingsMenuInput& input, const TextMeasure& measure);

// Runs a slot action for the selected slot: Load (only for a loadable slot) and Save
// post the request and close the menu; Delete removes the file, reports it and refreshes
// the summaries with the menu left open.
void runSlotAction(SettingsMenuState& menu, SettingsMenuServices& services, int action);

// Switches to a page (wrapping over the four tabs) with selection 0; entering the States
// page refreshes stale summaries and picks Load for a loadable slot, else Save.
void selectSettingsPage(SettingsMenuState& menu, SettingsMenuServices& services, int page);

// The menu as the host loop uses it: the overlay's items and services bound together,
// one call per iteration for the behaviour (before drawing) and one for the panel.
class SettingsMenu {
public:
    explicit SettingsMenu(SettingsOverlay& overlay) : state(overlay), items_(overlay), services_(overlay) {}
    // Reads the window's keys and mouse; `pad` is this frame's PadMenuNavigation().
    void update(const PadMenuInput& pad);
    // Inside the UI zoom, between BeginDrawing and EndDrawing; nothing while closed.
    void draw(const PanelFooterInfo& footer);

    SettingsMenuState state;

private:
    OverlayItemSource items_;
    OverlayMenuServices services_;
    SettingsMenuInput lastInput_;
};
