#pragma once
// How many instructions the executor's run loop may run before it has to look at its
// events again: what its budget leaves, cut at the next DMA completion and the next CD
// callback that may be served now (none is served while one of its kind runs, nor any
// while the interrupt controller is off), and 0 when one is already due.

#include <algorithm>
#include <cstdint>

namespace qorv::iop::detail {

struct IopRunEvents {
    bool interruptsOn = false;  // iCtrl != 0
    bool inDmaCompletion = false, inCdCallback = false;
    uint64_t nextDmaCompletion = 0, nextCdCallback = 0;
};

// The plain form: each event kind's bound laid on what the one before left.
inline uint64_t iopRunLimitPlain(uint64_t left, uint64_t now, const IopRunEvents& e) {
    if (!e.interruptsOn) return left;
    if (!e.inDmaCompletion)
        left = e.nextDmaCompletion > now ? std::min(left, e.nextDmaCompletion - now) : 0;
    if (!e.inCdCallback) left = e.nextCdCallback > now ? std::min(left, e.nextCdCallback - now) : 0;
    return left;
}

// The run loop's events as it keeps them: the next DMA completion and CD callback, and
// whether the handlers of each kind are running, with the due time of the earliest one
// that may be served worked out whenever one of them changes. The run loop works its
// limit out again after every import call; it then reads the controller, this due time
// and whether there is one, instead of all five.
class IopEventTimes {
public:
    static constexpr uint64_t kNever = ~uint64_t{0};

    uint64_t nextDmaCompletion() const { return nextDma_; }
    uint64_t nextCdCallback() const { return nextCd_; }
    bool inDmaCompletion() const { return inDma_; }
    bool inCdCallback() const { return inCd_; }
    void setNextDmaCompletion(uint64_t due) { set(nextDma_, due); }
    void setNextCdCallback(uint64_t due) { set(nextCd_, due); }
    void setInDmaCompletion(bool running) { set(inDma_, running); }
    void setInCdCallback(bool running) { set(inCd_, running); }
    void clear() { *this = IopEventTimes{}; }

    // What iopRunLimitPlain gives for these events with the controller on or off.
    uint64_t limit(uint64_t left, uint64_t now, bool interruptsOn) const {
        if (!interruptsOn || !bounded_) return left;
        return due_ > now ? std::min(left, due_ - now) : 0;
    }

private:
    template <class T>
    void set(T& field, T value) {
        field = value;
        update();
    }
    void update() {
        bounded_ = !(inDma_ && inCd_);
        due_ = inDma_ ? nextCd_ : inCd_ ? nextDma_ : std::min(nextDma_, nextCd_);
    }

    uint64_t nextDma_ = kNever, nextCd_ = kNever, due_ = kNever;
    bool inDma_ = false, inCd_ = false, bounded_ = true;
};

}  // namespace qorv::iop::detail
