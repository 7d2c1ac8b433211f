#pragma once
// The runtime debugger overlay's state and entry points, installed as the runtime's
// debug-UI hooks when QORV_DEBUG_UI is on, and the sources its tabs copy from.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gs/gs_history.h"
#include "host/debugger/debugger_dumps.h"
#include "host/debugger/debugger_panels_io.h"
#include "kernel/ee_scheduler.h"
#include "runtime/r5900_context.h"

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

struct DebugRegisters {
    uint32_t pc = 0, ra = 0, sp = 0, gp = 0;
};

// Everything the tabs read, copied when asked. The runtime's sources wrap PS2Runtime;
// the tests give fakes.
class DebuggerSources : public IoDebuggerSources {
public:
    virtual ~DebuggerSources() = default;
    virtual bool stopRequested() = 0;
    virtual bool inGuestCall() = 0;
    virtual EeSchedulerSnapshot scheduler() = 0;
    virtual DebugRegisters lastDispatched() = 0;
    virtual void bootContext(R5900Context& out) = 0;
    virtual GSDumpPrivRegs gsPrivRegs() = 0;
    virtual GSDebugSnapshot gsSnapshot() = 0;
    virtual std::vector<GSHistoryEntry> gsHistory() = 0;
    virtual bool gsHistoryPaused() = 0;
    virtual void setGsHistoryPaused(bool paused) = 0;
    virtual void clearGsHistory() = 0;
    virtual uint32_t ioRegister(uint32_t address) = 0;
    virtual uint8_t* rdram() = 0;  // null when guest memory is not bound
};

// The sources of a live runtime.
std::unique_ptr<DebuggerSources> runtimeDebuggerSources(PS2Runtime& runtime);

// One frame of the debugger window with its tab bar (inside a GUI frame).
void drawDebuggerWindow(RuntimeDebuggerState& state, DebuggerSources& sources);

inline constexpr const char* kDebuggerTabs[] = {"CPU",     "Threads", "Kernel", "IOP/SIF", "RPC History", "PAD",
                                                 "File/CD", "GS",      "DMA/IO", "Logs",    "Memory"};
// The contents of one tab (inside a window).
void drawDebuggerTab(std::string_view tab, RuntimeDebuggerState& state, DebuggerSources& sources);

// The CPU tab's register source: the last dispatched registers inside a guest call;
// else the running thread, the first thread not DORMANT, or the first thread; with no
// thread the last dispatched registers again.
struct CpuRegisterChoice {
    DebugRegisters regs;
    bool fromThread = false;
    EeThreadSnapshot thread{};
};
CpuRegisterChoice chooseCpuRegisters(bool inGuestCall, const EeSchedulerSnapshot& snapshot, const DebugRegisters& last);

// The Memory tab: the count clamped to 16..4096, the lines from the address rounded down
// to 16, each mapped on its own (the scratchpad, the RDRAM segments, any other segment
// RDRAM from 0) and copied through the length-checked guest pointer.
struct MemoryDumpLine {
    uint32_t address = 0;
    bool valid = false;
    uint8_t bytes[16] = {};
};
uint32_t clampMemoryDumpBytes(uint32_t bytes);
std::vector<MemoryDumpLine> memoryDumpLines(uint8_t* rdram, uint32_t address, uint32_t bytes);
std::string memoryDumpText(const MemoryDumpLine& line);

// Rows of the GS tab's history table: indices into `history` (oldest first), newest first.
std::vector<size_t> gsHistoryRows(const std::vector<GSHistoryEntry>& history, bool currentFrameOnly, bool drawsOnly,
                                  uint64_t latestFrame);

// The host's unlocked best-effort reads (the boot context, the last dispatched
// registers, guest bytes, the IO registers) all pass through here, so that the race
// checker can be told about this one function and still catch every other race.
void debuggerUnlockedRead(const std::function<void()>& read);
