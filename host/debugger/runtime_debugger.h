#pragma once
// The runtime debugger overlay's state and entry points, installed as the runtime's
// debug-UI hooks when QORV_DEBUG_UI is on.

#include <cstdint>

class PS2Runtime;

struct RuntimeDebuggerState {
    bool guiReady = false;
    bool visible = true;
    bool showRegisters = true;
    uint32_t memoryAddress = 0x100000;
    uint32_t memoryBytes = 256;
};

void initRuntimeDebugger(RuntimeDebuggerState* state);
void drawRuntimeDebugger(RuntimeDebuggerState* state, PS2Runtime* runtime);
void shutdownRuntimeDebugger(RuntimeDebuggerState* state);
