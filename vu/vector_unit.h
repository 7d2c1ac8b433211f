#pragma once
// One vector unit (VU0 or VU1): registers, run state and the microprogram runner.

#include <cstdint>

class GSCore;
class PS2Runtime;

class VectorUnit {
public:
    explicit VectorUnit(int unitIndex);
    ~VectorUnit();
    VectorUnit(const VectorUnit&) = delete;
    VectorUnit& operator=(const VectorUnit&) = delete;

    int unitIndex() const { return unit_; }

    // Clears the register file; VF0.w and the two constant registers read 1.0.
    void reset();

    // Starts a microprogram at `startAddress` (bytes). The microprogram interpreter
    // arrives with the VU subsystem; until then a start only records the run state.
    void startProgram(uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize, GSCore* gs,
                      PS2Runtime* runtime, uint32_t startAddress, uint32_t itop, uint32_t top,
                      uint32_t stepBudget);
    void continueProgram(uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize, GSCore* gs,
                         PS2Runtime* runtime, uint32_t itop, uint32_t top, uint32_t stepBudget);

    struct Registers {
        float vf[32][4];
        int32_t vi[16];
        float acc[4];
        float q, p, i, r;
        uint32_t tpc;
        uint32_t macFlag, clipFlag, statusFlag;
        uint32_t itop, top;
        uint8_t dBitEnable, tBitEnable;
        uint8_t stoppedOnD, stoppedOnT;
    };
    Registers& regs() { return regs_; }
    const Registers& regs() const { return regs_; }
    uint64_t startCount() const { return starts_; }

private:
    int unit_;
    Registers regs_{};
    uint64_t starts_ = 0;
};
