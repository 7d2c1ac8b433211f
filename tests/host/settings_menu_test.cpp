// The quick-settings menu's navigation, remapper capture and slot browser, driven by
// hand-made input frames; items, saving and slot files are fakes.

#include "host/settings_menu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <string>
#include <vector>

#include "host/settings_menu_items.h"
#include "input/pad_bindings.h"
#include "input/pad_menu.h"
#include "input/pad_override.h"
#include "host/osd_messages.h"
#include "host/settings_writer.h"
#include "host/window_status.h"
#include "runtime/ps2_runtime.h"
#include "tests/host/quiet_menu_host.h"
#include "tests/support/test_support.h"
#include "host/host_env.h"

namespace hl = hostlayer;

namespace {

// Records the item number and direction of a change instead of carrying it out, so a test sees
// exactly what the menu asked for.
struct FakeItems : SettingsMenuItemSource {
    std::vector<std::pair<int, int>> changes;
    void describeItem(int item, std::string& label, std::string& value, bool& isAction) const override {
        label = "Item " + std::to_string(item);
        value = "v";
        // Items flagged as actions react to Enter but ignore Left and Right; the row test relies
        // on 21 being one of them.
        isAction = item == 21 || item == 22 || item == 24;
    }
    void changeItem(int item, int direction) override { changes.emplace_back(item, direction); }
};

// Stands in for saving, messages and slot files. The disk member plays the part of the files: a
// refresh copies it into the menu, and a successful delete empties its entry.
struct FakeServices : SettingsMenuServices {
    bool saveOk = true;
    bool deleteOk = true;
    int refreshes = 0;
    std::vector<std::string> messages;
    std::vector<std::pair<int, int>> posted;
    std::vector<int> deleted;
    SaveSlotSummaries disk{};
    bool saveSettings() override { return saveOk; }
    // The leading + or - records whether the message was shown as a success or as an error.
    void showMessage(const std::string& text, bool ok) override { messages.push_back((ok ? "+" : "-") + text); }
    void refreshSlots(SaveSlotSummaries& slots) override {
        ++refreshes;
        slots = disk;
    }
    void postSlotRequest(int slot, int action) override { posted.emplace_back(slot, action); }
    bool deleteSlot(int slot) override {
        deleted.push_back(slot);
        // Slots count from 1 and the array from 0. Clearing the entry here lets the next refresh
        // report the slot as empty.
        if (deleteOk) disk[static_cast<size_t>(slot - 1)] = SaveSlotEntry{};
        return deleteOk;
    }
};

SaveSlotEntry loadable() {
    SaveSlotEntry s;
    s.exists = true;
    s.loadable = true;
    s.fileSize = 4096;
    return s;
}
// A file that exists but cannot be loaded: loadable keeps its default, so Delete is offered and
// Load is not.
SaveSlotEntry corrupt() {
    SaveSlotEntry s;
    s.exists = true;
    return s;
}

// Every character is 8 pixels wide, whatever the size.
int fixedWidth(const std::string& s, int) { return static_cast<int>(s.size()) * 8; }

// Starts with an open menu on page 0 and feeds it one input frame per step. Bindings, preset and
// the guest-input block live in the pad layer, outside the fixture, so they are reset around the
// tests.
class SettingsMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        PadResetAllBindings();
        PadSetControlPreset(0);
        overlay.openMenu(0, false);
    }
    void TearDown() override {
        PadResetAllBindings();
        // An open menu blocks guest input, and a test may end with the menu still open; without
        // this the block would leak into later tests.
        PadSetGuestInputBlocked(false);
    }
    // Builds an idle frame with a focused window. Pressed keys go both into the navigation list
    // and into the capture input, as a real key press would, so the menu has to decide which of
    // the two applies.
    SettingsMenuInput frame(std::vector<int> keys = {}) const {
        SettingsMenuInput in;
        in.keysPressed = std::move(keys);
        in.zoom = computeUiZoom(1280, 720);
        in.mouse = {-100.0f, -100.0f};  // far off: only presses outside the panel would act
        in.capture.windowReady = true;
        in.capture.focused = true;
        // Copied from in.keysPressed because keys has already been moved from.
        in.capture.keysPressed = in.keysPressed;
        return in;
    }
    void step(const SettingsMenuInput& in) { updateSettingsMenu(menu, items, services, in, fixedWidth); }
    void press(std::vector<int> keys) { step(frame(std::move(keys))); }
    // Computed on demand, since the panel depends on the current page, its item count and whether
    // the remapper is open.
    PanelLayout layout() const {
        return computePanelLayout(1280, 720, overlay.page, overlay.remapperOpen, settingsPageItemCount(overlay.page));
    }
    // Sets the press the menu itself reads but leaves capture.mousePressed alone; a test that
    // wants the click to be captured has to set that too.
    SettingsMenuInput clickAt(float x, float y, bool right = false) const {
        SettingsMenuInput in = frame();
        in.mouse = {x, y};
        in.mouseActive = true;
        (right ? in.rightPressed : in.leftPressed) = true;
        return in;
    }

    SettingsOverlay overlay;
    // Works on the overlay above, so the overlay has to be declared first.
    SettingsMenuState menu{overlay};
    FakeItems items;
    FakeServices services;
};

}  // namespace

TEST(SettingsMenuText, ByteSizes) {
    // A unit starts at exactly 1024 of the smaller one. 1048575 is still below 1 MB and rounds to
    // 1024.0 KB; MB is the largest unit, so the 64-bit maximum prints as 2^44 MB.
    const struct {
        uint64_t n;
        const char* text;
    } cases[] = {{0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},
                 {1536, "1.5 KB"},     {1048575, "1024.0 KB"},    {1048576, "1.0 MB"},
                 {5767168, "5.5 MB"},  {UINT64_MAX, "17592186044416.0 MB"}};
    for (const auto& c : cases) EXPECT_EQ(formatByteSize(c.n), c.text) << c.n;
}

TEST(SettingsMenuText, SlotTimes) {
    const char* oldTz = std::getenv("TZ");
    // The text is copied before setenv can change the storage behind the pointer; afterwards oldTz
    // just tells whether TZ was set at all.
    const std::string saved = oldTz ? oldTz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(formatSlotTime(1700000000, false), "2023-11-14 22:13:20");
    // The second argument selects the short form without seconds.
    EXPECT_EQ(formatSlotTime(1700000000, true), "2023-11-14 22:13");
    // A time of 0 counts as not known, rather than as the start of 1970.
    EXPECT_EQ(formatSlotTime(0, false), "Unknown time");
    EXPECT_EQ(formatSlotTime(INT64_MAX, true), "Unknown time");  // beyond what the calendar holds
    if (oldTz) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(SettingsMenuText, TabsAndInputLabels) {
    EXPECT_STREQ(settingsTabTitle(1), "Audio & FX");
    // Valid tabs are 0 to 3 and valid inputs 0 to 23; an index past the end gives an empty text
    // instead of reading outside the table.
    EXPECT_STREQ(settingsTabTitle(4), "");
    EXPECT_STREQ(remapInputLabel(0), "D-Pad Up");
    EXPECT_STREQ(remapInputLabel(13), "Select");
    EXPECT_STREQ(remapInputLabel(23), "R-Stick Right");
    EXPECT_STREQ(remapInputLabel(24), "");
}

TEST(SettingsMenuSlots, ActionAvailability) {
    SaveSlotSummaries s{};
    s[1] = loadable();
    s[2] = corrupt();
    // Slot 1 is empty, slot 2 loadable and slot 3 corrupt. An empty slot can just be saved to, a
    // corrupt one can be deleted but not loaded, and an unknown action such as 7 is refused. Slot
    // numbers outside 1 to 5 have to be survived.
    const struct {
        int slot, action;
        bool ok;
    } cases[] = {{1, kSlotLoad, false}, {1, kSlotSave, true},  {1, kSlotDelete, false}, {2, kSlotLoad, true},
                 {2, kSlotDelete, true}, {3, kSlotLoad, false}, {3, kSlotDelete, true},  {3, 7, false},
                 {-4, kSlotLoad, false}, {0, kSlotSave, true},  {9, kSlotLoad, false}};
    for (const auto& c : cases) EXPECT_EQ(isSlotActionAvailable(s, c.slot, c.action), c.ok) << c.slot << "/" << c.action;
}

TEST_F(SettingsMenuTest, EnteringStatesOnAnEmptySlotPicksSaveAndKeepsItOnALoadableSlot) {
    services.disk[1] = loadable();
    press({hl::KEY_Q});  // 0 wraps back to the States page
    EXPECT_EQ(overlay.page, 3);
    // Slot 1 is selected and empty, so Save is picked on entry.
    EXPECT_EQ(menu.slotAction, kSlotSave);
    EXPECT_EQ(services.refreshes, 1);
    press({hl::KEY_DOWN});
    EXPECT_EQ(overlay.selectedSlot, 2);
    EXPECT_EQ(menu.slotAction, kSlotSave);  // still available, so kept
    press({hl::KEY_LEFT});                   // back to Load, which slot 2 has
    EXPECT_EQ(menu.slotAction, kSlotLoad);
    press({hl::KEY_DOWN});  // slot 3 is empty: Load is not available there
    EXPECT_EQ(menu.slotAction, kSlotSave);
    // Right cycles past the unavailable Delete and Load back to Save.
    press({hl::KEY_RIGHT});
    // The order is Load, Save, Delete. From Save on an empty slot, Delete and Load are both
    // skipped, so the step ends where it began.
    EXPECT_EQ(menu.slotAction, kSlotSave);
}

TEST_F(SettingsMenuTest, SlotSelectionWrapsBothWays) {
    selectSettingsPage(menu, services, 3);
    press({hl::KEY_UP});
    // There are five slots, so Up from slot 1 lands on slot 5; the S key acts as Down and wraps
    // back.
    EXPECT_EQ(overlay.selectedSlot, 5);
    press({hl::KEY_S});
    EXPECT_EQ(overlay.selectedSlot, 1);
}

TEST_F(SettingsMenuTest, SaveAndLoadPostAndCloseDeleteStaysOpen) {
    services.disk[0] = loadable();
    selectSettingsPage(menu, services, 3);
    // The slot is loadable on entry, so Load is picked rather than Save.
    EXPECT_EQ(menu.slotAction, kSlotLoad);
    // The Delete key works directly, whichever action is highlighted.
    press({hl::KEY_DELETE});
    EXPECT_EQ(services.deleted, std::vector<int>{1});
    ASSERT_EQ(services.messages.size(), 1u);
    EXPECT_EQ(services.messages[0], "+Deleted Slot 1");
    EXPECT_TRUE(overlay.menuOpen);
    EXPECT_EQ(menu.slotAction, kSlotSave);  // the slot is empty now
    press({hl::KEY_DELETE});                 // nothing left to delete
    EXPECT_EQ(services.deleted.size(), 1u);
    press({hl::KEY_ENTER});
    ASSERT_EQ(services.posted.size(), 1u);
    EXPECT_EQ(services.posted[0], std::make_pair(1, static_cast<int>(kSlotSave)));
    // A posted request ends the menu, which also gives the pad back to the guest.
    EXPECT_FALSE(overlay.menuOpen);
    EXPECT_FALSE(PadGuestInputBlocked());
    // The posted save is going to change the file, so the summaries held by the menu may no longer
    // be trusted.
    EXPECT_TRUE(overlay.slotSummariesStale);
}

TEST_F(SettingsMenuTest, FailedDeleteIsReportedAsAnError) {
    // Index 3 is slot 4. Being corrupt does not prevent a delete, so the request reaches the
    // service and fails there.
    services.disk[3] = corrupt();
    services.deleteOk = false;
    overlay.selectedSlot = 4;
    selectSettingsPage(menu, services, 3);
    press({hl::KEY_BACKSPACE});
    ASSERT_EQ(services.messages.size(), 1u);
    EXPECT_EQ(services.messages[0], "-Failed to delete Slot 4");
    EXPECT_TRUE(overlay.menuOpen);
}

TEST_F(SettingsMenuTest, LoadIsRefusedForACorruptSlot) {
    services.disk[0] = corrupt();
    selectSettingsPage(menu, services, 3);
    // Set by hand, because entering the page would have moved away from Load. This way the refusal
    // has to come from runSlotAction itself.
    menu.slotAction = kSlotLoad;
    runSlotAction(menu, services, kSlotLoad);
    EXPECT_TRUE(services.posted.empty());
    EXPECT_TRUE(overlay.menuOpen);
}

TEST_F(SettingsMenuTest, RowsWrapAndOnlyAdjustableItemsTakeLeftRight) {
    press({hl::KEY_UP});
    // Page 0 has 12 rows, so Up from row 0 wraps to 11.
    EXPECT_EQ(overlay.selection, 11);
    press({hl::KEY_DOWN});
    EXPECT_EQ(overlay.selection, 0);
    press({hl::KEY_A});
    press({hl::KEY_D});
    press({hl::KEY_SPACE});
    // A steps down; D and Space both step up.
    const std::vector<std::pair<int, int>> want{{0, -1}, {0, +1}, {0, +1}};
    EXPECT_EQ(items.changes, want);

    items.changes.clear();
    press({hl::KEY_E});  // Audio & FX
    EXPECT_EQ(overlay.page, 1);
    // Page 0 holds items 0 to 11, so page 1 starts at item 12 and its row 9 is item 21.
    overlay.selection = 9;  // item 21, an action
    press({hl::KEY_LEFT});
    press({hl::KEY_RIGHT});
    EXPECT_TRUE(items.changes.empty());
    SettingsMenuInput altEnter = frame({hl::KEY_ENTER});
    altEnter.altDown = true;
    step(altEnter);  // belongs to the fullscreen hot key
    EXPECT_TRUE(items.changes.empty());
    press({hl::KEY_ENTER});
    // An action is triggered as a change in direction +1.
    EXPECT_EQ(items.changes, (std::vector<std::pair<int, int>>{{21, +1}}));
}

TEST_F(SettingsMenuTest, TabKeysWrapAndResetTheSelection) {
    overlay.selection = 5;
    SettingsMenuInput shiftTab = frame({hl::KEY_TAB});
    shiftTab.shiftDown = true;
    step(shiftTab);
    EXPECT_EQ(overlay.page, 3);
    // Row numbers mean something else on another page, so a page change goes back to row 0.
    EXPECT_EQ(overlay.selection, 0);
    press({hl::KEY_TAB});
    EXPECT_EQ(overlay.page, 0);
    press({hl::KEY_RIGHT_BRACKET});
    EXPECT_EQ(overlay.page, 1);
    SettingsMenuInput pad = frame();
    // L1 on the pad goes one page back, like Q.
    pad.pad.l1 = 1;
    step(pad);
    EXPECT_EQ(overlay.page, 0);
}

TEST_F(SettingsMenuTest, UnfocusedWindowIgnoresKeysAndPad) {
    SettingsMenuInput in = frame({hl::KEY_DOWN, hl::KEY_E});
    // Clears just the focus flag of the menu frame; the keys and the pad button are present and
    // have to be ignored.
    in.focused = false;
    in.pad.circle = 1;
    step(in);
    EXPECT_EQ(overlay.selection, 0);
    EXPECT_EQ(overlay.page, 0);
    EXPECT_TRUE(overlay.menuOpen);
}

TEST_F(SettingsMenuTest, PadCancelClosesRemapperThenMenu) {
    overlay.remapperOpen = true;
    SettingsMenuInput in = frame();
    in.pad.circle = 1;
    step(in);
    EXPECT_FALSE(overlay.remapperOpen);
    EXPECT_TRUE(overlay.menuOpen);
    // The same frame can be sent again: a value of 1 counts as a press in both steps, first for
    // the remapper and then for the menu.
    step(in);
    EXPECT_FALSE(overlay.menuOpen);
}

TEST_F(SettingsMenuTest, RemapperMovesOverTheTwoColumnsAndTheButtons) {
    overlay.remapperOpen = true;
    // Inputs 0 to 11 form the left column and 12 to 23 the right one. Reset All lies below the
    // left column and Back below the right, so vertical moves wrap through the button of their own
    // column. Right from 3 gives 3 + 12 = 15.
    const struct {
        int from;
        int key;
        int to;
    } cases[] = {{0, hl::KEY_UP, kRemapResetAll},  {12, hl::KEY_UP, kRemapBack},   {kRemapResetAll, hl::KEY_UP, 11},
                 {kRemapBack, hl::KEY_UP, 23},     {5, hl::KEY_UP, 4},             {11, hl::KEY_DOWN, kRemapResetAll},
                 {23, hl::KEY_DOWN, kRemapBack},   {kRemapResetAll, hl::KEY_DOWN, 0}, {kRemapBack, hl::KEY_DOWN, 12},
                 {3, hl::KEY_DOWN, 4},             {3, hl::KEY_RIGHT, 15},         {15, hl::KEY_LEFT, 3},
                 {kRemapResetAll, hl::KEY_LEFT, kRemapBack}, {kRemapBack, hl::KEY_RIGHT, kRemapResetAll}};
    for (const auto& c : cases) {
        // Set directly, so the cases do not depend on one another.
        overlay.remapSelection = c.from;
        press({c.key});
        EXPECT_EQ(overlay.remapSelection, c.to) << c.from << " key " << c.key;
    }
    // While the remapper is open, the same keys may not reach the items behind it.
    EXPECT_TRUE(items.changes.empty());
}

TEST_F(SettingsMenuTest, CaptureBindsTheFirstHostInputAndSaves) {
    overlay.remapperOpen = true;
    overlay.remapSelection = 5;  // Cross
    press({hl::KEY_ENTER});
    // The Enter that starts the capture is also in the capture input of that frame; still waiting
    // here shows that it was not bound itself.
    ASSERT_TRUE(overlay.capturing);
    EXPECT_EQ(menu.captureInput, 5);
    press({});  // nothing pressed: still waiting
    EXPECT_TRUE(overlay.capturing);
    // F1 comes first in the list but is skipped, so K is taken from the same frame.
    press({hl::KEY_F1, hl::KEY_K});  // function keys cannot be bound
    EXPECT_FALSE(overlay.capturing);
    EXPECT_EQ(PadBindingText(5), "K");
    EXPECT_TRUE(PadBindingIsCustom(5));
    // The saved form uses the lower-case input name as its key and holds custom bindings.
    EXPECT_EQ(serializePadBindings().at("cross"), "K");
    ASSERT_EQ(services.messages.size(), 1u);
    EXPECT_EQ(services.messages.back(), "+Cross -> K (Saved)");

    // A failed save keeps the binding, without the suffix; a mouse button binds too.
    services.saveOk = false;
    overlay.remapSelection = 8;
    press({hl::KEY_SPACE});
    SettingsMenuInput click = frame();
    click.capture.mousePressed[2] = true;
    step(click);
    EXPECT_EQ(PadBindingText(8), "MouseMiddle");
    // The binding stays in force although saving failed; what is lost is the (Saved) suffix.
    EXPECT_EQ(services.messages.back(), "+L1 -> MouseMiddle");

    // The wheel, past its threshold only.
    overlay.remapSelection = 9;
    press({hl::KEY_ENTER});
    SettingsMenuInput wheel = frame();
    // Too small a movement to count, so the capture goes on; the full notch down that follows is
    // bound as WheelDown.
    wheel.capture.wheel = 0.04f;
    step(wheel);
    EXPECT_TRUE(overlay.capturing);
    wheel.capture.wheel = -1.0f;
    step(wheel);
    EXPECT_EQ(PadBindingText(9), "WheelDown");
}

TEST_F(SettingsMenuTest, CaptureEndsWithoutChangeOnEscapeCircleOrFocusLoss) {
    overlay.remapperOpen = true;
    overlay.remapSelection = 2;
    // The three rounds cancel by Escape, by the circle button and by losing focus. J is pressed in
    // the same frame to show that cancelling wins over binding.
    for (int way = 0; way < 3; ++way) {
        press({hl::KEY_ENTER});
        ASSERT_TRUE(overlay.capturing);
        SettingsMenuInput in = frame(way == 0 ? std::vector<int>{hl::KEY_ESCAPE, hl::KEY_J} : std::vector<int>{hl::KEY_J});
        if (way == 1) in.pad.circle = 1;
        // The menu and the capture carry separate focus flags; both drop, as they would when the
        // window really loses focus.
        if (way == 2) in.focused = in.capture.focused = false;
        step(in);
        EXPECT_FALSE(overlay.capturing) << way;
        EXPECT_TRUE(overlay.remapperOpen) << way;
        EXPECT_FALSE(PadBindingIsCustom(2)) << way;
    }
    // A cancelled capture neither saves nor reports.
    EXPECT_TRUE(services.messages.empty());
}

TEST_F(SettingsMenuTest, ResetOneAndAllAndBack) {
    // Two inputs are customised, so that the single reset can be told from the full one.
    PadSetBindingText(0, "K, MouseLeft");
    PadSetBindingText(1, "J");
    overlay.remapperOpen = true;
    overlay.remapSelection = 0;
    press({hl::KEY_DELETE});
    EXPECT_FALSE(PadBindingIsCustom(0));
    // A reset input falls back to the text of the current preset, here preset 0.
    EXPECT_EQ(PadBindingText(0), "Up");
    EXPECT_EQ(services.messages.back(), "+Reset D-Pad Up (Saved)");
    overlay.remapSelection = kRemapResetAll;
    press({hl::KEY_ENTER});
    // Just custom bindings are serialised, so an empty result means that input 1 was reset as
    // well.
    EXPECT_TRUE(serializePadBindings().empty());
    EXPECT_EQ(services.messages.back(), "+Controls reset to preset (Saved)");
    overlay.remapSelection = kRemapBack;
    press({hl::KEY_ENTER});
    EXPECT_FALSE(overlay.remapperOpen);
    // Back leaves the remapper but not the menu.
    EXPECT_TRUE(overlay.menuOpen);
}

TEST_F(SettingsMenuTest, ClicksOnCloseBoxOrOutsideCloseTheMenu) {
    const hl::Rectangle close = closeBoxRect(layout());
    step(clickAt(close.x + 5, close.y + 5));
    EXPECT_FALSE(overlay.menuOpen);
    // Opened again for the second way out, a click at (2, 2), which lies outside the panel; the
    // remapper has to be closed afterwards too.
    overlay.openMenu(2, true);
    step(clickAt(2, 2));
    EXPECT_FALSE(overlay.menuOpen);
    EXPECT_FALSE(overlay.remapperOpen);
}

TEST_F(SettingsMenuTest, ClickOnAValueLeftOfItsCentreDecrements) {
    const PanelLayout l = layout();
    const hl::Rectangle row = itemRowRect(l, 3);
    // "< v >" has 5 characters of 8 pixels, so the value is 40 wide; left is where its text
    // starts, 22 pixels plus that width in from the right edge of the panel.
    const int w = fixedWidth(itemValueText("v", false), l.FS);  // "< v >"
    const int left = l.PX + l.PW - 22 - w;
    const float y = row.y + row.height / 2;
    // The decrement zone runs from 12 pixels before the text to just short of its middle: left -
    // 12 and left + 19 step down, left + 20 steps up. Outside the zone, as at left - 13 or near
    // the row start, a click steps up.
    const struct {
        float x;
        int dir;
    } cases[] = {{static_cast<float>(left - 12), -1}, {static_cast<float>(left + w / 2 - 1), -1},
                 {static_cast<float>(left + w / 2), +1}, {static_cast<float>(left - 13), +1},
                 {row.x + 20, +1}};
    for (const auto& c : cases) {
        items.changes.clear();
        step(clickAt(c.x, y));
        EXPECT_EQ(overlay.selection, 3);
        ASSERT_EQ(items.changes.size(), 1u) << c.x;
        EXPECT_EQ(items.changes[0], std::make_pair(3, c.dir)) << c.x;
    }
    items.changes.clear();
    // A right click steps down wherever it hits the row.
    step(clickAt(row.x + 20, y, true));
    EXPECT_EQ(items.changes, (std::vector<std::pair<int, int>>{{3, -1}}));
}

TEST_F(SettingsMenuTest, ClicksDoNothingWhileCapturing) {
    overlay.remapperOpen = true;
    // The capture is set up by hand for input 4, without the key press that normally starts it.
    overlay.capturing = true;
    menu.captureInput = 4;
    const PanelLayout l = layout();
    const hl::Rectangle cell = remapCellRect(l, 7);
    SettingsMenuInput in = clickAt(cell.x + 4, cell.y + 4);
    // With this press absent from the capture input, the click on cell 7 has to be ignored: no
    // selection, no new capture.
    in.capture.mousePressed[0] = false;  // the click itself is not what we test here
    step(in);
    EXPECT_TRUE(overlay.capturing);
    EXPECT_EQ(overlay.remapSelection, 0);
    SettingsMenuInput outside = clickAt(2, 2);
    // Now the capture sees the button as well, so the click is used up as a binding before it
    // could close the menu.
    outside.capture.mousePressed[0] = true;
    step(outside);  // outside: would close, but a capture is running...
    EXPECT_TRUE(overlay.menuOpen);  // ...and the capture takes the click as the new binding
    EXPECT_EQ(PadBindingText(4), "MouseLeft");
}

TEST_F(SettingsMenuTest, MouseOnTheRemapperSelectsCapturesAndResets) {
    overlay.remapperOpen = true;
    // Gives input 14 a custom binding, so that the right click has something to reset.
    PadSetBindingText(14, "Z");
    const PanelLayout l = layout();
    const hl::Rectangle cell = remapCellRect(l, 14);
    step(clickAt(cell.x + 4, cell.y + 4, true));
    EXPECT_EQ(overlay.remapSelection, 14);
    EXPECT_FALSE(PadBindingIsCustom(14));
    EXPECT_EQ(services.messages.back(), "+Reset L3 (Saved)");
    // A left click on the same cell selects it and starts a capture at once, with no Enter needed.
    step(clickAt(cell.x + 4, cell.y + 4));
    EXPECT_TRUE(overlay.capturing);
    EXPECT_EQ(menu.captureInput, 14);
}

TEST_F(SettingsMenuTest, MouseOnTheSlotBrowser) {
    services.disk[2] = loadable();
    selectSettingsPage(menu, services, 3);
    const PanelLayout l = layout();
    const SlotBrowserLayout s = computeSlotBrowserLayout(l);
    const hl::Rectangle row = slotRowRect(l, s, 3);
    // Moving over a row is enough to select its slot. Save was picked for the empty slot 1 and is
    // still available on slot 3, so it is kept.
    SettingsMenuInput hover = frame();
    hover.mouse = {row.x + 4, row.y + 4};
    hover.mouseActive = true;
    step(hover);
    EXPECT_EQ(overlay.selectedSlot, 3);
    EXPECT_EQ(menu.slotAction, kSlotSave);
    const hl::Rectangle load = slotButtonRect(s, kSlotLoad);
    // A click on a button runs that button's action, Load, although Save is the one highlighted.
    step(clickAt(load.x + 3, load.y + 3));
    ASSERT_EQ(services.posted.size(), 1u);
    EXPECT_EQ(services.posted[0], std::make_pair(3, static_cast<int>(kSlotLoad)));
    EXPECT_FALSE(overlay.menuOpen);
}

TEST_F(SettingsMenuTest, ClickOnATabSelectsIt) {
    const hl::Rectangle tab = tabRect(layout(), 2);
    overlay.selection = 4;
    step(clickAt(tab.x + 3, tab.y + 3));
    EXPECT_EQ(overlay.page, 2);
    EXPECT_EQ(overlay.selection, 0);
    // The click is used up by the tab and does not also change an item.
    EXPECT_TRUE(items.changes.empty());
}

// --- the pad layer's menu side ---------------------------------------------------------

TEST(PadMenu, EveryPrintedNameParsesBack) {
    for (int code = 0; code < 512; ++code) {
        const PadBinding b{0, code};
        const std::string name = PadBindingName(b);
        // Codes without a name cannot be shown or stored as text, so there is nothing to parse
        // back.
        if (name.empty()) continue;
        PadBinding back;
        ASSERT_TRUE(PadParseBindingName(name, back)) << name;
        EXPECT_EQ(back, b) << name;
    }
    // The same round trip for bindings that are not keys; kind 1 is a mouse button.
    for (PadBinding b : {PadBinding{1, 0}, PadBinding{1, 4}, PadBinding{2, 0}, PadBinding{3, 0}}) {
        PadBinding back;
        ASSERT_TRUE(PadParseBindingName(PadBindingName(b), back));
        EXPECT_EQ(back, b);
    }
    // Function keys print no name, yet names such as f12 still parse below, so the round trip
    // holds from name to code, not the other way round.
    EXPECT_EQ(PadBindingName(PadBinding{0, hl::KEY_F5}), "");
    EXPECT_EQ(PadBindingName(PadBinding{1, 7}), "");
    PadBinding b;
    // Parsing ignores letter case and spaces, both leading and inner.
    EXPECT_TRUE(PadParseBindingName(" Left Shift", b));
    EXPECT_EQ(b, (PadBinding{0, 340}));
    EXPECT_TRUE(PadParseBindingName("f12", b));
    EXPECT_EQ(b, (PadBinding{0, 301}));
    EXPECT_FALSE(PadParseBindingName("", b));
    EXPECT_FALSE(PadParseBindingName("f13", b));
    EXPECT_FALSE(PadParseBindingName("nonsense", b));
}

TEST(PadMenu, BindingTextsFollowPresetAndCustomLists) {
    PadResetAllBindings();
    PadSetControlPreset(0);
    EXPECT_EQ(PadBindingText(5), "X, Space");
    PadSetControlPreset(1);
    EXPECT_EQ(PadBindingText(5), "MouseLeft, Space, X");
    EXPECT_EQ(PadBindingText(8), "WheelUp, LeftShift");
    // The lower-case k is stored under its proper name, the second K is a duplicate, and rmb is
    // accepted as another name for MouseRight.
    PadSetBindingText(5, "k, bogus, K, rmb");  // unknown and repeated names dropped
    EXPECT_EQ(PadBindingText(5), "K, MouseRight");
    PadSetBindingText(5, "bogus");  // nothing usable: back to the preset
    EXPECT_FALSE(PadBindingIsCustom(5));
    EXPECT_EQ(PadBindingText(24), "");
    // 24 is one past the last input: reading gives an empty text, and writing has to leave no
    // trace in the saved form.
    PadSetBindingText(24, "K");
    EXPECT_TRUE(serializePadBindings().empty());
    PadSetControlPreset(0);
}

TEST(PadMenu, CaptureNeedsAFocusedWindow) {
    // A new frame counts as neither ready nor focused, so the K in it is not taken yet.
    PadHostInputFrame f;
    f.keysPressed = {hl::KEY_K};
    PadBinding b;
    // Starts as true to show that the call clears it even when it captures nothing.
    bool esc = true;
    EXPECT_FALSE(PadCaptureHostInput(f, b, esc));
    EXPECT_FALSE(esc);
    f.windowReady = f.focused = true;
    EXPECT_TRUE(PadCaptureHostInput(f, b, esc));
    EXPECT_EQ(b, (PadBinding{0, hl::KEY_K}));
    f.keysPressed = {hl::KEY_F3};
    EXPECT_FALSE(PadCaptureHostInput(f, b, esc));
    // F3 is still in the key list; being unbindable, it must not keep the mouse button from being
    // found.
    f.mousePressed[3] = true;
    EXPECT_TRUE(PadCaptureHostInput(f, b, esc));
    EXPECT_EQ(b, (PadBinding{1, 3}));
}

// --- with the real items, messages and save-state mailbox -----------------------------

namespace {

using CountingHost = hosttest::QuietMenuHost;

}  // namespace

// Joins the menu to the real item source, services and runtime, with just the host replaced, to
// show that the parts the other tests fake work together.
TEST(SettingsMenuWiring, RealItemsMessagesAndSlotFiles) {
    lqtest::TempDir tmp;
    lqtest::EnvGuard env;
    // Slot files go to the temporary folder, so the user's own save states stay out of reach.
    env.set(host_env::kSaveStateDir.name, tmp.path().string());
    PadResetAllBindings();
    PS2Runtime rt;
    OsdMessageState osd;
    CountingHost host;
    SettingsOverlay overlay;
    SettingsMenuBindings b;
    b.runtime = &rt;
    b.osd = &osd;
    b.host = &host;
    overlay.bind(b);
    SettingsMenuState menu(overlay);
    OverlayItemSource items(overlay);
    OverlayMenuServices services(overlay);
    // Builds the same kind of frame as the fixture above: focused window, mouse off the panel,
    // keys in both lists.
    auto press = [&](std::vector<int> keys) {
        SettingsMenuInput in;
        in.keysPressed = keys;
        in.zoom = computeUiZoom(1280, 720);
        in.mouse = {-50, -50};
        in.capture.windowReady = in.capture.focused = true;
        in.capture.keysPressed = keys;
        updateSettingsMenu(menu, items, services, in, fixedWidth);
    };

    overlay.openMenu(2, false);
    // Page 2 starts at item 23, so row 1 is item 24, which opens the remapper.
    overlay.selection = 1;  // "Customize Controls..."
    press({hl::KEY_ENTER});
    ASSERT_TRUE(overlay.remapperOpen);
    overlay.remapSelection = 5;
    press({hl::KEY_ENTER});
    press({hl::KEY_K});
    EXPECT_EQ(osd.text, "Cross -> K (Saved)");
    // Opening the remapper did not save; the one save comes from the new binding.
    EXPECT_EQ(host.saves, 1);
    PadResetAllBindings();

    // A slot file on disk: deleted through the services; a Save posts operation 1.
    const std::string path = rt.saveStateSlotPath(2);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    lqtest::writeFile(path, "state");
    EXPECT_TRUE(services.deleteSlot(2));
    EXPECT_FALSE(std::filesystem::exists(path));
    // The file is already gone, so the second delete reports failure.
    EXPECT_FALSE(services.deleteSlot(2));

    // Closed first, so that E changes the page instead of going to the remapper.
    overlay.remapperOpen = false;
    press({hl::KEY_E});
    ASSERT_EQ(overlay.page, 3);
    EXPECT_EQ(menu.slotAction, kSlotSave);
    press({hl::KEY_DOWN, hl::KEY_DOWN});  // one edge per frame: slot 2
    press({hl::KEY_ENTER});
    EXPECT_EQ(rt.saveStateRequest.operation, 1);
    // The menu and the runtime have to agree on the path of slot 2, since the request carries a
    // path and not a slot number.
    EXPECT_EQ(rt.saveStateRequest.path, path);
    EXPECT_FALSE(overlay.menuOpen);
}
