// HD texture pack (the index, replacement pictures and their cache) and texture dumps
// (the hook on the drawing thread and the worker that writes the files).

#include "gs/vulkan/vk_texture_pack.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "gs/vulkan/vk_impl.h"
#include "gs/vulkan/vk_texture_cache.h"
#include "runtime/image_files.h"
#include "runtime/ps2_runtime.h"

using Impl = GSVulkanBackend::Impl;

// ---- the hash ------------------------------------------------------------------------

uint64_t texturePackHash(uint32_t width, uint32_t height, const uint32_t* texels) {
    // The result names dump files and selects pack pictures, so any change to this arithmetic
    // makes existing packs stop matching.
    constexpr uint64_t kPrime = 0x100000001B3ull;
    // The size goes in first, so the same texels as 16 x 4 and as 8 x 8 get different hashes.
    uint64_t h = 0xCBF29CE484222325ull ^ (uint64_t(width) << 32 | height);
    h *= kPrime;
    const uint64_t count = uint64_t(width) * height;
    uint64_t j = 0;
    // Takes two texels per step, the earlier one in the low half. Of three texels the loop takes
    // the first two and the line below the last.
    for (; j + 1 < count; j += 2) h = (h ^ (uint64_t(texels[j + 1]) << 32 | texels[j])) * kPrime;
    if (count & 1) h = (h ^ texels[count - 1]) * kPrime;
    // Spreads the high bits into the low ones. Each step can be undone, so two different values
    // cannot become equal here.
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 31;
    return h;
}

// ---- the index -----------------------------------------------------------------------

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Accepts .png in any letter case whose name starts with 16 hex digits, such as
// 0123456789abcdef_64x32.png. On false the hash is left untouched.
bool texturePackNameHash(const std::filesystem::path& fileName, uint64_t& hash) {
    std::string extension = fileName.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (extension != ".png") return false;
    const std::string stem = fileName.stem().string();
    if (stem.size() < 16) return false;
    // Something may follow the digits only after a separator; a 17th digit would make it a
    // different, longer number.
    if (stem.size() > 16 && stem[16] != '_' && stem[16] != '-' && stem[16] != '.') return false;
    uint64_t value = 0;
    for (size_t i = 0; i < 16; ++i) {
        const int d = hexDigit(stem[i]);
        if (d < 0) return false;
        value = value << 4 | uint64_t(d);
    }
    hash = value;
    return true;
}

// A missing folder gives an empty index, and an error during the walk keeps what was found until
// then.
TexturePackIndex buildTexturePackIndex(const std::string& folder) {
    namespace fs = std::filesystem;
    TexturePackIndex index;
    if (folder.empty()) return index;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return index;
    // Links to folders are not followed (the default), so a link loop cannot trap the walk.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    const fs::recursive_directory_iterator end;
    while (!ec && it != end) {
        // Kept apart from ec, so that one unreadable entry is skipped instead of ending the loop.
        std::error_code entryError;
        if (it->is_regular_file(entryError)) {
            uint64_t hash = 0;
            // If two files carry the same hash, the one visited later wins, and the directory
            // order is not specified.
            if (texturePackNameHash(it->path().filename(), hash)) index[hash] = it->path();
        }
        it.increment(ec);  // an error other than a denied folder ends the walk
    }
    return index;
}

std::string textureDumpFileName(uint64_t hash, uint32_t width, uint32_t height) {
    char name[64];
    // Padding to 16 digits lets texturePackNameHash read the name back: hash 0x1A at 64 x 32
    // becomes 000000000000001a_64x32.png. The longest name has 42 characters.
    std::snprintf(name, sizeof name, "%016llx_%ux%u.png", static_cast<unsigned long long>(hash), width, height);
    return name;
}

// ---- the dump queue ------------------------------------------------------------------

TextureDumpQueue::TextureDumpQueue() : writer_(writeNewPngFile) {}

// The worker uses this object's members, and destroying a thread that is still joinable would end
// the program.
TextureDumpQueue::~TextureDumpQueue() { stop(); }

// Starts the worker on first use, also after a stop(). The job is moved from only when accepted.
// worker_ is touched here and in stop() without the mutex, so both belong on the same thread.
bool TextureDumpQueue::queue(TextureDumpJob& job) {
    if (!worker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = false;
        }
        worker_ = std::thread([this] { run(); });
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A full queue refuses at once instead of making the drawing thread wait for the disk.
        if (stopping_ || jobs_.size() >= kCapacity) return false;
        jobs_.push_back(std::move(job));
    }
    work_.notify_one();
    return true;
}

void TextureDumpQueue::run() {
    for (;;) {
        TextureDumpJob job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            if (jobs_.empty()) return;  // stopping, and everything written
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Set under the same lock as the removal; otherwise waitIdle() could see an empty
            // queue while this file is still being written.
            busy_ = true;
        }
        // Runs without the lock so that queue() is not held up by a write. An exception leaving
        // the thread function would end the program.
        try {
            // The writer creates the file or leaves whatever has the name alone.
            if (writer_(job.path.c_str(), job.pixels.data(), int(job.width), int(job.height)))
                written_.fetch_add(1, std::memory_order_relaxed);
        } catch (const std::exception&) {
            // A dump that cannot be written is dropped like a failed write.
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
            if (jobs_.empty()) drained_.notify_all();
        }
    }
}

// Returns at once when no worker was ever started, since the queue is then empty and nothing is
// busy.
void TextureDumpQueue::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    drained_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

// Queued jobs are still written: run() leaves only once the queue is empty, so the join can take
// as long as those writes.
void TextureDumpQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    if (worker_.joinable()) worker_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared again so that a later queue() can start a fresh worker.
    stopping_ = false;
    busy_ = false;
    drained_.notify_all();
}

// ---- the backend's side --------------------------------------------------------------

TexturePackState& texturePackState(Impl& impl) { return *impl.texturePack; }

namespace {

// cacheByHash holds iterators into the list, so both go together. Pixel pointers handed out
// earlier are dangling afterwards.
void clearReplacementCache(TexturePackState& s) {
    s.cache.clear();
    s.cacheByHash.clear();
    s.cacheBytes = 0;
    s.oversize.clear();
    s.oversize.shrink_to_fit();
}

// Nothing derived from an upload before this point may be found again.
void forgetTextureBindings(Impl& impl) {
    impl.hashSlots.assign(impl.hashSlots.size(), TextureHashSlot{});
    impl.bindings.assign(impl.bindings.size(), TextureBinding{});
    impl.batchContinues = false;
}

uint32_t largestImageSide(const Impl& impl) {
    // A limit of 0 counts as not known, and 8192 is used instead.
    const uint32_t limit = impl.deviceProperties.limits.maxImageDimension2D;
    return limit == 0 ? 8192 : limit;
}

void dumpHook(Impl& impl, TexturePackState& s, uint64_t hash, uint32_t width, uint32_t height,
              const uint32_t* texels) {
    // Inserted before queueing, so each texture is dumped once however often it misses.
    if (!s.dumped.insert(hash).second) return;
    TextureDumpJob job;
    job.path = (std::filesystem::path(impl.textureDumpDirectory) / textureDumpFileName(hash, width, height)).string();
    job.width = width;
    job.height = height;
    const size_t count = size_t(width) * height;
    // The job gets its own copy, because the worker writes it later, when the caller's texels may
    // be gone.
    job.pixels.resize(count * 4);
    uint8_t* out = job.pixels.data();
    for (size_t i = 0; i < count; ++i) {
        const uint32_t t = texels[i];
        const uint32_t a = t >> 24;
        out[i * 4 + 0] = uint8_t(t);
        out[i * 4 + 1] = uint8_t(t >> 8);
        out[i * 4 + 2] = uint8_t(t >> 16);
        // GS alpha 0..128 onto PNG 0..255: 0 stays 0, 64 becomes 128, and 128 or more becomes 255.
        // The hash was taken before this, so the file name still matches the original texels.
        out[i * 4 + 3] = a >= 0x80 ? 255 : uint8_t((a * 255 + 64) >> 7);
    }
    // Refused (queue full or stopping): a later miss of the same texture tries again.
    if (!s.dumps.queue(job)) s.dumped.erase(hash);
}

// The picture from the cache, or the file decoded and cached; null when the file is
// missing, unreadable, undecodable or too large for the device.
const ReplacementImage* findReplacement(Impl& impl, TexturePackState& s, uint64_t hash,
                                        const std::filesystem::path& file, ReplacementImage& oversizeOut) {
    if (auto it = s.cacheByHash.find(hash); it != s.cacheByHash.end()) {
        // Moves the hit to the front, which keeps the list in order of use; splice leaves the
        // iterators in cacheByHash valid.
        s.cache.splice(s.cache.begin(), s.cache, it->second);
        return &*it->second;
    }
    const std::string path = file.string();
    const uint64_t limit = largestImageSide(impl);
    // The header first: a small file may declare a picture far larger than any device
    // image, and decoding it would allocate all of that on the drawing thread.
    ++s.fileReads;
    int declaredW = 0, declaredH = 0, channels = 0;
    if (!stbi_info(path.c_str(), &declaredW, &declaredH, &channels)) return nullptr;
    if (declaredW < 1 || declaredH < 1 || uint64_t(declaredW) > limit || uint64_t(declaredH) > limit) return nullptr;

    ++s.decodes;
    int w = 0, h = 0;
    std::vector<uint8_t> pixels;
    if (!loadImageRgba8(path.c_str(), w, h, pixels)) return nullptr;
    if (w < 1 || h < 1 || uint64_t(w) > limit || uint64_t(h) > limit) return nullptr;
    const uint64_t bytes = uint64_t(w) * uint64_t(h) * 4;
    if (pixels.size() < bytes) return nullptr;
    pixels.resize(size_t(bytes));
    // PNG alpha 0..255 onto the GS range 0..128 (255 -> 128, 128 -> 64, 0 -> 0).
    for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = uint8_t((uint32_t(pixels[i]) * 128 + 127) / 255);

    // A picture larger than the whole budget is never cached. Its pixels go to s.oversize, which
    // holds one picture at a time, and only its hash and size go to oversizeOut.
    if (bytes > s.cacheBudget) {
        s.oversize = std::move(pixels);
        oversizeOut.hash = hash;
        oversizeOut.width = uint32_t(w);
        oversizeOut.height = uint32_t(h);
        return &oversizeOut;
    }
    // Drops the least recently used pictures until the new one fits. With a budget of 100, 90 held
    // and 20 to add, dropping a last entry of 10 is enough. The loop must end, since the picture
    // alone fits the budget.
    while (!s.cache.empty() && s.cacheBytes + bytes > s.cacheBudget) {
        s.cacheBytes -= s.cache.back().pixels.size();
        // The hash is read from the last entry, so the map entry has to go before the list entry.
        s.cacheByHash.erase(s.cache.back().hash);
        s.cache.pop_back();
    }
    s.cache.push_front(ReplacementImage{hash, uint32_t(w), uint32_t(h), std::move(pixels)});
    s.cacheByHash[hash] = s.cache.begin();
    s.cacheBytes += bytes;
    return &s.cache.front();
}

}  // namespace

// Accepts a backend without pack state, which applyTexturePackHooks does not; ask here first.
bool texturePackHooksActive(const Impl& impl) {
    return impl.texturePack && (impl.texturePack->packActive || impl.texturePack->dumpsEnabled);
}

// On true, out.pixels points into the cache or s.oversize and is not owned by the caller: upload
// it before the next call, which may evict it. On false, out is unchanged.
bool applyTexturePackHooks(Impl& impl, uint32_t width, uint32_t height, const uint32_t* texels,
                           TextureReplacement& out) {
    TexturePackState& s = texturePackState(impl);
    if (!(s.packActive || s.dumpsEnabled) || texels == nullptr || width == 0 || height == 0) return false;
    const uint64_t hash = texturePackHash(width, height, texels);
    // The dump comes before the lookup, so the original texels are written even when a replacement
    // exists.
    if (s.dumpsEnabled) dumpHook(impl, s, hash, width, height, texels);
    if (!s.packActive) return false;
    const auto file = s.index.find(hash);
    if (file == s.index.end()) return false;
    ReplacementImage oversize;
    const ReplacementImage* picture = findReplacement(impl, s, hash, file->second, oversize);
    if (picture == nullptr) return false;
    // The address tells the two cases apart: an oversize picture's own pixel list is empty.
    out.pixels = picture == &oversize ? s.oversize.data() : picture->pixels.data();
    out.width = picture->width;
    out.height = picture->height;
    // Counts different textures replaced, not the number of replacements made.
    if (s.replaced.insert(hash).second) impl.texturePackHits = s.replaced.size();
    return true;
}

void setTexturePackDirectory(Impl& impl, const std::string& path) {
    TexturePackState& s = texturePackState(impl);
    impl.texturePackDirectory = path;
    s.index.clear();
    s.replaced.clear();
    impl.texturePackHits = 0;
    clearReplacementCache(s);
    s.packActive = false;

    s.index = buildTexturePackIndex(path);
    // A folder without a usable file leaves the pack off, so misses are spared the hashing.
    s.packActive = !s.index.empty();
    impl.texturePackEntries = s.index.size();

    // Keys and hash slots made under the old number no longer match, so old pictures cannot come
    // back as hits.
    ++impl.packGeneration;
    if (impl.active) flushTextureTable(impl);
    // Comes after the flush, because finishing the open batch may still use the old bindings.
    forgetTextureBindings(impl);
    impl.captureCacheValid = false;
    impl.sharedOutputCacheValid = false;
    // The pictures before the change are not the ones after it: the next shared picture
    // has no previous one to interpolate from.
    impl.shared.previousHoldsFrame = 0;
    for (SharedOutputSlot& slot : impl.shared.slots) slot.holdsFrame = 0;
}

void setTextureDumpDirectory(Impl& impl, const std::string& path) {
    TexturePackState& s = texturePackState(impl);
    // Files for the old folder are finished first; otherwise they would be added to the count
    // reset below.
    s.dumps.waitIdle();
    impl.textureDumpDirectory = path;
    s.dumped.clear();
    s.dumps.resetWritten();
    s.dumpsEnabled = false;
    if (!path.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        // Dumps stay off when the folder cannot be made; one that already exists is no error.
        s.dumpsEnabled = !ec;
    }
    if (s.dumpsEnabled && impl.active) {
        // The dump hook runs only on a miss, so resident textures are dropped to be uploaded, and
        // thus dumped, again.
        flushTextureTable(impl);
        forgetTextureBindings(impl);
    }
}

void waitForTextureDumps(Impl& impl) {
    if (impl.texturePack) impl.texturePack->dumps.waitIdle();
}

// Ends the worker and frees the cached pictures; the index and the flags stay, so a later dump
// would start a worker again.
void stopTexturePack(Impl& impl) {
    if (!impl.texturePack) return;
    impl.texturePack->dumps.stop();
    clearReplacementCache(*impl.texturePack);
}
