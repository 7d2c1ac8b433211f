// The memory-card server: decodes the guest card library's requests from EE memory into
// the card operations of IopHost::memcardCall and writes the 32-bit result back. Two
// numberings of the same functions exist (1..20 and 254 in newer libraries, 0x70..0x80
// in older ones); they differ only in the size of the information area, its third
// address and the length of the version answer.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "iop/core/iop_service.h"

namespace qorv::iop::detail {

namespace {

constexpr uint32_t kSids[] = {0x80000400u, 0x80000480u};
constexpr std::string_view kModules[] = {"mcserv", "xmcserv"};
constexpr uint32_t kMaxUnknownLogs = 32;
constexpr uint32_t kShortRequest = 48;
// Five words (20 bytes) followed by 1024 bytes for the name: 20 + 1024 = 1044.
constexpr uint32_t kNameRequest = 1044;
constexpr uint32_t kNameOffset = 20;
// Byte 32 is where word 8 of a short request starts. From there to its end at 48 are 16 bytes,
// which is the limit for inline write data.
constexpr uint32_t kInlineWriteOffset = 32;
// Written to the guest as the result of an unknown function or an unreadable request.
constexpr int32_t kBadRequest = -5;

// Both numberings fold into these actions, so the code after decode needs the number itself only
// for logging. Answer400 and Answer0 are fixed results that make no card call.
enum class Action {
    Unknown, Version, GetInfo, Open, Close, Seek, Read, Write, Flush, Chdir, GetDir, SetInfo, Delete, Format,
    Unformat, Answer400, Answer0,
};
// Selects the request layout, and with it runShort or runName. None goes with Version and Unknown,
// which handleRpc settles without reading a request.
enum class Request { None, Short, Name };

struct Function {
    Action action;
    Request request;
    bool isNew;
};

// Maps a function number to its action, request layout and numbering. For example 2 and 0x71 both
// give Open with a name request and differ only in isNew. A number without a case, such as 7,
// becomes Unknown.
Function decode(uint32_t f) {
    switch (f) {
        case 1: return {Action::GetInfo, Request::Short, true};
        case 2: return {Action::Open, Request::Name, true};
        case 3: return {Action::Close, Request::Short, true};
        case 4: return {Action::Seek, Request::Short, true};
        case 5: return {Action::Read, Request::Short, true};
        case 6: return {Action::Write, Request::Short, true};
        case 10: return {Action::Flush, Request::Short, true};
        case 12: return {Action::Chdir, Request::Name, true};
        case 13: return {Action::GetDir, Request::Name, true};
        case 14: return {Action::SetInfo, Request::Name, true};
        case 15: return {Action::Delete, Request::Name, true};
        case 16: return {Action::Format, Request::Short, true};
        case 17: return {Action::Unformat, Request::Short, true};
        case 18: return {Action::Answer400, Request::Name, true};
        case 20: return {Action::Answer0, Request::Short, true};
        case 254: return {Action::Version, Request::None, true};
        case 0x70: return {Action::Version, Request::None, false};
        case 0x71: return {Action::Open, Request::Name, false};
        case 0x72: return {Action::Close, Request::Short, false};
        case 0x73: return {Action::Read, Request::Short, false};
        case 0x74: return {Action::Write, Request::Short, false};
        case 0x75: return {Action::Seek, Request::Short, false};
        case 0x76: return {Action::GetDir, Request::Name, false};
        case 0x77: return {Action::Format, Request::Short, false};
        case 0x78: return {Action::GetInfo, Request::Short, false};
        case 0x79: return {Action::Delete, Request::Name, false};
        case 0x7A: return {Action::Flush, Request::Short, false};
        case 0x7B: return {Action::Chdir, Request::Name, false};
        case 0x7C: return {Action::SetInfo, Request::Name, false};
        case 0x80: return {Action::Unformat, Request::Short, false};
        default: return {Action::Unknown, Request::None, false};
    }
}

// A call is decoded, its request is copied from EE memory, its words are rearranged into the
// arguments of one or two card operations, and the result goes to the first word of the receive
// buffer. The log counter is the only state kept here.
class McservService final : public IopService {
public:
    using IopService::IopService;

    std::string_view name() const override { return "MCSERV"; }
    std::span<const uint32_t> sids() const override { return kSids; }
    std::span<const std::string_view> moduleNames() const override { return kModules; }
    int32_t offer(const SifRpcCallLayout&) override { return 0; }
    void tick(const SifTransferNotice&) override {}

    void reset() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            unknownRpcLogs_ = 0;
        }
        // Operation 0 is also what the version query issues. It runs after the block above has
        // closed, so the mutex is not held during the host call.
        card(0, 0, 0, 0, 0, 0);
    }

    void appendStats(std::vector<IopStat>& out) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        out.push_back({"unknown_rpc_logs", unknownRpcLogs_, false});
    }

    IopRpcReply handleRpc(const IopRpcRequest& req) override {
        IopRpcReply reply;
        // Set for unknown and malformed requests too: the guest learns of a failure from the
        // result word, not from an unanswered RPC.
        reply.handled = true;
        reply.resultAddr = req.recvAddr;
        const Function fn = decode(req.function);
        if (fn.action == Action::Version) {
            answerVersion(req, fn.isNew);
            return reply;
        }
        int32_t result;
        if (fn.action == Action::Unknown) {
            logUnknownRpc(req);
            result = kBadRequest;
        } else if (fn.request == Request::Name) {
            result = runName(req, fn);
        } else {
            result = runShort(req, fn);
        }
        // The result needs four bytes below 4 GiB: 0xFFFFFFFC passes, 0xFFFFFFFD does not. When it
        // cannot be delivered the card operation has still been carried out.
        if (req.recvAddr != 0 && req.recvSize >= 4 && uint64_t{req.recvAddr} + 3 <= 0xFFFFFFFFull)
            host_.writeEeMemory(req.recvAddr, &result, 4);
        return reply;
    }

private:
    // The single way to the host's card code. Arguments are passed as raw 32-bit words, so guest
    // addresses above 0x7FFFFFFF become negative numbers with the same bits; slots an operation
    // does not use are 0.
    int32_t card(int32_t op, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t t0) {
        IopMemcardRequest r;
        r.operation = op;
        const uint32_t args[5] = {a0, a1, a2, a3, t0};
        for (int i = 0; i < 5; ++i) r.args[i] = static_cast<int32_t>(args[i]);
        return host_.memcardCall(r);
    }

    void answerVersion(const IopRpcRequest& req, bool isNew) {
        // Issued before the receive buffer is looked at, so the operation takes effect even when
        // no answer can be written.
        const int32_t r = card(0, 0, 0, 0, 0, 0);
        const uint32_t reply[3] = {static_cast<uint32_t>(r), 0x205, 0x206};
        // The newer numbering gets three words and the older one only the card result, cut to what
        // fits: a newer call with a recvSize of 8 receives two.
        const uint32_t words = std::min<uint32_t>(isNew ? 3 : 1, req.recvSize / 4);
        if (req.recvAddr != 0 && words != 0 && uint64_t{req.recvAddr} + 4ull * words - 1 <= 0xFFFFFFFFull)
            host_.writeEeMemory(req.recvAddr, reply, 4ull * words);
    }

    // Reads `bytes` of the request into `buf`; false for a missing or short request.
    bool readRequest(const IopRpcRequest& req, uint8_t* buf, uint32_t bytes) {
        std::memset(buf, 0, bytes);
        // Address and size are tested before the host is asked to read. A longer request is
        // accepted and its tail ignored; one that is a byte short is refused.
        return req.sendAddr != 0 && req.sendSize >= bytes && host_.readEeMemory(req.sendAddr, buf, bytes);
    }

    // The full 1044 bytes must be readable, although only the five leading words are used here.
    int32_t runName(const IopRpcRequest& req, const Function& fn) {
        uint8_t buf[kNameRequest];
        if (!readRequest(req, buf, kNameRequest)) return kBadRequest;
        uint32_t w[5];
        std::memcpy(w, buf, sizeof w);
        // The name goes to the card code as a guest address, not as a string, so the request must
        // stay in EE memory until the call returns.
        const uint32_t name = req.sendAddr + kNameOffset;
        switch (fn.action) {
            case Action::Open:
                // Bit 0x40 turns the open into operation 14, which is not given the flag word. A
                // w[2] of 0x41 takes this path; 0x01 goes on to operation 2 with its flags.
                if (w[2] & 0x40) return card(14, w[0], w[1], name, 0, 0);
                return card(2, w[0], w[1], name, w[2], 0);
            case Action::Chdir: return card(8, w[0], w[1], name, w[4], 0);
            // Note the order: w[4] comes before w[2].
            case Action::SetInfo: return card(10, w[0], w[1], name, w[4], w[2]);
            case Action::Delete: return card(11, w[0], w[1], name, 0, 0);
            case Action::Answer400: return 0x400;
            default: return 0;  // the directory listing needs no card call
        }
    }

    int32_t runShort(const IopRpcRequest& req, const Function& fn) {
        uint8_t buf[kShortRequest];
        if (!readRequest(req, buf, kShortRequest)) return kBadRequest;
        uint32_t w[12];
        std::memcpy(w, buf, sizeof w);
        // A negative length counts as 0, so 0xFFFFFFFF (-1) does not turn into a transfer of
        // nearly 4 GiB.
        const uint32_t size = static_cast<uint32_t>(std::max(static_cast<int32_t>(w[3]), 0));
        const uint32_t infoBytes = fn.isNew ? 0xC0 : 0x40;
        // Operations on an open file pass w[0] first; GetInfo, Format and Unformat pass w[1] and
        // w[2] instead.
        switch (fn.action) {
            case Action::GetInfo: {
                // Cleared before the card call, so that fields the call leaves alone read as zero;
                // clearing afterwards would wipe its results.
                if (w[7] != 0) host_.zeroEeMemory(w[7], infoBytes);
                // For a w[7] of 0x100000 the results go to 0x100000, 0x100004 and, in the newer
                // numbering, 0x100090. Offset 0x90 lies outside the older 0x40-byte area, so that
                // numbering passes 0. A null w[7] must keep all three null rather than give the
                // low addresses 4 and 0x90.
                const uint32_t second = w[7] ? w[7] + 4 : 0;
                const uint32_t third = (fn.isNew && w[7]) ? w[7] + 0x90 : 0;
                return card(1, w[1], w[2], w[7], second, third);
            }
            case Action::Close: return card(3, w[0], 0, 0, 0, 0);
            case Action::Seek: return card(4, w[0], w[4], w[5], 0, 0);
            case Action::Read:
                // Here the area is only zeroed: its address is not passed to the card operation.
                if (w[7] != 0) host_.zeroEeMemory(w[7], infoBytes);
                return card(5, w[0], w[6], size, 0, 0);
            case Action::Write: {
                // Up to 16 leading bytes travel inside the request itself.
                if (w[5] >= 1 && w[5] <= 16) {
                    const int32_t first = card(6, w[0], req.sendAddr + kInlineWriteOffset, w[5], 0, 0);
                    if (first < 0) return first;
                    const int32_t second = card(6, w[0], w[6], size, 0, 0);
                    if (second < 0) return second;
                    // Added as unsigned because signed overflow would be undefined.
                    return static_cast<int32_t>(static_cast<uint32_t>(first) + static_cast<uint32_t>(second));
                }
                return card(6, w[0], w[6], size, 0, 0);
            }
            case Action::Flush: return card(7, w[0], 0, 0, 0, 0);
            case Action::Format: return card(12, w[1], w[2], 0, 0, 0);
            case Action::Unformat: return card(13, w[1], w[2], 0, 0, 0);
            default: return 0;
        }
    }

    void logUnknownRpc(const IopRpcRequest& req) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Once the limit is reached the call returns without formatting anything; reset makes
            // the lines available again.
            if (unknownRpcLogs_ >= kMaxUnknownLogs) return;
            ++unknownRpcLogs_;
        }
        char line[160];
        std::snprintf(line, sizeof line, "MCSERV unknown RPC sid=0x%x function=0x%x send=0x%x size=0x%x", req.sid,
                      req.function, req.sendAddr, req.sendSize);
        host_.log(kIopLogWarning, line);
    }

    mutable std::mutex mutex_;
    uint32_t unknownRpcLogs_ = 0;
};

}  // namespace

std::unique_ptr<IopService> createMcservService(IopHost& host) { return std::make_unique<McservService>(host); }

}  // namespace qorv::iop::detail
