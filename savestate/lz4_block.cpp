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

constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;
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

inline uint32_t hashAt(const uint8_t* in, size_t p) { return (load32(in + p) * 0x9E3779B1u) >> 18; }

// The output is reserved for a block of half the input but sized (and so zero-filled)
// only a step ahead of the writes: a fresh vector's pages are then touched only as far
// as the block reaches, which for a mostly empty machine state is a small fraction.
// Past the reservation it grows by doubling. Each emission first makes room for its
// worst case, so the writes below never check bounds one byte at a time. Positions are
// kept as raw pointers in this local object: byte stores through a vector's element
// type could alias the vector itself and would force a reload of its state after
// every store.
constexpr size_t kOutputStep = size_t(1) << 18;

class BlockOutput {
public:
    BlockOutput(std::vector<uint8_t>& v, size_t expected) : v_(v) {
        v_.clear();
        v_.reserve(expected);
        v_.resize(std::min(expected, kOutputStep));
        base_ = op_ = v_.data();
        end_ = base_ + v_.size();
    }
    void ensure(size_t k) {
        if (static_cast<size_t>(end_ - op_) >= k) return;
        const size_t pos = position();
        size_t size = std::max(v_.size() * 2, pos + k);
        if (pos + k <= v_.capacity()) size = std::min(v_.capacity(), std::max(pos + k, v_.size() + kOutputStep));
        v_.resize(size);
        base_ = v_.data();
        op_ = base_ + pos;
        end_ = base_ + v_.size();
    }
    size_t position() const { return static_cast<size_t>(op_ - base_); }
    void byte(uint8_t b) { *op_++ = b; }
    void orAt(size_t at, uint8_t b) { base_[at] |= b; }
    void bytes(const uint8_t* p, size_t n) {
        if (n) std::memcpy(op_, p, n);
        op_ += n;
    }
    // Copies n bytes in 16-byte pieces; the caller has made room for 16 more.
    void wildBytes(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; i += 16) std::memcpy(op_ + i, p + i, 16);
        op_ += n;
    }
    void length(size_t n) {
        while (n > 254) {
            *op_++ = 255;
            n -= 255;
        }
        *op_++ = static_cast<uint8_t>(n);
    }
    void finish() { v_.resize(position()); }

private:
    std::vector<uint8_t>& v_;
    uint8_t* base_ = nullptr;
    uint8_t* op_ = nullptr;
    uint8_t* end_ = nullptr;
};

inline size_t lengthBytes(size_t n) { return n / 255 + 1; }

// Token with the literal nibble, the length extension and the literals; returns where
// the token is so the match nibble can be added once the match is measured.
// `readable` is how many input bytes from `literals` on may be read: with 16 or more
// past the run, the run is copied in whole 16-byte pieces (the extra bytes land in
// output room that the next writes overwrite).
[[gnu::always_inline]] inline size_t emitLiterals(BlockOutput& out, const uint8_t* literals, size_t count, size_t readable) {
    out.ensure(1 + lengthBytes(count) + count + 2 + 16);
    size_t token = out.position();
    out.byte(static_cast<uint8_t>(std::min<size_t>(count, 15) << 4));
    if (count >= 15) out.length(count - 15);
    if (readable >= count + 16) out.wildBytes(literals, count);
    else out.bytes(literals, count);
    return token;
}

// Writes the offset, measures the match that starts four equal bytes into p and r, and
// completes the token; returns the end of the match.
inline size_t emitMatch(BlockOutput& out, size_t token, const uint8_t* in, size_t n, size_t p, size_t r) {
    const size_t offset = p - r;
    out.byte(static_cast<uint8_t>(offset));
    out.byte(static_cast<uint8_t>(offset >> 8));
    const size_t matchEnd = n - kMatchEndMargin;
    size_t e = p + 4;
    size_t f = r + 4;
#if defined(__SSE2__)
    // Long runs (a cleared page, a repeated pattern) go 32 bytes a step.
    while (e + 32 <= matchEnd) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + e));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + f));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + e + 16));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + f + 16));
        const uint32_t equal = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(a0, b0))) |
                               uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(a1, b1))) << 16;
        if (equal != 0xFFFFFFFFu) {
            e += static_cast<size_t>(std::countr_one(equal));
            goto measured;
        }
        e += 32;
        f += 32;
    }
#endif
    while (e + 8 <= matchEnd) {
        uint64_t diff = load64(in + e) ^ load64(in + f);
        if (diff != 0) {
            // The first unequal byte ends the match, exactly where a byte walk would stop.
            e += static_cast<size_t>(std::countr_zero(diff)) >> 3;
            goto measured;
        }
        e += 8;
        f += 8;
    }
    while (e < matchEnd && in[e] == in[f]) {
        ++e;
        ++f;
    }
measured:
    const size_t m = e - p - 4;
    if (m < 15) {
        out.orAt(token, static_cast<uint8_t>(m));
    } else {
        out.orAt(token, 15);
        out.ensure(lengthBytes(m - 15));
        out.length(m - 15);
    }
    return e;
}

// A candidate is usable when it lies 1 to 65535 bytes back; one unsigned compare covers
// that and the empty slot, whose huge value makes p - r - 1 wrap.
inline bool isMatch(const uint8_t* in, uint32_t r, size_t p) {
    static_assert(kEmptySlot > kLz4MaxInputSize, "an empty slot is never a position");
    return p - size_t(r) - 1 < kMaxOffset && load32(in + r) == load32(in + p);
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

    if (n <= kMaxLiteralOnlyInput) {
        emitLiterals(out, in, n, n);
        out.finish();
        return true;
    }

    auto table = std::make_unique<uint32_t[]>(kHashEntries);
    std::fill_n(table.get(), kHashEntries, kEmptySlot);
    table[hashAt(in, 0)] = 0;

    const size_t searchLimit = n - kSearchEndMargin;
    size_t anchor = 0;
    size_t p = 1;
    for (;;) {
        // Search with one probe per position; after every 64 misses in a row the step
        // grows by one, so incompressible data is crossed quickly.
        size_t next = p + 1;
        size_t step = 1;
        size_t attempts = 65;
        uint32_t r;
        if (next > searchLimit) goto lastLiterals;
        uint32_t h = hashAt(in, p);
        for (;;) {
            r = table[h];
            table[h] = static_cast<uint32_t>(p);
            // The next hash does not depend on this probe: start it before the compare.
            const uint32_t nextHash = hashAt(in, next);
            if (isMatch(in, r, p)) break;
            p = next;
            h = nextHash;
            next += step;
            step = attempts >> 6;
            ++attempts;
            if (next > searchLimit) goto lastLiterals;
        }
        while (p > anchor && r > 0 && in[p - 1] == in[r - 1]) {
            --p;
            --r;
        }
        size_t token = emitLiterals(out, in + anchor, p - anchor, n - anchor);
        for (;;) {
            anchor = p = emitMatch(out, token, in, n, p, r);
            if (p > searchLimit) goto lastLiterals;
            table[hashAt(in, p - 2)] = static_cast<uint32_t>(p - 2);
            const uint32_t h = hashAt(in, p);
            r = table[h];
            table[h] = static_cast<uint32_t>(p);
            if (!isMatch(in, r, p)) break;
            // A match right at the end of the last one: no literals, no backward extension.
            out.ensure(1 + 2);
            token = out.position();
            out.byte(0);
        }
        ++p;
    }

lastLiterals:
    emitLiterals(out, in + anchor, n - anchor, n - anchor);
    out.finish();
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
