#pragma once
// The host loop's user-facing actions in one object: the quick-settings items, the hot
// keys, the on-screen message and F12 screenshots, bound once to the values the loop
// owns. Main thread only.

#include <cstdint>

#include "host/hot_keys.h"
#include "host/osd_messages.h"
#include "host/settings_menu_items.h"

class PS2Runtime;

class HostActions {
public:
    // The items edit the runtime's settings record; the pointers stay owned by the loop
    // and must outlive this object's use. Reads the mailbox's post counter, so only posts
    // made from now on are shown.
    void bind(PS2Runtime& runtime, bool* pacedOnVsync, bool* focusPaused, bool sharpeningAvailable, bool headless,
              hostlayer::Texture* displayTexture, ps2_present::PresenterPtr* presenter);

    // Once per frame: the newest message another thread posted.
    void takePostedMessage();
    // The keys of this frame (nothing is read while unfocused).
    void readKeys(bool focused, bool padMenuToggle) { readHotKeys(overlay, keys, keyInput_, focused, padMenuToggle); }
    // After the picture, before any overlay, when keys.screenshotRequested.
    void takeScreenshot();
    void drawMessage() const { drawOsdMessage(osd); }

    SettingsMenuHost host;
    SettingsOverlay overlay;
    OsdMessageState osd;
    HotKeyState keys;

private:
    PS2Runtime* runtime_ = nullptr;
    uint64_t seenPost_ = 0;
    HotKeyInput keyInput_;
};
