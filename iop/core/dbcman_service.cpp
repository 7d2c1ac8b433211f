// dbcman: only its version check needs an answer; every other function is acknowledged
// without data so that the guest's pad code carries on.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "iop/core/iop_service.h"

namespace qorv::iop::detail {

namespace {

constexpr uint32_t kSid = 0x80001300u;
constexpr uint32_t kCheckVersion = 0x80001363u;
constexpr uint32_t kVersion = 0x310;
// Upper limit on log lines between two resets, so a guest that polls an unanswered function cannot
// flood the log.
constexpr uint32_t kMaxUnknownLogs = 32;
constexpr uint32_t kSids[] = {kSid};
constexpr std::string_view kModules[] = {"dbcman", "dbcm", "dbcmserv"};

// Requests for the one SID take one of two paths in handleRpc: the version check writes data to
// the guest, anything else is acknowledged and logged. The counters serve the log limits and the
// statistics only; no reply depends on them.
class DbcmanService final : public IopService {
public:
    using IopService::IopService;

    std::string_view name() const override { return "dbcman"; }
    std::span<const uint32_t> sids() const override { return kSids; }
    std::span<const std::string_view> moduleNames() const override { return kModules; }
    void reset() override {
        std::lock_guard<std::mutex> lock(mutex_);
        unknownRpcLogs_ = 0;
        versionQueries_ = 0;
        failedVersionReplies_ = 0;
    }
    int32_t offer(const SifRpcCallLayout&) override { return 0; }
    void tick(const SifTransferNotice&) override {}

    IopRpcReply handleRpc(const IopRpcRequest& req) override {
        IopRpcReply reply;
        if (req.sid != kSid) return reply;
        reply.handled = true;
        reply.resultAddr = req.recvAddr;
        // Without a receive buffer there is nothing to fill in, so the call is acknowledged here
        // and is neither counted nor logged, even when it is a version check.
        if (req.recvAddr == 0 || req.recvSize == 0) return reply;
        if (req.function == kCheckVersion) {
            // Whole words only, four at most: a recvSize of 10 gives 2 words (8 bytes), a recvSize
            // of 3 gives none and counts as a failed reply.
            const uint32_t words = std::min<uint32_t>(req.recvSize / 4, 4);
            bool ok = false;
            // The last byte's address is computed in 64 bits so that it cannot wrap. At
            // 0xFFFFFFF8, 2 words end at 0xFFFFFFFF and pass, while 4 words would end at
            // 0x100000007 and are refused.
            if (words != 0 && uint64_t{req.recvAddr} + 4ull * words - 1 <= 0xFFFFFFFFull) {
                const uint32_t data[4] = {kVersion, kVersion, kVersion, kVersion};
                ok = host_.writeEeMemory(req.recvAddr, data, 4ull * words);
            }
            bool first;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Decided together with the increment, so a single query per reset sees zero and
                // logs; the log call waits until the lock is gone.
                first = versionQueries_ == 0;
                ++versionQueries_;
                if (!ok) ++failedVersionReplies_;
            }
            if (first) host_.log(kIopLogInfo, "[DBCMAN:HLE] check-version reply=0x310");
            return reply;
        }
        bool log;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The count stops at the limit, so the statistic shows lines logged, not calls
            // received.
            log = unknownRpcLogs_ < kMaxUnknownLogs;
            if (log) ++unknownRpcLogs_;
        }
        if (log) {
            char line[192];
            std::snprintf(line, sizeof line, "[DBCMAN:stub] sid=0x%x rpc=0x%x send=0x%x sendSize=0x%x recv=0x%x recvSize=0x%x",
                          req.sid, req.function, req.sendAddr, req.sendSize, req.recvAddr, req.recvSize);
            host_.log(kIopLogInfo, line);
        }
        return reply;
    }

    void appendStats(std::vector<IopStat>& out) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        out.push_back({"reported_version", kVersion, true});
        out.push_back({"version_queries", versionQueries_, false});
        out.push_back({"failed_version_replies", failedVersionReplies_, false});
        out.push_back({"unknown_rpc_logs", unknownRpcLogs_, false});
    }

private:
    mutable std::mutex mutex_;
    uint32_t unknownRpcLogs_ = 0;
    uint64_t versionQueries_ = 0;
    uint64_t failedVersionReplies_ = 0;
};

}  // namespace

std::unique_ptr<IopService> createDbcmanService(IopHost& host) { return std::make_unique<DbcmanService>(host); }

}  // namespace qorv::iop::detail
