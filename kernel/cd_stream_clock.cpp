// The CD stream's clock in a running runtime is the EE scheduler's vertical-blank count,
// and a stream read that must wait blocks its guest thread there.
#include <stdexcept>

#include "io/cdvd_stream.h"
#include "kernel/ee_scheduler.h"
#include "runtime/ps2_runtime.h"

uint64_t RuntimeCdStreamClock::now() const {
    const EeScheduler* s = runtime_.eeScheduler();
    return s ? s->vsyncCount() : 0;
}

void RuntimeCdStreamClock::waitForTick(uint64_t targetTick, const std::array<uint32_t, 5>& record) {
    const uint32_t values[4] = {record[1], record[2], record[3], record[4]};
    EeScheduler* s = runtime_.eeScheduler();
    if (!s) throw std::logic_error("CD stream wait without an EE scheduler");
    s->waitVSyncForCdStream(targetTick, 0, values);
}
