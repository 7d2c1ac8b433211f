#pragma once
// What the VIF command decoders need of the machine (the runtime's PS2Memory behind an
// adapter; tests give the decoders a machine of their own): the register blocks, the
// VU memories and their change counters, GIF PATH2 and the held PATH3 packets, the
// state of a GS IMAGE packet that a DIRECT command cut off, and the VU kicks.

#include <cstdint>
#include <vector>

#include "runtime/vif_registers.h"
#include "runtime/vu_machine_port.h"

class VifMachinePort : public VuMachinePort {
public:
    // unit 0 (VIF0) or 1 (VIF1).
    virtual VifRegisters& vifRegisters(int unit) = 0;
    // The unit's data memory (4 KiB for VU0, 16 KiB for VU1), null when not allocated.
    virtual uint8_t* vuDataMemory(int unit) = 0;
    // Called once after the decoder changed the unit's micro memory (MPG).
    virtual void noteMicroMemoryChanged(int unit) = 0;

    // The MSKPATH3 state. Setting it only sets the flag; the decoder sends the held
    // packets itself (flushDeferredGifPackets) when it unmasks.
    virtual bool path3Masked() const = 0;
    virtual void setPath3Masked(bool masked) = 0;
    virtual void flushDeferredGifPackets(bool flushArbiter) = 0;

    // Quadwords of a cut-off IMAGE packet still expected from DIRECT data (0: none),
    // the DIRECTHL flag of the command that started it, and the scratch buffer of the
    // continuation packets (grows, never shrinks).
    virtual uint32_t& pendingDirectImageQwords() = 0;
    virtual uint8_t& pendingDirectImageHl() = 0;
    virtual std::vector<uint8_t>& directContinuationBuffer() = 0;

    // MSCAL/MSCALF (start at byte address pc) and MSCNT (continue) on the unit's VU,
    // synchronously: they return when the run ends. False when no kick is installed
    // for the unit, and then nothing ran.
    virtual bool startVu(int unit, uint32_t pc, uint32_t top, uint32_t itop) = 0;
    virtual bool continueVu(int unit, uint32_t top, uint32_t itop) = 0;
};
