// What PadSendRumble was asked to send, recorded through the pad layer's rumble observer
// from the start of the test program.
#pragma once

#include <cstdint>
#include <vector>

struct PadRumbleCommand {
    int port;
    uint8_t small, large;
};

// The commands since the last call, oldest first (the last 64), and clears the record.
std::vector<PadRumbleCommand> PadTakeRumbleLog();

// The pad layer's test reset, with the record cleared as well.
void PadResetLayerAndRumbleLogForTest();
