#pragma once
// The guest's DMA packet builder. A packet record (16 bytes in guest memory: current,
// base, open DMA tag, open GIF tag) points into a growing buffer; calls append DMA tags,
// A+D pairs and GIF tags there, keeping the open DMA tag's QWC and the open GIF tag's
// NLOOP right as data follows. Everything lands in guest memory (RDRAM or scratchpad)
// byte for byte as the DMA controller and the GIF read it; nothing starts a transfer.
//
// A cnt or end tag stays open until the next tag or dmaPacketCloseTag; closing a GIF tag
// adds the loop count to the tag's low bits (a tag opened with NLOOP n ends with n plus
// the loops that followed) and pads the buffer to a whole quadword.

#include <cstdint>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// Stores current = v and brings the open DMA tag's QWC up to the whole quadwords after it.
void dmaPacketPatchQwc(uint8_t* rdram, PS2Runtime* runtime, uint32_t packet, uint32_t current);
// Pads current to a 16-byte boundary with zero words, closes the open DMA tag; returns the
// aligned current, 0 (nothing written) when the record cannot be read.
uint32_t dmaPacketAlignAndClose(uint8_t* rdram, PS2Runtime* runtime, uint32_t packet);

void dmaPacketInit(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);         // a1 buffer
void dmaPacketReset(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);        // v0 = base
void dmaPacketAddCnt(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);       // a1, a2 data; a3 flags
void dmaPacketAddEnd(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);       // a1, a2 words; a3 flags
void dmaPacketAddRef(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);       // a1 addr, a2 qwc, a3/t0, t1
void dmaPacketAddAd(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);        // a1 register, a2 data
void dmaPacketOpenGifTag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);   // a1 the 128-bit tag
void dmaPacketCloseGifTag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void dmaPacketReserve(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);      // a1 words; v0 = old current
void dmaPacketCloseTag(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);     // v0 = aligned current

}  // namespace ps2_stubs
