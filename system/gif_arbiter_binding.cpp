// Binds the GS core's GIF arbiter to the DMA side of PS2Memory.

#include "gs/gif_arbiter.h"
#include "runtime/ps2_memory.h"

void PS2Memory::setGifArbiter(GifArbiter* arbiter) {
    if (!arbiter) {
        arbiter_ = GifArbiterPort{};
        return;
    }
    GifArbiterPort port;
    port.enqueue = [arbiter](uint32_t path, const uint8_t* data, uint32_t size, bool flag) {
        arbiter->enqueue(path, data, size, flag);
    };
    port.flush = [arbiter] { arbiter->flush(); };
    port.queueEmpty = [arbiter] { return arbiter->isQueueEmpty(); };
    arbiter_ = std::move(port);
}
