#pragma once
// The Graphics Synthesizer as the runtime sees it: receives GIF packets, keeps the
// general registers of both drawing contexts, assembles primitives and hands every
// primitive, transfer, palette load and clear to its rasteriser backend. It never
// touches GS local memory itself.
//
// Locks, outermost first: stateMutex (recursive; registers, vertex queue, history and
// the backend pointer), backendMutex (display readback, backend swap), readbackMutex
// (the readback image). Drawing happens under stateMutex only; backends serialise
// their own operations, so the main thread may capture the display meanwhile.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "gs/gs_history.h"
#include "runtime/gs_priv_regs.h"
#include "gs/gs_raster_backend.h"
#include "gs/gs_registers.h"

// Counts changes of the drawing state of every core in the process; the vertex kick
// rebuilds its per-thread draw state only when this or the core differs.
extern std::atomic<uint64_t> gsStateGeneration;

// Time in processGifPacket (microseconds) and its calls, only while LUMBREL_PROFILE is
// on. The host's profile report exchanges them with 0.
extern std::atomic<uint64_t> gifProfileMicros;
extern std::atomic<uint64_t> gifProfileCalls;

class GSCore {
public:
    using ReadbackCallback = std::function<void(const uint8_t* pixels, uint32_t width, uint32_t height,
                                                uint32_t displayFbp, uint32_t sourceFbp, bool preferred)>;

    GSCore();
    ~GSCore();
    GSCore(const GSCore&) = delete;
    GSCore& operator=(const GSCore&) = delete;

    // Bring-up: the 4 MiB local memory and the privileged registers, both owned by
    // PS2Memory. Creates the default backend if there is none, attaches it, resets.
    // A backend refusing the memory throws (std::invalid_argument) to the caller.
    void attachMemory(uint8_t* vram, uint32_t size, GSPrivRegs* privRegs);
    void reset();
    // Installs another backend (the default one when given none), carrying over what
    // the old one held of local memory. Registers do not change.
    void setBackend(std::unique_ptr<GSRasterBackend> backend);
    // Called by setBackend with the outgoing backend while it is still alive (under the
    // core's locks), so an owner holding a pointer to it can let go before it is
    // destroyed. The hook must not call back into the core.
    using BackendLeavingHook = std::function<void(GSRasterBackend* leaving)>;
    void setBackendLeavingHook(BackendLeavingHook hook);

    // data: whole 128-bit quadwords. Malformed packets never raise: the whole
    // quadwords present are applied and the packet ends.
    void processGifPacket(const uint8_t* data, uint32_t bytes);
    void writeRegisterLocked(uint8_t address, uint64_t value);
    // Fills the scissor rectangle of context 1 (or 2) with rgba; false without a
    // backend or when the backend cannot.
    bool fastClear(bool useContext2, uint32_t rgba);

    // Display state and readback.
    bool getDisplayState(GSDisplayState& out);
    void refreshDisplayReadback();
    bool copyDisplayReadback(std::vector<uint8_t>& out, uint32_t& width, uint32_t& height,
                             uint32_t* displayFbp = nullptr, uint32_t* sourceFbp = nullptr,
                             bool* preferred = nullptr);
    bool withDisplayReadback(std::vector<uint8_t>& scratch, const ReadbackCallback& callback);

    // Draw history (capture starts paused) and the debugger snapshot.
    bool isHistoryPaused();
    void setHistoryPaused(bool paused);
    void clearHistory();
    std::vector<GSHistoryEntry> copyHistory();
    void copyHistory(std::vector<GSHistoryEntry>& out) { out = copyHistory(); }
    GSDebugSnapshot debugSnapshot();
    void debugSnapshot(GSDebugSnapshot& out) { out = debugSnapshot(); }

    // A copy of the decoded registers, taken under stateMutex.
    GSRegisterFile registers();

    // The "GSFS" save-state blob (gs_state.cpp): appended to out / read at data + offset.
    // A refused blob changes nothing, offset included.
    void saveState(std::vector<uint8_t>& out);
    bool loadState(const uint8_t* data, size_t length, size_t& offset);

private:
    struct HistoryRing {
        GSHistoryEntry entries[kGSHistoryCapacity];
        uint32_t head = 0;
        uint32_t count = 0;
        uint64_t nextSeq = 1;
        uint32_t frameChanges = 0;
        uint64_t lastFrame = 0;
        bool lastFrameSet = false;
        bool paused = true;
    };

    // Everything below runs with stateMutex held.
    void resetLocked();
    void writeRegister(uint8_t address, uint64_t value);
    void writePackedRegister(uint32_t descriptor, uint64_t low, uint64_t high);
    // Queues a vertex from a position and the current colour, Q, ST and UV.
    void storeVertex(float x, float y, double z, uint8_t fog) {
        GSVertex& v = regs_.vertexQueue[static_cast<uint32_t>(regs_.vertexCount) % kGSVertexQueueSize];
        v.x = x;
        v.y = y;
        v.z = z;
        v.r = regs_.rgba[0];
        v.g = regs_.rgba[1];
        v.b = regs_.rgba[2];
        v.a = regs_.rgba[3];
        v.q = regs_.q;
        v.s = regs_.s;
        v.t = regs_.t;
        v.u = regs_.u;
        v.v = regs_.v;
        v.fog = fog;
    }
    void kickVertex(bool drawing);
    void makeDrawRecord(GSDrawRecord& record, uint32_t count) const;
    void trackPreferredSource(const GSDrawRecord& record);
    // The calling thread's record, whose draw state is rebuilt when it was built for
    // another core or at another generation.
    GSDrawRecord& threadDrawRecord();

    void processGifPacketLocked(const uint8_t* data, uint32_t bytes);
    bool tryFastImageUpload(const uint8_t* data, uint32_t bytes);
    void uploadImage(uint64_t bitbltbuf, uint64_t trxpos, uint64_t trxreg, uint64_t trxdir,
                     const uint8_t* pixels, uint32_t size);
    // PACKED data of one tag that fits in the packet; false when no fast path matches.
    bool tryPackedFastPath(const uint8_t* qw, uint32_t nloop, uint32_t nreg, const uint8_t* desc);
    template <int Format, bool Xyzf, bool Batch>
    void runTrianglePath(const uint8_t* qw, uint32_t nloop);

    bool historyCapturing() const { return !history_.paused; }
    GSHistoryEntry makeHistoryEntry(uint8_t kind);
    void pushHistory(GSHistoryEntry& entry);
    void recordGifTagHistory(uint32_t packetBytes, uint32_t nloop, uint32_t flg, uint32_t nreg);
    void recordPrimHistory(uint32_t vertexCount);
    void recordRegisterHistory(uint8_t address, uint64_t value);
    void recordTransferHistory();
    void clearHistoryLocked();
    GSTransferStatus transferStatusLocked();
    GSDisplayState buildDisplayState() const;

    struct Readback {
        std::vector<uint8_t> pixels;
        uint32_t width = 0, height = 0, displayFbp = 0, sourceFbp = 0;
        bool preferred = false;
        bool valid = false;
    };

    uint8_t* vram_ = nullptr;
    uint32_t vramSize_ = 0;
    GSPrivRegs* privRegs_ = nullptr;
    std::recursive_mutex stateMutex_;
    std::mutex backendMutex_;
    BackendLeavingHook backendLeaving_;  // under stateMutex_
    std::mutex readbackMutex_;
    GSRegisterFile regs_;
    Readback readback_;
    HistoryRing history_;
    std::unique_ptr<GSRasterBackend> backend_;
};
