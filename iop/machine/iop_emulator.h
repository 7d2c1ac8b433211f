#pragma once
// The IOP machine as the IOP core sees it: IOP memory with the SPU2, the R3000
// interpreter and JIT, IRX modules and the IOP kernel-library emulation with the RPC
// servers that IRX code registers. It has no host thread: it runs on GameThread when the
// EE side gives it time (advance), while it serves an RPC (serveRpc) and while it loads
// a module. One executed instruction is one IOP cycle.
//
// This build of the machine has IOP memory with its heap, the R3000 interpreter, IRX
// loading with relocation, import dispatch to the kernel libraries (loader, threads,
// semaphores, event flags, intrman, SIF, timers, vblank, sysmem, heaplib, stdio, sysclib,
// ioman, CD) and to other modules' exports, the nested-call executor, IOP threads
// scheduled by advance and serveRpc, and SPU2 DMA completions delivered to intrman's
// handlers. What no disc image serves, the CD library takes from the volume over the CD
// root folder (virtual_disc.h). Hot code runs on the block JIT (jit/iop_jit.h) unless it
// is disabled or has no executable memory; then the interpreter runs everything.
//
// Save state. The machine's piece of the "IOP0" chunk is read in two steps so that a
// chunk that fails anywhere changes nothing: parseIopState reads the whole piece (its
// own fields and every member piece, the SPU2 included) into a PendingIopState without
// touching the machine, and commitIopState applies it; the SPU2, which the audio thread
// drains, is loaded into a spare and swapped in under its own lock during the commit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <map>
#include <string>

#include "iop/host/iop_host.h"
#include "iop/iop_types.h"
#include "runtime/memory_map.h"

namespace qorv::iop::detail {

class IopMemory;
class ExportRegistry;
class ThreadManager;
class SifHle;
class TimrmanHle;
class IntrmanHle;
class IomanHle;
class IopCdState;
struct IopCpuState;
struct ImportCall;

// How library handlers run IOP code (interrupt handlers, callbacks, entry points).
class IopGuestExecutor {
public:
    virtual ~IopGuestExecutor() = default;
    virtual uint32_t call(uint32_t pc, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp) = 0;
    virtual uint32_t callWithBudget(uint32_t pc, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp,
                                    uint32_t budget) = 0;
};

struct IrxModuleRecord {
    uint32_t id = 0;
    std::string path;
    std::string name;
    uint32_t base = 0, size = 0, entry = 0, gp = 0;
    bool resident = false;
};

// IOP time and the EE time owed to it. IopCore::advanceEeCycles works on these
// directly so that its idle shortcut is an addition.
struct IopTime {
    uint64_t cycles = 0;            // IOP time
    uint64_t eeCycleRemainder = 0;  // EE cycles not yet turned into IOP cycles (0..7)
    uint64_t cyclesAhead = 0;       // IOP cycles run ahead of EE time while serving RPCs
    bool idle = false;              // no IOP code can run before idleUntil
    uint64_t idleUntil = 0;         // IOP time of the next thing that can happen while idle
};

// A parsed machine piece waiting for its commit (contents are the machine's own).
struct PendingIopState;
struct PendingIopStateDeleter {
    void operator()(PendingIopState* state) const;
};
using PendingIopStatePtr = std::unique_ptr<PendingIopState, PendingIopStateDeleter>;

class IopEmulator {
public:
    static constexpr uint32_t kRamSize = memory_map::kIopRamSize;
    // The most IOP cycles serveRpc lets ready IOP threads run before it serves a call.
    static constexpr uint64_t kRpcDrainCycles = 250000;
    // The SPU2 mixes once this many IOP cycles (one 48 kHz frame) have gathered.
    static constexpr uint64_t kSpu2SyncCycles = 768;
    // Nested calls into IOP code in progress at once. IOP code can call itself through a
    // library that runs IOP code, and each level costs host stack, so a deeper call is
    // refused (v0 = 0) rather than let a damaged module overflow the host stack.
    static constexpr uint32_t kMaxCallDepth = 64;

    static std::unique_ptr<IopEmulator> create(IopHost& host);
    explicit IopEmulator(IopHost& host);
    ~IopEmulator();
    IopEmulator(const IopEmulator&) = delete;
    IopEmulator& operator=(const IopEmulator&) = delete;

    void reset();
    // Runs the IOP for n IOP cycles.
    void advance(uint64_t iopCycles);
    // Lets the SPU2 catch up with the IOP time.
    void syncSpu2();
    // Lets ready IOP threads run first, then the RPC servers registered inside the IOP
    // answer; all zero when none has the SID.
    IopRpcReply serveRpc(const IopRpcRequest& request);
    // An RPC server with a non-zero function is registered for the SID.
    bool hasRpcServer(uint32_t sid) const;
    // Physical IRX loading; moduleId > 0 on success, {ok, -1, -1} on failure.
    IopModuleLoadResult loadIrxFromPath(std::string_view guestPath, const uint8_t* args, int32_t argLength);
    IopModuleLoadResult loadIrxFromBuffer(uint32_t eeAddress, const uint8_t* args, int32_t argLength);
    void wake() { time_.idle = false; }
    IopTime& time() { return time_; }
    const IopTime& time() const { return time_; }

    // IOP RAM through the RAM rule (0-0x1FFFFF and its KSEG0/KSEG1 views, the range
    // inside 2 MiB). Writes and zeroing end an idle period; refused ranges touch nothing.
    static bool ramRange(uint32_t address, uint64_t length, uint32_t& physical);
    bool readIopMemory(uint32_t address, void* dst, uint64_t length) const;
    bool writeIopMemory(uint32_t address, const void* src, uint64_t length);
    bool zeroIopMemory(uint32_t address, uint64_t length);
    // The IOP heap: an address from the arena or 0; free answers whether a block began there.
    uint32_t allocateIopHeap(uint32_t size, uint32_t alignment);
    bool freeIopHeap(uint32_t address);

    // The machine's parts, for the kernel-library emulation and tests.
    IopMemory& memory();
    ExportRegistry& exports();
    ThreadManager& threadManager();
    SifHle& sif();
    TimrmanHle& timers();
    IopCdState& cd();
    IopGuestExecutor& executor();
    IntrmanHle& intrman();
    IomanHle& ioman();
    const std::map<uint32_t, IrxModuleRecord>& modules() const;
    // The IRX load itself, for an image already read.
    IopModuleLoadResult loadIrx(std::string_view path, const std::vector<uint8_t>& image, const uint8_t* args,
                                int32_t argLength);
    // Runs a context for up to `budget` instructions; answers the instructions run.
    uint32_t run(IopCpuState& context, uint32_t budget);
    // 0 handled, 1 pc redirected into an exporting module, 2 not handled.
    int dispatchImport(const ImportCall& call, IopCpuState& context);
    uint32_t arenaCursor() const;
    // The sp of a nested call at `depth` (0 = outermost): its own 8 KiB stack for the
    // first seven levels, then just below the running context's sp, else the reserved
    // area under the seventh stack (above the heap arena).
    static uint32_t nestedCallStack(uint32_t depth, const uint32_t* runningSp);

    uint64_t cycles() const { return time_.cycles; }
    uint64_t steps() const;
    uint32_t moduleCount() const;
    uint32_t threadCount() const;
    uint32_t rpcServerCount() const;

    // SPU2 output, under the SPU2's own lock (Spu2AudioThread and the main thread).
    uint64_t spu2QueuedFrames();
    // Fills `frames` interleaved stereo 16-bit frames, always all of them (an underrun
    // fades the last frame out); answers frames, 0 for a null buffer.
    uint64_t spu2PullFrames(int16_t* out, uint64_t frames);
    uint64_t spu2DropFrames(uint64_t frames, uint64_t crossfadeFrames);

    // Appends nothing and fails with the refusal line in `error` when a table or a text
    // is beyond what parseIopState accepts.
    bool writeIopState(std::vector<uint8_t>& out, std::string* error = nullptr) const;
    // Null when the piece does not parse; position moves past the piece only on success.
    PendingIopStatePtr parseIopState(const uint8_t* data, size_t size, size_t& position) const;
    void commitIopState(PendingIopStatePtr state);

private:
    struct Impl;
    IopHost& host_;
    IopTime time_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qorv::iop::detail
