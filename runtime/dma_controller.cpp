// The DMA controller. Every transfer runs at once, on the game thread, inside the CHCR
// write that starts it (or at the next processPendingTransfers): no DMA timing is
// modelled, so a started channel always reads back finished and its completion is
// signalled straight away through D_STAT and the completion queue.

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>

#include "app/app_env.h"
#include "runtime/memory_map.h"
#include "runtime/ps2_memory.h"

namespace {

constexpr uint32_t VIF0_BASE = 0x10008000;
constexpr uint32_t VIF1_BASE = 0x10009000;
constexpr uint32_t GIF_BASE = 0x1000A000;
constexpr uint32_t FROM_SPR_BASE = 0x1000D000;
constexpr uint32_t TO_SPR_BASE = 0x1000D400;
constexpr uint32_t D_CTRL = 0x1000E000;
constexpr uint32_t D_STAT = 0x1000E010;
constexpr uint32_t GIF_STAT = 0x10003020;
constexpr uint32_t CHCR = 0x00, MADR = 0x10, QWC = 0x20, TADR = 0x30, ASR0 = 0x40, ASR1 = 0x50, SADR = 0x80;
constexpr uint32_t kTagCap = 65536;
constexpr size_t kPoolLimit = 8;
constexpr size_t kPoolKeepBytes = 4u << 20;
constexpr size_t kChainBufferStart = 0x10000;

bool verboseLogs() {
    static const bool on = envOn(app_env::kVerboseLogs);
    return on;
}

bool profiling() {
    static const bool on = envOn(app_env::kProfile);
    return on;
}

// Microseconds summed over passes; atomic so that takeDmaProfileMicros can read and zero it in one
// step and lose no time added between.
std::atomic<uint64_t> g_dmaProfileMicros{0};

// Reused per thread across starts; busy while a walk collects into it, so a start nested
// inside a VIF decode collects into a pool buffer instead.
struct ChainBuffer {
    std::unique_ptr<uint8_t[]> data;
    size_t length = 0;
    size_t capacity = 0;
    bool busy = false;

    void append(const uint8_t* p, size_t n) {
        if (length + n > capacity) {
            // Doubles until the bytes fit: with 0xFFF8 bytes held in 0x10000, adding 16 needs
            // 0x10008 and gives 0x20000. Growing moves the data, so a pointer into it does not
            // survive.
            size_t cap = capacity ? capacity : kChainBufferStart;
            while (cap < length + n) cap *= 2;
            std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);
            if (length) std::memcpy(grown.get(), data.get(), length);
            data = std::move(grown);
            capacity = cap;
        }
        std::memcpy(data.get() + length, p, n);
        length += n;
    }
};
thread_local ChainBuffer t_chain;

// Maps a D_STAT channel number to its register block; 0 means no such channel, and completeChannel
// then touches no channel registers.
uint32_t channelBase(uint32_t channel) {
    switch (channel) {
    case 0: return VIF0_BASE;
    case 1: return VIF1_BASE;
    case 2: return GIF_BASE;
    case 3: return 0x1000B000;
    case 4: return 0x1000B400;
    case 5: return 0x1000C000;
    case 6: return 0x1000C400;
    case 7: return 0x1000C800;
    case 8: return FROM_SPR_BASE;
    case 9: return TO_SPR_BASE;
    default: return 0;
    }
}

}  // namespace

uint64_t PS2Memory::takeDmaProfileMicros() { return g_dmaProfileMicros.exchange(0); }

// Drops queued and deferred work without running it, and unmasks path 3. Channel registers,
// undelivered completions and pooled buffers are left as they are.
void PS2Memory::resetDmaState() {
    gifQueue_.clear();
    vif0Queue_.clear();
    vif1Queue_.clear();
    deferredPath3_.clear();
    path3Masked_ = false;
    vif1DirectRemaining_ = 0;
    vif1DirectFlag_ = 0;
    vif1DirectStaging_.clear();
}

std::vector<uint8_t> PS2Memory::takePoolBuffer() {
    if (!bufferPool_.empty()) {
        std::vector<uint8_t> b = std::move(bufferPool_.back());
        bufferPool_.pop_back();
        b.clear();
        return b;
    }
    std::vector<uint8_t> b;
    b.reserve(4096);
    return b;
}

void PS2Memory::recycleBuffer(std::vector<uint8_t>&& buffer) {
    // Very large collections are let go rather than kept: eight of them would pin
    // hundreds of megabytes for the rest of the run.
    if (bufferPool_.size() < kPoolLimit && buffer.capacity() != 0 && buffer.capacity() <= kPoolKeepBytes) {
        buffer.clear();
        bufferPool_.push_back(std::move(buffer));
    }
}

// --- completion ----------------------------------------------------------------------

void PS2Memory::queueDmaCompletion(uint32_t channel) {
    std::lock_guard<std::mutex> lock(dmaCompletionMutex_);
    dmaCompletions_.push_back(channel);
    // Set while the mutex is held, as is the clearing in takeDmaCompletions, so the flag cannot
    // end up false with an entry still in the list.
    dmaCompletionPending_.store(true, std::memory_order_release);
}

std::vector<uint32_t> PS2Memory::takeDmaCompletions() {
    if (!dmaCompletionPending_.load(std::memory_order_acquire)) return {};
    std::lock_guard<std::mutex> lock(dmaCompletionMutex_);
    std::vector<uint32_t> out;
    out.swap(dmaCompletions_);
    dmaCompletionPending_.store(false, std::memory_order_release);
    return out;
}

// Marks the channel finished in D_STAT, queues its number and clears its start bit and count. Bits
// 0-9 are the status and bits 16-25 the masks; bit 31 is set when a channel has both. With
// 0x00040000 in the register, finishing channel 2 gives 0x00040004, and since bit 18 matches bit 2
// the result is 0x80040004.
void PS2Memory::completeChannel(uint32_t channel) {
    uint32_t stat = readRegisterRaw(D_STAT) | (1u << channel);
    if ((stat >> 16) & stat & 0x3FF) stat |= 0x80000000u;
    else stat &= ~0x80000000u;
    writeRegisterRaw(D_STAT, stat);
    queueDmaCompletion(channel);
    const uint32_t base = channelBase(channel);
    if (base) {
        writeRegisterRaw(base + CHCR, readRegisterRaw(base + CHCR) & ~0x100u);
        writeRegisterRaw(base + QWC, 0);
    }
}

// --- starts ------------------------------------------------------------------------------

void PS2Memory::startDma(uint32_t address, uint32_t value) {
    const bool enabled = !hasRegister(D_CTRL) || (readRegisterRaw(D_CTRL) & 1);
    const uint32_t base = address & ~0xFFu;
    if (base == VIF1_BASE && verboseLogs()) {
        static uint32_t n = 0;
        ++n;
        if (n <= 10 || n % 120 == 0) {
            const uint32_t tadr = readRegisterRaw(VIF1_BASE + TADR);
            uint32_t phys;
            bool sp;
            if (!translate(tadr, phys, &sp)) {
                std::fprintf(stderr, "[vif1:head] n=%u translate failed tadr=0x%08x\n", n, tadr);
            } else {
                const uint8_t* mem = sp ? scratchpad_ : rdram_;
                const uint64_t size = sp ? kScratchpadSize : rdramSize_;
                if (!mem || phys > size || size - phys < 64) {
                    std::fprintf(stderr, "[vif1:head] n=%u invalid tadr=0x%08x phys=0x%08x\n", n, tadr, phys);
                } else {
                    std::fprintf(stderr, "[vif1:head] n=%u tadr=0x%08x", n, tadr);
                    for (int i = 0; i < 64; ++i) std::fprintf(stderr, " %02x", mem[phys + i]);
                    std::fprintf(stderr, "\n");
                }
            }
        }
    }
    // Tested only after the log above, so verbose output also shows starts that a disabled
    // controller ignores.
    if (!enabled) return;
    const uint32_t madr = readRegisterRaw(base + MADR);
    const uint32_t qwc = readRegisterRaw(base + QWC);
    dmaStarts_.fetch_add(1);

    if (runScratchpadDma(base, value)) return;
    if (base != VIF0_BASE && base != VIF1_BASE && base != GIF_BASE) return;
    if (base != VIF0_BASE && !gsMemory_) return;

    // Mode 1 is a source chain; the other values are handled as one block of qwc quadwords at
    // MADR.
    const uint32_t mod = (value >> 2) & 3;
    if (mod != 1) {
        if (qwc != 0) recordTransfer(base, madr, qwc);
    } else if (walkChain(base, value)) {
        return;
    }
    if (base == GIF_BASE && !gifBound()) return;  // waits in its queue until the GS is bound
    processPendingTransfers();
}

// Queues a transfer by address without copying it: the empty byte vector tells runRecords to read
// guest memory when the record runs. A zero count or another channel queues nothing.
void PS2Memory::recordTransfer(uint32_t base, uint32_t address, uint32_t qwc) {
    if (qwc == 0) return;
    std::vector<DmaTransferRecord>* queue = base == GIF_BASE    ? &gifQueue_
                                            : base == VIF1_BASE ? &vif1Queue_
                                            : base == VIF0_BASE ? &vif0Queue_
                                                                : nullptr;
    if (!queue) return;
    queue->push_back(DmaTransferRecord{static_cast<uint8_t>(isScratchpadAddress(address)), address, qwc, {}});
}

// Copies one block between RDRAM and the scratchpad at once and completes the channel. For a
// scratchpad channel, false means that no register or memory has changed; startDma then returns at
// its channel check, because such a channel is neither a VIF nor the GIF.
bool PS2Memory::runScratchpadDma(uint32_t base, uint32_t value) {
    if (base != FROM_SPR_BASE && base != TO_SPR_BASE) return false;
    if (((value >> 2) & 3) != 0) return false;  // chain-mode scratchpad transfers do nothing
    if (!rdram_ || !scratchpad_) return false;
    const uint32_t qwc = readRegisterRaw(base + QWC) & 0xFFFF;
    const uint32_t madr = readRegisterRaw(base + MADR) & 0x7FFFFFF0u;
    uint32_t sadr = readRegisterRaw(base + SADR) & 0x3FF0;
    uint32_t phys;
    bool sp;
    if (!translate(madr, phys, &sp)) return false;
    // MADR names main memory; a scratchpad address there would otherwise be taken as an
    // RDRAM offset and copy into the bottom of RDRAM.
    if (sp) return false;
    const uint64_t bytes = static_cast<uint64_t>(qwc) * 16;
    // Compared with rdramSize_ - phys, so no sum can overflow; a block that runs past the end of
    // RDRAM is refused whole, not wrapped.
    if (phys > rdramSize_ || bytes > rdramSize_ - phys) return false;

    uint64_t done = 0;
    while (done < bytes) {
        // The scratchpad side wraps, so a copy is split at its end. In a 16 KiB scratchpad, two
        // quadwords from 0x3FF0 copy 16 bytes there and 16 at offset 0. The mask needs a
        // power-of-two size.
        const uint32_t spOff = static_cast<uint32_t>((sadr + done) & (kScratchpadSize - 1));
        const uint64_t n = std::min<uint64_t>(bytes - done, kScratchpadSize - spOff);
        if (base == FROM_SPR_BASE) std::memcpy(rdram_ + phys + done, scratchpad_ + spOff, n);
        else std::memcpy(scratchpad_ + spOff, rdram_ + phys + done, n);
        done += n;
    }
    if (base == FROM_SPR_BASE && !codeRegions_.empty()) markCodeWritten(phys, static_cast<uint32_t>(bytes));

    writeRegisterRaw(base + MADR, (madr + qwc * 16) & 0x7FFFFFF0u);
    writeRegisterRaw(base + QWC, 0);
    writeRegisterRaw(base + SADR, (sadr + qwc * 16) & 0x3FF0);
    writeRegisterRaw(base + CHCR, readRegisterRaw(base + CHCR) & ~0x100u);
    completeChannel(base == FROM_SPR_BASE ? 8 : 9);
    return true;
}

// Walks a source chain. True when the walk finished the channel itself (the collected
// bytes went straight to the VIF decoder); false when startDma goes on to run the queues.
bool PS2Memory::walkChain(uint32_t base, uint32_t value) {
    const bool isVif = base != GIF_BASE;
    const bool verbose = verboseLogs();
    // Decoding at once must not overtake queued transfers. A VIF0 chain may ignore the VIF1 queue,
    // since processPendingTransfers runs VIF0 ahead of VIF1 anyway.
    const bool queuesClear = gifQueue_.empty() && vif0Queue_.empty() && (base != VIF1_BASE || vif1Queue_.empty());
    uint32_t tadr = readRegisterRaw(base + TADR);
    uint32_t asr0 = readRegisterRaw(base + ASR0);
    uint32_t asr1 = readRegisterRaw(base + ASR1);
    uint32_t madr = readRegisterRaw(base + MADR);
    uint32_t asp = (value >> 4) & 3;
    const bool tie = value & 0x80;

    const bool useChain = isVif && !t_chain.busy && !verbose && queuesClear;
    if (useChain) {
        // Held until the decoder has returned, because it reads straight from this buffer; a
        // nested start that appended here could overwrite or reallocate the bytes under it.
        t_chain.busy = true;
        t_chain.length = 0;
    }
    bool poolTaken = false;
    std::vector<uint8_t> pool;
    size_t collected = 0;
    bool capped = false;

    // Appends to the collection, up to the cap; false once the cap is reached.
    auto collect = [&](const uint8_t* p, size_t n) {
        // collected never exceeds kMaxChainBytes, so the subtraction cannot wrap. A collection
        // that fills the cap exactly is not capped yet; the next piece is cut to nothing and ends
        // the walk.
        if (collected + n > kMaxChainBytes) {
            n = kMaxChainBytes - collected;
            capped = true;
        }
        if (n) {
            if (useChain) {
                t_chain.append(p, n);
            } else {
                if (!poolTaken) {
                    pool = takePoolBuffer();
                    poolTaken = true;
                }
                pool.insert(pool.end(), p, p + n);
            }
            collected += n;
        }
        return !capped;
    };
    // Guest data of a tag: translated like the tag; a range passing the end of its memory
    // continues at offset 0 of the same memory.
    auto collectGuest = [&](uint32_t addr, uint64_t bytes) {
        uint32_t phys;
        bool sp;
        // An address that does not translate contributes no data, yet the chain goes on to its
        // next tag.
        if (!translate(addr, phys, &sp)) return true;
        const uint8_t* mem = sp ? scratchpad_ : rdram_;
        const uint64_t size = sp ? kScratchpadSize : rdramSize_;
        // A start beyond the memory is moved to offset 0. The loop wraps likewise: 48 bytes
        // starting 16 before the end become 16 there and 32 from offset 0.
        uint64_t pos = phys < size ? phys : 0;
        while (bytes) {
            const uint64_t n = std::min(bytes, size - pos);
            if (!collect(mem + pos, static_cast<size_t>(n))) return false;
            bytes -= n;
            pos = 0;
        }
        return true;
    };

    // When set, points into guest memory itself, so that a one-tag chain with inline data needs no
    // copy.
    const uint8_t* directData = nullptr;
    uint32_t directSize = 0;
    uint32_t next = tadr;
    uint32_t tagBits = value >> 16;
    uint32_t tags = 0;
    for (;;) {
        uint32_t phys;
        bool sp;
        if (!translate(tadr, phys, &sp)) break;
        const uint8_t* mem = sp ? scratchpad_ : rdram_;
        const uint64_t size = sp ? kScratchpadSize : rdramSize_;
        if (!mem || phys > size || size - phys < 16) break;
        uint64_t lo, hi;
        // Copied out, since nothing here makes sure that tadr is aligned for a 64-bit read. The
        // low half holds the count in bits 0-15, the id in 28-30, the interrupt bit in 31 and the
        // address in 32-62.
        std::memcpy(&lo, mem + phys, 8);
        std::memcpy(&hi, mem + phys + 8, 8);
        (void)hi;
        const uint32_t qwc = static_cast<uint32_t>(lo & 0xFFFF);
        const uint32_t id = static_cast<uint32_t>(lo >> 28) & 7;
        const bool irq = (lo >> 31) & 1;
        uint32_t addr = static_cast<uint32_t>(lo >> 32) & 0x7FFFFFFFu;
        if (lo >> 63) addr = memory_map::kScratchpadBase | (addr & (memory_map::kScratchpadSize - 1));
        ++tags;
        tagBits = static_cast<uint32_t>(lo >> 16) & 0xFFFF;

        uint32_t data = tadr + 16;
        bool end = false;
        next = tadr + 16;
        switch (id) {
        case 0: data = addr, end = true; break;                        // REFE
        // The next tag lies past the inline data: a tag at 0x1000 with two quadwords has data at
        // 0x1010 and its successor at 0x1030.
        case 1: next = tadr + 16 + qwc * 16; break;                    // CNT
        case 2: next = addr; break;                                    // NEXT
        case 3: case 4: data = addr; break;                            // REF, REFS
        case 5: {                                                      // CALL
            // The return address lies past CALL's own data. With two addresses already held, CALL
            // still jumps but saves nothing.
            const uint32_t ret = tadr + 16 + qwc * 16;
            if (asp == 0) asr0 = ret, asp = 1;
            else if (asp == 1) asr1 = ret, asp = 2;
            next = addr;
            break;
        }
        case 6:                                                        // RET
            // Takes back the latest address, ASR1 before ASR0. With none held the chain ends and
            // TADR stays on this tag.
            if (asp == 2) next = asr1, asp = 1;
            else if (asp == 1) next = asr0, asp = 0;
            else end = true, next = tadr;
            break;
        default: end = true, next = tadr; break;                       // END
        }
        madr = data + qwc * 16;

        // A chain that ends at its first tag can skip the copy. For the GIF it becomes a plain
        // record by address; verbose mode turns the shortcut off.
        if (tags == 1 && collected == 0 && end && !verbose) {
            if (!isVif) {
                if (qwc) recordTransfer(base, data, qwc);
                break;
            }
            const uint64_t whole = 16 + static_cast<uint64_t>(qwc) * 16;
            // Only END qualifies, as its data sits right behind the tag, and the block must not
            // wrap. With four quadwords, 80 bytes must fit and the decoder gets 72, starting with
            // the tag's upper 8.
            if (id == 7 && queuesClear && whole <= size - phys) {
                directData = mem + phys + 8;
                directSize = qwc * 16 + 8;
                break;
            }
        }
        // A VIF also receives the upper 8 bytes of the tag, ahead of the tag's data; the GIF gets
        // the data alone.
        if (isVif && !collect(mem + phys + 8, 8)) break;
        if (qwc && !collectGuest(data, static_cast<uint64_t>(qwc) * 16)) break;
        // Tested after the data, so the last tag's quadwords are still sent. An interrupt bit
        // stops the walk only when CHCR has bit 7 set, and next already names the tag to resume
        // from.
        if ((irq && tie) || end) break;
        // Stops tags that loop without moving data, which the byte cap would not catch for the
        // GIF.
        if (tags >= kTagCap) {
            static bool reported = false;
            if (!reported) {
                reported = true;
                std::fprintf(stderr,
                             "PS2Memory: DMA chain walker hit the %u-tag cap; truncating the chain to guard against a "
                             "self-referential NEXT tag hanging the walker.\n",
                             kTagCap);
            }
            break;
        }
        tadr = next;
    }
    if (capped) {
        static bool reported = false;
        if (!reported) {
            reported = true;
            std::fprintf(stderr,
                         "PS2Memory: DMA chain walker hit the %u-byte cap; truncating the chain to guard against a "
                         "runaway chain exhausting memory.\n",
                         kMaxChainBytes);
        }
    }

    // The mask drops the old depth in bits 4-5 before asp goes in. Value 0x0105 with tag bits
    // 0x7000 and one address held gives 0x70000115; completeChannel later clears 0x100.
    const uint32_t chcr = (tagBits << 16) | (asp << 4) | (value & 0xFFCFu);
    // Written before any data is decoded, so that a start nested in the decoder finds the final
    // registers and not those of a walk under way.
    writeRegisterRaw(base + MADR, madr);
    writeRegisterRaw(base + QWC, 0);
    writeRegisterRaw(base + TADR, next);
    writeRegisterRaw(base + ASR0, asr0);
    writeRegisterRaw(base + ASR1, asr1);
    writeRegisterRaw(base + CHCR, chcr);

    const bool runNow = directData || (useChain && t_chain.length >= 1);
    if (runNow) {
        const uint8_t* bytes = directData ? directData : t_chain.data.get();
        const uint32_t size = directData ? directSize : static_cast<uint32_t>(t_chain.length);
        if (base == VIF1_BASE) runVif1(bytes, size);
        else runVif0(bytes, size);
        if (arbiter_) arbiter_.flush();
        completeChannel(base == VIF1_BASE ? 1 : 0);
        // The decoder may have queued transfers, and a VIF0 chain may have passed over waiting
        // VIF1 ones.
        if (pendingTransferCount() != 0) processPendingTransfers();
        if (poolTaken) recycleBuffer(std::move(pool));
        if (useChain) t_chain.busy = false;
        return true;
    }
    if (poolTaken) {
        if (!pool.empty()) {
            std::vector<DmaTransferRecord>& queue = base == GIF_BASE ? gifQueue_ : base == VIF1_BASE ? vif1Queue_ : vif0Queue_;
            // The record takes the buffer over; its bytes mark it as collected data, so address
            // and count stay 0, and runRecords recycles it.
            queue.push_back(DmaTransferRecord{0, 0, 0, std::move(pool)});
        } else {
            recycleBuffer(std::move(pool));
        }
    }
    if (useChain) t_chain.busy = false;
    return false;
}

// --- queued transfers ----------------------------------------------------------------------

void PS2Memory::sendPath3(const uint8_t* bytes, uint32_t count) {
    // While path 3 is masked the packet is copied, as the source may be a pool buffer or guest
    // memory that changes before the mask is lifted.
    if (path3Masked_) {
        deferredPath3_.emplace_back(bytes, bytes + count);
        return;
    }
    flushDeferredGifPackets(false);
    if (arbiter_) arbiter_.enqueue(3, bytes, count, false);
    else if (gifSink_) gifSink_(bytes, count);
}

// Runs records in order. One with bytes holds a collected chain; one without names a guest range
// that is read now, not when it was queued.
void PS2Memory::runRecords(uint32_t base, std::vector<DmaTransferRecord>& records) {
    for (DmaTransferRecord& r : records) {
        if (!r.bytes.empty()) {
            if (base == GIF_BASE) {
                transferActivity_ = 1;
                gifChunks_.fetch_add(1);
                if (r.bytes.size() >= 16) sendPath3(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
            } else {
                if (base == VIF1_BASE) runVif1(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
                else runVif0(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
            }
            recycleBuffer(std::move(r.bytes));
            continue;
        }
        if (r.qwc == 0) continue;
        uint32_t phys;
        bool sp;
        if (!translate(r.address, phys, &sp)) continue;
        const bool fromSp = r.fromScratchpad != 0;
        const uint8_t* mem = fromSp ? scratchpad_ : rdram_;
        const uint64_t size = fromSp ? kScratchpadSize : rdramSize_;
        if (!mem) continue;
        uint64_t pos = phys < size ? phys : 0;
        uint64_t left = static_cast<uint64_t>(r.qwc) * 16;
        if (left > kMaxChainBytes) {
            // The hardware count has 16 bits; a larger guest value would stream the same
            // memory round and round for minutes.
            static bool reported = false;
            if (!reported) {
                reported = true;
                std::fprintf(stderr,
                             "PS2Memory: DMA transfer of 0x%x quadwords truncated to the %u-byte cap.\n", r.qwc,
                             kMaxChainBytes);
            }
            left = kMaxChainBytes;
        }
        while (left) {
            const uint32_t n = static_cast<uint32_t>(std::min(left, size - pos));
            if (base == GIF_BASE) {
                transferActivity_ = 1;
                gifChunks_.fetch_add(1);
                if (n >= 16) sendPath3(mem + pos, n);
            } else if (fromSp) {
                if (base == VIF1_BASE) runVif1(mem + pos, n);
                else runVif0(mem + pos, n);
            } else {
                // These take an RDRAM offset rather than a pointer, so scratchpad data needs the
                // branch above.
                if (base == VIF1_BASE) processVif1Packet(static_cast<uint32_t>(pos), n);
                else processVif0Packet(static_cast<uint32_t>(pos), n);
            }
            left -= n;
            pos = 0;
        }
    }
}

// Runs the queues in the order GIF, VIF0, VIF1, flushes the arbiter, then completes each channel
// that had records, once however many there were.
void PS2Memory::processPendingTransfers() {
    const bool timed = profiling();
    const auto t0 = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};

    // Summed in 64 bits: two records of nearly 2^32 quadwords must not wrap to a few.
    uint64_t fifo = 0;
    // Quadwords waiting for the GIF, held at 16: records of 10 and 9 give 19 and show as 16. The
    // value goes into bits 24-28 of GIF_STAT, so 16 becomes 0x10000000.
    for (const DmaTransferRecord& r : gifQueue_) {
        fifo += r.bytes.empty() ? uint64_t{r.qwc} : r.bytes.size() / 16;
        if (fifo >= 16) {
            fifo = 16;
            break;
        }
    }
    if (fifo) {
        writeRegisterRaw(GIF_STAT, (readRegisterRaw(GIF_STAT) & 0xE0FFFFFFu) | static_cast<uint32_t>(fifo << 24));
        extra_.gifFifoClearPending = 1;
        notifyTimerAccess(true);
    }

    // Each queue is taken out before it runs: a decoder that starts another transfer
    // appends to a fresh queue instead of the one being walked.
    std::vector<DmaTransferRecord> work;
    work.swap(gifQueue_);
    const bool hadGif = !work.empty();
    runRecords(GIF_BASE, work);
    // Emptied before the swap, or the finished GIF records would land in the VIF0 queue and be
    // taken up again there.
    work.clear();
    work.swap(vif0Queue_);
    const bool hadVif0 = !work.empty();
    runRecords(VIF0_BASE, work);
    work.clear();
    work.swap(vif1Queue_);
    const bool hadVif1 = !work.empty();
    runRecords(VIF1_BASE, work);

    if (arbiter_) arbiter_.flush();
    if (hadGif) completeChannel(2);
    if (hadVif0) completeChannel(0);
    if (hadVif1) completeChannel(1);

    if (timed) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
        g_dmaProfileMicros.fetch_add(static_cast<uint64_t>(us.count()));
    }
}

// --- GIF paths --------------------------------------------------------------------------------

void PS2Memory::submitGifPacket(uint32_t path, const uint8_t* bytes, uint32_t count, bool flushNow, bool arbiterFlag) {
    if (!bytes || count < 16) return;
    if (path == 3) {
        if (path3Masked_) {
            deferredPath3_.emplace_back(bytes, bytes + count);
            return;
        }
        flushDeferredGifPackets(false);
    }
    // The direct way to the sink is open only while the arbiter holds nothing; otherwise this
    // packet would overtake those queued before it.
    if (flushNow && gifSink_ && (!arbiter_ || arbiter_.queueEmpty())) {
        gifSink_(bytes, count);
        return;
    }
    if (arbiter_) arbiter_.enqueue(path, bytes, count, arbiterFlag);
    else if (gifSink_) gifSink_(bytes, count);
    if (flushNow && arbiter_) arbiter_.flush();
}

void PS2Memory::flushDeferredGifPackets(bool flushArbiter) {
    // Masked means nothing moves here, not even the arbiter flush that was asked for.
    if (path3Masked_) return;
    if (!deferredPath3_.empty()) {
        std::vector<std::vector<uint8_t>> packets;
        // Swapped out first, so a packet deferred while these are sent joins a fresh list and does
        // not disturb the loop.
        packets.swap(deferredPath3_);
        for (const std::vector<uint8_t>& p : packets) {
            if (p.size() < 16) continue;
            if (arbiter_) arbiter_.enqueue(3, p.data(), static_cast<uint32_t>(p.size()), false);
            else if (gifSink_) gifSink_(p.data(), static_cast<uint32_t>(p.size()));
        }
    }
    if (flushArbiter && arbiter_) arbiter_.flush();
}
