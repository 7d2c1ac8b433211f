// IOP semaphores ("thsemap") and event flags ("thevent"), served by the thread manager
// whose threads wait on them.
//
// A deleted semaphore leaves its waiters waiting (only a release frees them); a deleted
// event flag releases its waiters with -1. Setting bits releases satisfied waiters in
// creation order; a waiter with the clear mode empties the flag, which ends the walk.
#include <algorithm>

#include "iop/machine/iop_memory.h"
#include "iop/machine/iop_thread_manager.h"

namespace qorv::iop::detail {

namespace {
// Answer for an id that names no live object, and also the result given to event flag waiters that
// a deletion frees.
constexpr uint32_t kNoneFound = static_cast<uint32_t>(-1);
constexpr uint32_t kModeAny = 0x01;
constexpr uint32_t kModeClear = 0x10;
}  // namespace

// The state is matched as well as the id, because semaphores and event flags take their ids from
// separate counters and one number can name an object of each kind.
uint32_t ThreadManager::waiters(uint8_t state, uint32_t id) const {
    return static_cast<uint32_t>(std::count_if(threads_.begin(), threads_.end(), [&](const auto& t) {
        return t->state == state && t->waitId == id;
    }));
}

// An empty pattern is never satisfied, which lets setEventFlag stop its walk once the bits are 0.
// With bits 0b0101 and pattern 0b0110, kModeAny answers true (0b0100 is common to both); without
// it every pattern bit is needed and the answer is false.
bool ThreadManager::patternSatisfied(uint32_t bits, uint32_t pattern, uint32_t mode) {
    if (pattern == 0) return false;
    return (mode & kModeAny) ? (bits & pattern) != 0 : (bits & pattern) == pattern;
}

bool ThreadManager::handleThsemap(uint16_t function, IopCpuState& cpu) {
    // The switch below has no default, so numbers it does not serve have to leave here; past this
    // point they would end in v0 = 0 and count as handled.
    if (function < 4 || function > 12 || function == 10) return false;
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5];
    uint32_t& v0 = cpu.gpr[2];
    if (function == 4) {
        if (semaphores_.size() >= kMaxObjects) {
            v0 = static_cast<uint32_t>(kIopErrNoMemory);
            return true;
        }
        IopSemaphore s;
        s.id = nextSemaphoreId_++;
        s.attr = memory_.read32(a0);
        s.option = memory_.read32(a0 + 4);
        s.count = static_cast<int32_t>(memory_.read32(a0 + 8));  // not compared with max
        // At least 1: with a maximum of 0, a semaphore starting at 0 could never be raised by a
        // release, and its waiters would never be freed.
        s.max = std::max(static_cast<int32_t>(memory_.read32(a0 + 12)), 1);
        semaphores_[s.id] = s;
        v0 = s.id;
        return true;
    }
    auto it = semaphores_.find(a0);
    if (it == semaphores_.end()) {
        v0 = kNoneFound;
        return true;
    }
    IopSemaphore& s = it->second;
    switch (function) {
        case 5: semaphores_.erase(it); break;  // its waiters stay waiting
        case 6:
        case 7: {
            // The unit is added first and then handed on: with count 0, maximum 1 and one waiter,
            // the count goes to 1 and back to 0 as the waiter becomes ready. A release at the
            // maximum adds nothing but still answers 0.
            if (s.count < s.max) ++s.count;
            // The waiter with the lowest priority number wins; the strict comparison keeps the
            // earliest in threads_ among equals.
            IopThread* chosen = nullptr;
            for (const auto& t : threads_)
                if (t->state == kThreadWaitSema && t->waitId == a0 && (!chosen || t->priority < chosen->priority))
                    chosen = t.get();
            // The count can start negative, and then releases only work it upwards: from -1 the
            // first release reaches 0 and frees nobody.
            if (chosen && s.count > 0) {
                --s.count;
                chosen->state = kThreadReady;
                chosen->waitId = 0;
            }
            break;
        }
        case 8:
            // A thread that blocks here takes no unit itself. The release that wakes it lowers the
            // count on its behalf, so the wait is not run again afterwards.
            if (s.count >= 1) {
                --s.count;
            } else if (current_) {
                current_->state = kThreadWaitSema;
                current_->waitId = a0;
                cpu.yieldRequested = 1;
            } else {
                // Nothing to block: the call neither takes a unit nor waits, and says so
                // the way the poll does.
                v0 = static_cast<uint32_t>(kIopErrSemaZero);
                return true;
            }
            break;
        case 9:
            if (s.count < 1) {
                v0 = static_cast<uint32_t>(kIopErrSemaZero);
                return true;
            }
            --s.count;
            break;
        case 11:
        case 12:
            if (a1) {
                // The third word is written as 0. The waiter count is worked out on demand from
                // the thread list, so there is no stored count to keep in step.
                const uint32_t block[6] = {s.attr, s.option, 0, static_cast<uint32_t>(s.max),
                                           static_cast<uint32_t>(s.count), waiters(kThreadWaitSema, a0)};
                for (uint32_t i = 0; i < 6; ++i) memory_.write32(a1 + 4 * i, block[i]);
            }
            break;
    }
    v0 = 0;
    return true;
}

uint32_t ThreadManager::createEventFlag(uint32_t attr, uint32_t option, uint32_t bits) {
    // A full table answers 0, which handleThevent turns into kIopErrNoMemory. Deleting a flag
    // makes room again, but the id counter only moves forward.
    if (eventFlags_.size() >= kMaxObjects) return 0;
    const uint32_t id = nextEventFlagId_++;
    eventFlags_[id] = IopEventFlag{id, bits, attr, option};
    return id;
}

bool ThreadManager::setEventFlag(uint32_t id, uint32_t bits) {
    auto it = eventFlags_.find(id);
    if (it == eventFlags_.end()) return false;
    IopEventFlag& f = it->second;
    f.bits |= bits;
    for (const auto& t : threads_) {
        if (t->state != kThreadWaitEventFlag || t->waitId != id || !patternSatisfied(f.bits, t->waitPattern, t->waitMode))
            continue;
        // The waiter gets the bits as they stood when its pattern matched, so this store has to
        // come before the clear mode empties them.
        if (t->waitResultAddress) memory_.write32(t->waitResultAddress, f.bits);
        t->cpu.gpr[2] = 0;
        if (t->waitMode & kModeClear) f.bits = 0;
        t->state = kThreadReady;
        t->waitId = t->waitPattern = t->waitMode = t->waitResultAddress = 0;
        if (f.bits == 0) break;
    }
    return true;
}

bool ThreadManager::eventFlagWait(uint16_t function, IopCpuState& cpu) {
    const uint32_t id = cpu.gpr[4], pattern = cpu.gpr[5], mode = cpu.gpr[6], result = cpu.gpr[7];
    uint32_t& v0 = cpu.gpr[2];
    // `at` throws for an unknown id, so callers look the flag up first, as handleThevent does.
    IopEventFlag& f = eventFlags_.at(id);
    if (patternSatisfied(f.bits, pattern, mode)) {
        if (result) memory_.write32(result, f.bits);
        if (mode & kModeClear) f.bits = 0;
        v0 = 0;
    } else if (function == 10 && current_) {
        // Everything setEventFlag needs to finish the wait later is kept in the thread: the
        // pattern, the mode and where to store the bits. Function 10 with no current thread cannot
        // block and falls to the poll answer below.
        current_->state = kThreadWaitEventFlag;
        current_->waitId = id;
        current_->waitPattern = pattern;
        current_->waitMode = mode;
        current_->waitResultAddress = result;
        cpu.yieldRequested = 1;
        v0 = 0;
    } else {
        v0 = static_cast<uint32_t>(kIopErrEventFlagPoll);
    }
    return true;
}

bool ThreadManager::handleThevent(uint16_t function, IopCpuState& cpu) {
    if (function < 4 || function > 14 || function == 12) return false;
    const uint32_t a0 = cpu.gpr[4], a1 = cpu.gpr[5];
    uint32_t& v0 = cpu.gpr[2];
    if (function == 4) {
        const uint32_t id = createEventFlag(memory_.read32(a0), memory_.read32(a0 + 4), memory_.read32(a0 + 8));
        v0 = id ? id : static_cast<uint32_t>(kIopErrNoMemory);
        return true;
    }
    auto it = eventFlags_.find(a0);
    if (it == eventFlags_.end()) {
        v0 = kNoneFound;
        return true;
    }
    switch (function) {
        case 5:
            eventFlags_.erase(it);
            // The walk compares against a0, as the erased entry can no longer be read. Each
            // waiter's own saved v0 is set, because it resumes with that value rather than the
            // deleter's result.
            for (const auto& t : threads_) {
                if (t->state != kThreadWaitEventFlag || t->waitId != a0) continue;
                t->state = kThreadReady;
                t->waitId = 0;
                t->cpu.gpr[2] = kNoneFound;
            }
            break;
        case 6:
        case 7: setEventFlag(a0, a1); break;
        case 8:
        case 9: it->second.bits &= a1; break;
        case 10:
        case 11: return eventFlagWait(function, cpu);
        case 13:
        case 14:
            if (a1) {
                const IopEventFlag& f = it->second;
                const uint32_t block[5] = {f.attr, f.option, f.bits, f.bits, waiters(kThreadWaitEventFlag, a0)};
                for (uint32_t i = 0; i < 5; ++i) memory_.write32(a1 + 4 * i, block[i]);
            }
            break;
    }
    v0 = 0;
    return true;
}

}  // namespace qorv::iop::detail
