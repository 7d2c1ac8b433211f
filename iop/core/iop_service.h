#pragma once
// A high-level replacement of an IOP module's RPC server: the IOP core answers its SIDs
// in host code, but only once one of its module names has been loaded and only when no
// RPC server that IRX code registered inside the IOP machine handled the call first.
//
// Services run on GameThread under the core's calls; appendStats is also reached from
// the debugger's snapshot on the main thread, so a service with counters guards them
// with its own mutex and never holds it across a host call.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "iop/host/iop_host.h"
#include "iop/iop_types.h"

namespace qorv::iop::detail {

class IopService {
public:
    explicit IopService(IopHost& host) : host_(host) {}
    virtual ~IopService() = default;
    IopService(const IopService&) = delete;
    IopService& operator=(const IopService&) = delete;

    virtual std::string_view name() const = 0;
    virtual std::span<const uint32_t> sids() const = 0;
    // The IOP module names the service stands in for (any one of them enables it).
    virtual std::span<const std::string_view> moduleNames() const = 0;
    virtual void reset() = 0;
    // An opinion on SifCallRpc's argument layout: 0 none, 1 registers, 2 stack.
    virtual int32_t offer(const SifRpcCallLayout& layout) = 0;
    // Answers handled with resultAddr = recvAddr, or all zero for a SID it does not own.
    virtual IopRpcReply handleRpc(const IopRpcRequest& request) = 0;
    virtual void tick(const SifTransferNotice& notice) = 0;
    virtual void appendStats(std::vector<IopStat>& out) const = 0;

protected:
    IopHost& host_;
};

// The memory-card server (SIDs 0x80000400, 0x80000480; "mcserv", "xmcserv").
std::unique_ptr<IopService> createMcservService(IopHost& host);
// The dbcman version check (SID 0x80001300; "dbcman", "dbcm", "dbcmserv").
std::unique_ptr<IopService> createDbcmanService(IopHost& host);
// The sound library's RPC, handed to the host's sound-library handler (SID 0x80000701).
std::unique_ptr<IopService> createLibSdService(IopHost& host);

}  // namespace qorv::iop::detail
