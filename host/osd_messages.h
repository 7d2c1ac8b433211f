#pragma once
// On-screen messages: one short line at a time in the window's top-left corner for
// 2.5 s, in success or error colours. The host loop's own code sets it directly on the
// main thread; other threads post into the runtime's mailbox
// (PS2Runtime::showOsdMessage), which the host loop reads once per frame. Several posts
// between two frames show only the newest.

#include <cstdint>
#include <string>

#include "host/layer/host_layer.h"
#include "savestate/save_slot_label.h"

class PS2Runtime;

inline constexpr int64_t kOsdMessageDurationNs = 2'500'000'000;

// Owned by the host loop; main thread only.
struct OsdMessageState {
    std::string text;
    bool ok = true;
    int64_t deadlineNs = 0;  // steady clock; drawn while now is before it
};

int64_t osdSteadyNowNs();

// Replaces the shown message at once (there is no queue) and restarts its time.
void showOsdMessage(OsdMessageState& state, std::string text, bool ok, int64_t nowNs);
inline void showOsdMessage(OsdMessageState& state, std::string text, bool ok) {
    showOsdMessage(state, std::move(text), ok, osdSteadyNowNs());
}

// The mailbox's post counter now: the host loop reads it once before its first frame.
uint64_t postedOsdMessageCounter(PS2Runtime& runtime);
// Once per frame: when the mailbox holds a post newer than `lastSeen`, shows it (its
// time starts now, not at the post) and remembers its counter. True when one was taken.
bool takePostedOsdMessage(PS2Runtime& runtime, OsdMessageState& state, uint64_t& lastSeen, int64_t nowNs);

bool osdMessageVisible(const OsdMessageState& state, int64_t nowNs);

// Where and how the message is drawn; the text width comes from the font.
struct OsdMessageLayout {
    hostlayer::Rectangle box;
    hostlayer::Color fill;
    hostlayer::Color outline;
    float outlineThickness = 1.5f;
    int textX = 26, textY = 22, fontSize = 17;
    hostlayer::Color textColor;
};
OsdMessageLayout layoutOsdMessage(int textWidth, bool ok);
// Draws the message while it is visible; nothing for an empty text.
void drawOsdMessage(const OsdMessageState& state, int64_t nowNs);
inline void drawOsdMessage(const OsdMessageState& state) { drawOsdMessage(state, osdSteadyNowNs()); }
