#pragma once
// Puts the whole pad layer back to its start-up state: ports, frame counter, rumble
// switch and record, override, block, host input, preset and bindings. For tests that
// share one process, and for a harness restart.

void PadResetLayerForTest();
