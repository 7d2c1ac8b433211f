#include "iop/iop_core.h"

#include <cstring>

namespace qorv::iop {

IopCore::IopCore(PS2IopHostAdapter& host) : host_(host), ram_(kRamSize, 0) {}
IopCore::~IopCore() = default;

std::unique_ptr<IopCore> createIopCore(PS2IopHostAdapter& host) { return std::make_unique<IopCore>(host); }

void IopCore::reset() {
    eeCycleRemainder_ = 0;
    ++resets_;
}

void IopCore::advanceEeCycles(uint64_t eeCycles) {
    // Eight EE cycles make one IOP cycle; the remainder carries to the next call.
    const uint64_t total = eeCycles + eeCycleRemainder_;
    iopCycles_ += total / 8;
    eeCycleRemainder_ = static_cast<uint32_t>(total % 8);
}

void IopCore::tick(uint32_t) {}

bool IopCore::iopRangeAvailable(uint32_t address, uint32_t length) const {
    uint32_t base;
    if (address <= 0x1FFFFF) base = 0;
    else if (address >= 0x80000000u && address <= 0x801FFFFFu) base = 0x80000000u;
    else if (address >= 0xA0000000u && address <= 0xA01FFFFFu) base = 0xA0000000u;
    else return false;
    const uint64_t offset = address - base;
    return offset + length <= kRamSize;
}

bool IopCore::readIopMemory(uint32_t address, void* dst, uint32_t length) const {
    if (!iopRangeAvailable(address, length) || (length && !dst)) return false;
    if (length) std::memcpy(dst, ram_.data() + ramOffset(address), length);
    return true;
}

bool IopCore::writeIopMemory(uint32_t address, const void* src, uint32_t length) {
    if (!iopRangeAvailable(address, length) || (length && !src)) return false;
    if (length) std::memcpy(ram_.data() + ramOffset(address), src, length);
    return true;
}

bool IopCore::zeroIopMemory(uint32_t address, uint32_t length) {
    if (!iopRangeAvailable(address, length)) return false;
    if (length) std::memset(ram_.data() + ramOffset(address), 0, length);
    return true;
}

uint32_t IopCore::allocate(uint32_t, uint32_t) { return 0; }
bool IopCore::freeIopHeap(uint32_t) { return false; }

void IopCore::handleRpc(IopRpcReply& reply, const IopRpcRequest&) {
    reply = IopRpcReply{};
}

uint32_t IopCore::offerToServices(const IopRpcRequest&) { return 0; }

void IopCore::loadModule(IopModuleLoadResult& result, const std::string&, const std::vector<uint8_t>&, uint32_t) {
    result = IopModuleLoadResult{};
}

void IopCore::loadModuleFromEeBuffer(IopModuleLoadResult& result, uint32_t, const uint8_t*, uint32_t) {
    result = IopModuleLoadResult{};
}

IopStatus& IopCore::status(IopStatus& out) const {
    out = IopStatus{};
    return out;
}

}  // namespace qorv::iop
