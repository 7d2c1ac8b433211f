#pragma once
// The guest DMA library: channel handles, the controller environment, chain and normal
// transfers and their waits. Every register goes through PS2Memory's IO-register write,
// whose CHCR write with STR starts the transfer on the memory bus; transfers complete
// within the call, so a wait is bookkeeping. Kept state: the environment last accepted
// (read back by sceDmaGetEnv) and, per channel, whether the next poll reports busy once.
//
// Register order of sceDmaPutEnv: D_CTRL, D_PCR, D_SQWC, D_RBSR, D_RBOR; of a send:
// QWC, MADR, TADR, then CHCR (which starts the channel).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/state_limits.h"
#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// The guest's environment record: 20 bytes, little-endian, no padding.
struct DmaEnvironment {
    uint8_t stallSource = 0;   // channel index 0-9
    uint8_t stallDrain = 0;    // channel index 0-9
    uint8_t mfifoDrain = 0;    // channel index 0-9
    uint8_t releaseCycle = 0;  // 0 none, 1-6 = cycle code + 1
    uint32_t pcr = 0;
    uint32_t sqwc = 0;
    uint32_t ringBufferSize = 0;
    uint32_t ringBufferAddress = 0;
};
static_assert(sizeof(DmaEnvironment) == 20);

bool isDmaChannelBase(uint32_t value);
// The register base a guest handle names (a base, a channel index, an address inside a
// channel's first 256 bytes, or the guest address of a record holding the base in its
// first or second word); 0 for none.
uint32_t dmaResolveChannel(const uint8_t* rdram, uint32_t handle);

int32_t dmaStartTransfer(uint8_t* rdram, R5900Context& ctx, PS2Runtime* runtime, bool normalMode);
int32_t dmaSyncChannel(uint8_t* rdram, R5900Context& ctx, PS2Runtime* runtime);

// The DMA piece of the kernel save-state chunk: u32 version 1, the environment's four
// bytes and four words, u32 n <= 256, n pairs {channel base, count}. Restore changes
// nothing (cursor included) unless the whole piece is present and valid.
void dmaStubStateSave(std::vector<uint8_t>& out);
bool dmaStubStateRestore(const uint8_t* data, uint64_t length, uint64_t& cursor, StateCommits* later = nullptr);
// For tests: back to the start-of-process state.
void dmaStubStateClear();

void sceDmaGetChan(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceDmaReset(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceDmaPutEnv(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceDmaGetEnv(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceDmaSend(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceDmaSendN(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceDmaSync(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);

}  // namespace ps2_stubs
