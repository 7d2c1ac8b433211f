/*
 * Finds or creates a backend's page cache by a linear search of one process-wide list, under one
 * mutex. Emptying a cache resets its tags and keeps the entry.
 */
#include "gs/cpu/texture_page_cache.h"

#include <mutex>
#include <utility>
#include <vector>

namespace {

struct Registry {
    std::mutex mutex;
    // Each cache has its own allocation, so references handed out stay valid when the vector grows
    // and moves its entries.
    std::vector<std::pair<const GSCpuRaster*, std::unique_ptr<TexturePageCache>>> entries;
};

Registry& registry() {
    static Registry* r = new Registry();   // outlives every backend, also at exit
    return *r;
}

}  // namespace

TexturePageCache& texturePageCacheFor(const GSCpuRaster* backend) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& e : r.entries)
        if (e.first == backend) return *e.second;
    r.entries.emplace_back(backend, std::make_unique<TexturePageCache>());
    return *r.entries.back().second;
}

void invalidateTexturePageCache(const GSCpuRaster* backend) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& e : r.entries)
        if (e.first == backend) {
            e.second->clear();
            return;
        }
}
