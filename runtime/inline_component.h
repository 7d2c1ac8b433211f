#pragma once
// A component stored inside its owner while the owner's header names only its type.
//
// PS2Runtime keeps its components in declaration order inside the object (memory
// first, each component built after the ones it may point into, destroyed in reverse),
// yet its header must not include every component's header. InlineComponent reserves
// `Bytes` of storage in place; the object is built there and destroyed by the owner's
// out-of-line constructor and destructor, the only places that need the full type.
// Growing a component past its reserve stops that one translation unit with a message
// naming the reserve to raise.

#include <cstddef>
#include <new>
#include <utility>

template <class T, std::size_t Bytes, std::size_t Align = alignof(std::max_align_t)>
class InlineComponent {
public:
    template <class... Args>
    explicit InlineComponent(Args&&... args) {
        static_assert(sizeof(T) <= Bytes, "the component outgrew its reserve: raise Bytes where the owner declares it");
        static_assert(alignof(T) <= Align, "the component needs a stricter alignment than its reserve");
        object_ = ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    ~InlineComponent() { object_->~T(); }
    InlineComponent(const InlineComponent&) = delete;
    InlineComponent& operator=(const InlineComponent&) = delete;

    T& operator*() const { return *object_; }
    T* operator->() const { return object_; }
    T* get() const { return object_; }

private:
    alignas(Align) unsigned char storage_[Bytes];
    T* object_ = nullptr;
};
