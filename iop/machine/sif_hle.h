#pragma once
// The IOP side of the SIF ("sifcmd": commands to the EE and RPC servers; "sifman": SIF
// DMA). IRX code registers RPC servers here, and an EE RPC call whose SID one of them
// serves runs that server's function on the IOP: the send data is copied into its
// buffer, the function runs as a nested IOP call, and the data it answers with is copied
// to the EE receive buffer. Commands and DMA reach the EE through the IopHost.
//
// Only bytes IOP code actually wrote leave the IOP: a command packet, its extra data and
// every DMA source must be written in IOP RAM, or nothing is sent.
//
// GameThread only; no lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "iop/iop_types.h"
#include "iop/machine/iop_cpu_state.h"

namespace qorv::iop {
class IopHost;
}

namespace qorv::iop::detail {

class IopMemory;
class ThreadManager;
class IopGuestExecutor;

struct IopRpcRegistration {
    uint32_t sid = 0;
    uint32_t serverData = 0;  // IOP address of the server's data record
    uint32_t function = 0;
    uint32_t gp = 0;
    uint32_t buffer = 0;
    uint32_t callback = 0;
    uint32_t callbackBuffer = 0;
    uint32_t queue = 0;
};

struct PendingSifState {
    uint32_t nextTransferId = 1;
    bool sifInitialized = false;
    std::map<uint32_t, IopRpcRegistration> registrations;
};

class SifHle {
public:
    static constexpr uint32_t kMaxRegistrations = 4096;  // what a save piece can hold
    static constexpr uint32_t kMinPacket = 16;
    static constexpr uint32_t kMaxPacket = 112;
    static constexpr uint32_t kMaxDmaDescriptors = 32;

    SifHle(IopHost& host, IopMemory& memory, ThreadManager& threads);

    bool handleSifcmd(uint16_t function, IopCpuState& cpu);
    bool handleSifman(uint16_t function, IopCpuState& cpu);
    // A reply with handled false when no registration serves the SID.
    IopRpcReply serveRpc(const IopRpcRequest& request, IopGuestExecutor& executor);
    bool hasServer(uint32_t sid) const;
    size_t serverCount() const;
    void reset();

    const std::map<uint32_t, IopRpcRegistration>& registrations() const { return registrations_; }
    uint32_t nextTransferId() const { return nextTransferId_; }
    bool sifInitialized() const { return sifInitialized_; }

    void writeState(std::vector<uint8_t>& out) const;
    std::unique_ptr<PendingSifState> parseState(const uint8_t* data, size_t size, size_t& position) const;
    void commitState(std::unique_ptr<PendingSifState> state);
    bool readState(const uint8_t* data, size_t size, size_t& position);

private:
    uint32_t takeTransferId();
    uint32_t stackArg(const IopCpuState& cpu, uint32_t offset) const;
    uint32_t sendCommand(const IopCpuState& cpu);
    uint32_t dmaToEe(uint32_t descriptors, uint32_t count);

    IopHost& host_;
    IopMemory& memory_;
    ThreadManager& threads_;
    std::map<uint32_t, IopRpcRegistration> registrations_;
    uint32_t nextTransferId_ = 1;
    bool sifInitialized_ = false;
};

}  // namespace qorv::iop::detail
