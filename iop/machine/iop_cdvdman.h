#pragma once
// The IOP CD library ("cdvdman") served on the host: sector reads into IOP RAM, file
// searches that fill the library's 32-byte file record, fixed drive-status answers, a
// completion callback and the special calls.
//
// Every command completes at once. Sectors and searches come from the configured disc
// image (read through IopHost, opened on first need and kept open) and, when there is
// none or it cannot serve the request, from the virtual disc over the CD root folder.
// A completed read or seek sets bits 0x29 of the CD event flag (once special call -11 has
// created it) and leaves a pending callback that the machine delivers 128 IOP cycles
// later; a second completion before that only overwrites the pending values.
//
// GameThread only; no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "iop/host/iop_host.h"
#include "iop/machine/iop_cd_virtual_disc.h"
#include "iop/machine/iop_cpu_state.h"

namespace qorv::iop::detail {

class IopMemory;
class ThreadManager;

// The file record that a search writes into IOP memory (32 bytes, little-endian).
struct CdSearchRecord {
    static constexpr size_t kSize = 32;
    static constexpr uint8_t kFolder = 2;
    uint32_t lsn = 0;
    uint32_t size = 0;
    char name[16] = {};  // normalised identifier, zero-padded; no terminator when 16 long
    uint8_t flags = 0;
    void encode(uint8_t (&out)[kSize]) const;
};

// What a search of the disc image found.
struct CdImageHit {
    uint32_t lsn = 0;
    uint32_t size = 0;
    std::string identifier;  // normalised; empty for the root
    bool isFolder = false;
};

struct CdPendingCallback {
    uint32_t pendingFunc = 0;
    uint32_t pendingGp = 0;
    uint32_t pendingReason = 0;
    bool pendingCallback = false;
};

// A parsed piece waiting for its commit.
struct PendingCdState {
    uint32_t callbackFunc = 0, callbackGp = 0;
    bool pendingCallback = false;
    uint32_t pendingFunc = 0, pendingGp = 0, pendingReason = 0;
    bool initialized = false;
    uint32_t spinControl = 0, seekLsn = 0, lastError = 0, scMode = 0, scWord = 0, eventFlagId = 0;
};


class IopCdState {
public:
    static constexpr uint32_t kSectorSize = 2048;
    static constexpr uint32_t kReadError = 0x30;
    static constexpr uint32_t kCompletionBits = 0x29;
    static constexpr uint32_t kReasonRead = 1;
    static constexpr uint32_t kReasonSeek = 4;
    static constexpr uint32_t kStateVersion = 1;
    // The largest folder extent a search reads.
    static constexpr uint32_t kMaxDirectoryBytes = 0x400000;

    IopCdState(IopHost& host, IopMemory& memory, ThreadManager& threads);
    ~IopCdState();
    IopCdState(const IopCdState&) = delete;
    IopCdState& operator=(const IopCdState&) = delete;

    // The volume that serves what the image cannot; none by default (such reads fail).
    void setVirtualDisc(std::unique_ptr<CdVirtualDisc> disc);

    // Library handler (functions 4-75): false = not served, v0 untouched.
    bool handleCdvdman(uint16_t function, IopCpuState& cpu);
    bool iopCdvdRead(uint32_t lsn, uint32_t count, uint32_t address);
    bool iopCdvdSearch(uint32_t recordAddress, uint32_t nameAddress);
    bool iopCdvdSearchImage(const std::string& imagePath, const std::string& name, CdImageHit& hit);
    // Hands over the pending callback and clears the pending flag.
    CdPendingCallback takePendingCallback();

    void closeHandles();
    void reset();
    void saveState(std::vector<uint8_t>& out) const;
    bool loadState(const uint8_t* data, size_t size, size_t& position);
    // The two halves of loadState, for the machine's all-or-nothing restore.
    std::unique_ptr<PendingCdState> parseState(const uint8_t* data, size_t size, size_t& position) const;
    void commitState(std::unique_ptr<PendingCdState> state);

    uint32_t callbackFunc() const { return callbackFunc_; }
    uint32_t callbackGp() const { return callbackGp_; }
    const CdPendingCallback& pending() const { return pending_; }
    bool initialized() const { return initialized_; }
    uint32_t spinControl() const { return spinControl_; }
    uint32_t seekLsn() const { return seekLsn_; }
    uint32_t lastError() const { return lastError_; }
    uint32_t scMode() const { return scMode_; }
    uint32_t scWord() const { return scWord_; }
    uint32_t eventFlagId() const { return eventFlagId_; }
    uint64_t imageHandle() const { return imageHandle_; }

private:
    bool openImage(const std::string& imagePath);
    bool readImage(int64_t offset, void* dst, uint64_t length);
    bool readFromImage(uint32_t lsn, uint32_t count, uint8_t* buffer);
    bool readFromVirtualDisc(uint32_t lsn, uint32_t count, uint8_t* buffer);
    void completeCommand(uint32_t reason);
    int32_t specialCall(int32_t code, uint32_t parameter);
    uint32_t readWord(uint32_t address);
    void writeWord(uint32_t address, uint32_t value);

    IopHost& host_;
    IopMemory& memory_;
    ThreadManager& threads_;
    uint32_t callbackFunc_ = 0;
    uint32_t callbackGp_ = 0;
    CdPendingCallback pending_;
    bool initialized_ = false;
    uint32_t spinControl_ = 0;
    uint32_t seekLsn_ = 0;
    uint32_t lastError_ = 0;
    uint32_t scMode_ = 0;
    uint32_t scWord_ = 0;
    uint32_t eventFlagId_ = 0;
    uint64_t imageHandle_ = 0;
    std::unique_ptr<CdVirtualDisc> virtualDisc_;
};

}  // namespace qorv::iop::detail
