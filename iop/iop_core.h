#pragma once
// The IOP side as the EE runtime reaches it. The IOP machine, its modules and its
// high-level services are a subsystem of their own; this core answers every request
// as "not available" until they exist.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class PS2IopHostAdapter;

namespace qorv::iop {

struct IopRpcRequest {
    uint32_t sid = 0;
    uint32_t rpcNumber = 0;
    uint32_t sequence = 0;
    const uint8_t* sendData = nullptr;
    uint32_t sendSize = 0;
    uint32_t receiveAddress = 0;
    uint32_t receiveSize = 0;
};

struct IopRpcReply {
    bool handled = false;
    int32_t result = 0;
    std::vector<uint8_t> data;
};

struct IopModuleLoadResult {
    uint8_t ok = 0;
    int32_t moduleId = -1;
};

struct IopStatus {
    struct Service {
        std::string name;
        bool active = false;
        std::vector<uint32_t> sids;
    };
    std::vector<Service> services;
    std::vector<std::string> diagnostics;
};

class IopCore {
public:
    explicit IopCore(PS2IopHostAdapter& host);
    ~IopCore();

    static constexpr uint32_t kRamSize = 0x200000;

    void reset();
    void advanceEeCycles(uint64_t eeCycles);
    void tick(uint32_t tickArgument);
    bool iopRangeAvailable(uint32_t address, uint32_t length) const;
    bool readIopMemory(uint32_t address, void* dst, uint32_t length) const;
    bool writeIopMemory(uint32_t address, const void* src, uint32_t length);
    bool zeroIopMemory(uint32_t address, uint32_t length);
    uint32_t allocate(uint32_t size, uint32_t alignment);
    bool freeIopHeap(uint32_t address);
    void handleRpc(IopRpcReply& reply, const IopRpcRequest& request);
    uint32_t offerToServices(const IopRpcRequest& request);
    void loadModule(IopModuleLoadResult& result, const std::string& path, const std::vector<uint8_t>& args,
                    uint32_t flags);
    void loadModuleFromEeBuffer(IopModuleLoadResult& result, uint32_t eeAddress, const uint8_t* args,
                                uint32_t argLength);
    IopStatus& status(IopStatus& out) const;

    // SPU2 output for the host audio thread. STAND-IN until the SPU2 exists: pulls give
    // silence, nothing is ever queued and drops do nothing.
    // Fills `frames` interleaved stereo 16-bit frames (what the SPU2 lacks decays from
    // the last sample).
    void spu2PullFrames(int16_t* out, uint32_t frames) {
        if (out) std::fill(out, out + static_cast<size_t>(frames) * 2u, int16_t{0});
    }
    uint32_t spu2QueuedFrames() const { return 0; }
    // Drops `frames` queued frames, crossfading over `crossfadeFrames`.
    void spu2DropFrames(uint32_t frames, uint32_t crossfadeFrames) {
        (void)frames;
        (void)crossfadeFrames;
    }

    uint64_t iopCycles() const { return iopCycles_; }
    uint32_t resetCount() const { return resets_; }

private:
    // Offset into IOP RAM of a range that passes iopRangeAvailable.
    static uint32_t ramOffset(uint32_t address) { return address & 0x1FFFFF; }

    PS2IopHostAdapter& host_;
    std::vector<uint8_t> ram_;
    uint64_t iopCycles_ = 0;
    uint32_t eeCycleRemainder_ = 0;
    uint32_t resets_ = 0;
};

std::unique_ptr<IopCore> createIopCore(PS2IopHostAdapter& host);

}  // namespace qorv::iop
