/*
 * Carries out the IOP core's requests against the runtime: EE addresses become host pointers
 * before data is copied, while IOP memory requests go back through PS2Runtime to the core. An
 * IopHostBinding sets which RDRAM and guest context are in force, and EE translation, scratch
 * slots, SIF commands and memory-card stubs pick that RDRAM up through currentRdram. Host files
 * live in a handle table with its own mutex, separate from the binding lock, so file calls need no
 * binding. Failures are reported through return values: false, 0, -1, null or an empty string.
 */
#include "iop/ps2_iop_host_adapter.h"

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "app/app_env.h"
#include "iop/sif/sif_command.h"
#include "iop/sif/sif_rpc.h"
#include "iop/sif/sif_shared.h"
#include "runtime/function_tables.h"
#include "runtime/io_paths.h"
#include "runtime/memory_map.h"
#include "runtime/ps2_runtime.h"
#include "runtime/stub_address.h"

using qorv::iop::IopEeBuffer;
using qorv::iop::IopMemcardRequest;

namespace {

// Binding tokens and file handles are never 0.
uint64_t takeNonZero(uint64_t& counter) {
    // When the counter wraps, the value 0 is taken and thrown away: after 0xFFFFFFFFFFFFFFFF the
    // next result is 1, so 0 can keep meaning "none".
    uint64_t v = counter++;
    if (v == 0) v = counter++;
    return v;
}

bool verboseLogging() {
    return envOn(app_env::kProfile) || envOn(app_env::kVerboseLogs);
}

}  // namespace

EeGuestKernel* runtimeEeKernel(PS2Runtime* runtime) {
    PS2IopHostAdapter* adapter = runtime ? runtime->iopHostAdapter() : nullptr;
    return adapter ? adapter->eeKernel() : nullptr;
}

PS2IopHostAdapter::~PS2IopHostAdapter() {
    // Files the IOP side left open are closed here, since the table holds plain FILE pointers that
    // do not close themselves.
    std::lock_guard<std::mutex> lock(fileMutex_);
    for (auto& [handle, f] : openFiles_)
        if (f.file) std::fclose(f.file);
    openFiles_.clear();
}

uint8_t* PS2IopHostAdapter::currentRdram() const {
    return boundRdram_ ? boundRdram_ : runtime_->memory().getRDRAM();
}

uint8_t* PS2IopHostAdapter::translateEeRange(uint32_t address, uint64_t length) const {
    uint8_t* rdram = currentRdram();
    if (!rdram) return nullptr;
    const StubAddress s = stubAddress(address);
    // An empty range has no last byte, so it skips the checks below; length - 1 would otherwise
    // wrap.
    if (length == 0) return guestToHostPointer(rdram, s.canonical, 0);
    // The sum is made in 64 bits so that a range past the top of the address space is seen:
    // 0xFFFFFFF0 with length 0x10 ends at 0xFFFFFFFF and passes, length 0x11 does not.
    if (uint64_t{address} + length - 1 > 0xFFFFFFFFull) return nullptr;
    // Contiguous in host memory exactly when the range stays inside one run of the rule:
    // no wrap at the end of RDRAM, no step from RDRAM into the scratchpad.
    if (length > s.run) return nullptr;
    return stubHostPointer(rdram, s, static_cast<uint32_t>(length));
}

// A null buffer is accepted only with length 0, and even then the address must translate. The copy
// is all or nothing: a range that is not contiguous fails before any byte moves. memcpy is skipped
// for length 0 because it may not be given a null pointer.
bool PS2IopHostAdapter::readEeMemory(uint32_t eeAddress, void* dst, uint64_t length) {
    if (!dst && length) return false;
    const uint8_t* p = translateEeRange(eeAddress, length);
    if (!p) return false;
    if (length) std::memcpy(dst, p, length);
    return true;
}

bool PS2IopHostAdapter::writeEeMemory(uint32_t eeAddress, const void* src, uint64_t length) {
    if (!src && length) return false;
    uint8_t* p = translateEeRange(eeAddress, length);
    if (!p) return false;
    if (length) std::memcpy(p, src, length);
    return true;
}

bool PS2IopHostAdapter::zeroEeMemory(uint32_t eeAddress, uint64_t length) {
    uint8_t* p = translateEeRange(eeAddress, length);
    if (!p) return false;
    if (length) std::memset(p, 0, length);
    return true;
}

// Gives an RDRAM offset, not a host pointer, and needs no RDRAM to do so. Scratchpad addresses
// have no such offset and are the only ones that fail.
bool PS2IopHostAdapter::translateEeAddress(uint32_t a, uint32_t& rdramOffset) {
    if (memory_map::inScratchpad(a)) {
        rdramOffset = 0;
        return false;
    }
    // Addresses below 0x20000000 are used as they are; the mirrors at 0x20000000 and 0x80000000 to
    // 0xBFFFFFFF lose their top three bits, so 0x80100000 becomes 0x00100000. An address in none
    // of these windows keeps x at 0. Results past the end of RDRAM are folded back by rdramIndex.
    uint32_t x = 0;
    if (a < 0x20000000u) x = a;
    else if (a < 0x40000000u || (a >= 0x80000000u && a < 0xC0000000u)) x = a & 0x1FFFFFFFu;
    rdramOffset = x < memory_map::kRdramSize ? x : memory_map::rdramIndex(x);
    return true;
}

bool PS2IopHostAdapter::readIopMemory(uint32_t iopAddress, void* dst, uint64_t length) {
    return runtime_->readIopMemory(iopAddress, dst, length);
}
bool PS2IopHostAdapter::writeIopMemory(uint32_t iopAddress, const void* src, uint64_t length) {
    return runtime_->writeIopMemory(iopAddress, src, length);
}
bool PS2IopHostAdapter::zeroIopMemory(uint32_t iopAddress, uint64_t length) {
    return runtime_->zeroIopMemory(iopAddress, length);
}

// The zero-length range test asks only whether the address itself is available; without an IOP
// core it fails. The physical address drops the top three segment bits, so 0xA0001000 gives
// 0x00001000.
bool PS2IopHostAdapter::checkIopAddress(uint32_t iopAddress, uint32_t& physical) {
    if (!runtime_->isIopRangeValid(iopAddress, 0)) {
        physical = 0;
        return false;
    }
    physical = iopAddress & 0x1FFFFFFFu;
    return true;
}

uint32_t PS2IopHostAdapter::allocRpcScratch(uint32_t kind) {
    uint8_t* rdram = currentRdram();
    if (!rdram) return 0;
    // The bind's synthetic server records take slots of the same ring under this lock.
    std::lock_guard<std::mutex> lock(ps2_stubs::sifRpcMapMutex());
    // Slots are handed out in turn and never freed: kind 1 has 1024 slots of 64 bytes, other kinds
    // 512 slots of 128 bytes. The mask wraps the counter, so the 1025th 64-byte request gets the
    // first slot again and clears what it held. A caller must be done with its slot by then.
    uint32_t address, size;
    if (kind == 1) {
        address = ps2_stubs::kSifRpcScratch64Base + 64 * (ps2_stubs::sifRpcScratch64Counter++ & 0x3FF);
        size = 64;
    } else {
        address = ps2_stubs::kSifRpcScratch128Base + 128 * (ps2_stubs::sifRpcScratch128Counter++ & 0x1FF);
        size = 128;
    }
    ps2_stubs::sifRpcZeroGuest(rdram, address, size);
    return address;
}

uint32_t PS2IopHostAdapter::allocEeHeap(uint32_t size, uint32_t alignment) {
    return runtime_->guestMalloc(size, alignment);
}

void PS2IopHostAdapter::freeEeHeap(uint32_t eeAddress) { runtime_->guestFree(eeAddress); }

void PS2IopHostAdapter::libsdCall(uint32_t sid, uint32_t function, IopEeBuffer send, IopEeBuffer receive) {
    // Address 0 means no buffer and is not translated. The size is passed on even when the pointer
    // is null, so a handler has to test the pointer and not the size.
    uint8_t* sendPtr = send.address ? translateEeRange(send.address, send.size) : nullptr;
    uint8_t* recvPtr = receive.address ? translateEeRange(receive.address, receive.size) : nullptr;
    if (libsd_) libsd_(sid, function, sendPtr, send.size, recvPtr, receive.size);
}

std::string PS2IopHostAdapter::configuredPath(int kind) {
    const IoPathConfig& paths = getIoPathConfig();
    switch (kind) {
        case qorv::iop::kIopPathCdRoot: return paths.cdRoot.string();
        case qorv::iop::kIopPathDiscImage: return paths.discImage.string();
        case qorv::iop::kIopPathHostRoot: return paths.hostRoot.string();
        case qorv::iop::kIopPathMc0: return paths.mc0Folder.string();
        // An unknown kind gets the base folder, not an empty string.
        default: return paths.baseFolder.string();
    }
}

std::string PS2IopHostAdapter::resolveHostPath(std::string_view guestPath) {
    if (!pathResolver_) return {};
    const IoPathConfig& paths = getIoPathConfig();
    return pathResolver_(guestPath, paths.hostRoot, paths.cdRoot, paths.mc0Folder).string();
}

// The file is opened and measured before the lock is taken, so slow host I/O does not hold up
// other handles. The size is recorded once here, and hostFileSize answers that value even if the
// file changes later.
uint64_t PS2IopHostAdapter::openHostFile(std::string_view hostPath) {
    if (hostPath.empty()) return 0;
    const std::filesystem::path path{std::string(hostPath)};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        std::fclose(f);
        return 0;
    }
    std::lock_guard<std::mutex> lock(fileMutex_);
    const uint64_t handle = takeNonZero(nextFileHandle_);
    openFiles_[handle] = HostFile{f, static_cast<uint64_t>(size)};
    return handle;
}

bool PS2IopHostAdapter::hostFileSize(uint64_t handle, uint64_t& size) {
    std::lock_guard<std::mutex> lock(fileMutex_);
    size = 0;
    auto it = openFiles_.find(handle);
    if (it == openFiles_.end() || !it->second.file) return false;
    size = it->second.size;
    return true;
}

bool PS2IopHostAdapter::readHostFile(uint64_t handle, int64_t offset, void* dst, uint64_t length,
                                     uint64_t& bytesRead) {
    bytesRead = 0;
    if (!dst && length) return false;
    // The lock covers both the seek and the read, because they share the FILE's position; two
    // readers of one handle would otherwise move it under each other.
    std::lock_guard<std::mutex> lock(fileMutex_);
    auto it = openFiles_.find(handle);
    if (it == openFiles_.end() || !it->second.file || offset < 0) return false;
    std::FILE* f = it->second.file;
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    if (length == 0) return true;
    const size_t got = std::fread(dst, 1, length, f);
    bytesRead = got;
    // A short read at the end of the file is a success with a smaller bytesRead: 2048 bytes asked
    // at offset 1000 of a 1500-byte file give 500. Only a stream error fails, and bytesRead then
    // still tells how much arrived.
    if (got < length && std::ferror(f)) {
        std::clearerr(f);  // later reads can still work
        return false;
    }
    return true;
}

// Erasing the entry under the lock makes the handle unreachable, and reads hold that lock
// throughout, so the FILE can be closed after unlocking. An unknown or already closed handle is
// ignored.
void PS2IopHostAdapter::closeHostFile(uint64_t handle) {
    std::FILE* f = nullptr;
    {
        std::lock_guard<std::mutex> lock(fileMutex_);
        auto it = openFiles_.find(handle);
        if (it == openFiles_.end()) return;
        f = it->second.file;
        openFiles_.erase(it);
    }
    if (f) std::fclose(f);
}

int32_t PS2IopHostAdapter::memcardCall(const IopMemcardRequest& request) {
    if (request.operation < 0 || request.operation > 14) return -1;
    const GuestFunction stub = memcard_.stubs[static_cast<size_t>(request.operation)];
    if (!stub || !memcard_.lastResult) return -1;  // no memory-card layer installed
    // The stub runs on a fresh context, so the registers of the bound guest context are not
    // disturbed.
    R5900Context ctx = makeKernelDefaultContext();
    // The EE calling convention passes the fifth argument in t0. Each 32-bit value is
    // sign-extended to 64 bits, as the EE keeps words in registers: -1 becomes 0xFFFFFFFFFFFFFFFF.
    constexpr int kArgRegs[5] = {r5900::kRegA0, r5900::kRegA1, r5900::kRegA2, r5900::kRegA3, r5900::kRegT0};
    for (int i = 0; i < 5; ++i)
        ctx.gpr[kArgRegs[i]] = GuestQuad{static_cast<uint64_t>(static_cast<int64_t>(request.args[i])), 0};
    stub(currentRdram(), ctx, *runtime_);
    // The card layer's own last result, not the scratch context's v0.
    return memcard_.lastResult(*runtime_);
}

bool PS2IopHostAdapter::hasGuestFunction(uint32_t eeAddress) { return tryLookupRecompiledFunction(*runtime_, eeAddress); }

bool PS2IopHostAdapter::reservedCall(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int32_t* out) {
    if (out) *out = 0;
    return false;
}

bool PS2IopHostAdapter::postSifCommand(uint32_t commandId, const void* packet, uint64_t packetSize) {
    return ps2_stubs::dispatchSifCommand(currentRdram(), runtime_, commandId, packet, packetSize);
}

void PS2IopHostAdapter::log(int level, std::string_view text) {
    if (level < qorv::iop::kIopLogWarning && !verboseLogging()) return;
    const char* prefix = level == qorv::iop::kIopLogWarning ? "[qorvIOP:warning]"
                         : level == qorv::iop::kIopLogError ? "[qorvIOP:error]"
                                                            : "[qorvIOP]";
    // The view need not end in a zero byte, so its length is given as the precision.
    std::fprintf(stderr, "%s %.*s\n", prefix, static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

// lock_ is initialised before the body runs, so the old binding is read and replaced under the
// lock. Bindings nest like a stack: with tokens 1 outside and 2 inside, boundToken goes back to 1
// when the inner one ends, and the next binding gets 3.
IopHostBinding::IopHostBinding(PS2IopHostAdapter& adapter, R5900Context* context, uint8_t* rdram)
    : adapter_(adapter), lock_(adapter.bindingMutex_) {
    savedContext_ = adapter_.boundContext_;
    savedRdram_ = adapter_.boundRdram_;
    savedToken_ = adapter_.boundToken_;
    token_ = takeNonZero(adapter_.nextBindingToken_);
    adapter_.boundRdram_ = rdram;
    adapter_.boundContext_ = context;
    adapter_.boundToken_ = token_;
}

// The members are destroyed after this body, so the old values are back in place before lock_ lets
// another thread in.
IopHostBinding::~IopHostBinding() {
    adapter_.boundContext_ = savedContext_;
    adapter_.boundRdram_ = savedRdram_;
    adapter_.boundToken_ = savedToken_;
}
