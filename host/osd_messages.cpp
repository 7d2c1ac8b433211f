/*
 * Moves a posted message from the runtime's mailbox into the host loop's own state, then draws it
 * until its deadline. The mailbox is read under its mutex, while drawing uses only the local copy
 * and takes no lock. Times passed in must come from osdSteadyNowNs, because deadlines are compared
 * with that clock.
 */
#include "host/osd_messages.h"

#include <chrono>
#include <mutex>

#include "runtime/ps2_runtime.h"

int64_t osdSteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void showOsdMessage(OsdMessageState& state, std::string text, bool ok, int64_t nowNs) {
    state.text = std::move(text);
    state.ok = ok;
    state.deadlineNs = nowNs + kOsdMessageDurationNs;
}

uint64_t postedOsdMessageCounter(PS2Runtime& runtime) {
    std::lock_guard<std::mutex> lock(runtime.osdMessage.mutex);
    return runtime.osdMessage.counter;
}

bool takePostedOsdMessage(PS2Runtime& runtime, OsdMessageState& state, uint64_t& lastSeen, int64_t nowNs) {
    // Held through the copy, so the text, flag and counter belong to the same post.
    std::lock_guard<std::mutex> lock(runtime.osdMessage.mutex);
    if (runtime.osdMessage.counter == lastSeen) return false;
    lastSeen = runtime.osdMessage.counter;
    showOsdMessage(state, runtime.osdMessage.text, runtime.osdMessage.ok, nowNs);
    return true;
}

bool osdMessageVisible(const OsdMessageState& state, int64_t nowNs) {
    return !state.text.empty() && nowNs < state.deadlineNs;
}

OsdMessageLayout layoutOsdMessage(int textWidth, bool ok) {
    OsdMessageLayout l;
    // The extra 24 is 12 pixels of padding per side: a 100-pixel text starts at 26 and ends at 126
    // in a box from 14 to 138.
    l.box = {14.0f, 14.0f, static_cast<float>(textWidth + 24), 34.0f};
    l.fill = {10, 24, 34, 220};
    l.outline = ok ? hostlayer::Color{70, 215, 230, 220} : hostlayer::Color{235, 110, 95, 230};
    l.textColor = ok ? hostlayer::Color{205, 250, 255, 255} : hostlayer::Color{255, 205, 195, 255};
    return l;
}

void drawOsdMessage(const OsdMessageState& state, int64_t nowNs) {
    if (!osdMessageVisible(state, nowNs)) return;
    // The size 17 measured here must equal the layout's fontSize, or the box will not fit the
    // text.
    const OsdMessageLayout l = layoutOsdMessage(hostlayer::MeasureText(state.text.c_str(), 17), state.ok);
    hostlayer::DrawRectangleRec(l.box, l.fill);
    hostlayer::DrawRectangleLinesEx(l.box, l.outlineThickness, l.outline);
    hostlayer::DrawText(state.text.c_str(), l.textX, l.textY, l.fontSize, l.textColor);
}
