#pragma once
// What a vector unit needs of the machine's memory object (PS2Memory in the runtime,
// which implements this): the unit's micro memory and its change counter, and the
// GIF entry for XGKICK packets. The VU library sits below the runtime, so it reaches
// PS2Memory only through this interface; tests give a unit their own machine.

#include <cstdint>

class VuMachinePort {
public:
    virtual ~VuMachinePort() = default;
    // The unit's micro memory (unit 0 or 1), null when it is not allocated. A call
    // whose micro pointer is this one "owns" its micro memory and may take the fast roads.
    virtual uint8_t* vuMicroMemory(int unit) = 0;
    // Changes whenever the unit's micro memory changes (VIF MPG, EE stores, state load).
    virtual uint64_t vuMicroVersion(int unit) const = 0;
    // A finished XGKICK packet: PATH1 with the flush flag set.
    virtual void submitGifPacket(uint32_t path, const uint8_t* bytes, uint32_t count, bool flushNow,
                                 bool arbiterFlag) = 0;
};
