// The sound library's RPC: what the call reads and writes is the host sound library's.
#include "iop/core/iop_service.h"

namespace qorv::iop::detail {

namespace {

constexpr uint32_t kSid = 0x80000701u;
constexpr uint32_t kSids[] = {kSid};
constexpr std::string_view kModules[] = {"libsd"};

// Holds no state of its own, which is why reset, tick and appendStats are empty and there is no
// mutex.
class LibSdService final : public IopService {
public:
    using IopService::IopService;

    std::string_view name() const override { return "libsd"; }
    std::span<const uint32_t> sids() const override { return kSids; }
    std::span<const std::string_view> moduleNames() const override { return kModules; }
    void reset() override {}
    int32_t offer(const SifRpcCallLayout&) override { return 0; }
    void tick(const SifTransferNotice&) override {}
    void appendStats(std::vector<IopStat>&) const override {}

    IopRpcReply handleRpc(const IopRpcRequest& req) override {
        IopRpcReply reply;
        if (req.sid != kSid) return reply;
        // Both buffers are passed as guest addresses with sizes, not as copied bytes, so reading
        // arguments and writing results is left to the handler. The call is made even when the
        // receive buffer is empty, and it comes before the reply is filled in, so the guest is
        // answered once the handler has returned.
        host_.libsdCall(kSid, req.function, IopEeBuffer{req.sendAddr, req.sendSize},
                        IopEeBuffer{req.recvAddr, req.recvSize});
        reply.handled = true;
        reply.resultAddr = req.recvAddr;
        return reply;
    }
};

}  // namespace

std::unique_ptr<IopService> createLibSdService(IopHost& host) { return std::make_unique<LibSdService>(host); }

}  // namespace qorv::iop::detail
