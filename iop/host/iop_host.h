#pragma once
// The IOP side's one way into the EE runtime. Nothing under iop/ apart from the adapter
// (iop/ps2_iop_host_adapter.h) reaches PS2Runtime directly: EE memory, IOP memory as the
// runtime sees it, RPC scratch slots, the EE heap, the sound library's host hand-off,
// host paths and files, memory-card operations, guest-function look-up, SIF commands to
// the EE and logging all go through here, so the IOP machine, the services and their
// tests run against any implementation (tests use recording fakes).
//
// Operations report failure by false / 0 / an empty string and never throw on guest
// input. All calls come from GameThread.

#include <cstdint>
#include <string>
#include <string_view>

namespace qorv::iop {

// A guest buffer in EE memory; address 0 means none.
struct IopEeBuffer {
    uint32_t address = 0;
    uint32_t size = 0;
};

// One memory-card operation, run through the EE-side card code with args as a0-a3, t0.
//   0 reset cards   1 get info   2 open    3 close      4 seek   5 read     6 write
//   7 flush         8 chdir      9 getdir  10 set info  11 delete 12 format 13 unformat
//   14 mkdir
struct IopMemcardRequest {
    int32_t operation = 0;
    int32_t args[5] = {0, 0, 0, 0, 0};
};

// Kinds of configuredPath.
enum IopPathKind : int {
    kIopPathBase = 0,
    kIopPathCdRoot = 1,     // the loose disc files (cdrom0:)
    kIopPathDiscImage = 2,  // the disc image file
    kIopPathHostRoot = 3,   // host0:
    kIopPathMc0 = 4,        // memory card 0 folder
};

// Log levels: 0 debug and 1 info print only with LUMBREL_PROFILE or
// LUMBREL_VERBOSE_LOGS set; 2 warning; 3 error.
enum IopLogLevel : int { kIopLogDebug = 0, kIopLogInfo = 1, kIopLogWarning = 2, kIopLogError = 3 };

class IopHost {
public:
    virtual ~IopHost() = default;

    // EE memory: the range must be contiguous in host memory (no wrap past the end of
    // RDRAM, no run from RDRAM into the scratchpad). A null buffer with a non-zero
    // length fails.
    virtual bool readEeMemory(uint32_t eeAddress, void* dst, uint64_t length) = 0;
    virtual bool writeEeMemory(uint32_t eeAddress, const void* src, uint64_t length) = 0;
    virtual bool zeroEeMemory(uint32_t eeAddress, uint64_t length) = 0;
    // RDRAM offset of an EE address; false (out 0) for the scratchpad.
    virtual bool translateEeAddress(uint32_t eeAddress, uint32_t& rdramOffset) = 0;

    // IOP RAM (2 MiB; KUSEG, KSEG0 and KSEG1 views). Writes end an IOP idle period.
    virtual bool readIopMemory(uint32_t iopAddress, void* dst, uint64_t length) = 0;
    virtual bool writeIopMemory(uint32_t iopAddress, const void* src, uint64_t length) = 0;
    virtual bool zeroIopMemory(uint32_t iopAddress, uint64_t length) = 0;
    // Physical address (address & 0x1FFFFFFF) of an IOP RAM address; false (out 0) else.
    virtual bool checkIopAddress(uint32_t iopAddress, uint32_t& physical) = 0;

    // A zeroed RPC scratch slot: kind 1 a 64-byte slot of the ring at 0x1F00000, any
    // other kind a 128-byte slot of the ring at 0x1F10000; 0 without guest memory.
    virtual uint32_t allocRpcScratch(uint32_t kind) = 0;
    virtual uint32_t allocEeHeap(uint32_t size, uint32_t alignment) = 0;
    virtual void freeEeHeap(uint32_t eeAddress) = 0;

    // Hands a sound-library RPC to the host's sound-library handler.
    virtual void libsdCall(uint32_t sid, uint32_t function, IopEeBuffer send, IopEeBuffer receive) = 0;

    // Host paths in the file system's narrow encoding (UTF-8 here).
    virtual std::string configuredPath(int kind) = 0;
    // The host path of a guest path under the host0:, cdrom0: and mc0: roots; "" when none.
    virtual std::string resolveHostPath(std::string_view guestPath) = 0;
    // Host files opened for reading: handles are non-zero and unique for the host's life.
    virtual uint64_t openHostFile(std::string_view hostPath) = 0;
    virtual bool hostFileSize(uint64_t handle, uint64_t& size) = 0;
    // A short read at the end of the file succeeds with the smaller count.
    virtual bool readHostFile(uint64_t handle, int64_t offset, void* dst, uint64_t length, uint64_t& bytesRead) = 0;
    virtual void closeHostFile(uint64_t handle) = 0;

    // The card layer's last command result after the operation (what sceMcSync would
    // report); -1 for an operation outside 0..14.
    virtual int32_t memcardCall(const IopMemcardRequest& request) = 0;
    virtual bool hasGuestFunction(uint32_t eeAddress) = 0;
    // Completes the interface; answers false with out 0.
    virtual bool reservedCall(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                              int32_t* out) = 0;
    // Queues an IOP-to-EE SIF command (16 to 112 bytes) for the guest handler of its id.
    virtual bool postSifCommand(uint32_t commandId, const void* packet, uint64_t packetSize) = 0;
    virtual void log(int level, std::string_view text) = 0;
};

}  // namespace qorv::iop
