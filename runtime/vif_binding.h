#pragma once
// The real VIF decoders at PS2Memory's decoder seam: PS2Runtime binds one of these
// with PS2Memory::setVifDecoder at start-up. It also presents PS2Memory to the
// decoders as their VifMachinePort (registers, VU memories and counters, PATH2/PATH3,
// the cut-off DIRECT state and the VU kicks that PS2Runtime installed).

#include "runtime/vif_decoder.h"
#include "runtime/vif_machine_port.h"

class PS2Memory;

class PS2VifDecoders final : public VifDecoder, public VifMachinePort {
public:
    explicit PS2VifDecoders(PS2Memory& memory) : memory_(memory) {}

    void decode(int unit, const uint8_t* data, uint32_t size) override;

    uint8_t* vuMicroMemory(int unit) override;
    uint64_t vuMicroVersion(int unit) const override;
    void submitGifPacket(uint32_t path, const uint8_t* bytes, uint32_t count, bool flushNow,
                         bool arbiterFlag) override;
    VifRegisters& vifRegisters(int unit) override;
    uint8_t* vuDataMemory(int unit) override;
    void noteMicroMemoryChanged(int unit) override;
    bool path3Masked() const override;
    void setPath3Masked(bool masked) override;
    void flushDeferredGifPackets(bool flushArbiter) override;
    uint32_t& pendingDirectImageQwords() override;
    uint8_t& pendingDirectImageHl() override;
    std::vector<uint8_t>& directContinuationBuffer() override;
    bool startVu(int unit, uint32_t pc, uint32_t top, uint32_t itop) override;
    bool continueVu(int unit, uint32_t top, uint32_t itop) override;

private:
    PS2Memory& memory_;
};
