#include "host/debugger/runtime_debugger.h"

// The overlay's panels come with the GUI backend; until then the hooks keep only
// the lifecycle flag, so installing them is harmless.
void initRuntimeDebugger(RuntimeDebuggerState* state) {
    if (state) state->guiReady = false;
}

void drawRuntimeDebugger(RuntimeDebuggerState*, PS2Runtime*) {}

void shutdownRuntimeDebugger(RuntimeDebuggerState* state) {
    if (state) state->guiReady = false;
}
