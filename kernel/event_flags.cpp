// 32-bit event flags of the guest kernel.
//
// Waiters are matched in queue order against the bits as the earlier matches left them:
// a clear-on-match (mode 0x10 or 0x20) of one waiter can leave the next one waiting.
#include <cstring>

#include "kernel/ee_scheduler.h"
#include "kernel/kernel_errors.h"
#include "kernel/kernel_object_ids.h"
#include "runtime/guest_memory_access.h"

namespace {
using namespace ee_errors;

constexpr uint32_t kModeOr = 0x01;
constexpr uint32_t kModeClearPattern = 0x10;
constexpr uint32_t kModeClearAll = 0x20;

// With bit 0x01 of the mode set, one shared bit is enough; otherwise the whole pattern must be
// present. Bits 0b0110 against pattern 0b0011 match the first way (0b0010 is shared) and fail the
// second way (0b0001 is missing). A zero pattern fails the first test and passes the second.
bool matches(uint32_t bits, uint32_t pattern, uint32_t mode) {
    return (mode & kModeOr) ? (bits & pattern) != 0 : (pattern & ~bits) == 0;
}

// 0x20 is tested first, so it wins when both clear modes are set. Bits 0b0111 with pattern 0b0011
// become 0b0100 under 0x10 and 0 under 0x20.
uint32_t bitsAfterMatch(uint32_t bits, uint32_t pattern, uint32_t mode) {
    if (mode & kModeClearAll) return 0;
    if (mode & kModeClearPattern) return bits & ~pattern;
    return bits;
}
}  // namespace

using ee_kernel_detail::setResult;

int32_t EeScheduler::createEventFlag(uint32_t initialBits, uint32_t attr, uint32_t option) {
    const int32_t id = ee_kernel_detail::allocateObjectId(nextEventFlagId_, eventFlags_);
    // A negative id means that none could be allocated, and nothing has been stored yet.
    if (id < 0) return kErrBadArgument;
    EeEventFlag flag;
    flag.id = id;
    flag.attr = attr;
    flag.option = option;
    flag.initialBits = initialBits;
    flag.bits = initialBits;
    eventFlags_.emplace(id, std::move(flag));
    publishSnapshot(false);
    return id;
}

int32_t EeScheduler::deleteEventFlag(int32_t id, bool fromInterrupt) {
    auto it = eventFlags_.find(id);
    if (it == eventFlags_.end()) return kErrNoEventFlag;
    // The queue is moved out and the flag erased before any thread is completed, so the loop holds
    // no reference into the map and a lookup of this id already fails.
    const std::deque<int32_t> waiters = std::move(it->second.waiters);
    eventFlags_.erase(it);
    for (int32_t tid : waiters)
        if (EeThread* t = findThread(tid)) completeWait(*t, kErrWaitDeleted, fromInterrupt);
    publishSnapshot(false);
    return 0;
}

int32_t EeScheduler::setEventFlag(int32_t id, uint32_t bits, bool fromInterrupt) {
    auto it = eventFlags_.find(id);
    if (it == eventFlags_.end()) return kErrNoEventFlag;
    it->second.bits |= bits;
    releaseEventFlagWaiters(it->second, fromInterrupt);
    publishSnapshot(false);
    return 0;
}

int32_t EeScheduler::clearEventFlag(int32_t id, uint32_t mask) {
    auto it = eventFlags_.find(id);
    if (it == eventFlags_.end()) return kErrNoEventFlag;
    // The mask names the bits to keep: 0b0111 with mask 0b0101 leaves 0b0101. Removing bits cannot
    // make a pattern match that did not match before, so the queue needs no scan.
    it->second.bits &= mask;
    publishSnapshot(false);
    return 0;
}

namespace {
// The bits at the match go to the guest's result word through the same translation the
// kernel-call handler checked it with, so a word in the scratchpad is written where the
// guest polls it.
void writeResultWord(uint8_t* rdram, uint32_t address, uint32_t bits) {
    if (address == 0) return;
    if (uint8_t* p = guestToHostPointer(rdram, address, 4)) std::memcpy(p, &bits, 4);
}
}  // namespace

void EeScheduler::releaseEventFlagWaiters(EeEventFlag& flag, bool fromInterrupt) {
    for (auto it = flag.waiters.begin(); it != flag.waiters.end();) {
        EeThread* t = findThread(*it);
        const auto* target = t ? std::get_if<EeEventWaitTarget>(&t->wait.target) : nullptr;
        if (!t || !target || t->wait.kind != EeWaitKind::EVENT || target->eventFlagId != flag.id) {
            // Not waiting here any more: nothing can ever release it from this queue.
            it = flag.waiters.erase(it);
            continue;
        }
        if (!matches(flag.bits, target->pattern, target->mode)) {
            ++it;
            continue;
        }
        // The guest gets the bits as they were at the match, so this write must come before the
        // clear on the next line.
        writeResultWord(rdram_, target->resultAddress, flag.bits);
        flag.bits = bitsAfterMatch(flag.bits, target->pattern, target->mode);
        // The target lives in the thread's own wait record, so it is read in full before
        // completeWait runs, and the thread has left the queue by then.
        it = flag.waiters.erase(it);
        completeWait(*t, 0, fromInterrupt);
    }
}

void EeScheduler::waitEventFlag(int32_t id, uint32_t pattern, uint32_t mode, uint32_t resultAddress) {
    R5900Context* ctx = currentGuestContext();
    auto it = eventFlags_.find(id);
    if (it == eventFlags_.end()) {
        if (ctx) setResult(*ctx, kErrNoEventFlag);
        return;
    }
    EeEventFlag& flag = it->second;
    // A wait that matches at once never enters the queue; it takes its bits and returns 0 without
    // blocking.
    if (matches(flag.bits, pattern, mode)) {
        writeResultWord(rdram_, resultAddress, flag.bits);
        flag.bits = bitsAfterMatch(flag.bits, pattern, mode);
        if (ctx) setResult(*ctx, 0);
        publishSnapshot(false);
        return;
    }
    if (!current_) return;
    // The queue entry and the wait request belong together: releaseEventFlagWaiters drops an entry
    // whose thread is not in an EVENT wait on this same flag id. No result is set here;
    // completeWait passes it on later.
    flag.waiters.push_back(current_->id);
    EeWaitRequest request;
    request.kind = EeWaitKind::EVENT;
    request.target = EeEventWaitTarget{id, pattern, mode, resultAddress};
    blockCurrentThread(std::move(request));
}

int32_t EeScheduler::pollEventFlag(int32_t id, uint32_t pattern, uint32_t mode, uint32_t& outBits) {
    auto it = eventFlags_.find(id);
    if (it == eventFlags_.end()) return kErrNoEventFlag;
    EeEventFlag& flag = it->second;
    // On a mismatch neither outBits nor the flag changes. On a match outBits receives the bits
    // from before the clear.
    if (!matches(flag.bits, pattern, mode)) return kErrPatternMismatch;
    outBits = flag.bits;
    flag.bits = bitsAfterMatch(flag.bits, pattern, mode);
    publishSnapshot(false);
    return 0;
}

// The pointer refers to the stored flag, so it must not be kept across deleteEventFlag.
EeEventFlag* EeScheduler::findEventFlag(int32_t id) {
    auto it = eventFlags_.find(id);
    return it == eventFlags_.end() ? nullptr : &it->second;
}
