#include "tests/support/pad_rumble_log.h"

#include <deque>
#include <mutex>

#include "input/pad_layer_reset.h"
#include "input/pad_rumble.h"

namespace {

std::mutex logMutex;
std::deque<PadRumbleCommand> commands;
constexpr size_t kLimit = 64;

void record(int port, uint8_t small, uint8_t large) {
    std::lock_guard<std::mutex> lock(logMutex);
    if (commands.size() == kLimit) commands.pop_front();
    commands.push_back(PadRumbleCommand{port, small, large});
}

// Linked into a program only when one of its tests reads the log, so it records from
// before the first test.
const bool installed = (PadSetRumbleObserverForTest(&record), true);

}  // namespace

std::vector<PadRumbleCommand> PadTakeRumbleLog() {
    (void)installed;
    std::lock_guard<std::mutex> lock(logMutex);
    std::vector<PadRumbleCommand> out(commands.begin(), commands.end());
    commands.clear();
    return out;
}

void PadResetLayerAndRumbleLogForTest() {
    PadResetLayerForTest();
    (void)PadTakeRumbleLog();
}
