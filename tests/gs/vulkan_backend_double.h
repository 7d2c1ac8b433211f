#pragma once
// A stand-in for the Vulkan backend: it keeps a GSCpuBackend inside an implementation
// object, forwards every operation to it under the object's mutex and keeps a pretend
// GPU side (a flag for "GPU copies held" and a draw-state counter), so the GS core's
// save and restore can be tested through the calls the real backend offers. Built
// without the implementation object it behaves as a backend whose GPU never came up.

#include <memory>
#include <mutex>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/gs_raster_backend.h"
#include "gs/gs_state.h"

namespace gstest {

class GSVulkanBackend final : public GSRasterBackend, public GSVulkanStateServices {
public:
    struct Impl {
        std::mutex mutex;
        GSCpuBackend cpu;
        bool gpuCopies = false;  // something was rendered or uploaded on the GPU side
        uint32_t gpuDrawState = 0;
    };

    explicit GSVulkanBackend(bool withImpl = true) {
        if (withImpl) impl_ = std::make_unique<Impl>();
    }

    // Test access.
    Impl* impl() { return impl_.get(); }
    GSCpuBackend* inner() { return impl_ ? &impl_->cpu : nullptr; }
    int invalidations = 0; // invalidateAfterRestore calls, and loads that dropped the GPU side

    // ---- GSVulkanStateServices ----
    void saveState(std::vector<uint8_t>& out) override {
        if (!impl_) return;
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->cpu.saveState(out);
    }
    bool loadState(const uint8_t* data, size_t length, size_t& offset) override {
        if (!impl_) return false;
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (!impl_->cpu.loadState(data, length, offset)) return false;
        dropGpuSide();
        return true;
    }
    void invalidateAfterRestore() override {
        if (!impl_) return;
        std::lock_guard<std::mutex> lock(impl_->mutex);
        dropGpuSide();
    }

    // ---- GSRasterBackend: forwarded ----
    void attachMemory(uint8_t* vram, uint32_t size) override {
        with([&](GSCpuBackend& c) { c.attachMemory(vram, size); });
    }
    void reset() override { with([&](GSCpuBackend& c) { c.reset(); }); }
    void drawPrimitive(const GSDrawRecord& record) override {
        with([&](GSCpuBackend& c) {
            c.drawPrimitive(record);
            impl_->gpuCopies = true;
            impl_->gpuDrawState += 1;
        });
    }
    void drawTriangleBatch(const GSDrawState& state, const GSVertex* vertices, uint32_t count) override {
        with([&](GSCpuBackend& c) {
            c.drawTriangleBatch(state, vertices, count);
            impl_->gpuCopies = true;
            impl_->gpuDrawState += 1;
        });
    }
    void loadClut(const GSTex0& tex0, const GSTexClut& texclut) override {
        with([&](GSCpuBackend& c) { c.loadClut(tex0, texclut); });
    }
    void beginTransfer(const GSTransferRegs& regs) override {
        with([&](GSCpuBackend& c) { c.beginTransfer(regs); });
    }
    void writeTransferData(const void* data, uint32_t bytes) override {
        with([&](GSCpuBackend& c) {
            c.writeTransferData(data, bytes);
            impl_->gpuCopies = true;
        });
    }
    void flush() override { with([&](GSCpuBackend& c) { c.flush(); }); }
    void textureFlush() override { with([&](GSCpuBackend& c) { c.textureFlush(); }); }
    void sync(uint8_t reason) override { with([&](GSCpuBackend& c) { c.sync(reason); }); }
    GSDisplayImage captureDisplay(const GSDisplayState& state) override {
        GSDisplayImage image;
        with([&](GSCpuBackend& c) { c.captureDisplayLocked(image, state); });
        return image;
    }
    bool clearRect(const GSDrawContext& context, uint32_t rgba) override {
        bool ok = false;
        with([&](GSCpuBackend& c) { ok = c.clearRect(context, rgba); });
        return ok;
    }
    uint32_t readTransferData(void* dst, uint32_t bytes) override {
        uint32_t n = 0;
        with([&](GSCpuBackend& c) { n = c.readTransferData(dst, bytes); });
        return n;
    }
    uint32_t readPixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y) override {
        uint32_t v = 0;
        with([&](GSCpuBackend& c) { v = c.readPixel(psm, base, width, x, y); });
        return v;
    }
    void writePixel(uint32_t psm, uint32_t base, uint32_t width, uint32_t x, uint32_t y, uint32_t value) override {
        with([&](GSCpuBackend& c) { c.writePixel(psm, base, width, x, y, value); });
    }
    void copyMemory(std::vector<uint8_t>& out) override {
        out.clear();
        with([&](GSCpuBackend& c) { c.copyMemory(out); });
    }
    GSTransferStatus transferStatus() override {
        GSTransferStatus s;
        with([&](GSCpuBackend& c) { s = c.transferStatus(); });
        return s;
    }

private:
    template <typename F>
    void with(F&& f) {
        if (!impl_) return;
        std::lock_guard<std::mutex> lock(impl_->mutex);
        f(impl_->cpu);
    }
    void dropGpuSide() {
        impl_->gpuCopies = false;
        impl_->gpuDrawState = 0;
        invalidations += 1;
    }

    std::unique_ptr<Impl> impl_;
};

}  // namespace gstest
