/*
 * Turns key presses into actions on the settings overlay, the runtime and the on-screen messages.
 * One pass runs from the keys that work everywhere to those that need the menu closed and the
 * debug hooks inactive, with an early return between the two groups. Results that the host loop
 * must act on itself are left in HotKeyState.
 */
#include "host/hot_keys.h"

#include "system/host_loop_settings.h"
#include "host/osd_messages.h"
#include "host/settings_menu_items.h"
#include "host/settings_writer.h"
#include "host/window_status.h"
#include "input/pad_bindings.h"
#include "runtime/ps2_runtime.h"

namespace hl = hostlayer;

void readHotKeys(SettingsOverlay& overlay, HotKeyState& state, const HotKeyInput& keys, bool focused,
                 bool padMenuToggle) {
    // Cleared before the early returns, so losing focus or opening the menu cannot leave a held
    // key or a screenshot request standing.
    state.screenshotRequested = false;
    state.graveHeld = false;
    const SettingsMenuBindings& b = overlay.bindings();
    if (!focused || overlay.capturing || !b.runtime || !b.osd || !b.host) return;
    PS2Runtime& rt = *b.runtime;
    HostLoopSettings& settings = rt.hostSettings();

    const bool alt = keys.down(hl::KEY_LEFT_ALT) || keys.down(hl::KEY_RIGHT_ALT);
    const bool ctrl = keys.down(hl::KEY_LEFT_CONTROL) || keys.down(hl::KEY_RIGHT_CONTROL);
    const bool shift = keys.down(hl::KEY_LEFT_SHIFT) || keys.down(hl::KEY_RIGHT_SHIFT);

    state.screenshotRequested = keys.pressed(hl::KEY_F12);

    if (keys.pressed(hl::KEY_F2) || padMenuToggle) overlay.toggleMenu();

    if (keys.pressed(hl::KEY_F3)) {
        settings.muted = !settings.muted;
        b.host->applyMasterVolume(rt, focused);
        const bool saved = b.host->saveSettings(rt);
        std::string text = settings.muted ? std::string("Audio: Muted [F3]")
                                          : "Audio: Unmuted (" + std::to_string(settings.volume) + "%)";
        if (saved) text += " (Saved)";
        showOsdMessage(*b.osd, std::move(text), true);
    }

    if (keys.pressed(hl::KEY_F11) || (alt && keys.pressed(hl::KEY_ENTER))) overlay.changeItem(3, +1);

    // Escape undoes one layer per press: the remapper first, then the menu, and the mouse camera
    // only when no menu is open.
    if (keys.pressed(hl::KEY_ESCAPE)) {
        if (overlay.menuOpen) {
            if (overlay.remapperOpen) {
                overlay.remapperOpen = false;
                overlay.capturing = false;
            } else {
                overlay.closeMenu();
            }
        } else if (PadGetMouseCamera()) {
            PadSetMouseCameraEnabled(false);
            showOsdMessage(*b.osd, "Mouse Camera: Released (RMB Hold active)", true);
        }
    }

    // F2 and Escape were handled above, so a press that opens or closes the menu already decides
    // whether the keys below act in this same iteration.
    if (overlay.menuOpen || rt.debugHooksActive) return;

    // Read before the slot choice, so pressing F1 and Ctrl+digit in one iteration uses the slot
    // selected earlier.
    if (keys.pressed(hl::KEY_F1)) rt.postSaveStateRequest(shift ? 2 : 1, rt.saveStateSlotPath(overlay.selectedSlot));

    if (ctrl) {
        for (int slot = 1; slot <= 5; ++slot) {
            // Relies on the digit key codes being consecutive: slot 3 is KEY_ZERO + 3. The lowest
            // pressed digit wins.
            if (!keys.pressed(hl::KEY_ZERO + slot)) continue;
            overlay.selectedSlot = slot;
            overlay.slotSummariesStale = true;
            showOsdMessage(*b.osd, "Save State Slot: " + std::to_string(slot), true);
            break;
        }
    }

    if (keys.pressed(hl::KEY_F4)) {
        if (ctrl) {
            overlay.changeItem(9, +1);
        } else {
            const bool wasOn = state.fastForwardToggle;
            state.fastForwardToggle = !wasOn;
            const int speed = settings.fastForwardSpeed;
            showOsdMessage(*b.osd, wasOn ? std::string("Fast-Forward: Off")
                                         : "Fast-Forward: " + std::to_string(speed) + "x [F4]",
                           true);
        }
    }

    state.graveHeld = keys.down(hl::KEY_GRAVE);

    static constexpr struct {
        int key;
        int item;
    } kShortcuts[] = {
        {hl::KEY_F5, 27}, {hl::KEY_F6, 5}, {hl::KEY_F7, 0}, {hl::KEY_F8, 4}, {hl::KEY_F9, 11}, {hl::KEY_F10, 8},
    };
    for (const auto& s : kShortcuts)
        if (keys.pressed(s.key)) overlay.changeItem(s.item, +1);
}
