#pragma once
// The seam between the DMA controller and the VIF command decoders.
//
// PS2Memory hands every VIF0/VIF1 input stream (DMA channels 0 and 1, the VIF FIFO
// windows) to the decoder bound with PS2Memory::setVifDecoder. The runtime binds the
// real decoders when it binds its core components at start-up; tests bind a recorder
// instead. With no decoder bound the input is dropped.
//
// The contract a decoder can rely on:
// - decode runs on the game thread, inside the guest access or DMA start that produced
//   the input; it is never called with a null pointer or a size of 0;
// - `data` is valid only during the call: it may point straight into guest memory (a
//   single-END chain is decoded in place) or into a buffer that is reused afterwards;
// - one transfer may arrive in several calls (a range that wraps at the end of RDRAM or
//   the scratchpad is split there); the real decoders (runtime/vif_binding.h) still
//   treat every call as a stream of its own and carry over only a cut-off GS image;
// - a decoder may start further DMA transfers on the same PS2Memory (nested starts use a
//   buffer of their own) and may submit GIF packets (VIF1 DIRECT, PATH2).

#include <cstdint>

class VifDecoder {
public:
    virtual ~VifDecoder() = default;
    // `unit` is 0 (VIF0) or 1 (VIF1); `size` bytes of VIF codes and their data.
    virtual void decode(int unit, const uint8_t* data, uint32_t size) = 0;
};
