// Counting semaphores of the guest kernel.
//
// A signal with waiters hands the count straight to the front waiter (the count itself
// does not move); a delete releases every waiter with -425, front to back.
#include <algorithm>

#include "kernel/ee_scheduler.h"
#include "kernel/kernel_errors.h"
#include "kernel/kernel_object_ids.h"

using namespace ee_errors;

using ee_kernel_detail::setResult;

int32_t EeScheduler::createSemaphore(int32_t initialCount, int32_t maxCount, uint32_t attr, uint32_t option) {
    if (initialCount < 0 || maxCount < 0 || (maxCount > 0 && maxCount < initialCount)) return kErrBadArgument;
    const int32_t id = ee_kernel_detail::allocateObjectId(nextSemaphoreId_, semaphores_);
    if (id < 0) return kErrBadArgument;
    EeSemaphore sema;
    sema.id = id;
    sema.count = initialCount;
    sema.maxCount = maxCount;
    sema.initialCount = initialCount;
    sema.attr = attr;
    sema.option = option;
    semaphores_.emplace(id, std::move(sema));
    publishSnapshot(false);
    return id;
}

int32_t EeScheduler::deleteSemaphore(int32_t id, bool fromInterrupt) {
    auto it = semaphores_.find(id);
    if (it == semaphores_.end()) return kErrNoSemaphore;
    // The record goes first, so nothing released below can find it again.
    const std::deque<int32_t> waiters = std::move(it->second.waiters);
    semaphores_.erase(it);
    for (int32_t tid : waiters)
        if (EeThread* t = findThread(tid)) completeWait(*t, kErrWaitDeleted, fromInterrupt);
    publishSnapshot(false);
    return id;
}

int32_t EeScheduler::signalSemaphore(int32_t id, bool fromInterrupt) {
    auto it = semaphores_.find(id);
    if (it == semaphores_.end()) return kErrNoSemaphore;
    EeSemaphore& sema = it->second;
    // A waiter id whose thread has gone is dropped rather than handed the count.
    while (!sema.waiters.empty()) {
        const int32_t tid = sema.waiters.front();
        sema.waiters.pop_front();
        if (EeThread* t = findThread(tid)) {
            completeWait(*t, id, fromInterrupt);
            publishSnapshot(false);
            return id;
        }
    }
    if (sema.maxCount > 0 && sema.count >= sema.maxCount) return kErrSemaFull;
    ++sema.count;
    publishSnapshot(false);
    return id;
}

void EeScheduler::waitSemaphore(int32_t id) {
    R5900Context* ctx = currentGuestContext();
    auto it = semaphores_.find(id);
    if (it == semaphores_.end()) {
        if (ctx) setResult(*ctx, kErrNoSemaphore);
        return;
    }
    EeSemaphore& sema = it->second;
    if (sema.count > 0) {
        --sema.count;
        if (ctx) setResult(*ctx, id);
        publishSnapshot(false);
        return;
    }
    if (!current_) return;
    sema.waiters.push_back(current_->id);
    EeWaitRequest request;
    request.kind = EeWaitKind::SEMA;
    request.target = id;
    blockCurrentThread(std::move(request));
}

int32_t EeScheduler::pollSemaphore(int32_t id) {
    auto it = semaphores_.find(id);
    if (it == semaphores_.end()) return kErrNoSemaphore;
    if (it->second.count <= 0) return kErrSemaZero;
    --it->second.count;
    publishSnapshot(false);
    return id;
}

EeSemaphore* EeScheduler::findSemaphore(int32_t id) {
    auto it = semaphores_.find(id);
    return it == semaphores_.end() ? nullptr : &it->second;
}
