#pragma once
// VAG capture: a guest file whose data starts with a VAG header ("VAGp", or "pGAV" in
// the other byte order) is collected read by read while the guest reads it, and handed to
// the host audio as one image when the guest closes the file. At most 256 captures exist
// at once (what a save state holds); a VAG file opened beyond them is not captured.
// Process-wide, behind its own mutex (the capture mutex); used on GameThread and by the
// save-state code.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/state_limits.h"

// Where a finished capture goes (the host audio's VAG registration).
class GuestVagSink {
public:
    virtual ~GuestVagSink() = default;
    virtual void registerGuestVag(const uint8_t* data, size_t size, uint32_t guestAddress) = 0;
};

inline constexpr uint32_t kVagCaptureMaxBytes = 0x1000000;  // 16 MiB
inline constexpr uint32_t kVagCaptureMaxCount = 256;         // in a save state
inline constexpr size_t kVagMinimumBytes = 48;               // a header and more

// The first four bytes, big-endian, are 0x56414770 or its byte swap.
bool isVagHeader(const uint8_t* data, size_t size);

// Installs the sink (null: finished captures are dropped). Not owned.
void setGuestVagSink(GuestVagSink* sink);
// Removes the sink when it is the installed one (an owner going away).
void clearGuestVagSink(GuestVagSink* sink);

// After a read of n >= 0 bytes into the guest buffer at guestAddress.
void vagCaptureOnRead(int32_t fd, const uint8_t* data, size_t n, uint32_t guestAddress);
// After a successful close: a capture of 48 bytes or more with a VAG header goes to the
// sink; the capture is removed in every case.
void vagCaptureOnClose(int32_t fd);
// Tests and the debugger: the fds with a capture and their sizes.
std::unordered_map<int32_t, size_t> vagCaptureSizes();
void vagCaptureReset();

// The VAG capture piece of the kernel save chunk: version 1, count, then per capture fd,
// guest address, size and bytes.
void fioVagCaptureStateSave(std::vector<uint8_t>& out);
// All or nothing: a count above 256 or a capture above 16 MiB or past the end fails with
// the table and `offset` unchanged; a repeated fd keeps its first capture. With `later`
// the table is replaced only when `later` runs.
bool fioVagCaptureStateRestore(const uint8_t* data, size_t size, size_t& offset, StateCommits* later = nullptr);
