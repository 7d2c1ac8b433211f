// The IOP's SIF libraries: commands and DMA to the EE, and the RPC servers IRX code
// registers, served for EE RPC calls.
#include "iop/machine/sif_hle.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "platform/byte_stream.h"
#include "iop/host/iop_host.h"
#include "iop/machine/iop_emulator.h"
#include "iop/machine/iop_memory.h"
#include "iop/machine/iop_thread_manager.h"
#include "iop/machine/state_piece.h"

namespace qorv::iop::detail {

namespace {
constexpr uint32_t kStateVersion = 1;
// The ids wrap before the sign bit, and the value after this one is 1.
constexpr uint32_t kLastTransferId = 0x7FFFFFFF;
constexpr uint32_t kDescriptorBytes = 16;
}  // namespace

SifHle::SifHle(IopHost& host, IopMemory& memory, ThreadManager& threads)
    : host_(host), memory_(memory), threads_(threads) {}

void SifHle::reset() {
    registrations_.clear();
    nextTransferId_ = 1;
    sifInitialized_ = false;
}

// A send takes its id as its last step, so a failed send uses none up. The counter goes from
// 0x7FFFFFFF back to 1 and skips 0, because sendCommand and dmaToEe return 0 for failure.
uint32_t SifHle::takeTransferId() {
    const uint32_t id = nextTransferId_;
    nextTransferId_ = id >= kLastTransferId ? 1 : id + 1;
    return id;
}

// gpr[29] is the guest's stack pointer. In the MIPS calling convention the first 16 bytes there
// belong to a0-a3, so the fifth argument is at offset 16, the sixth at 20 and the seventh at 24.
uint32_t SifHle::stackArg(const IopCpuState& cpu, uint32_t offset) const {
    return memory_.read32(cpu.gpr[29] + offset);
}

// A registration whose function is 0 stays in the table and counts in serverCount, but it serves
// nothing; serveRpc makes the same test.
bool SifHle::hasServer(uint32_t sid) const {
    auto it = registrations_.find(sid);
    return it != registrations_.end() && it->second.function != 0;
}

size_t SifHle::serverCount() const { return registrations_.size(); }

// The extra data goes to the EE before the command is posted, so whoever handles the command finds
// the data in place. A refusal at any check returns 0 with no command posted.
uint32_t SifHle::sendCommand(const IopCpuState& cpu) {
    const uint32_t command = cpu.gpr[4], packetAddress = cpu.gpr[5], packetSize = cpu.gpr[6];
    const uint32_t extraSource = cpu.gpr[7], extraDest = stackArg(cpu, 16);
    // Read as signed, so that a zero or negative size means no extra data instead of a huge one.
    const auto extraSize = static_cast<int32_t>(stackArg(cpu, 20));
    if (packetAddress == 0 || packetSize < kMinPacket || packetSize > kMaxPacket ||
        !memory_.isWritten(packetAddress, packetSize))
        return 0;
    // The header is patched into this copy, so the guest's own packet in IOP RAM stays as it was.
    uint8_t packet[kMaxPacket] = {};
    if (!memory_.readBlock(packetAddress, packet, packetSize)) return 0;
    uint32_t extra = 0;
    if (extraSize > 0) {
        extra = static_cast<uint32_t>(extraSize);
        // isWritten has to pass before the raw RAM pointer is used, since writeEeMemory reads
        // straight from it.
        if (extraSource == 0 || extraDest == 0 || !memory_.isWritten(extraSource, extra) ||
            !host_.writeEeMemory(extraDest, memory_.ram() + (extraSource & IopMemory::kAddressMask), extra))
            return 0;
    }
    // The first word holds the packet size in its low 8 bits and the extra size above them: 32 and
    // 256 give 0x10020. The three words replace the packet's first 12 bytes, which kMinPacket
    // guarantees are there.
    const uint32_t header[3] = {packetSize | extra << 8, extraDest, command};
    std::memcpy(packet, header, sizeof header);
    host_.postSifCommand(command, packet, packetSize);
    return takeTransferId();
}

bool SifHle::handleSifcmd(uint16_t function, IopCpuState& cpu) {
    // A number outside 4 to 29 is left to the caller with v0 untouched; one inside the range
    // without its own case answers 0.
    if (function < 4 || function > 29) return false;
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5], a2 = cpu.gpr[6], a3 = cpu.gpr[7];
    uint32_t& v0 = cpu.gpr[2];
    switch (function) {
        case 12:
        case 13: v0 = sendCommand(cpu); return true;
        case 17: {
            // Only a new SID is refused when the table is full; a known one may still be replaced.
            // parseState rejects a larger table, so this limit keeps every saved table loadable.
            if (registrations_.size() >= kMaxRegistrations && !registrations_.count(a1)) {
                std::ostringstream line;
                line << "[IOP] RPC server table full: SID 0x" << std::hex << a1 << " not registered";
                host_.log(kIopLogWarning, line.str());
                v0 = a0;
                return true;
            }
            // The caller's gp is kept because serveRpc later runs the function outside this call
            // and must give it the same global pointer.
            registrations_[a1] = IopRpcRegistration{a1, a0, a2, cpu.gpr[28], a3, stackArg(cpu, 16), stackArg(cpu, 20),
                                                    stackArg(cpu, 24)};
            // The guest's own record gets the SID, function and buffer too, for IOP code that
            // reads them there.
            if (a0) {
                memory_.write32(a0 + 32, a1);
                memory_.write32(a0 + 40, a2);
                memory_.write32(a0 + 44, a3);
            }
            v0 = a0;
            return true;
        }
        case 19: v0 = a0; return true;
        case 22:
            threads_.sleepCurrentThread(cpu);
            v0 = 0;
            return true;
        case 24:
            // The search goes by the record's address, not by SID, and stops at the first match
            // because erase invalidates the iterator. An unknown address also answers 0.
            for (auto it = registrations_.begin(); it != registrations_.end(); ++it)
                if (it->second.serverData == a0) {
                    registrations_.erase(it);
                    break;
                }
            v0 = 0;
            return true;
        default: v0 = 0; return true;
    }
}

// Works in three passes: check every source, probe every destination, then copy. A bad descriptor
// found in the first two, even the last of the list, therefore leaves EE memory unchanged.
uint32_t SifHle::dmaToEe(uint32_t descriptors, uint32_t count) {
    if (descriptors == 0 || count < 1 || count > kMaxDmaDescriptors) return 0;
    struct Descriptor {
        uint32_t source, dest, size, attributes;
    };
    Descriptor list[kMaxDmaDescriptors];
    if (!memory_.readBlock(descriptors, list, uint64_t{count} * kDescriptorBytes)) return 0;
    uint32_t largest = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // An empty or negative size is skipped and is no failure; a list of nothing else still
        // gets a transfer id.
        if (static_cast<int32_t>(list[i].size) <= 0) continue;
        if (!memory_.isWritten(list[i].source, list[i].size)) return 0;
        largest = std::max(largest, list[i].size);  // at most 2 MiB: the source lies in RAM
    }
    std::vector<uint8_t> buffer(largest);
    // This read only tests that the EE range is reachable; the bytes are overwritten in the next
    // pass.
    for (uint32_t i = 0; i < count; ++i)
        if (static_cast<int32_t>(list[i].size) > 0 && !host_.readEeMemory(list[i].dest, buffer.data(), list[i].size))
            return 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (static_cast<int32_t>(list[i].size) <= 0) continue;
        if (!memory_.readBlock(list[i].source, buffer.data(), list[i].size) ||
            !host_.writeEeMemory(list[i].dest, buffer.data(), list[i].size))
            return 0;
    }
    return takeTransferId();
}

bool SifHle::handleSifman(uint16_t function, IopCpuState& cpu) {
    uint32_t& v0 = cpu.gpr[2];
    switch (function) {
        case 4:
        case 5:
            sifInitialized_ = true;
            v0 = 0;
            break;
        case 7: v0 = dmaToEe(cpu.gpr[4], cpu.gpr[5]); break;
        // dmaToEe has copied everything by the time it returns, so no transfer can be pending
        // here.
        case 8: v0 = static_cast<uint32_t>(-1); break;  // every transfer reads as finished
        case 29: v0 = sifInitialized_ ? 1 : 0; break;
        default: v0 = 0; break;
    }
    return true;
}

IopRpcReply SifHle::serveRpc(const IopRpcRequest& request, IopGuestExecutor& executor) {
    auto it = registrations_.find(request.sid);
    if (it == registrations_.end() || it->second.function == 0) return IopRpcReply{};
    const IopRpcRegistration reg = it->second;  // the server may unregister itself
    // Both views of IOP RAM (plain and KSEG0/KSEG1) take the send data alike.
    const uint32_t buffer = reg.buffer & IopMemory::kAddressMask;
    if (request.sendSize && reg.buffer && buffer < IopMemory::kRamSize) {
        // Clamped to the end of RAM: with 2 MiB, a buffer at 0x1FFF00 and 0x200 bytes to send take
        // only 0x100. The function is still told the full send size, and it runs even if the EE
        // read fails.
        const uint32_t n = std::min(request.sendSize, IopMemory::kRamSize - buffer);
        std::vector<uint8_t> data(n, 0);
        if (host_.readEeMemory(request.sendAddr, data.data(), n)) memory_.writeBlock(buffer, data.data(), n);
    }
    uint32_t reply = executor.call(reg.function, request.function, reg.buffer, request.sendSize, 0, reg.gp);
    // A server that returns 0 answers with the contents of its registered buffer.
    if (reply == 0) reply = reg.buffer;
    if (request.recvAddr && request.recvSize && reply) {
        const uint32_t p = reply & IopMemory::kAddressMask;
        if (p < IopMemory::kRamSize) {
            const uint32_t m = std::min(request.recvSize, IopMemory::kRamSize - p);
            host_.writeEeMemory(request.recvAddr, memory_.ram() + p, m);
            // What lies past the end of IOP RAM reaches the EE as zeros, so the receive buffer
            // keeps no stale tail.
            if (m < request.recvSize) host_.zeroEeMemory(request.recvAddr + m, request.recvSize - m);
        }
    }
    IopRpcReply r;
    r.handled = true;
    r.resultAddr = request.recvAddr;
    r.signalIfNoWait = true;
    r.signalAlways = true;
    r.served = 1;
    return r;
}

// parseState reads the fields in exactly this order, so a change here needs the same change there
// and a new kStateVersion. The SID is written twice, as map key and as record field.
void SifHle::writeState(std::vector<uint8_t>& out) const {
    ByteWriter w(out);
    w.u32(kStateVersion);
    w.u32(nextTransferId_);
    w.u8(sifInitialized_ ? 1 : 0);
    w.u32(static_cast<uint32_t>(registrations_.size()));
    for (const auto& [sid, r] : registrations_)
        for (uint32_t v : {sid, r.sid, r.serverData, r.function, r.gp, r.buffer, r.callback, r.callbackBuffer, r.queue})
            w.u32(v);
}

std::unique_ptr<PendingSifState> SifHle::parseState(const uint8_t* data, size_t size, size_t& position) const {
    if (!data || position > size) return nullptr;
    ByteReader r(data, size, position);
    auto s = std::make_unique<PendingSifState>();
    uint32_t version, count;
    uint8_t initialized;
    // The count is checked before the loop, so a damaged piece cannot make the table grow past its
    // limit.
    if (!r.u32(version) || version != kStateVersion || !r.u32(s->nextTransferId) || !r.u8(initialized) ||
        !r.u32(count) || count > kMaxRegistrations)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t key;
        IopRpcRegistration g;
        if (!r.u32(key) || !r.u32(g.sid) || !r.u32(g.serverData) || !r.u32(g.function) || !r.u32(g.gp) ||
            !r.u32(g.buffer) || !r.u32(g.callback) || !r.u32(g.callbackBuffer) || !r.u32(g.queue))
            return nullptr;
        s->registrations[key] = g;  // a repeated SID keeps the later record
    }
    // A counter of 0 would make the next successful send look like a failure.
    if (s->nextTransferId == 0) s->nextTransferId = 1;
    s->sifInitialized = initialized != 0;
    position = r.position();
    return s;
}

// Replaces the live table as a whole, without merging; null leaves everything as it is.
void SifHle::commitState(std::unique_ptr<PendingSifState> s) {
    if (!s) return;
    registrations_ = std::move(s->registrations);
    nextTransferId_ = s->nextTransferId;
    sifInitialized_ = s->sifInitialized;
}

bool SifHle::readState(const uint8_t* data, size_t size, size_t& position) {
    return readStatePiece(*this, data, size, position);
}

}  // namespace qorv::iop::detail
