#pragma once
// The batch's growable vertex array. Unlike a std::vector it hands out room at its end
// to be written in place: the draw path builds each appended vertex in registers and
// stores it once where it stays, where a vector only appends copies (a local array
// copied in was stored field by field and loaded whole, a store-forwarding stall on
// every primitive). Every slot up to the capacity holds a constructed vertex, so room
// handed out is always valid to write.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "gs/vulkan/vk_gpu_records.h"

class VertexBuffer {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    GpuVertex* data() { return slots_.get(); }
    GpuVertex& operator[](size_t i) { return slots_[i]; }

    // Keeps the room: the next batch is written where this one was.
    void clear() { size_ = 0; }
    // n more vertices at the end, their contents left to the caller to write.
    GpuVertex* grow(size_t n) {
        if (capacity_ - size_ < n) reserve(std::max(size_ + n, capacity_ * 2));
        GpuVertex* at = slots_.get() + size_;
        size_ += n;
        return at;
    }
    void append(const GpuVertex* from, size_t n) {
        if (n != 0) std::memcpy(grow(n), from, n * sizeof(GpuVertex));
    }
    void push_back(const GpuVertex& v) { *grow(1) = v; }
    // New vertices hold the defaults.
    void resize(size_t n) {
        if (n > size_) {
            const size_t added = n - size_;
            std::fill_n(grow(added), added, GpuVertex{});
        }
        size_ = n;
    }

private:
    void reserve(size_t n) {
        std::unique_ptr<GpuVertex[]> grown(new GpuVertex[n]);
        if (size_ != 0) std::memcpy(grown.get(), slots_.get(), size_ * sizeof(GpuVertex));
        slots_ = std::move(grown);
        capacity_ = n;
    }

    std::unique_ptr<GpuVertex[]> slots_;
    size_t size_ = 0, capacity_ = 0;
};
