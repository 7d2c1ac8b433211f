// The on-screen message mailbox's posting side: any thread (the game thread's save-state
// reports among them) leaves a line here, and the host loop takes it once per frame
// (host/osd_messages.h).
#include <mutex>
#include <string>

#include "runtime/ps2_runtime.h"

void PS2Runtime::showOsdMessage(std::string text, bool ok) {
    std::lock_guard<std::mutex> lock(osdMessage.mutex);
    osdMessage.text = std::move(text);
    osdMessage.ok = ok;
    ++osdMessage.counter;
}
