#pragma once
// Records that cross between the EE side of SIF, the IOP core, the IOP machine and the
// high-level services. Plain data; every field is read-only for whoever receives it.

#include <cstdint>
#include <string>
#include <vector>

namespace qorv::iop {

// One SIF RPC call as SifCallRpc builds it.
struct IopRpcRequest {
    uint64_t bindingToken = 0;  // non-zero token of the IOP host binding the call runs under
    uint32_t clientAddr = 0;    // EE address of the guest's client record
    uint32_t serverAddr = 0;    // server record the client is bound to; 0 = none
    uint32_t serverFunc = 0;    // word 1 of that record (guest server function); 0 = none
    uint32_t serverBuffer = 0;  // word 2 of that record (its receive buffer); 0 = none
    uint32_t sid = 0;
    uint32_t function = 0;
    uint32_t mode = 0;  // bit 0: no-wait
    uint32_t sendAddr = 0;
    uint32_t sendSize = 0;
    uint32_t recvAddr = 0;
    uint32_t recvSize = 0;
    uint32_t endFunc = 0;  // 0 = none
    uint32_t endParam = 0;
};

// The answer; all zero means nobody handled the call and SifCallRpc falls back.
struct IopRpcReply {
    bool handled = false;
    uint32_t resultAddr = 0;  // differs from recvAddr: recvSize bytes are copied from here
    bool signalIfNoWait = false;
    bool signalAlways = false;
    uint32_t skipEndFunc = 0;  // 1 = do not run the guest's end function
    uint32_t served = 0;       // 1 = do not run the guest server function of the client
    uint32_t guestFunc = 0;    // guest function to run as a nested call; 0 = none
    uint32_t guestArgs[4] = {0, 0, 0, 0};
    uint32_t fallbackResultAddr = 0;  // reply data when that guest function returns 0
};

// A load counts as successful when ok is set and moduleId > 0.
struct IopModuleLoadResult {
    bool ok = true;
    int32_t moduleId = -1;  // > 0 on success
    int32_t result = -1;    // 0 for emulated modules, the start result of a physical IRX
};

// Handed to the IOP before (done 0) and after (done 1) each SIF transfer copy.
struct SifTransferNotice {
    uint32_t direction = 0;  // 0 EE to IOP, 1 IOP to EE
    uint32_t done = 0;
    uint32_t source = 0;
    uint32_t destination = 0;
    uint32_t size = 0;
};

// The two argument layouts SifCallRpc can read a call from, offered to the services.
struct SifRpcCallLayout {
    struct Words {
        uint32_t sendSize = 0, recvAddr = 0, recvSize = 0, endFunc = 0, endParam = 0;
    };
    uint32_t sid = 0;  // the client's bound SID, 0 for an unknown client
    uint32_t function = 0;
    Words registers;
    bool registersPlausible = false;
    Words stack;
    bool stackPlausible = false;
};

// One statistic a service shows in the debugger.
struct IopStat {
    std::string key;
    uint64_t value = 0;
    bool hex = false;  // shown as 0x... when set
};

struct IopServiceStatus {
    std::string name;
    std::vector<uint32_t> sids;
    bool enabled = false;
    std::vector<IopStat> stats;
};

// The debugger's snapshot of the IOP side.
struct IopCoreStatus {
    uint64_t iopCycles = 0;
    uint64_t instructions = 0;
    uint32_t loadedModules = 0;
    uint32_t threads = 0;
    uint32_t rpcServers = 0;
    std::vector<IopServiceStatus> services;
    std::vector<std::string> diagnostics;
};

}  // namespace qorv::iop
