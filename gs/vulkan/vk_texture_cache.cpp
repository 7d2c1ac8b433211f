// The GPU texture table: lookup by content key, slot choice and eviction, the image pool
// and the upload.

#include "gs/vulkan/vk_texture_cache.h"

#include <algorithm>

#include "gs/vulkan/vk_profile.h"
#include "gs/vulkan/vk_recording.h"
#include "gs/vulkan/vk_texture_pack.h"

namespace {

using Impl = GSVulkanBackend::Impl;

// Smallest cost chooseSlot gives a slot the GPU may still use: the busy priority sits from bit 61
// up, so a cost below this means priority 0.
constexpr uint64_t kBusy = uint64_t(1) << 61;

// Packs the shape without overlap as long as the height stays below 2^24 and levels below 256. 64
// x 32 with one level gives 64 in the upper half and 0x2001 in the lower.
uint64_t poolKey(uint32_t width, uint32_t height, uint32_t levels) {
    return uint64_t(width) << 32 | uint64_t(height) << 8 | levels;
}

// Records a use for both questions asked later: lastUse orders slots by age, the other stamps let
// busyPriority tell whether the GPU may still read the image. Every path that hands out a table
// image has to stamp it, or the slot could be reused under a pending draw.
void stamp(Impl& impl, GpuTextureEntry& e) {
    e.lastUse = ++impl.useStamp;
    e.submitStamp = impl.submissionCount;
    e.batchStamp = impl.batchSerial;
    e.fenceStamp = impl.slots[impl.currentSlot].serial;
    e.frameSlot = impl.currentSlot;
}

// 4: used by the batch being built; 3: by the recording slot or the last submission;
// 2: by a submitted slot not yet waited for; 0: the GPU is done with it.
uint32_t busyPriority(const Impl& impl, const GpuTextureEntry& e) {
    if (e.batchStamp == impl.batchSerial) return 4;
    const FrameSlot& current = impl.slots[impl.currentSlot];
    if (e.submitStamp == impl.submissionCount || (current.recording && current.serial == e.fenceStamp)) return 3;
    if (e.frameSlot < kFrameSlotCount) {
        const FrameSlot& own = impl.slots[e.frameSlot];
        // A frame slot is used again under a new serial, so a differing serial means the work that
        // used this entry is no longer what the slot holds.
        if (own.submitted && own.serial == e.fenceStamp) return 2;
    }
    return 0;
}

// The list decides when the sets may be written again: a frame slot's list while the GPU may read
// them, impl.freeSets once it is done.
void freeSetsTo(GpuTextureEntry& e, std::vector<VkDescriptorSet>& list) {
    for (uint8_t i = 0; i < e.descriptorCount; ++i)
        if (e.descriptors[i].set != VK_NULL_HANDLE) list.push_back(e.descriptors[i].set);
    e.descriptors = {};
    e.descriptorCount = 0;
}

// Takes the image over and clears the caller's handle, so it has one owner. Call it only for an
// image the GPU is done with, because a pooled image can be handed out and overwritten at once.
void poolOrDestroy(Impl& impl, GpuImage& image) {
    if (image.image == VK_NULL_HANDLE) return;
    if (impl.imagePool.size() < kImagePoolLimit) impl.imagePool.emplace(poolKey(image.width, image.height, image.mipLevels), image);
    else destroyGpuImage(impl, image);
    image = GpuImage{};
}

void resetEntry(GpuTextureEntry& e) { e = GpuTextureEntry{}; }

// Picks the cheapest slot, scanning from where the last choice ended so that the work spreads over
// the table. Needs a table that is not empty, since the rover is taken modulo its size.
uint32_t chooseSlot(Impl& impl, uint32_t width, uint32_t height, uint32_t levels) {
    const uint32_t n = static_cast<uint32_t>(impl.textureTable.size());
    const uint32_t start = static_cast<uint32_t>(impl.textureRover % n);
    uint32_t best = start;
    uint64_t bestCost = ~uint64_t(0);
    for (uint32_t k = 0; k < n; ++k) {
        // 128 slots are enough once one of them is idle; while all seen so far are busy the scan
        // goes on, through the whole table if need be.
        if (k >= 128 && bestCost < kBusy) break;
        const uint32_t i = (start + k) % n;
        const GpuTextureEntry& e = impl.textureTable[i];
        if (!e.valid) {
            best = i;
            break;
        }
        const uint32_t priority = busyPriority(impl, e);
        // The use stamp is cut to 60 bits so that it cannot spill into the priority: any idle slot
        // is cheaper than any busy one, however old.
        uint64_t cost = (e.lastUse & 0x0FFFFFFFFFFFFFFFull) | (uint64_t(priority) << 61);
        // An idle image of the wanted shape saves a creation, so its age counts half: last used at
        // 1000 it costs 500 and beats another idle slot last used at 600.
        if (priority == 0 && e.image.width == width && e.image.height == height && e.image.mipLevels == levels)
            cost /= 2;
        if (cost < bestCost) {
            bestCost = cost;
            best = i;
        }
    }
    impl.textureRover = (best + 1) % n;
    return best;
}

// Empties a slot for new content; the image stays in it when it has the wanted shape
// and the GPU is done with it.
void evictSlot(Impl& impl, uint32_t index, uint32_t width, uint32_t height, uint32_t levels) {
    GpuTextureEntry& e = impl.textureTable[index];
    if (!e.valid) return;
    // Two contents can share a key, and the newer slot then owns the map entry; erasing without
    // comparing the index would make that slot unfindable.
    if (auto it = impl.textureByKey.find(e.key); it != impl.textureByKey.end() && it->second == index)
        impl.textureByKey.erase(it);
    const uint32_t priority = busyPriority(impl, e);
    // Still in use: the sets and the image wait in a frame slot's lists, and the entry is left
    // without an image so that the new content gets another one.
    if (priority >= 3 || priority == 2) {
        FrameSlot& slot = impl.slots[priority >= 3 ? impl.currentSlot : e.frameSlot];
        freeSetsTo(e, slot.freedPersistentSets);
        if (e.image.image != VK_NULL_HANDLE) slot.recyclableImages.push_back(e.image);
        e.image = GpuImage{};
    } else if (!(e.image.width == width && e.image.height == height && e.image.mipLevels == levels)) {
        freeSetsTo(e, impl.freeSets);
        poolOrDestroy(impl, e.image);
    }
    // Matters only for an idle entry that keeps its image; the branches above have already emptied
    // the set list.
    freeSetsTo(e, impl.freeSets);
    GpuImage kept = e.image;
    resetEntry(e);
    e.image = kept;
}

}  // namespace

// Yields 0..4095, so hashSlots needs 4096 entries. Keys 1 and 0 give 3093. Different key pairs may
// share an index, which is why readers compare both full keys.
uint32_t hashSlotIndex(uint64_t decodeKeyA, uint64_t decodeKeyB) {
    return static_cast<uint32_t>(((decodeKeyA * uint64_t(-1003)) ^ decodeKeyB) & 0xFFF);
}

void rememberTextureSource(Impl& impl, const DrawCommand& c, uint64_t generation, uint64_t tableIndex,
                           uint8_t alphaMin, uint8_t alphaMax) {
    // A first key of 0 stands for no key; such a texture is hashed again each time.
    if (c.decodeKeyA == 0) return;
    TextureHashSlot& s = impl.hashSlots[hashSlotIndex(c.decodeKeyA, c.decodeKeyB)];
    s.decodeKeyA = c.decodeKeyA;
    s.decodeKeyB = c.decodeKeyB;
    s.contentHashA = c.contentHashA;
    s.contentHashB = c.contentHashB;
    s.generation = generation;
    // A size of 0 is stored as 1, as acquireBatchTexture does before comparing, so that empty
    // sizes still match.
    s.width = static_cast<uint32_t>(std::max<uint32_t>(c.textureWidth, 1));
    s.height = static_cast<uint32_t>(std::max<uint32_t>(c.textureHeight, 1));
    s.alphaMin = alphaMin;
    s.alphaMax = alphaMax;
    s.tableIndex = tableIndex;
}

// Settles the content hashes first (from the command, the hash slot or the texels), then looks up
// the key, and uploads only on a miss. The hashes and the pack generation are written back into
// the command. The reference points into the table or at the fallback, and later calls may evict
// that slot.
GpuImage& acquireBatchTexture(Impl& impl, DrawCommand& c, uint32_t* outSlot) {
    VulkanProfileScope profile(vulkanProfileCounters().texUp);
    if (impl.textureTable.empty()) return impl.fallbackImage;
    const int32_t rawW = static_cast<int32_t>(c.textureWidth), rawH = static_cast<int32_t>(c.textureHeight);
    const uint32_t w = rawW < 1 ? 1 : uint32_t(rawW), h = rawH < 1 ? 1 : uint32_t(rawH);
    const bool wantMips = (c.samplerKey & 16) && impl.mipmaps && w >= 16 && h >= 16;

    const uint32_t* texels = c.texels;
    bool alphaKnown = false;
    uint8_t alphaMin = 0, alphaMax = 255;
    if (c.uploadIndex < impl.uploads.size()) {
        const TextureUpload& u = impl.uploads[c.uploadIndex];
        // The sum is made in 64 bits so that a large first texel cannot wrap around and pass the
        // bounds test.
        if (u.texelCount != 0 && uint64_t(u.firstTexel) + u.texelCount <= impl.uploadTexels.size()) {
            texels = impl.uploadTexels.data() + u.firstTexel;
            alphaKnown = true;
            alphaMin = u.alphaMin;
            alphaMax = u.alphaMax;
        }
    }

    uint64_t generation = impl.packGeneration;
    // A command that already has its GPU texture brings its own hashes and generation; for others
    // a matching hash slot saves hashing the texels.
    if (c.hasGpuTexture) {
        generation = c.packGeneration;
    } else {
        const TextureHashSlot& s = impl.hashSlots[hashSlotIndex(c.decodeKeyA, c.decodeKeyB)];
        if (c.decodeKeyA != 0 && s.decodeKeyA == c.decodeKeyA && s.decodeKeyB == c.decodeKeyB && s.width == w &&
            s.height == h && s.generation == generation) {
            c.contentHashA = s.contentHashA;
            c.contentHashB = s.contentHashB;
            if (!alphaKnown) {
                alphaMin = s.alphaMin;
                alphaMax = s.alphaMax;
                alphaKnown = true;
            }
        } else {
            if (texels == nullptr || rawW < 1 || rawH < 1) return impl.fallbackImage;
            const TextureHash hash = textureContentHash(w, h, texels);
            c.contentHashA = hash.a;
            c.contentHashB = hash.b;
            alphaMin = hash.alphaMin;
            alphaMax = hash.alphaMax;
            alphaKnown = true;
        }
        c.packGeneration = generation;
    }

    // The generation is part of the key, so a change of texture pack makes older entries miss even
    // where the texels are equal.
    const uint64_t key = textureKeyHash(c.contentHashA, c.contentHashB, w, h, generation);
    int64_t remembered = -1;
    if (auto it = impl.textureByKey.find(key); it != impl.textureByKey.end()) {
        GpuTextureEntry& e = impl.textureTable[it->second];
        // The key is only a hash of these values, so they are compared in full before the image is
        // trusted to be the same picture.
        if (e.valid && e.contentHashA == c.contentHashA && e.contentHashB == c.contentHashB &&
            e.generation == generation && e.width == w && e.height == h) {
            const bool mipsOk = !wantMips || e.image.mipLevels > 1 || (e.image.width < 2 && e.image.height < 2);
            if (mipsOk) {
                if (outSlot) *outSlot = it->second;
                stamp(impl, e);
                rememberTextureSource(impl, c, generation, it->second, e.alphaMin, e.alphaMax);
                return e.image;
            }
            remembered = it->second;  // the same picture without the levels asked for
        }
    }

    if (texels == nullptr) {
        // Without texels no levels can be built, so the image lacking them is better than the
        // fallback.
        if (remembered >= 0 && impl.textureTable[size_t(remembered)].image.image != VK_NULL_HANDLE) {
            GpuTextureEntry& e = impl.textureTable[size_t(remembered)];
            stamp(impl, e);
            if (outSlot) *outSlot = uint32_t(remembered);
            return e.image;
        }
        return impl.fallbackImage;
    }
    // The dump and the pack act on a miss with texels; a replacement has its own size
    // while the entry keeps the GS one.
    const void* pixels = texels;
    uint32_t uploadW = w, uploadH = h;
    bool replaced = false;
    if (texturePackHooksActive(impl)) {
        TextureReplacement r;
        replaced = applyTexturePackHooks(impl, w, h, texels, r);
        if (replaced) {
            pixels = r.pixels;
            uploadW = r.width;
            uploadH = r.height;
            // The replacement's alpha is not measured. findReplacement scales it to 0..128, so
            // that whole range is assumed.
            alphaKnown = true;
            alphaMin = 0;
            alphaMax = 128;
        }
    }
    uint32_t levels = 1;
    // Counts down to one texel from the size really uploaded: 64 x 32 halves six times from 64 to
    // 1, giving 7 levels.
    if (wantMips)
        for (uint32_t s = std::max(uploadW, uploadH); s > 1; s >>= 1) ++levels;

    const uint32_t index = remembered >= 0 ? uint32_t(remembered) : chooseSlot(impl, uploadW, uploadH, levels);
    evictSlot(impl, index, uploadW, uploadH, levels);
    GpuTextureEntry& e = impl.textureTable[index];
    if (e.image.image == VK_NULL_HANDLE) {
        if (auto it = impl.imagePool.find(poolKey(uploadW, uploadH, levels)); it != impl.imagePool.end()) {
            e.image = it->second;
            impl.imagePool.erase(it);
        } else {
            VulkanProfileScope create(vulkanProfileCounters().texCreate);
            if (!createImage(impl, uploadW, uploadH, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                             e.image, 1, levels)) {
                resetEntry(e);
                return impl.fallbackImage;
            }
        }
    }
    e.valid = 1;
    e.contentHashA = c.contentHashA;
    e.contentHashB = c.contentHashB;
    e.key = key;
    e.generation = generation;
    e.width = w;
    e.height = h;
    // An unknown range becomes the widest one, so no reader can conclude too much from it.
    e.alphaMin = alphaKnown ? alphaMin : 0;
    e.alphaMax = alphaKnown ? alphaMax : 255;
    e.lastUse = ++impl.useStamp;
    impl.textureByKey[key] = index;
    if (!uploadImage(impl, e.image, pixels, uploadW, uploadH, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)) {
        // Takes back the map entry and the valid mark, so that a later lookup cannot find an image
        // that never got its texels.
        impl.textureByKey.erase(key);
        e.valid = 0;
        return impl.fallbackImage;
    }
    // Stamped after the upload, so the batch, submission and slot numbers are those in force when
    // the image is handed out.
    stamp(impl, e);
    rememberTextureSource(impl, c, generation, index, e.alphaMin, e.alphaMax);
    if (outSlot) *outSlot = index;
    return e.image;
}

// The pool reset frees all its sets at once, so each list and entry holding a handle is emptied
// first. The GPU must be done with the sets, as flushTextureTable ensures.
void resetDescriptorState(Impl& impl) {
    for (FrameSlot& slot : impl.slots) slot.freedPersistentSets.clear();
    impl.freeSets.clear();
    for (GpuTextureEntry& e : impl.textureTable) {
        e.descriptors = {};
        e.descriptorCount = 0;
    }
    impl.persistentSetCount = 0;
    impl.fixedSet = VK_NULL_HANDLE;
    if (impl.device != VK_NULL_HANDLE && impl.persistentPool != VK_NULL_HANDLE) {
        impl.vk.vkResetDescriptorPool(impl.device, impl.persistentPool, 0);
        createFixedDescriptorSet(impl);
    }
}

// The order matters: the open batch still refers to table images, so it is flushed and submitted
// with a wait before images are pooled and descriptor sets reset.
void flushTextureTable(Impl& impl) {
    flushBatch(impl);
    submitFrameSlot(impl, true);
    for (GpuTextureEntry& e : impl.textureTable) {
        // An entry whose upload failed is not valid but can still own an image, so that one is
        // collected too.
        if (e.valid) poolOrDestroy(impl, e.image);
        else if (e.image.image != VK_NULL_HANDLE) poolOrDestroy(impl, e.image);
        resetEntry(e);
    }
    impl.textureByKey.clear();
    impl.textureRover = 0;
    resetDescriptorState(impl);
}

// Does not wait for the GPU and leaves descriptor sets alone; the caller has to have finished the
// work that uses these images.
void destroyTextureTable(Impl& impl) {
    for (GpuTextureEntry& e : impl.textureTable) {
        destroyGpuImage(impl, e.image);
        resetEntry(e);
    }
    for (auto& entry : impl.imagePool) destroyGpuImage(impl, entry.second);
    impl.imagePool.clear();
    impl.textureByKey.clear();
    impl.textureRover = 0;
}

// Overwrites entries without destroying their images, so the table must not own any at this point.
void initTextureTable(Impl& impl) {
    impl.textureTable.assign(kTextureTableSize, GpuTextureEntry{});
    impl.textureByKey.clear();
    impl.textureRover = 0;
}
