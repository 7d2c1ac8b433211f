#include "savestate/lz4_block.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static_assert(std::endian::native == std::endian::little, "the codec reads input words little-endian");

namespace {

constexpr size_t kHashEntries = 16384;
constexpr size_t kMaxOffset = 65535;
// Matches stop this many bytes before the end, and a search never starts within the
// last 12: the block then always ends with a literal run of at least five bytes, which
// is what standard decoders expect.
constexpr size_t kMatchEndMargin = 5;
constexpr size_t kSearchEndMargin = 12;
constexpr size_t kMaxLiteralOnlyInput = 12;

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint32_t hashOf(uint32_t word) { return (word * 0x9E3779B1u) >> 18; }

// The output is reserved for a block of half the input but sized (and so zero-filled)
// only a step ahead of the writes: a fresh vector's pages are then touched only as far
// as the block reaches, which for a mostly empty machine state is a small fraction.
// Past the reservation it grows by doubling. Each emission first makes room for its
// worst case, so the writes below never check bounds one byte at a time.
constexpr size_t kOutputStep = size_t(1) << 18;

struct OutputRoom {
    uint8_t* op;
    uint8_t* end;
};

// Owns the sizing of the output vector only. The write position and the end of the room
// stay in the compressor's own locals: byte stores through uint8_t* may alias anything
// whose address is known, so a position kept in an object would be stored and reloaded
// around every byte written.
class BlockOutput {
public:
    BlockOutput(std::vector<uint8_t>& v, size_t expected) : v_(v) {
        v_.clear();
        v_.reserve(expected);
        v_.resize(std::min(expected, kOutputStep));
    }
    OutputRoom room() { return {v_.data(), v_.data() + v_.size()}; }
    // Makes room for k bytes at op; rare, so kept out of the loops that write.
    [[gnu::noinline]] OutputRoom grow(uint8_t* op, size_t k) {
        const size_t pos = static_cast<size_t>(op - v_.data());
        size_t size = std::max(v_.size() * 2, pos + k);
        if (pos + k <= v_.capacity()) size = std::min(v_.capacity(), std::max(pos + k, v_.size() + kOutputStep));
        v_.resize(size);
        return {v_.data() + pos, v_.data() + v_.size()};
    }
    void finish(uint8_t* op) { v_.resize(static_cast<size_t>(op - v_.data())); }

private:
    std::vector<uint8_t>& v_;
};

inline size_t lengthBytes(size_t n) { return n / 255 + 1; }

// An LZ4 length extension at op: 255 while more than 254 remains, then the rest.
inline uint8_t* putLength(uint8_t* op, size_t n) {
    if (n > 254) [[unlikely]] {
        const size_t full = n / 255;
        std::memset(op, 255, full);
        op += full;
        n -= full * 255;
    }
    *op++ = static_cast<uint8_t>(n);
    return op;
}

// Where a match that starts four equal bytes into p and r ends: the first unequal byte,
// or matchEnd when the bytes agree all the way there.
[[gnu::always_inline]] inline size_t matchEndAt(const uint8_t* in, size_t p, size_t r, size_t matchEnd) {
    size_t e = p + 4;
    size_t f = r + 4;
    if (e + 8 <= matchEnd) {
        // Most matches are short: one 8-byte compare settles them.
        const uint64_t diff = load64(in + e) ^ load64(in + f);
        if (diff != 0) return e + (static_cast<size_t>(std::countr_zero(diff)) >> 3);
        e += 8;
        f += 8;
#if defined(__SSE2__)
        // Long runs (a cleared page, a repeated pattern) go 32 bytes a step.
        while (e + 32 <= matchEnd) {
            const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + e));
            const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + f));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + e + 16));
            const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + f + 16));
            const uint32_t equal = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(a0, b0))) |
                                   uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(a1, b1))) << 16;
            if (equal != 0xFFFFFFFFu) return e + static_cast<size_t>(std::countr_one(equal));
            e += 32;
            f += 32;
        }
#endif
        while (e + 8 <= matchEnd) {
            const uint64_t d = load64(in + e) ^ load64(in + f);
            if (d != 0) return e + (static_cast<size_t>(std::countr_zero(d)) >> 3);
            e += 8;
            f += 8;
        }
    }
    while (e < matchEnd && in[e] == in[f]) {
        ++e;
        ++f;
    }
    return e;
}

// How far a match at p from r extends backwards, at most `limit` bytes: eight bytes a
// step from the end down, the first unequal byte from the top ending it.
inline size_t backwardExtent(const uint8_t* in, size_t p, size_t r, size_t limit) {
    size_t k = 0;
    while (limit - k >= 8) {
        const uint64_t diff = load64(in + p - k - 8) ^ load64(in + r - k - 8);
        if (diff != 0) return k + (static_cast<size_t>(std::countl_zero(diff)) >> 3);
        k += 8;
    }
    while (k < limit && in[p - k - 1] == in[r - k - 1]) ++k;
    return k;
}

// Each slot of the position table also keeps the four input bytes found at its
// position, so a probe compares them without a second, dependent load from wherever
// in the last 64 KiB that position lies. The input never changes during a call, so the
// kept word is always the word at the position and every decision stays the same.
// Slot layout: position in the low half, its word in the high half.
inline uint64_t slotOf(size_t position, uint32_t word) { return uint64_t(position) | uint64_t(word) << 32; }
inline uint32_t slotPosition(uint64_t slot) { return static_cast<uint32_t>(slot); }

// An empty slot's position lies beyond any input and far below the top of the u32
// range, so no distance measured from it can wrap into reach.
constexpr uint64_t kEmptySlot = 0x80000000u;
static_assert(kEmptySlot > kLz4MaxInputSize + kMaxOffset && kEmptySlot < 0x100000000u - kMaxOffset);

// A candidate is usable when it lies 1 to 65535 bytes back and its four bytes equal
// `word`, the four at p. Whether a slot is recent enough follows no pattern a branch
// predictor could learn, so both tests are one compare: XORing the word in leaves the
// position when the words agree and a value of at least 2^32 (never within reach of p)
// when they do not, and one unsigned compare then asks whether that lies in
// [p - 65535, p - 1].
inline bool isMatch(uint64_t slot, size_t p, uint32_t word) {
    return (slot ^ uint64_t(word) << 32) + kMaxOffset - p < kMaxOffset;
}

// Reads an LZ4 length extension onto `count`, refusing it as soon as it cannot fit in
// `room` (which also keeps the count far from overflowing).
inline bool readLength(const uint8_t*& ip, const uint8_t* end, size_t& count, size_t room) {
    for (;;) {
        if (ip == end || count > room) return false;
        size_t b = *ip++;
        if (b > room - count) return false;
        count += b;
        if (b != 255) return true;
    }
}

// Copies an ml-byte match from `offset` bytes back; the destination ends at oend.
inline void copyMatch(uint8_t* op, size_t offset, size_t ml, const uint8_t* oend) {
    const uint8_t* src = op - offset;
    if (offset == 1) {
        std::memset(op, src[0], ml);
        return;
    }
    if (ml >= 32 && offset >= ml) {
        std::memcpy(op, src, ml);  // source and destination do not overlap
        return;
    }
    if (ml >= 256) {
        // Long repeat of a shorter period: one period from the source, then the written
        // part doubles. Every copy reads only final bytes and never overlaps its
        // destination, since the written length stays a multiple of the offset.
        size_t done = offset;
        std::memcpy(op, src, done);
        while (done < ml) {
            const size_t k = std::min(done, ml - done);
            std::memcpy(op + done, op, k);
            done += k;
        }
        return;
    }
    const size_t slack = static_cast<size_t>(oend - op) - ml;
    if (offset >= 16 && slack >= 16) {
        // Whole 16-byte pieces; the last one may run past the match into bytes that are
        // written again later, never past the destination.
        for (size_t i = 0; i < ml; i += 16) std::memcpy(op + i, src + i, 16);
        return;
    }
    if (offset >= 8 && slack >= 8) {
        for (size_t i = 0; i < ml; i += 8) std::memcpy(op + i, src + i, 8);
        return;
    }
    if (slack >= 8) {
        // A short period repeats: after the first d bytes (a multiple of the offset of at
        // least 8) every byte equals the one d back, so 8-byte pieces from there are exact.
        const size_t d = offset * ((8 + offset - 1) / offset);
        const size_t head = std::min(ml, d);
        for (size_t i = 0; i < head; ++i) op[i] = src[i];
        for (size_t i = head; i < ml; i += 8) std::memcpy(op + i, op + i - d, 8);
        return;
    }
    for (size_t i = 0; i < ml; ++i) op[i] = src[i];
}

}  // namespace

void appendLz4LengthBytes(std::vector<uint8_t>& out, size_t n) {
    while (n > 254) {
        out.push_back(255);
        n -= 255;
    }
    out.push_back(static_cast<uint8_t>(n));
}

bool compressLz4Block(const uint8_t* in, size_t n, std::vector<uint8_t>& output) {
    output.clear();
    if (n == 0) return true;
    if (!in || n > kLz4MaxInputSize) return false;
    BlockOutput out(output, n / 2 + 64);
    // Plain locals rather than a structured binding: the lambdas below capture them.
    const OutputRoom start = out.room();
    uint8_t* op = start.op;
    uint8_t* oend = start.end;
    auto ensure = [&](size_t k) {
        if (static_cast<size_t>(oend - op) < k) [[unlikely]] {
            const OutputRoom grown = out.grow(op, k);
            op = grown.op;
            oend = grown.end;
        }
    };
    // Token with the literal nibble, the length extension and the literals; returns the
    // token so the match nibble can be added once the match is measured. `readable` is
    // how many input bytes from `literals` on may be read: with 16 or more past the run,
    // the run is copied in whole 16-byte pieces (the extra bytes land in output room
    // that the next writes overwrite).
    auto emitLiterals = [&](const uint8_t* literals, size_t count, size_t readable) {
        ensure(1 + lengthBytes(count) + count + 2 + 16);
        uint8_t* token = op;
        *op++ = static_cast<uint8_t>(std::min<size_t>(count, 15) << 4);
        if (count >= 15) op = putLength(op, count - 15);
        if (readable >= count + 16) {
            for (size_t i = 0; i < count; i += 16) std::memcpy(op + i, literals + i, 16);
        } else if (count) {
            std::memcpy(op, literals, count);
        }
        op += count;
        return token;
    };
    // Writes the offset, measures the match and completes the token; returns the end of
    // the match. The room for the offset was made with the token.
    const size_t matchEnd = n - kMatchEndMargin;
    auto emitMatch = [&](uint8_t* token, size_t p, size_t r) {
        const uint16_t offset = static_cast<uint16_t>(p - r);
        op[0] = static_cast<uint8_t>(offset);
        op[1] = static_cast<uint8_t>(offset >> 8);
        op += 2;
        const size_t e = matchEndAt(in, p, r, matchEnd);
        const size_t m = e - p - 4;
        if (m < 15) {
            *token |= static_cast<uint8_t>(m);
        } else {
            *token |= 15;
            ensure(lengthBytes(m - 15));
            op = putLength(op, m - 15);
        }
        return e;
    };

    if (n <= kMaxLiteralOnlyInput) {
        emitLiterals(in, n, n);
        out.finish(op);
        return true;
    }

    // Allocated without zeroing: the fill is its one initialisation.
    auto tableOwner = std::make_unique_for_overwrite<uint64_t[]>(kHashEntries);
    uint64_t* const table = tableOwner.get();
    std::fill_n(table, kHashEntries, kEmptySlot);
    const uint32_t first = load32(in);
    table[hashOf(first)] = slotOf(0, first);

    const size_t searchLimit = n - kSearchEndMargin;
    size_t anchor = 0;
    size_t p = 1;
    for (;;) {
        // Search with one probe per position; after every 64 misses in a row the step
        // grows by one, so incompressible data is crossed quickly: the k-th miss (from
        // 0) steps by (64 + k) / 64.
        size_t next = p + 1;
        size_t misses = 64;
        uint32_t r;
        if (next > searchLimit) break;
        uint32_t word = load32(in + p);
        uint32_t h = hashOf(word);
        for (;;) {
            const uint64_t slot = table[h];
            table[h] = slotOf(p, word);
            // The next hash does not depend on this probe: start it before the compare.
            const uint32_t nextWord = load32(in + next);
            const uint32_t nextHash = hashOf(nextWord);
            if (isMatch(slot, p, word)) {
                r = slotPosition(slot);
                break;
            }
            p = next;
            word = nextWord;
            h = nextHash;
            next += misses++ >> 6;
            if (next > searchLimit) goto lastLiterals;
        }
        {
            const size_t back = backwardExtent(in, p, r, std::min<size_t>(p - anchor, r));
            p -= back;
            r -= static_cast<uint32_t>(back);
        }
        uint8_t* token = emitLiterals(in + anchor, p - anchor, n - anchor);
        for (;;) {
            anchor = p = emitMatch(token, p, r);
            if (p > searchLimit) goto lastLiterals;
            // One read gives the words at p - 2 and at p (p + 6 stays before the end).
            const uint64_t around = load64(in + p - 2);
            const uint32_t before = static_cast<uint32_t>(around);
            const uint32_t here = static_cast<uint32_t>(around >> 16);
            table[hashOf(before)] = slotOf(p - 2, before);
            const uint32_t hh = hashOf(here);
            const uint64_t slot = table[hh];
            table[hh] = slotOf(p, here);
            if (!isMatch(slot, p, here)) break;
            r = slotPosition(slot);
            // A match right at the end of the last one: no literals, no backward extension.
            ensure(1 + 2);
            token = op;
            *op++ = 0;
        }
        ++p;
    }

lastLiterals:
    emitLiterals(in + anchor, n - anchor, n - anchor);
    out.finish(op);
    return true;
}

bool decompressLz4Block(const uint8_t* block, size_t blockLength, uint8_t* destination,
                        size_t destinationLength) {
    if (destinationLength == 0) return blockLength == 0;
    if (!block || !destination || blockLength == 0) return false;
    const uint8_t* ip = block;
    const uint8_t* const iend = block + blockLength;
    uint8_t* op = destination;
    uint8_t* const oend = destination + destinationLength;
    for (;;) {
        const unsigned token = *ip++;
        size_t literals = token >> 4;
        if (literals != 15 && iend - ip >= 16 && oend - op >= 16) {
            // Short run with room on both sides: one fixed-size copy.
            std::memcpy(op, ip, 16);
        } else {
            if (literals == 15 && !readLength(ip, iend, literals, static_cast<size_t>(oend - op))) return false;
            if (literals > static_cast<size_t>(iend - ip) || literals > static_cast<size_t>(oend - op)) return false;
            std::memcpy(op, ip, literals);
        }
        op += literals;
        ip += literals;
        if (ip == iend) break;

        if (iend - ip < 2) return false;
        const size_t offset = size_t(ip[0]) | size_t(ip[1]) << 8;
        ip += 2;
        if (offset == 0 || offset > static_cast<size_t>(op - destination)) return false;
        size_t ml = (token & 15) + 4;
        if ((token & 15) != 15 && offset >= 16 && oend - op >= 32) {
            // Short match (at most 18 bytes) from at least 16 back with room to spare:
            // fixed-size copies, each reading only bytes already written.
            std::memcpy(op, op - offset, 16);
            if (ml > 16) std::memcpy(op + 16, op + 16 - offset, 16);
        } else {
            if ((token & 15) == 15 && !readLength(ip, iend, ml, static_cast<size_t>(oend - op))) return false;
            if (ml > static_cast<size_t>(oend - op)) return false;
            copyMatch(op, offset, ml, oend);
        }
        op += ml;
        if (ip == iend) break;
    }
    return op == oend;
}

int decompressLz4BlockPrefix(const uint8_t* block, size_t blockLength, bool final, uint8_t* destination,
                             size_t wanted, size_t destinationCapacity) {
    if (wanted == 0) return kLz4PrefixDone;
    if (!block || !destination || wanted > destinationCapacity) return kLz4PrefixCorrupt;
    const int ranOut = final ? kLz4PrefixCorrupt : kLz4PrefixNeedMore;
    const uint8_t* ip = block;
    const uint8_t* const iend = block + blockLength;
    size_t produced = 0;

    // Length extensions: running out is "more needed", not fitting is corruption.
    auto extend = [&](size_t& count) -> int {
        const size_t room = destinationCapacity - produced;
        for (;;) {
            if (ip == iend) return ranOut;
            if (count > room) return kLz4PrefixCorrupt;
            size_t b = *ip++;
            if (b > room - count) return kLz4PrefixCorrupt;
            count += b;
            if (b != 255) return kLz4PrefixDone;
        }
    };

    while (produced < wanted) {
        if (ip == iend) return ranOut;
        const unsigned token = *ip++;
        size_t literals = token >> 4;
        if (literals == 15) {
            if (int rc = extend(literals); rc != kLz4PrefixDone) return rc;
        }
        if (literals > destinationCapacity - produced) return kLz4PrefixCorrupt;
        const size_t take = std::min(literals, wanted - produced);
        if (take > static_cast<size_t>(iend - ip)) return ranOut;
        std::memcpy(destination + produced, ip, take);
        produced += take;
        if (produced == wanted) return kLz4PrefixDone;
        if (literals > static_cast<size_t>(iend - ip)) return ranOut;
        ip += literals;

        if (iend - ip < 2) return ranOut;
        const size_t offset = size_t(ip[0]) | size_t(ip[1]) << 8;
        ip += 2;
        if (offset == 0 || offset > produced) return kLz4PrefixCorrupt;
        size_t ml = (token & 15) + 4;
        if ((token & 15) == 15) {
            if (int rc = extend(ml); rc != kLz4PrefixDone) return rc;
        }
        if (ml > destinationCapacity - produced) return kLz4PrefixCorrupt;
        const size_t copy = std::min(ml, wanted - produced);
        for (size_t i = 0; i < copy; ++i) destination[produced + i] = destination[produced + i - offset];
        produced += copy;
    }
    return kLz4PrefixDone;
}
