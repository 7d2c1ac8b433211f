#pragma once
// The IOP side's way into the EE runtime. IOP code may call back into the adapter on
// the game thread while a forward runs, so the binding takes a recursive mutex.

#include <cstdint>
#include <mutex>

class PS2Runtime;
struct R5900Context;

class PS2IopHostAdapter {
public:
    explicit PS2IopHostAdapter(PS2Runtime& runtime) : runtime_(runtime) {}
    ~PS2IopHostAdapter() = default;

    PS2Runtime& runtime() { return runtime_; }
    uint8_t* boundRdram() const { return rdram_; }
    R5900Context* boundContext() const { return context_; }
    uint32_t boundSequence() const { return sequence_; }

private:
    friend class IopHostBinding;
    PS2Runtime& runtime_;
    std::recursive_mutex mutex_;
    uint8_t* rdram_ = nullptr;
    R5900Context* context_ = nullptr;
    uint32_t sequence_ = 0;
    uint32_t nextSequence_ = 0;
};

// Scoped binding of a guest RDRAM pointer and context to the adapter, restored on exit
// (also when the call inside throws).
class IopHostBinding {
public:
    IopHostBinding(PS2IopHostAdapter& adapter, uint8_t* rdram, R5900Context* ctx)
        : adapter_(adapter), lock_(adapter.mutex_) {
        savedRdram_ = adapter_.rdram_;
        savedContext_ = adapter_.context_;
        savedSequence_ = adapter_.sequence_;
        adapter_.rdram_ = rdram;
        adapter_.context_ = ctx;
        if (++adapter_.nextSequence_ == 0) ++adapter_.nextSequence_;
        adapter_.sequence_ = adapter_.nextSequence_;
    }
    ~IopHostBinding() {
        adapter_.rdram_ = savedRdram_;
        adapter_.context_ = savedContext_;
        adapter_.sequence_ = savedSequence_;
    }
    IopHostBinding(const IopHostBinding&) = delete;
    IopHostBinding& operator=(const IopHostBinding&) = delete;
    uint32_t sequence() const { return adapter_.sequence_; }

private:
    PS2IopHostAdapter& adapter_;
    std::lock_guard<std::recursive_mutex> lock_;
    uint8_t* savedRdram_;
    R5900Context* savedContext_;
    uint32_t savedSequence_;
};
