// Nested guest invocations.
//
// A guest function that the runtime must run on behalf of something other than a guest
// call (a handler, a callback, an override) cannot run on the host stack of the code
// that needs it: it may block or switch threads. It becomes a frame on a guest thread
// instead, and the dispatch loop runs the frame's context until its pc becomes 0.
#include <cstdio>
#include <stdexcept>

#include "app/app_env.h"
#include "kernel/ee_scheduler.h"
#include "runtime/ps2_runtime.h"

namespace {

// All cached stacks share this size, so acquireInvocationStackFor can hand a stack made for one
// thread and depth to another without comparing sizes.
constexpr uint32_t kInvocationStackBytes = 10240;

// The static keeps the answer of the first call for the rest of the run.
bool verboseLogs() {
    static const bool on = envOn(app_env::kVerboseLogs);
    return on;
}

// The thread id fills the upper 32 bits and the depth the lower 32, so no two pairs share a key.
// Thread 3 at depth 2 gives 3 * 4294967296 + 2 = 12884901890.
int64_t stackKey(int32_t threadId, uint32_t depth) { return static_cast<int64_t>(threadId) * 4294967296LL + depth; }

}  // namespace

uint32_t EeScheduler::acquireInvocationStack() {
    if (!current_) throw std::logic_error("EE invocation stack requested without a current guest context");
    return acquireInvocationStackFor(*current_);
}

// The depth is the number of frames already on the thread, so the stack must be acquired before
// the new frame is pushed. Invocations that follow each other at one depth get the same stack
// back, because an entry stays cached after its frame has finished.
uint32_t EeScheduler::acquireInvocationStackFor(EeThread& thread) {
    const uint32_t depth = static_cast<uint32_t>(thread.frames.size());
    const int64_t key = stackKey(thread.id, depth);
    if (auto it = stackCache_.find(key); it != stackCache_.end()) return it->second.sp;

    uint32_t sp = runtime_.allocateGuestTop(kInvocationStackBytes, 16);
    if (sp != 0) {
        if (verboseLogs()) {
            std::fprintf(stderr,
                         "[lumbrel:boot160-invstack-new] thread=%d depth=%u top=0x%x slotSize=0x%x cachedBefore=%zu "
                         "tick=%llu eeCycle=%llu\n",
                         thread.id, depth, sp, kInvocationStackBytes, stackCache_.size(),
                         static_cast<unsigned long long>(vsyncCount()), static_cast<unsigned long long>(eeCycle_));
        }
    } else {
        // Guest memory for stacks is gone: take the stack of a frame that has finished
        // (depth at or above its thread's live depth) or of a thread that no longer exists.
        auto reuse = stackCache_.end();
        uint32_t liveDepth = 0;
        for (auto it = stackCache_.begin(); it != stackCache_.end(); ++it) {
            const EeThread* owner = findThread(it->second.threadId);
            liveDepth = owner ? static_cast<uint32_t>(owner->frames.size()) : 0;
            // A thread with two frames occupies depths 0 and 1, so its entry for depth 2 is free
            // to take while those for 0 and 1 are not.
            if (!owner || it->second.depth >= liveDepth) {
                reuse = it;
                break;
            }
        }
        if (reuse == stackCache_.end()) {
            std::fprintf(stderr, "[lumbrel:invstack-reuse-fail] thread=%d depth=%u cached=%zu tick=%llu eeCycle=%llu\n",
                         thread.id, depth, stackCache_.size(), static_cast<unsigned long long>(vsyncCount()),
                         static_cast<unsigned long long>(eeCycle_));
            throw std::runtime_error("EE invocation stack space exhausted");
        }
        // Copied because the erase below destroys the entry, while the log still needs the old
        // owner.
        const StackCacheEntry old = reuse->second;
        sp = old.sp;
        // The old key has to go. If it stayed, the former owner would find it on reaching that
        // depth again and would share the stack with the new one.
        stackCache_.erase(reuse);
        if (verboseLogs()) {
            std::fprintf(stderr,
                         "[lumbrel:invstack-reuse] oldThread=%d oldDepth=%u oldLiveDepth=%u newThread=%d newDepth=%u "
                         "top=0x%x tick=%llu eeCycle=%llu\n",
                         old.threadId, old.depth, liveDepth, thread.id, depth, sp,
                         static_cast<unsigned long long>(vsyncCount()), static_cast<unsigned long long>(eeCycle_));
        }
    }
    stackCache_.emplace(key, StackCacheEntry{thread.id, depth, sp});
    return sp;
}

// Does not return: the exception unwinds the host stack to the dispatcher, so nothing after the
// call runs in the caller.
void EeScheduler::enterInvocation(EeInvocationFrame frame) {
    if (!current_) throw std::logic_error("EE invocation requested without a current guest context");
    // A zero stack pointer asks for a stack; a caller that has set one keeps it. This comes before
    // the push, since the push changes the depth that selects the stack.
    if (guestGpr32(frame.context, r5900::kRegSp) == 0) frame.context.gpr[r5900::kRegSp].lo = acquireInvocationStack();
    frame.sequence = ++frameSequence_;
    current_->frames.push_back(std::move(frame));
    publishSnapshot(false);
    throw EeDispatcherTransfer{};
}

// With A, B, C on a thread without frames, C goes to depth 0, B to 1 and A to 2. Stacks are
// acquired between the pushes, so frames that ask for one each get their own. An empty list pushes
// nothing but still transfers to the dispatcher.
void EeScheduler::enterInvocationChain(std::vector<EeInvocationFrame> frames) {
    if (!current_) throw std::logic_error("EE invocation requested without a current guest context");
    // Pushed last first: the first frame of the list ends up innermost and runs first.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        EeInvocationFrame& frame = *it;
        if (guestGpr32(frame.context, r5900::kRegSp) == 0)
            frame.context.gpr[r5900::kRegSp].lo = acquireInvocationStack();
        frame.sequence = ++frameSequence_;
        current_->frames.push_back(std::move(frame));
    }
    publishSnapshot(false);
    throw EeDispatcherTransfer{};
}

// Unlike enterInvocation this returns to its caller and needs no current thread. The frame is
// numbered from the same counter, but a zero stack pointer is left as it is here.
void EeScheduler::queueInterruptInvocation(EeInvocationFrame frame) {
    frame.sequence = ++frameSequence_;
    pendingInterrupts_.push_back(std::move(frame));
    eventPending_.store(true, std::memory_order_release);
    setYieldRequest(true);
}

bool EeScheduler::hasFrameOfKind(uint8_t kind, uint64_t tag) const {
    if (!current_) return false;
    for (const EeInvocationFrame& f : current_->frames)
        if (f.kind == kind && f.tag == tag) return true;
    return false;
}

void EeScheduler::waitVSync(uint64_t targetCount, int32_t result, EeContinuation continuation) {
    EeWaitRequest request;
    request.kind = EeWaitKind::VSYNC;
    request.target = EeVsyncWaitTarget{targetCount, result};
    request.continuation = std::move(continuation);
    blockCurrentThread(std::move(request));
}

// The resume data is four plain words rather than a continuation. They are copied into the
// request, so the caller's array may go away afterwards.
void EeScheduler::waitVSyncForCdStream(uint64_t targetCount, int32_t result, const uint32_t values[4]) {
    EeWaitRequest request;
    request.kind = EeWaitKind::VSYNC;
    request.target = EeVsyncWaitTarget{targetCount, result};
    request.resume.kind = 2;
    for (int i = 0; i < 4; ++i) request.resume.values[i] = values[i];
    blockCurrentThread(std::move(request));
}

void EeScheduler::waitExternal(EeWaitKind kind, int32_t key, uint64_t value, EeContinuation continuation) {
    EeWaitRequest request;
    request.kind = kind;
    request.target = EeExternalWaitTarget{key, value};
    request.continuation = std::move(continuation);
    blockCurrentThread(std::move(request));
}

// A blocked thread does not count as busy by itself; it does when it has frames, or a continuation
// in its wait or pending.
bool EeScheduler::isQuiescent() const {
    if (interruptFrameRunning_ || !pendingInterrupts_.empty()) return false;
    for (const auto& [id, t] : threads_) {
        if (!t.frames.empty() || t.wait.continuation || t.pendingContinuation) return false;
    }
    return true;
}
