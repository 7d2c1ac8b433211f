#pragma once
// The one IopHost implementation: the IOP side's way into this runtime. PS2Runtime owns
// one, built before the IOP core, and hands it to the core.
//
// Binding. While EE code is inside an IOP call that can come back into the guest (RPC
// calls, module loads, transfer ticks) the runtime holds an IopHostBinding that names
// the guest context and RDRAM in force. The binding lock is recursive: an IOP call may
// call back into the guest and from there into the IOP again, on the same thread.
// Without a binding (or with a null RDRAM in it) the runtime's own RDRAM is used.
//
// Seams. Three operations end in layers that live elsewhere and are installed here by
// them: the guest file table's host-path resolution, the memory-card stubs with the card
// layer's last result, and the host sound library's RPC handler. Until one is
// installed, resolveHostPath answers "", memcardCall answers -1 and libsdCall does
// nothing. The fourth seam is the runtime's guest kernel, which the EE scheduler
// installs when it is made: the SIF and the CD stream run guest code and wait through
// it (runtimeEeKernel).

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "iop/host/iop_host.h"
#include "runtime/r5900_context.h"

class EeGuestKernel;
class PS2Runtime;

class PS2IopHostAdapter final : public qorv::iop::IopHost {
public:
    // The guest file table's lookup: the host path of a guest path under the host0:,
    // cdrom0: and mc0: roots, empty when it cannot place it.
    using HostPathResolver = std::function<std::filesystem::path(
        std::string_view guestPath, const std::filesystem::path& host0, const std::filesystem::path& cdrom0,
        const std::filesystem::path& mc0)>;
    // The memory-card layer: one guest stub per operation 0..14 (null: not available)
    // and its last command result, as sceMcSync would report it.
    struct MemcardBackend {
        std::array<GuestFunction, 15> stubs{};
        std::function<int32_t(PS2Runtime&)> lastResult;
    };
    // The host sound library's RPC handler; a buffer that does not translate is null.
    using LibsdHandler = std::function<void(uint32_t sid, uint32_t function, uint8_t* send, uint32_t sendSize,
                                            uint8_t* receive, uint32_t receiveSize)>;

    explicit PS2IopHostAdapter(PS2Runtime& runtime) : runtime_(&runtime) {}
    ~PS2IopHostAdapter() override;
    PS2IopHostAdapter(const PS2IopHostAdapter&) = delete;
    PS2IopHostAdapter& operator=(const PS2IopHostAdapter&) = delete;

    void setHostPathResolver(HostPathResolver resolver) { pathResolver_ = std::move(resolver); }
    void setMemcardBackend(MemcardBackend backend) { memcard_ = std::move(backend); }
    void setLibsdHandler(LibsdHandler handler) { libsd_ = std::move(handler); }
    void setEeKernel(EeGuestKernel* kernel) { eeKernel_ = kernel; }
    EeGuestKernel* eeKernel() const { return eeKernel_; }

    PS2Runtime& runtime() { return *runtime_; }
    R5900Context* boundContext() const { return boundContext_; }
    uint8_t* boundRdram() const { return boundRdram_; }
    uint64_t boundToken() const { return boundToken_; }
    // boundRdram, else the runtime's RDRAM.
    uint8_t* currentRdram() const;
    // Host pointer of [address, address + length) when the whole range is contiguous in
    // host memory under the stub address rule; length 0 translates the address alone.
    uint8_t* translateEeRange(uint32_t address, uint64_t length) const;
    // Tests only.
    void setNextBindingTokenForTest(uint64_t token) { nextBindingToken_ = token; }
    void setNextFileHandleForTest(uint64_t handle) { nextFileHandle_ = handle; }

    bool readEeMemory(uint32_t eeAddress, void* dst, uint64_t length) override;
    bool writeEeMemory(uint32_t eeAddress, const void* src, uint64_t length) override;
    bool zeroEeMemory(uint32_t eeAddress, uint64_t length) override;
    bool translateEeAddress(uint32_t eeAddress, uint32_t& rdramOffset) override;
    bool readIopMemory(uint32_t iopAddress, void* dst, uint64_t length) override;
    bool writeIopMemory(uint32_t iopAddress, const void* src, uint64_t length) override;
    bool zeroIopMemory(uint32_t iopAddress, uint64_t length) override;
    bool checkIopAddress(uint32_t iopAddress, uint32_t& physical) override;
    uint32_t allocRpcScratch(uint32_t kind) override;
    uint32_t allocEeHeap(uint32_t size, uint32_t alignment) override;
    void freeEeHeap(uint32_t eeAddress) override;
    void libsdCall(uint32_t sid, uint32_t function, qorv::iop::IopEeBuffer send,
                   qorv::iop::IopEeBuffer receive) override;
    std::string configuredPath(int kind) override;
    std::string resolveHostPath(std::string_view guestPath) override;
    uint64_t openHostFile(std::string_view hostPath) override;
    bool hostFileSize(uint64_t handle, uint64_t& size) override;
    bool readHostFile(uint64_t handle, int64_t offset, void* dst, uint64_t length, uint64_t& bytesRead) override;
    void closeHostFile(uint64_t handle) override;
    int32_t memcardCall(const qorv::iop::IopMemcardRequest& request) override;
    bool hasGuestFunction(uint32_t eeAddress) override;
    bool reservedCall(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, int32_t* out) override;
    bool postSifCommand(uint32_t commandId, const void* packet, uint64_t packetSize) override;
    void log(int level, std::string_view text) override;

private:
    friend class IopHostBinding;
    struct HostFile {
        std::FILE* file = nullptr;
        uint64_t size = 0;
    };

    PS2Runtime* runtime_;
    std::recursive_mutex bindingMutex_;
    R5900Context* boundContext_ = nullptr;
    uint8_t* boundRdram_ = nullptr;
    uint64_t boundToken_ = 0;
    uint64_t nextBindingToken_ = 1;
    std::mutex fileMutex_;
    std::unordered_map<uint64_t, HostFile> openFiles_;
    uint64_t nextFileHandle_ = 1;
    HostPathResolver pathResolver_;
    MemcardBackend memcard_;
    LibsdHandler libsd_;
    EeGuestKernel* eeKernel_ = nullptr;
};

// Scoped binding of a guest context and RDRAM to the adapter; the previous binding is
// restored when it ends, also when an exception passes.
class IopHostBinding {
public:
    IopHostBinding(PS2IopHostAdapter& adapter, R5900Context* context, uint8_t* rdram);
    ~IopHostBinding();
    IopHostBinding(const IopHostBinding&) = delete;
    IopHostBinding& operator=(const IopHostBinding&) = delete;
    // Never 0.
    uint64_t token() const { return token_; }

private:
    PS2IopHostAdapter& adapter_;
    std::unique_lock<std::recursive_mutex> lock_;
    R5900Context* savedContext_;
    uint8_t* savedRdram_;
    uint64_t savedToken_;
    uint64_t token_;
};

// The guest kernel installed in the runtime's adapter; null without a runtime, an
// adapter or a scheduler.
EeGuestKernel* runtimeEeKernel(PS2Runtime* runtime);
