// The MEM0 save-state payload: every piece of PS2Memory state, packed little-endian.
// The reader parses and checks the whole payload into temporaries (the memories are
// only measured) before it changes anything, so a refused payload leaves the running
// machine exactly as it was.

#include <algorithm>
#include <cstring>

#include "platform/byte_stream.h"
#include "platform/platform.h"
#include "runtime/ps2_memory.h"

namespace {

// The first word of the payload; parse refuses any other value, so a change of layout needs a new
// number here.
constexpr uint32_t kPayloadVersion = 1;
constexpr uint32_t kMaxDenseWords = PS2Memory::kRegisterWindowWords;
// The bitmap has one bit for each word of the register window, packed 64 to an element.
constexpr uint32_t kMaxBitmapWords = PS2Memory::kRegisterWindowWords / 64;
// These limits are checked before anything is allocated, so a damaged count cannot ask for an
// absurd amount of memory.
constexpr uint32_t kMaxMapEntries = 65536;
constexpr uint32_t kMaxQueued = 4096;
constexpr uint32_t kMaxDeferredBytes = 0x1000000;
constexpr uint32_t kMaxRecordBytes = 0x2000000;
constexpr uint32_t kMaxRegionBits = 0x800000;
// RDRAM, scratchpad, GS memory and the four VU memories.
constexpr uint64_t kFixedMemoryBytes = PS2Memory::kRdramSize + PS2Memory::kScratchpadSize + PS2Memory::kGsMemorySize +
                                       2 * PS2Memory::kVu0MemSize + 2 * PS2Memory::kVu1MemSize;
// The sum is 33554432 + 16384 + 4194304 + 2 * 4096 + 2 * 16384. The memories are stored without
// lengths of their own, so a changed size would shift everything after it; this stops the build
// instead.
static_assert(kFixedMemoryBytes == 37806080);

// Accepts only 0 and 1, so any other byte, such as one read from the wrong offset, refuses the
// payload.
bool readFlag(ByteReader& r, uint8_t& v) { return r.u8(v) && v <= 1; }

// Treats the registers as 23 consecutive 32-bit words, 92 bytes, and writes them one at a time so
// that the byte order is the stream's and not the host's. A field added to or moved within
// VifRegisters changes the payload, and readVif must keep the same count.
void writeVif(ByteWriter& w, const VifRegisters& regs) {
    uint32_t words[23];
    std::memcpy(words, &regs, sizeof words);
    for (uint32_t word : words) w.u32(word);
}

bool readVif(ByteReader& r, VifRegisters& regs) {
    uint32_t words[23];
    for (uint32_t& word : words)
        if (!r.u32(word)) return false;
    std::memcpy(&regs, words, sizeof words);
    return true;
}

// The length is held against both the limit and the bytes left before the vector is resized. A
// length of zero is valid and gives an empty vector.
bool readBlob(ByteReader& r, uint32_t limit, std::vector<uint8_t>& out) {
    uint32_t len;
    if (!r.u32(len) || len > limit || !r.has(len)) return false;
    out.resize(len);
    return r.bytes(out.data(), len);
}

// Each record is a 13-byte header (1 + 4 + 4 + 4) followed by its data; saveState counts the same
// 13 when it sizes the buffer.
void writeRecords(ByteWriter& w, const std::vector<DmaTransferRecord>& records) {
    w.u32(static_cast<uint32_t>(records.size()));
    for (const DmaTransferRecord& rec : records) {
        w.u8(rec.fromScratchpad ? 1 : 0);
        w.u32(rec.address);
        w.u32(rec.qwc);
        w.u32(static_cast<uint32_t>(rec.bytes.size()));
        w.bytes(rec.bytes.data(), rec.bytes.size());
    }
}

// On failure `out` may hold the records read so far, which does no harm because parse fills a
// temporary that is then dropped.
bool readRecords(ByteReader& r, std::vector<DmaTransferRecord>& out) {
    uint32_t count;
    if (!r.u32(count) || count > kMaxQueued) return false;
    out.clear();
    for (uint32_t i = 0; i < count; ++i) {
        DmaTransferRecord rec;
        if (!readFlag(r, rec.fromScratchpad) || !r.u32(rec.address) || !r.u32(rec.qwc) ||
            !readBlob(r, kMaxRecordBytes, rec.bytes))
            return false;
        out.push_back(std::move(rec));
    }
    return true;
}

}  // namespace

// Everything of fields 1-24, held until the whole payload has passed.
struct Mem0Codec {
    uint8_t activity = 0, path3Masked = 0, directFlag = 0, fifoClearPending = 0, completionFlag = 0;
    uint32_t directRemaining = 0;
    uint64_t counters[4] = {};
    std::array<EeTimer, 4> timers{};
    uint64_t gs[GSPrivRegs::SLOT_COUNT] = {};
    VifRegisters vif0, vif1;
    std::array<uint8_t, PS2Memory::kVifUnpackStateSize> unpack{};
    std::vector<uint32_t> dense;
    std::vector<uint64_t> bitmap;
    std::vector<std::pair<uint32_t, uint32_t>> map;
    std::vector<TlbEntry> tlb;
    std::vector<std::vector<uint8_t>> deferred;
    std::vector<DmaTransferRecord> queues[3];
    std::vector<uint32_t> completions;
    std::vector<CodeRegion> regions;
    // Either zero, for a payload without IOP memory, or the full IOP memory size.
    uint32_t iopLength = 0;

    bool parse(ByteReader& r, bool haveIopRam);
};

// Reads the fields in exactly the order saveState writes them, and touches nothing but this object
// and the reader. On success the reader stands at the first byte of the memories, which loadState
// then copies.
bool Mem0Codec::parse(ByteReader& r, bool haveIopRam) {
    uint32_t version;
    if (!r.u32(version) || version != kPayloadVersion) return false;
    if (!readFlag(r, activity) || !readFlag(r, path3Masked) || !r.u32(directRemaining) || !readFlag(r, directFlag) ||
        !readFlag(r, fifoClearPending))
        return false;
    for (uint64_t& c : counters)
        if (!r.u64(c)) return false;
    // A phase at or above the clock rate is refused, so the restored timers start with a value
    // below it.
    for (EeTimer& t : timers)
        if (!r.u32(t.count) || !r.u32(t.mode) || !r.u32(t.comp) || !r.u32(t.hold) || !r.u64(t.phase) ||
            t.phase >= PS2Memory::kEeClockHz)
            return false;
    for (uint64_t& s : gs)
        if (!r.u64(s)) return false;
    if (!readVif(r, vif0) || !readVif(r, vif1) || !r.bytes(unpack.data(), unpack.size())) return false;

    uint32_t count;
    // The count is widened before multiplying so that the product cannot wrap. Since has() has
    // confirmed the bytes are there, the reads in the loop below go unchecked; the bitmap and map
    // follow the same pattern.
    if (!r.u32(count) || count > kMaxDenseWords || !r.has(uint64_t(count) * 4)) return false;
    dense.resize(count);
    for (uint32_t& word : dense) r.u32(word);
    if (!r.u32(count) || count > kMaxBitmapWords || !r.has(uint64_t(count) * 8)) return false;
    bitmap.resize(count);
    for (uint64_t& word : bitmap) r.u64(word);
    if (!r.u32(count) || count > kMaxMapEntries || !r.has(uint64_t(count) * 8)) return false;
    map.resize(count);
    for (auto& [address, value] : map) r.u32(address), r.u32(value);
    // The register store is all or nothing: an empty one is a reset store.
    if (!(dense.empty() || (dense.size() == kMaxDenseWords && bitmap.size() == kMaxBitmapWords))) return false;

    // The address map walks all 48 entries: more cannot be held, fewer are padded with
    // invalid entries below.
    if (!r.u32(count) || count > PS2Memory::kTlbEntries || !r.has(uint64_t(count) * 13)) return false;
    // The 13 bytes tested for each entry are three 32-bit words and the valid flag.
    tlb.resize(count);
    for (TlbEntry& e : tlb)
        if (!r.u32(e.vaddr) || !r.u32(e.pfn) || !r.u32(e.mask) || !readFlag(r, e.valid)) return false;

    // The packets vary in length, so no total can be tested here; the count is capped and readBlob
    // checks each packet as it comes.
    if (!r.u32(count) || count > kMaxQueued) return false;
    deferred.resize(count);
    for (std::vector<uint8_t>& packet : deferred)
        if (!readBlob(r, kMaxDeferredBytes, packet)) return false;
    for (std::vector<DmaTransferRecord>& q : queues)
        if (!readRecords(r, q)) return false;

    // Each completion is a DMA channel number, so one outside the channel range refuses the
    // payload.
    if (!r.u32(count) || count > kMaxQueued || !r.has(uint64_t(count) * 4)) return false;
    completions.resize(count);
    for (uint32_t& c : completions)
        if (!r.u32(c) || c >= PS2Memory::kDmaChannelCount) return false;
    if (!readFlag(r, completionFlag)) return false;

    if (!r.u32(count) || count > kMaxQueued) return false;
    regions.resize(count);
    for (CodeRegion& region : regions) {
        // The bit limit is 8388608, one for each word of 32 MiB, and it caps the bitmap of one
        // region at 1 MiB.
        if (!r.u32(region.start) || !r.u32(region.end) || !r.u32(region.bitCount) || region.bitCount > kMaxRegionBits)
            return false;
        // One bit per word of a non-empty range, as registerCodeRegion builds it.
        if (region.end <= region.start || region.bitCount != (uint64_t{region.end - region.start} + 3) / 4) return false;
        // For a range of 10 bytes the check above wants (10 + 3) / 4 = 3 bits, which take (3 + 7)
        // / 8 = 1 byte. No byte length is stored, so this rounding must agree with the size of
        // writtenBits at save time.
        const size_t bytes = (size_t(region.bitCount) + 7) / 8;
        if (!r.has(bytes)) return false;
        region.writtenBits.resize(bytes);
        r.bytes(region.writtenBits.data(), bytes);
    }

    if (!r.u32(iopLength)) return false;
    // IOP memory in the payload needs somewhere to go, so it is refused when this machine has
    // none. The opposite case passes, and loadState then leaves the present IOP memory as it is.
    if (iopLength != 0 && (iopLength != PS2Memory::kIopRamSize || !haveIopRam)) return false;
    // The memories are only measured here, which spares a second copy of some 37 MB.
    return r.has(kFixedMemoryBytes + iopLength);
}

// Appends to `out` and keeps what is already in it. `need` serves only to reserve space: a wrong
// sum would cost a reallocation, not change the bytes written. Still, a field added below should
// be added to it as well.
void PS2Memory::saveState(std::vector<uint8_t>& out) {
    // Reserve the whole payload up front: growing a 40 MB vector on the way would copy it.
    // Fields 1-12, eleven counts and lengths, the completion flag, then what they count.
    size_t need = 764 + 11 * 4 + 1 + regDense_.size() * 4 + regWritten_.size() * 8 + regMap_.size() * 8 +
                  tlb_.size() * 13 + dmaCompletions_.size() * 4;
    for (const std::vector<uint8_t>& p : deferredPath3_) need += 4 + p.size();
    for (const auto* q : {&gifQueue_, &vif0Queue_, &vif1Queue_})
        for (const DmaTransferRecord& rec : *q) need += 13 + rec.bytes.size();
    for (const CodeRegion& region : codeRegions_) need += 12 + region.writtenBits.size();
    need += (rdram_ ? rdramSize_ : 0) + (scratchpad_ ? kScratchpadSize : 0) + (gsMemory_ ? kGsMemorySize : 0) +
            (vu0Code_ ? kVu0MemSize : 0) + (vu0Data_ ? kVu0MemSize : 0) + (vu1Code_ ? kVu1MemSize : 0) +
            (vu1Data_ ? kVu1MemSize : 0) + (iopRam_ ? kIopRamSize : 0);
    out.reserve(out.size() + need);
    // Has to follow the reserve, which may move the buffer; the range advised is the reserved part
    // that the writer is about to fill.
    platform::adviseHugePages(out.data() + out.size(), need);

    ByteWriter w(out);
    w.u32(kPayloadVersion);
    w.u8(transferActivity_ ? 1 : 0);
    w.u8(path3Masked_ ? 1 : 0);
    w.u32(vif1DirectRemaining_);
    w.u8(vif1DirectFlag_ ? 1 : 0);
    w.u8(extra_.gifFifoClearPending ? 1 : 0);
    // loadState takes these four back by index, counters[0] to counters[3], so their order is part
    // of the format.
    w.u64(dmaStarts_.load());
    w.u64(gifChunks_.load());
    w.u64(gsWrites_.load());
    w.u64(vifWrites_.load());
    for (const EeTimer& t : timers_) {
        w.u32(t.count);
        w.u32(t.mode);
        w.u32(t.comp);
        w.u32(t.hold);
        w.u64(t.phase);
    }
    // CSR goes through its own accessor, here and in loadState; the other slots use the general
    // one.
    for (uint32_t i = 0; i < GSPrivRegs::SLOT_COUNT; ++i)
        w.u64(i == GSPrivRegs::CSR ? gsRegs_.loadCsr() : gsRegs_.load(i));
    writeVif(w, vif0Regs_);
    writeVif(w, vif1Regs_);
    w.bytes(vifUnpackState_.data(), vifUnpackState_.size());

    w.u32(static_cast<uint32_t>(regDense_.size()));
    for (uint32_t word : regDense_) w.u32(word);
    w.u32(static_cast<uint32_t>(regWritten_.size()));
    for (uint64_t word : regWritten_) w.u64(word);
    // In address order, so that a restored state saves to the same bytes.
    std::vector<std::pair<uint32_t, uint32_t>> entries(regMap_.begin(), regMap_.end());
    std::sort(entries.begin(), entries.end());
    w.u32(static_cast<uint32_t>(entries.size()));
    for (const auto& [address, value] : entries) {
        w.u32(address);
        w.u32(value);
    }

    w.u32(static_cast<uint32_t>(tlb_.size()));
    for (const TlbEntry& e : tlb_) {
        w.u32(e.vaddr);
        w.u32(e.pfn);
        w.u32(e.mask);
        w.u8(e.valid ? 1 : 0);
    }

    w.u32(static_cast<uint32_t>(deferredPath3_.size()));
    for (const std::vector<uint8_t>& p : deferredPath3_) {
        w.u32(static_cast<uint32_t>(p.size()));
        w.bytes(p.data(), p.size());
    }
    writeRecords(w, gifQueue_);
    writeRecords(w, vif0Queue_);
    writeRecords(w, vif1Queue_);
    {
        // The count and the entries are written under one hold of the lock, so the list cannot
        // change between them.
        std::lock_guard<std::mutex> lock(dmaCompletionMutex_);
        w.u32(static_cast<uint32_t>(dmaCompletions_.size()));
        for (uint32_t c : dmaCompletions_) w.u32(c);
        w.u8(dmaCompletionPending_.load() ? 1 : 0);
    }

    w.u32(static_cast<uint32_t>(codeRegions_.size()));
    for (const CodeRegion& region : codeRegions_) {
        w.u32(region.start);
        w.u32(region.end);
        w.u32(region.bitCount);
        // Written without a length, as the reader works it out from bitCount.
        w.bytes(region.writtenBits.data(), region.writtenBits.size());
    }

    // This length comes before all the memories, although IOP memory is the last of them, so that
    // parse can measure the whole block at once. The order below is the order in which loadState
    // copies.
    w.u32(iopRam_ ? kIopRamSize : 0);
    if (rdram_) w.bytes(rdram_, rdramSize_);
    if (scratchpad_) w.bytes(scratchpad_, kScratchpadSize);
    if (gsMemory_) w.bytes(gsMemory_, kGsMemorySize);
    if (vu0Code_) w.bytes(vu0Code_, kVu0MemSize);
    if (vu0Data_) w.bytes(vu0Data_, kVu0MemSize);
    if (vu1Code_) w.bytes(vu1Code_, kVu1MemSize);
    if (vu1Data_) w.bytes(vu1Data_, kVu1MemSize);
    if (iopRam_) w.bytes(iopRam_, kIopRamSize);
}

// Returns false with the machine and `position` unchanged unless the whole payload passes. The
// memories must already be allocated, because the load fills them in place.
bool PS2Memory::loadState(const uint8_t* data, size_t size, size_t& position) {
    if (!rdram_ || !scratchpad_ || !gsMemory_ || !vu0Code_ || !vu0Data_ || !vu1Code_ || !vu1Data_) return false;
    // The payload always carries a full 32 MiB RDRAM.
    if (rdramSize_ != kRdramSize) return false;
    // A position equal to the size is let through here and fails in parse, where the version
    // cannot be read.
    if (!data || position > size) return false;
    ByteReader r(data, size, position);
    Mem0Codec s;
    if (!s.parse(r, iopRam_ != nullptr)) return false;

    // Everything has passed: from here on nothing can fail.
    const uint8_t* p = data + r.position();
    // The sizes add up to kFixedMemoryBytes, the amount parse measured, so the copies stay within
    // the data. The order must match the writes at the end of saveState.
    for (auto [dst, n] : {std::pair<uint8_t*, uint32_t>{rdram_, kRdramSize}, {scratchpad_, kScratchpadSize},
                          {gsMemory_, kGsMemorySize}, {vu0Code_, kVu0MemSize}, {vu0Data_, kVu0MemSize},
                          {vu1Code_, kVu1MemSize}, {vu1Data_, kVu1MemSize}}) {
        std::memcpy(dst, p, n);
        p += n;
    }
    if (s.iopLength) {
        std::memcpy(iopRam_, p, s.iopLength);
        p += s.iopLength;
    }

    transferActivity_ = s.activity;
    path3Masked_ = s.path3Masked != 0;
    vif1DirectRemaining_ = s.directRemaining;
    vif1DirectFlag_ = s.directFlag;
    dmaStarts_ = s.counters[0];
    gifChunks_ = s.counters[1];
    gsWrites_ = s.counters[2];
    vifWrites_ = s.counters[3];
    timers_ = s.timers;
    for (uint32_t i = 0; i < GSPrivRegs::SLOT_COUNT; ++i) {
        if (i == GSPrivRegs::CSR) gsRegs_.storeCsr(s.gs[i]);
        else gsRegs_.at(i) = s.gs[i];
    }
    vif0Regs_ = s.vif0;
    vif1Regs_ = s.vif1;
    vifUnpackState_ = s.unpack;
    // parse admits only an empty store or a full one with a full bitmap, so the two vectors are
    // replaced together or reset together.
    if (s.dense.empty()) {
        resetRegisterStore();
    } else {
        regDense_ = std::move(s.dense);
        regWritten_ = std::move(s.bitmap);
    }
    // Cleared first so that addresses absent from the payload do not survive the load; if an
    // address occurs twice, the later value wins.
    regMap_.clear();
    for (const auto& [address, value] : s.map) regMap_[address] = value;
    tlb_ = std::move(s.tlb);
    // A shorter saved table grows to the full entry count: 40 saved entries would gain 8 default
    // ones to make 48.
    tlb_.resize(kTlbEntries);
    deferredPath3_ = std::move(s.deferred);
    gifQueue_ = std::move(s.queues[0]);
    vif0Queue_ = std::move(s.queues[1]);
    vif1Queue_ = std::move(s.queues[2]);
    codeRegions_ = std::move(s.regions);
    // The staging buffer is not part of the payload, so bytes gathered before the load are
    // dropped; otherwise they would mix with the restored transfer.
    vif1DirectStaging_.clear();
    {
        std::lock_guard<std::mutex> lock(dmaCompletionMutex_);
        dmaCompletions_ = std::move(s.completions);
        // Follows from the restored list, so it is set exactly when there is a completion to
        // deliver.
        dmaCompletionPending_ = !dmaCompletions_.empty();
    }
    // The mask is not saved but rebuilt from the timer modes, one bit per timer: with 0x80 set in
    // timers 0 and 2 it becomes 1 + 4 = 5.
    extra_.countingTimerMask = 0;
    for (uint32_t i = 0; i < 4; ++i)
        if (timers_[i].mode & 0x80) extra_.countingTimerMask |= static_cast<uint8_t>(1u << i);
    extra_.gifFifoClearPending = s.fifoClearPending;
    // The VU memories were overwritten by plain copies, so both generations are raised to mark the
    // earlier contents as out of date.
    bumpVu0MicroGeneration();
    bumpVu1MicroGeneration();

    // Moved only on success, to the byte after the last memory, where the caller can go on
    // reading.
    position = static_cast<size_t>(p - data);
    return true;
}
