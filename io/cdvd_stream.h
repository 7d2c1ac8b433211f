#pragma once
// CD streaming: sectors go from the disc sources straight into the guest's buffer when
// the guest asks, at the pace of a simulated drive. The stream clock turns vertical
// blanks into sectors at streamRate sectors per second (60000/1001 ticks a second),
// carrying the exact fraction; the guest's buffer and bank sizes limit what it may take:
// whole banks, except the last part bank before the end of a file of known length.
// A blocking read that finds nothing readable waits on the vertical blank with a kind-2
// resume record, and the dispatch loop continues it through sceCdStReadWithArgs.

#include <array>
#include <cstdint>

#include "io/cdvd_state.h"
#include "runtime/r5900_context.h"

class PS2Runtime;

// What the stream needs of the machine: the vsync count and the wait. The runtime's
// form reads the EE scheduler; tests drive the stream with their own.
class CdStreamClock {
public:
    virtual ~CdStreamClock() = default;
    virtual uint64_t now() const = 0;
    // Blocks the calling guest thread until `targetTick` with the resume record; never
    // returns (the runtime's form throws EeDispatcherTransfer).
    [[noreturn]] virtual void waitForTick(uint64_t targetTick, const std::array<uint32_t, 5>& record) = 0;
    // The runtime handed to the movie layer's hooks (may be null).
    virtual PS2Runtime* runtime() const = 0;
};

// The clock of a running runtime; `runtime` must have an EE scheduler.
class RuntimeCdStreamClock final : public CdStreamClock {
public:
    explicit RuntimeCdStreamClock(PS2Runtime& runtime) : runtime_(runtime) {}
    uint64_t now() const override;
    [[noreturn]] void waitForTick(uint64_t targetTick, const std::array<uint32_t, 5>& record) override;
    PS2Runtime* runtime() const override { return &runtime_; }

private:
    PS2Runtime& runtime_;
};

// The state of one sceCdStRead; a read that waits leaves it with the scheduler.
struct CdStreamReadRequest {
    uint32_t requested = 0;
    uint32_t buffer = 0;        // guest address
    uint32_t errorAddress = 0;  // guest address of the 32-bit error word
    uint32_t accumulated = 0;
};

// {2, requested, buffer, error address, delivered}: a CD-stream resume record.
std::array<uint32_t, 5> makeCdStreamResumeRecord(uint32_t requested, uint32_t buffer, uint32_t errorAddress,
                                                 uint32_t delivered);

// The stream fields to what sceCdInit leaves (rate 2700, 64 sectors in 4 banks).
void cdvdResetStreamFields(CdvdState& s);

// The operations behind the stubs; a null clock is a call without a runtime: the clock
// does not run and every requested sector is readable at once.
void cdvdAdvanceStream(CdStreamClock* clock);
uint32_t cdvdStreamBufferedSectors(CdStreamClock* clock);
uint32_t cdvdStreamReadableSectors(CdStreamClock* clock);
uint64_t cdvdStreamTickForSectors(CdStreamClock* clock, uint64_t need);
void cdvdStreamReposition(CdStreamClock* clock, uint32_t lbn);

int32_t cdvdStInit(CdStreamClock* clock, uint32_t bufferSectors, uint32_t bankCount, uint32_t bufferAddress);
int32_t cdvdStStart(uint8_t* rdram, CdStreamClock* clock, uint32_t lbn, uint32_t modeAddress);
// The guest entry (clears the error word first) and the continuation after a wait.
int32_t cdvdStRead(uint8_t* rdram, CdStreamClock* clock, uint32_t sectors, uint32_t buffer, uint32_t mode,
                   uint32_t errorAddress);
int32_t cdvdStReadResume(uint8_t* rdram, CdStreamClock* clock, const CdStreamReadRequest& request);
int32_t cdvdStStop(CdStreamClock* clock);
int32_t cdvdStPause(CdStreamClock* clock);
int32_t cdvdStResume(CdStreamClock* clock);
int32_t cdvdStSeek(CdStreamClock* clock, uint32_t lbn);
int32_t cdvdStStat(CdStreamClock* clock);
