#pragma once
// The SPU2 as IOP memory sees it: its register window at 0x1F900000 (16-bit halves) and
// the DMA of channels 4 (core 0) and 7 (core 1). The sound processor itself is a later
// component; until then Spu2RegisterFile keeps the halves it is given and accepts every
// DMA as a plain block transfer.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace qorv::iop::detail {

class Spu2Port {
public:
    virtual ~Spu2Port() = default;
    virtual uint16_t readRegister(uint32_t phys) = 0;
    virtual void writeRegister(uint32_t phys, uint16_t value) = 0;
    // Moves `bytes` between IOP RAM at `address` and the core; true when the data went
    // into the core's auto-DMA input stream.
    virtual bool dmaTransfer(int core, uint8_t* ram, uint32_t ramSize, uint32_t address, uint32_t bytes,
                             bool ramToSpu) = 0;
    virtual void reset() = 0;
    virtual void saveState(std::vector<uint8_t>& out) const = 0;
    // Loads the block at data[0, size); answers the bytes consumed, or false.
    virtual bool loadState(const uint8_t* data, size_t size, size_t& consumed) = 0;
};

class Spu2RegisterFile final : public Spu2Port {
public:
    uint16_t readRegister(uint32_t phys) override {
        auto it = halves_.find(phys & ~1u);
        return it == halves_.end() ? 0 : it->second;
    }
    void writeRegister(uint32_t phys, uint16_t value) override { halves_[phys & ~1u] = value; }
    bool dmaTransfer(int core, uint8_t*, uint32_t, uint32_t, uint32_t bytes, bool) override {
        lastCore = core;
        lastBytes = bytes;
        ++transfers;
        return autoDma;
    }
    void reset() override {
        halves_.clear();
        transfers = 0;
    }
    // The register file keeps nothing across a save: its block is empty.
    void saveState(std::vector<uint8_t>&) const override {}
    bool loadState(const uint8_t*, size_t, size_t& consumed) override {
        consumed = 0;
        return true;
    }

    bool autoDma = false;  // what dmaTransfer reports (tests)
    int lastCore = -1;
    uint32_t lastBytes = 0;
    uint32_t transfers = 0;

private:
    std::unordered_map<uint32_t, uint16_t> halves_;
};

}  // namespace qorv::iop::detail
