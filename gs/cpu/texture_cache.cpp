/*
 * Returns decoded 32-bit copies of GS textures, decoding from GS memory only when no usable copy
 * exists. A lookup builds a key from the texture registers, TEXA, the cache epoch and, for indexed
 * formats, a hash of the palette contents. It tries the most recently used slot, then the hash
 * bucket's chain, and on a miss resolves the palette, picks a victim slot, makes room under a byte
 * limit and decodes. The slots, bucket chains, LRU clock and byte total all live in GSCpuRaster
 * and have to change together: a valid slot is linked in the bucket of its key hash, and
 * textureBytes follows the capacity of the slots' vectors.
 */
#include "gs/cpu/texture_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "gs/cpu/clut.h"
#include "gs/cpu/gs_cpu_raster.h"
#include "gs/cpu/profile_counters.h"
#include "gs/cpu/texture_decode.h"

namespace {

struct AtomicTextureCounters {
    std::atomic<uint64_t> hits{0}, misses{0}, texelsDecoded{0};
    std::atomic<uint64_t> missT8{0}, missT4{0}, miss32{0}, miss16{0}, missOther{0};
    std::atomic<uint64_t> decodeMicros{0};
};

AtomicTextureCounters& counters() {
    static AtomicTextureCounters c;
    return c;
}

// The profile switch is asked for once and then kept for the life of the process, so a hit costs
// only a test of a static.
bool profiling() {
    static const bool on = gsProfileRequested();
    return on;
}

void countMiss(uint32_t psm, uint64_t texels) {
    AtomicTextureCounters& c = counters();
    c.misses.fetch_add(1, std::memory_order_relaxed);
    c.texelsDecoded.fetch_add(texels, std::memory_order_relaxed);
    switch (psm & 63) {
    case GSPsm::PSMT8: case GSPsm::PSMT8H: c.missT8.fetch_add(1, std::memory_order_relaxed); break;
    case GSPsm::PSMT4: case GSPsm::PSMT4HL: case GSPsm::PSMT4HH:
        c.missT4.fetch_add(1, std::memory_order_relaxed);
        break;
    case GSPsm::PSMCT32: case GSPsm::PSMCT24: c.miss32.fetch_add(1, std::memory_order_relaxed); break;
    case GSPsm::PSMCT16: case GSPsm::PSMCT16S: c.miss16.fetch_add(1, std::memory_order_relaxed); break;
    default: c.missOther.fetch_add(1, std::memory_order_relaxed); break;
    }
}

// Counts capacity rather than size, because a freed slot keeps its vector and that memory still
// weighs on the limit.
uint64_t storageBytes(const TextureCacheSlot& s) { return uint64_t(s.texels.capacity()) * sizeof(uint32_t); }

}  // namespace

// Includes the epoch, so a slot filled under another cacheEpoch cannot match even when every
// register is the same.
bool operator==(const TextureKey& a, const TextureKey& b) {
    return a.tbp0 == b.tbp0 && a.tbw == b.tbw && a.psm == b.psm && a.width == b.width && a.height == b.height &&
           a.cpsm == b.cpsm && a.csm == b.csm && a.csa == b.csa && a.texaKey == b.texaKey && a.epoch == b.epoch &&
           a.clutHash == b.clutHash;
}

// Packs TA0 in the low byte, AEM in bit 8 and TA1 from bit 16: TA0 0x80, AEM set and TA1 0x7F give
// 0x7F0180.
uint64_t texaKeyOf(const GSDrawState& state) {
    return uint64_t(state.ta0) | (state.aem ? 256u : 0u) | (uint64_t(state.ta1) << 16);
}

// Folds in the same fields that operator== compares. A field added to one belongs in the other
// too: left out of the comparison, it would let a wrong texture be returned.
uint64_t textureKeyHash(const TextureKey& k) {
    uint64_t h = kFnvOffsetBasis;
    h = fnvFold(h, (uint64_t(k.tbw) << 32) | k.tbp0);
    h = fnvFold(h, (uint64_t(k.height) << 32) | (uint64_t(k.width) << 16) | k.psm);
    h = fnvFold(h, (uint64_t(k.csa) << 32) | (uint64_t(k.csm) << 16) | k.cpsm);
    h = fnvFold(h, k.texaKey);
    h = fnvFold(h, k.epoch);
    h = fnvFold(h, k.clutHash);
    return keyHashFinalize(h);
}

// Each counter is read and cleared in one atomic step, so an event counted meanwhile lands in this
// report or the next. The fields are not a snapshot of one instant.
TextureCacheCounters takeTextureCacheCounters() {
    AtomicTextureCounters& c = counters();
    TextureCacheCounters out;
    out.hits = c.hits.exchange(0);
    out.misses = c.misses.exchange(0);
    out.texelsDecoded = c.texelsDecoded.exchange(0);
    out.missT8 = c.missT8.exchange(0);
    out.missT4 = c.missT4.exchange(0);
    out.miss32 = c.miss32.exchange(0);
    out.miss16 = c.miss16.exchange(0);
    out.missOther = c.missOther.exchange(0);
    out.decodeMicros = c.decodeMicros.exchange(0);
    return out;
}

namespace {

// Takes a slot out of the chain of its key hash's bucket and frees it.
void unlinkAndFree(GSCpuRaster& be, uint32_t index) {
    TextureCacheSlot& s = be.textureSlots[index];
    // Points at the index that leads to the slot, first the bucket head and then some slot's next,
    // so head and middle are removed alike. In a chain 5, 9, 2, freeing 9 writes 2 into slot 5's
    // next. The keyHash must still be the one the slot was linked under.
    int16_t* link = &be.buckets[s.keyHash & (kTextureBucketCount - 1)];
    // A chain is at most 512 long; the bound keeps a damaged chain from looping.
    for (uint32_t guard = 0; *link >= 0 && guard <= kTextureSlotCount; ++guard) {
        if (uint32_t(*link) == index) {
            *link = s.next;
            break;
        }
        link = &be.textureSlots[*link].next;
    }
    // The texel vector is left alone, so textureBytes does not change here; a later decode can
    // reuse the storage, or the byte limit pass releases it.
    s.valid = 0;
    s.next = -1;
    s.lruStamp = 0;
}

}  // namespace

void GSCpuRaster::freeStaleTextureSlots() {
    for (uint32_t i = 0; i < kTextureSlotCount; ++i) {
        TextureCacheSlot& s = textureSlots[i];
        if (s.valid && isFootprintStale(s.footprint)) unlinkAndFree(*this, i);
    }
}

void GSCpuRaster::freeAllTextureSlots() {
    for (TextureCacheSlot& s : textureSlots) {
        s.valid = 0;
        s.next = -1;
        s.lruStamp = 0;
    }
    for (PaletteCacheEntry& p : paletteCache) p.valid = 0;
    // The CSM2 memo is used only while its generation equals clutGeneration, so all ones makes the
    // next CSM2 lookup resolve its colours again.
    csm2Palette.generation = ~uint64_t(0);
}

// The result points into the slot's own vector, width x height texels without padding. It holds
// only until that slot is refilled or its storage released, which a later miss may do.
const uint32_t* GSCpuRaster::lookupTexture(const GSDrawState& state) {
    const GSTex0& tex0 = state.context.tex0;
    TextureKey key;
    key.tbp0 = tex0.tbp0;
    key.tbw = tex0.tbw;
    key.psm = tex0.psm;
    key.width = state.texWidth;
    key.height = state.texHeight;
    key.texaKey = texaKeyOf(state);
    key.epoch = cacheEpoch;
    const bool indexed = isIndexedPsm(tex0.psm);
    const bool fourBit = isFourBitPsm(tex0.psm);
    if (indexed) {
        key.cpsm = tex0.cpsm;
        key.csm = tex0.csm;
        key.csa = tex0.csa;
        // The row hashes have to be current before either branch below reads them, or a changed
        // palette would match a texture decoded with the old one.
        if (rowHashesDirty) rehashClutRows();
        if (fourBit) {
            // A 4-bit texture takes only the row its CSA selects, so a change that alters other
            // rows' hashes alone does not force it to be decoded again.
            key.clutHash = rowHash[tex0.csa & 15];
        } else {
            // The hash over all rows is folded again only after clutGeneration has moved, not on
            // every 8-bit lookup.
            if (clutHashGeneration != clutGeneration) {
                uint64_t h = kFnvOffsetBasis;
                for (uint64_t r : rowHash) h = fnvFold(h, r);
                clutHash = h;
                clutHashGeneration = clutGeneration;
            }
            key.clutHash = clutHash;
        }
        if (tex0.csm == 1) {
            Csm2PaletteMemo& m = csm2Palette;
            // The memo holds one resolved palette. It is rebuilt when the CLUT generation or any
            // input that selects or expands its colours differs.
            if (m.generation != clutGeneration || m.cpsm != key.cpsm || m.csa != key.csa ||
                m.fourBit != uint8_t(fourBit) || m.texaKey != key.texaKey) {
                const uint32_t count = fourBit ? 16 : 256;
                uint64_t h = kFnvOffsetBasis;
                for (uint32_t i = 0; i < count; ++i) {
                    m.colours[i] = clutColor(i, key.cpsm, key.csm, key.csa, key.psm, state);
                    h = fnvFold(h, m.colours[i]);
                }
                m.generation = clutGeneration;
                m.cpsm = key.cpsm;
                m.csa = key.csa;
                m.fourBit = fourBit;
                m.texaKey = key.texaKey;
                m.hash = h;
            }
            // Replaces the row-based hash with one of the resolved colours, so a new CLUT
            // generation that yields the same colours still finds the decoded texture.
            key.clutHash = m.hash;
        }
    }

    auto hit = [&](uint64_t index) -> const uint32_t* {
        TextureCacheSlot& s = textureSlots[index];
        s.lruStamp = ++clock;
        mruSlot = index;
        if (profiling()) counters().hits.fetch_add(1, std::memory_order_relaxed);
        return s.texels.data();
    };

    // The most recent slot first, before any hashing.
    if (mruSlot < kTextureSlotCount) {
        const TextureCacheSlot& s = textureSlots[mruSlot];
        if (s.valid && s.key == key) {
            // An equal key does not show that the memory beneath is unchanged. A stale match is
            // purged, and control falls through to the chain search and the decode.
            if (committedDirtyAny && isTextureStale(s)) {
                purgeStaleTextures();
            } else {
                return hit(mruSlot);
            }
        }
    }
    const uint64_t keyHash = textureKeyHash(key);
    const uint32_t bucket = static_cast<uint32_t>(keyHash & (kTextureBucketCount - 1));
    {
        int16_t i = buckets[bucket];
        for (uint32_t guard = 0; i >= 0 && guard <= kTextureSlotCount; ++guard) {
            const TextureCacheSlot& s = textureSlots[i];
            // The stored hash rejects most other entries cheaply; the full key settles it, since
            // different keys can share a hash.
            if (s.valid && s.keyHash == keyHash && s.key == key) {
                if (committedDirtyAny && isTextureStale(s)) {
                    purgeStaleTextures();
                    // The walk stops here because the purge may have relinked the chain that i and
                    // s belong to.
                    break;
                }
                return hit(static_cast<uint64_t>(i));
            }
            i = s.next;
        }
    }

    // Miss.
    if (committedDirtyAny) purgeStaleTextures();

    const uint32_t* palette = nullptr;
    // The memo was matched or rebuilt for this very key above, so its colours can be used
    // directly.
    if (indexed && tex0.csm == 1) {
        palette = csm2Palette.colours;
    } else if (indexed) {
        PaletteCacheEntry* entry = nullptr;
        // Palettes are cached apart from textures, so several textures sharing one CLUT content
        // and TEXA setting resolve the colours once.
        for (PaletteCacheEntry& p : paletteCache) {
            if (p.valid && p.clutHash == key.clutHash && p.cpsm == key.cpsm && p.csa == key.csa &&
                p.fourBit == uint8_t(fourBit) && p.texaKey == key.texaKey) {
                entry = &p;
                p.stamp = ++clock;
                break;
            }
        }
        if (entry == nullptr) {
            for (PaletteCacheEntry& p : paletteCache)
                if (!p.valid) {
                    entry = &p;
                    break;
                }
            if (entry == nullptr) {
                // With no free entry, the one with the lowest stamp is replaced.
                entry = &paletteCache[0];
                for (PaletteCacheEntry& p : paletteCache)
                    if (p.stamp < entry->stamp) entry = &p;
            }
            entry->valid = 1;
            entry->clutHash = key.clutHash;
            entry->cpsm = key.cpsm;
            entry->csa = key.csa;
            entry->fourBit = fourBit;
            entry->texaKey = key.texaKey;
            entry->stamp = ++clock;
            const uint32_t count = fourBit ? 16 : 256;
            for (uint32_t i = 0; i < count; ++i)
                entry->colours[i] = clutColor(i, key.cpsm, 0, key.csa, key.psm, state);
        }
        palette = entry->colours;
    }

    const uint64_t texelCount = uint64_t(key.width) * key.height;
    const bool prof = profiling();
    if (prof) countMiss(key.psm, texelCount);
    // Timing starts before the slot is chosen, so decodeMicros also covers eviction and
    // allocation.
    const auto decodeStart = prof ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};

    // Victim: the first free slot, else the least recently used.
    uint32_t victim = kTextureSlotCount;
    for (uint32_t i = 0; i < kTextureSlotCount; ++i)
        if (!textureSlots[i].valid) {
            victim = i;
            break;
        }
    if (victim == kTextureSlotCount) {
        victim = 0;
        for (uint32_t i = 1; i < kTextureSlotCount; ++i)
            if (textureSlots[i].lruStamp < textureSlots[victim].lruStamp) victim = i;
        // Has to run before the slot's key and hash are overwritten, since the old hash is what
        // finds the chain it must leave.
        unlinkAndFree(*this, victim);
    }

    // Keep the decoded storage bounded: past the limit, give back the storage of free
    // slots, then of the least recently used textures, before growing this one.
    const uint64_t needBytes = texelCount * sizeof(uint32_t);
    TextureCacheSlot& slot = textureSlots[victim];
    // Tests the total as it would stand after the resize, which never shrinks a vector. A 512x512
    // texture needs 1 MiB: in a slot holding 256 KiB it adds 768 KiB, in one holding 4 MiB it adds
    // nothing.
    if (textureBytes - storageBytes(slot) + std::max(needBytes, storageBytes(slot)) > kTextureCacheByteLimit) {
        textureBytes -= storageBytes(slot);
        // Swapping with an empty vector hands the memory back, which clear() would not. The byte
        // total is lowered first because storageBytes reads the capacity that the swap removes.
        std::vector<uint32_t>().swap(slot.texels);
        for (uint32_t i = 0; i < kTextureSlotCount && textureBytes + needBytes > kTextureCacheByteLimit; ++i) {
            TextureCacheSlot& s = textureSlots[i];
            if (!s.valid && s.texels.capacity()) {
                textureBytes -= storageBytes(s);
                std::vector<uint32_t>().swap(s.texels);
            }
        }
        while (textureBytes + needBytes > kTextureCacheByteLimit) {
            uint32_t oldest = kTextureSlotCount;
            for (uint32_t i = 0; i < kTextureSlotCount; ++i) {
                const TextureCacheSlot& s = textureSlots[i];
                if (i != victim && s.valid && s.texels.capacity() &&
                    (oldest == kTextureSlotCount || s.lruStamp < textureSlots[oldest].lruStamp))
                    oldest = i;
            }
            // Nothing is left to release, so a texture larger than the whole limit is still
            // decoded and the total goes past it.
            if (oldest == kTextureSlotCount) break;
            unlinkAndFree(*this, oldest);
            textureBytes -= storageBytes(textureSlots[oldest]);
            std::vector<uint32_t>().swap(textureSlots[oldest].texels);
        }
    }

    mruSlot = victim;
    slot.key = key;
    slot.keyHash = keyHash;
    slot.valid = 1;
    // The bucket head is read only now, after the purges and evictions that may have changed it,
    // and saved in next before the new slot takes its place.
    slot.next = buckets[bucket];
    buckets[bucket] = static_cast<int16_t>(victim);
    slot.lruStamp = ++clock;
    // Each fill gets a new serial, which tells apart two textures that occupied the same slot in
    // turn.
    slot.serial = ++serialCounter;
    // A buffer width of 0 is taken as 1, as in the decode job below; the footprint has to cover
    // the memory the decode reads, or writes there would go unnoticed.
    computeTextureFootprint(slot.footprint, static_cast<uint8_t>(key.psm), key.tbp0, std::max<uint32_t>(key.tbw, 1),
                            key.width, key.height);

    const uint64_t before = storageBytes(slot);
    // The slot is already valid and linked, so a failed allocation must undo that before the
    // exception leaves.
    try {
        slot.texels.resize(texelCount);
    } catch (...) {
        // Leave no valid slot without its texels behind.
        unlinkAndFree(*this, victim);
        textureBytes = textureBytes - before + storageBytes(slot);
        throw;
    }
    // Adds the capacity actually obtained, which may exceed needBytes.
    textureBytes = textureBytes - before + storageBytes(slot);

    TextureDecodeJob job;
    job.texels = slot.texels.data();
    job.width = key.width;
    job.height = key.height;
    job.tbp0 = key.tbp0;
    job.tbw = std::max<uint32_t>(key.tbw, 1);
    job.psm = key.psm;
    job.memory = vram;
    // The alphas are moved to the top byte of a texel beforehand: 0x80 becomes 0x80000000.
    job.ta0 = uint32_t(state.ta0) << 24;
    job.ta1 = uint32_t(state.ta1) << 24;
    job.aem = state.aem != 0;
    job.palette = palette;
    decodeTexture(job);

    if (prof) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                             decodeStart)
                            .count();
        // Whole microseconds are added per miss, so 1999 ns counts as 1 and anything under 1000 ns
        // as 0.
        counters().decodeMicros.fetch_add(static_cast<uint64_t>(ns) / 1000, std::memory_order_relaxed);
    }
    return slot.texels.data();
}
