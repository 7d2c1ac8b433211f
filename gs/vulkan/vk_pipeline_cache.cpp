// The pipeline cache file: reading at bring-up, writing when the run loop ends and at
// teardown.

#include "gs/vulkan/vk_pipeline_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "gs/gs_env.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

void putU32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool readAll(int fd, uint8_t* out, size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, out, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The data of a cache file that belongs to this device; empty otherwise.
std::vector<uint8_t> readCacheFile(const fs::path& path, const VkPhysicalDeviceProperties& properties) {
    std::vector<uint8_t> data;
    if (path.empty()) return data;
    // A FIFO or device in the path's place is refused without blocking.
    const int fd = platform::openRegularFileForReading(path);
    if (fd < 0) return data;
    struct stat st {};
    const uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint8_t header[kPipelineCacheHeaderSize];
    if (size > kPipelineCacheHeaderSize && size <= kPipelineCacheMaxFileSize && readAll(fd, header, sizeof header) &&
        std::memcmp(header, pipelineCacheHeader(properties).data(), sizeof header) == 0) {
        data.resize(size - kPipelineCacheHeaderSize);
        if (!readAll(fd, data.data(), data.size())) data.clear();
    }
    ::close(fd);
    return data;
}

}  // namespace

fs::path pipelineCachePath() {
    if (envOn(gs_env::kNoPipelineCache)) return {};
    fs::path base;
    if (const char* local = platform::nonEmptyEnv("LOCALAPPDATA")) base = local;
    else if (const char* temp = platform::nonEmptyEnv("TEMP")) base = temp;
    else if (const char* cache = platform::nonEmptyEnv("XDG_CACHE_HOME")) base = cache;
    else if (const char* home = platform::nonEmptyEnv("HOME")) base = fs::path(home) / ".cache";
    // Never a shared temporary folder by default: another user could plant the folder
    // or the temporary file there.
    if (base.empty()) return {};
    return base / "lumbrel-recomp" / "vk_pipeline_cache.bin";
}

uint32_t shaderSetHash() {
    uint32_t h = 0x243F6A88u;
    for (const EmbeddedShader& shader : embeddedShaders()) {
        const size_t words = shader.bytes / 4;
        h ^= static_cast<uint32_t>(words) * 0x9E3779B1u;
        for (size_t i = 0; i < words; ++i) {
            // The embedded arrays hold the words in host order; the hash reads them as
            // little-endian words of the module's bytes.
            uint8_t b[4];
            std::memcpy(b, &shader.words[i], 4);
            const uint32_t w = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
            const uint32_t x = h ^ w;
            h = ((x << 13) | (x >> 19)) * 5u + 0xE6546B64u;
        }
    }
    return h;
}

std::array<uint8_t, kPipelineCacheHeaderSize> pipelineCacheHeader(const VkPhysicalDeviceProperties& properties) {
    std::array<uint8_t, kPipelineCacheHeaderSize> h{};
    putU32(&h[0], kPipelineCacheMagic);
    putU32(&h[4], kPipelineCacheVersion);
    putU32(&h[8], properties.vendorID);
    putU32(&h[12], properties.deviceID);
    putU32(&h[16], properties.driverVersion);
    putU32(&h[20], shaderSetHash());
    std::memcpy(&h[24], properties.pipelineCacheUUID, VK_UUID_SIZE);
    return h;
}

void createPipelineCache(GSVulkanBackend::Impl& impl) {
    impl.cachePath = pipelineCachePath();
    std::vector<uint8_t> data = readCacheFile(impl.cachePath, impl.deviceProperties);
    auto info = vkStruct<VkPipelineCacheCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO);
    info.initialDataSize = data.size();
    info.pInitialData = data.empty() ? nullptr : data.data();
    if (impl.vk.vkCreatePipelineCache(impl.device, &info, nullptr, &impl.pipelineCache) != VK_SUCCESS) {
        impl.pipelineCache = VK_NULL_HANDLE;
        data.clear();
        info.initialDataSize = 0;
        info.pInitialData = nullptr;
        // A null cache only means pipelines are made without one.
        if (impl.vk.vkCreatePipelineCache(impl.device, &info, nullptr, &impl.pipelineCache) != VK_SUCCESS)
            impl.pipelineCache = VK_NULL_HANDLE;
    }
    impl.loadedCacheSize = data.size();
}

void savePipelineCache(GSVulkanBackend::Impl& impl) {
    if (impl.device == VK_NULL_HANDLE || impl.pipelineCache == VK_NULL_HANDLE || !impl.vk.vkGetPipelineCacheData ||
        impl.cachePath.empty())
        return;
    // Nothing new since the file was read.
    if (impl.pipelinesCreated == 0 && impl.loadedCacheSize != 0) return;
    size_t size = 0;
    if (impl.vk.vkGetPipelineCacheData(impl.device, impl.pipelineCache, &size, nullptr) != VK_SUCCESS) return;
    if (impl.seams.pipelineCacheDataSize) size = impl.seams.pipelineCacheDataSize(size);
    if (size == 0 || (impl.loadedCacheSize != 0 && size == impl.loadedCacheSize)) return;
    std::vector<uint8_t> data(size);
    const VkResult fetched = impl.vk.vkGetPipelineCacheData(impl.device, impl.pipelineCache, &size, data.data());
    if (fetched != VK_SUCCESS && fetched != VK_INCOMPLETE) return;
    data.resize(size);

    const fs::path& path = impl.cachePath;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return;
    const auto header = pipelineCacheHeader(impl.deviceProperties);
    fs::path temporary = path;
    temporary += ".tmp";
    // Not through a symbolic link someone left in the temporary's place.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    const bool written = writeAll(fd, header.data(), header.size()) && writeAll(fd, data.data(), data.size());
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        fs::remove(temporary, ec);
        return;
    }
    if (platform::atomicReplaceFile(temporary, path)) return;
    // Only a cache: an old file in the way may go.
    fs::remove(path, ec);
    if (!platform::atomicReplaceFile(temporary, path)) fs::remove(temporary, ec);
}
