#pragma once
// HD texture pack and texture dumps. Both name a texture by one 64-bit hash of its
// decoded texels and act only where the GPU texture cache is about to create an image
// (a miss with texels). Pack files are PNGs named "<16 hex digits>[_|-|.<anything>].png"
// anywhere below the pack folder; dumps are "<16 lower-case hex>_<w>x<h>.png", written
// by one worker thread so drawing never waits for the disk, never over an existing file.
//
// Locks: the Impl mutex, then the dump mutex (held only briefly); the worker takes the
// dump mutex alone and never the Impl's.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gs/vulkan/gs_vulkan_backend.h"

// FNV-1a over pairs of texel words with a SplitMix64 finish; texels are the decoded
// words (R bits 0-7 ... GS alpha 24-31), width x height of them.
uint64_t texturePackHash(uint32_t width, uint32_t height, const uint32_t* texels);

// The pack index of a folder: hash -> file. Walks subfolders (skipping those it may
// not read, not following links to folders); a later file with the same hash replaces
// an earlier one. Empty for a missing or non-folder path.
using TexturePackIndex = std::unordered_map<uint64_t, std::filesystem::path>;
TexturePackIndex buildTexturePackIndex(const std::string& folder);
// The hash a pack file name stands for; false when the name does not match.
bool texturePackNameHash(const std::filesystem::path& fileName, uint64_t& hash);

// A dump's file name for a texture: "%016llx_%ux%u.png".
std::string textureDumpFileName(uint64_t hash, uint32_t width, uint32_t height);

struct TextureDumpJob {
    std::string path;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;  // RGBA8, width x height x 4
};

// The dump queue and its worker thread (started by the first job, ended by stop()).
class TextureDumpQueue {
public:
    static constexpr size_t kCapacity = 128;
    // Writes one PNG into a file it creates, leaving anything already named so alone;
    // the worker's only file output (a test seam: the default is writeNewPngFile).
    using Writer = std::function<bool(const char* path, const uint8_t* rgba, int width, int height)>;

    TextureDumpQueue();
    ~TextureDumpQueue();
    TextureDumpQueue(const TextureDumpQueue&) = delete;
    TextureDumpQueue& operator=(const TextureDumpQueue&) = delete;

    // Hands a job to the worker; false (the job untouched) when 128 are queued or the
    // worker is stopping.
    bool queue(TextureDumpJob& job);
    // Returns once the queue is empty and the worker idle.
    void waitIdle();
    // Writes every queued job, then ends the worker. A later job starts a new one.
    void stop();
    uint64_t written() const { return written_.load(std::memory_order_relaxed); }
    void resetWritten() { written_.store(0, std::memory_order_relaxed); }
    void setWriter(Writer writer) { writer_ = std::move(writer); }  // before the first job

private:
    void run();

    std::mutex mutex_;
    std::condition_variable work_, drained_;
    std::deque<TextureDumpJob> jobs_;
    bool busy_ = false, stopping_ = false;
    std::thread worker_;
    std::atomic<uint64_t> written_{0};
    Writer writer_;
};

struct ReplacementImage {
    uint64_t hash = 0;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;  // RGBA8 with GS alpha (0..128)
};

// Everything the pack and the dumps keep (owned by the Impl, under its mutex; the
// dump queue has its own lock).
struct TexturePackState {
    static constexpr uint64_t kCacheBudget = 0x8000000;  // 128 MiB of decoded pictures

    TexturePackIndex index;
    bool packActive = false;
    bool dumpsEnabled = false;
    // Least recently used last.
    std::list<ReplacementImage> cache;
    std::unordered_map<uint64_t, std::list<ReplacementImage>::iterator> cacheByHash;
    uint64_t cacheBytes = 0;
    // One picture larger than the whole budget, for the upload that asked for it.
    std::vector<uint8_t> oversize;
    std::unordered_set<uint64_t> replaced;
    std::unordered_set<uint64_t> dumped;
    uint64_t cacheBudget = kCacheBudget;  // a test seam; the program keeps the default
    // Pack files tried and pictures decoded (test hooks: a cache hit reads nothing, a
    // picture too large for the device is refused before decoding).
    uint64_t fileReads = 0;
    uint64_t decodes = 0;
    TextureDumpQueue dumps;
};

// The pixels to upload instead of the decoded texels.
struct TextureReplacement {
    const uint8_t* pixels = nullptr;
    uint32_t width = 0, height = 0;
};

// The state, made on first use.
TexturePackState& texturePackState(GSVulkanBackend::Impl& impl);

// Builds the pack index and makes every texture upload again (new pack generation).
void setTexturePackDirectory(GSVulkanBackend::Impl& impl, const std::string& path);
// Prepares dumping into path (created with its parents); every texture is dumped again.
void setTextureDumpDirectory(GSVulkanBackend::Impl& impl, const std::string& path);
// True while either feature is on (only then is a miss hashed).
bool texturePackHooksActive(const GSVulkanBackend::Impl& impl);
// A cache miss with texels: the dump first, then the replacement. True when replaced.
bool applyTexturePackHooks(GSVulkanBackend::Impl& impl, uint32_t width, uint32_t height, const uint32_t* texels,
                           TextureReplacement& out);
// Waits until every queued dump is written.
void waitForTextureDumps(GSVulkanBackend::Impl& impl);
// Teardown: the worker writes what is queued and ends; the replacement cache empties.
void stopTexturePack(GSVulkanBackend::Impl& impl);
