#pragma once
// The guest's SIF command library on the EE side. The IOP is emulated in this process,
// so no packet crosses a real interface: commands the IOP side sends arrive through
// dispatchSifCommand (IopHost::postSifCommand) and reach the guest handler as a kind-7
// interrupt invocation on the scheduler's interrupt pseudo-thread; commands the guest
// sends go nowhere.
//
// State (process-wide, under sifCommandMutex): the handler table, the SIF registers of
// EE syscalls 121/122, the library's software registers, two buffer addresses and the
// initialised flag. The SIF DMA transfer-id counter has its own mutex and survives
// resets. The two mutexes are never held together.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <string>
#include <vector>

#include "platform/state_limits.h"
#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

struct SifCmdHandlerEntry {
    uint32_t handler = 0;  // guest function
    uint32_t data = 0;     // word passed to it in a1
};

std::mutex& sifCommandMutex();

// Guest stubs (v0 is the 32-bit result sign-extended; high 64 bits zero).
void sceSifAddCmdHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSifRemoveCmdHandler(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSifInitCmd(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSifExitCmd(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSifSetCmdBuffer(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSifSetSysCmdBuffer(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSifGetCmdBuffer(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSifGetSreg(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
void sceSifSetSreg(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// Sends nothing: only copies its extra data (a3 -> word at sp+16, size at sp+20, at most
// 1 MiB) and answers 1.
void sceSifSendCmd(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime);
// (sceSifCmdIntrHdlr is one of the reporter stubs, stubs/sce/reporter_stubs.h.)

// The SIF registers of syscalls 121 and 122; an unwritten register reads 0. Each takes
// sifCommandMutex.
uint32_t sifGetRegister(uint32_t reg);
uint32_t sifSetRegister(uint32_t reg, uint32_t value);  // answers the previous value

// Delivers one IOP-to-EE command packet (16 to 112 bytes) to the guest handler of its id:
// the packet is copied into a guest heap block that the handler gets in a0 (its data word
// in a1) and that is freed when the handler returns. The handler runs later, on the
// interrupt pseudo-thread. False (nothing allocated) when there is no handler, no guest
// function at its address, no heap room or no scheduler.
bool dispatchSifCommand(uint8_t* rdram, PS2Runtime* runtime, uint32_t commandId, const void* packet,
                        uint64_t packetSize);

// Empty tables, buffers 0, not initialised, registers {4: 0x20000, 0x80000000-2: 0}.
// Takes no lock: callers hold sifCommandMutex.
void sifCommandTableReset();
// The host loop's reset before the game starts.
void sifCommandTableResetLocked();

// The next SIF DMA transfer id (never 0).
uint32_t takeSifDmaId();

// The SIF piece of the kernel save-state chunk. The writer appends nothing and fails with
// the refusal line in `error` when a table holds more than the 4096 entries the reader
// accepts. Restore parses the whole piece first; on failure the position and all state
// are unchanged; with `later` the state changes only when `later` runs.
bool sifStateSave(std::vector<uint8_t>& out, std::string* error = nullptr);
bool sifStateRestore(const uint8_t* data, size_t size, size_t& position, StateCommits* later = nullptr);

// Tests: the handler table entry of an id.
bool sifCmdHandlerFor(uint32_t commandId, SifCmdHandlerEntry& entry);

}  // namespace ps2_stubs
