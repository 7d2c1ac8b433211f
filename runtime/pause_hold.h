#pragma once
// The pause hold: while the game thread saves or restores a state it asks the host loop
// and the audio thread to stop touching shared state, and waits, with one deadline for
// the whole hold, until each running participant has acknowledged. A participant that
// does not answer within the deadline does not block the save or restore.

#include <atomic>
#include <chrono>

class PS2Runtime;

// Sleeps in whole milliseconds (the remainder taken up to the next millisecond) until
// the steady-clock time point has passed.
void sleepUntilSteady(std::chrono::steady_clock::time_point until);

// Held by the host loop for the life of its frame loop.
class HostLoopPauseHandle {
public:
    explicit HostLoopPauseHandle(PS2Runtime& runtime);
    ~HostLoopPauseHandle();
    HostLoopPauseHandle(const HostLoopPauseHandle&) = delete;
    HostLoopPauseHandle& operator=(const HostLoopPauseHandle&) = delete;

    // Called at several points of every frame: while a hold is requested, acknowledges
    // and waits until it ends, the runtime stops or `quit` (the game-finished flag) is set.
    void honourHold(const std::atomic<bool>* quit);

private:
    PS2Runtime& runtime_;
};

// Constructed by the game thread around a save or restore of a state.
class HostPauseScope {
public:
    static constexpr std::chrono::nanoseconds kHoldDeadline{2000000000};

    explicit HostPauseScope(PS2Runtime& runtime);
    ~HostPauseScope();
    HostPauseScope(const HostPauseScope&) = delete;
    HostPauseScope& operator=(const HostPauseScope&) = delete;

private:
    PS2Runtime& runtime_;
};
