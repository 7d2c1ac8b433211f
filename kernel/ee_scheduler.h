#pragma once
// EeScheduler: every guest EE thread runs on the one game thread; switching threads
// unwinds to the dispatch loop with EeDispatcherTransfer.
//
// This is the interface the runtime core relies on. The dispatch loop, guest time and
// the kernel objects are built on it by the scheduler itself.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class PS2Runtime;
struct R5900Context;

// Thrown from anywhere in guest execution to return control to the dispatch loop;
// every stub and helper lets it pass.
struct EeDispatcherTransfer {};

class EeScheduler {
public:
    explicit EeScheduler(PS2Runtime& runtime);
    ~EeScheduler();
    EeScheduler(const EeScheduler&) = delete;
    EeScheduler& operator=(const EeScheduler&) = delete;

    // The dispatch loop of the game thread; returns when the guest program ends or a
    // stop is requested. False when it could not run at all.
    bool run();

    void requestStop();
    bool stopRequested() const { return stop_.load(std::memory_order_acquire); }
    void setSpeedFactor(double factor);
    double speedFactor() const;
    void setPaused(bool paused);
    bool paused() const;

    // Guest vertical-blank rate in Hz (LUMBREL_VSYNC_HZ, 30..120, default 60).
    int vsyncRate() const { return vsyncRate_; }

    // The context of the thread or invocation being dispatched, or null.
    R5900Context* currentGuestContext() const { return current_; }

private:
    PS2Runtime& runtime_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};
    bool paused_ = false;
    double speed_ = 1.0;
    int vsyncRate_ = 60;
    R5900Context* current_ = nullptr;
};
