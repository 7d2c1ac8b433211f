/*
 * Expands packed UNPACK elements from a VIF stream into quadwords of VU data memory. For VIF1 a
 * command takes one of three paths: a straight loop for unmasked contiguous writes that do not
 * wrap, an SSE2 kernel fed by an UnpackJob, or a per-lane routine that also covers undefined
 * formats and the accumulating mode. The first two share one small decoder type per format.
 * Kernels turn MASK, ROW and COL into vectors before their loops start. The size calculation is
 * shared with the stream decoder, so both agree on the payload length. VIF0 has a smaller scalar
 * routine.
 */
#include "vu/vif/vif_unpack.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kQwordMask = 0x3FF;  // VU1 data memory: 1024 quadwords

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
// `Bytes` (2, 3, 4, 6 or 8) little-endian bytes into the low lanes of a vector, the rest
// 0. Never reads past the element: the stream may end right behind it. Odd sizes are
// put together from whole loads (a byte-wise copy into a wider temporary stalls on
// store forwarding).
template <uint32_t Bytes>
__m128i loadLow(const uint8_t* p) {
    // Any other size is refused at compile time, so the 8-byte load at the end cannot be reached
    // by mistake.
    static_assert(Bytes == 2 || Bytes == 3 || Bytes == 4 || Bytes == 6 || Bytes == 8);
    if constexpr (Bytes == 2) return _mm_cvtsi32_si128(load16(p));
    if constexpr (Bytes == 3) return _mm_cvtsi32_si128(static_cast<int>(load16(p) | (uint32_t{p[2]} << 16)));
    if constexpr (Bytes == 4) return _mm_cvtsi32_si128(static_cast<int>(load32(p)));
    if constexpr (Bytes == 6) {
        // Two loads, of 4 and 2 bytes, cover exactly the six bytes of a V3-16 element.
        const uint64_t v = load32(p) | (uint64_t{load16(p + 4)} << 32);
        return _mm_cvtsi64_si128(static_cast<long long>(v));
    }
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// --- element decoders: one element at p into x, y, z, w ---------------------------------------
// Components are widened by interleaving with zero (unsigned) or with themselves and an
// arithmetic shift (signed); missing lanes come out 0.

struct DecS32 {
    // In each decoder this is both the step from one element to the next and the number of bytes
    // at() reads.
    static constexpr uint32_t kBytes = 4;
    // S formats carry one component, which goes to all four lanes.
    static __m128i at(const uint8_t* p) { return _mm_set1_epi32(static_cast<int>(load32(p))); }
};
struct DecV2_32 {
    static constexpr uint32_t kBytes = 8;
    static __m128i at(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
};
struct DecV3_32 {
    static constexpr uint32_t kBytes = 12;
    static __m128i at(const uint8_t* p) {
        const __m128i xy = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        // z is loaded by itself as 4 bytes; a 16-byte load would read past the 12-byte element.
        // The scalar load clears the lane above it, so w is 0.
        return _mm_unpacklo_epi64(xy, _mm_cvtsi32_si128(static_cast<int>(load32(p + 8))));
    }
};
struct DecV4_32 {
    static constexpr uint32_t kBytes = 16;
    static __m128i at(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
};

template <bool Signed>
struct DecS16 {
    static constexpr uint32_t kBytes = 2;
    static __m128i at(const uint8_t* p) {
        const uint16_t v = load16(p);
        // The casts go through the signed 16-bit type, so 0x8001 becomes 0xFFFF8001 when signed
        // and stays 0x00008001 when not.
        const uint32_t w = Signed ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))) : v;
        return _mm_set1_epi32(static_cast<int>(w));
    }
};
template <bool Signed>
__m128i widen16(__m128i v) {
    // Doubling puts the value in the upper half of its lane and the arithmetic shift brings it
    // down with its sign: 0x8001 becomes 0x80018001, then 0xFFFF8001.
    if (Signed) return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
    return _mm_unpacklo_epi16(v, _mm_setzero_si128());
}
template <bool Signed, uint32_t N>
struct DecV16 {
    static constexpr uint32_t kBytes = 2 * N;
    // Lanes beyond N are 0 because loadLow clears everything above the element, and widening 0
    // gives 0 either way.
    static __m128i at(const uint8_t* p) { return widen16<Signed>(loadLow<kBytes>(p)); }
};

template <bool Signed>
struct DecS8 {
    static constexpr uint32_t kBytes = 1;
    static __m128i at(const uint8_t* p) {
        const uint32_t w = Signed ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p))) : *p;
        return _mm_set1_epi32(static_cast<int>(w));
    }
};
template <bool Signed, uint32_t N>
struct DecV8 {
    static constexpr uint32_t kBytes = N;
    static __m128i at(const uint8_t* p) {
        const __m128i v = loadLow<N>(p);
        if (Signed) {
            // Two rounds of doubling fill a lane with four copies of the byte, so 0x80 becomes
            // 0x80808080 and the shift by 24 leaves 0xFFFFFF80.
            const __m128i b = _mm_unpacklo_epi8(v, v);
            return _mm_srai_epi32(_mm_unpacklo_epi16(b, b), 24);
        }
        const __m128i z = _mm_setzero_si128();
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(v, z), z);
    }
};

struct DecV4_5 {
    static constexpr uint32_t kBytes = 2;
    // Each lane keeps its field, moves it to bits 11-15 with a 16-bit multiply (every
    // product fits in 16 bits) and one shift right by 8 lands it at bits 3-7.
    static __m128i at(const uint8_t* p) {
        const __m128i v = _mm_set1_epi32(load16(p));
        // The constants are listed from w down to x: x has bits 0-4, y bits 5-9, z bits 10-14 and
        // w bit 15.
        const __m128i fields = _mm_and_si128(v, _mm_set_epi32(0x8000, 0x7C00, 0x3E0, 0x1F));
        // For 0x8421 each field holds 1. x, y and z all become 0x800 after the multiply and 8
        // after the shift, while w goes from 0x8000 to 0x80.
        return _mm_srli_epi32(_mm_mullo_epi16(fields, _mm_set_epi32(1, 2, 64, 2048)), 8);
    }
};

// --- the write of one quadword ------------------------------------------------------------------

struct RowVec {
    // Masks of one row, by lane: dataMask passes the element, addend supplies ROW or COL, and
    // keepMask selects the old memory value. A protected lane has zero in the first two, which is
    // what lets the parts be combined with an OR.
    __m128i dataMask, addend, keepMask;
    // hasProtected tells whether memory must be read before the write; plain means the decoded
    // element is stored as it is.
    bool hasProtected, plain;
};

RowVec rowVec(const UnpackRowMasks& r) {
    // These are aligned loads, so the arrays in UnpackRowMasks must lie on 16-byte boundaries.
    return {_mm_load_si128(reinterpret_cast<const __m128i*>(r.dataMask)),
            _mm_load_si128(reinterpret_cast<const __m128i*>(r.addend)),
            _mm_load_si128(reinterpret_cast<const __m128i*>(r.keepMask)), r.hasProtected, r.plain};
}

// The address counts quadwords and wraps at the end of VU1 memory: 1025 lands on quadword 1.
// Callers can therefore let their address run on without masking it.
__m128i* qword(uint8_t* mem, uint32_t address) { return reinterpret_cast<__m128i*>(mem + (address & kQwordMask) * 16); }

inline void storeData(uint8_t* mem, uint32_t address, __m128i v, const RowVec& r) {
    __m128i* q = qword(mem, address);
    if (!r.plain) {
        // A lane replaced by ROW or COL is first cleared, so the addition yields the register
        // value alone. An unmasked lane in mode 1 gets element plus ROW.
        v = _mm_add_epi32(_mm_and_si128(v, r.dataMask), r.addend);
        // Protected lanes are zero at this point, so the OR puts back exactly what memory held.
        if (r.hasProtected) v = _mm_or_si128(v, _mm_and_si128(_mm_loadu_si128(q), r.keepMask));
    }
    _mm_storeu_si128(q, v);
}

inline void storeFill(uint8_t* mem, uint32_t address, const RowVec& r) {
    __m128i* q = qword(mem, address);
    // A fill row takes no element, so the addend alone is the new value: ROW or COL, with 0 in
    // protected lanes.
    __m128i v = r.addend;
    if (r.hasProtected) v = _mm_or_si128(v, _mm_and_si128(_mm_loadu_si128(q), r.keepMask));
    _mm_storeu_si128(q, v);
}

void buildRow(const UnpackJob& job, uint32_t rowIndex, bool dataRow, UnpackRowMasks& out) {
    // Passes the job's register copies on; dataRow chooses between a write that takes an element
    // and one that only fills.
    buildUnpackRowMasks(job.m, job.mask, job.offsetAllowed, job.mode, job.row, job.col, rowIndex, dataRow, out);
}

template <class D>
void runKernel(const UnpackJob& job) {
    const uint8_t* src = job.src;
    uint8_t* mem = job.vuMem;
    if (job.wl == 1) {
        // CL >= WL always holds here, so every write takes an element.
        UnpackRowMasks masks;
        // With WL 1 each block is a single write at cycle 0, so only mask row 0 is ever used.
        buildRow(job, 0, true, masks);
        const RowVec r = rowVec(masks);
        uint32_t a = job.addr;
        // Equals job.num here, since without filling each write takes one element.
        const uint32_t n = job.elements;
        // The three loops differ only in work per quadword. The choice is made once, outside them,
        // because the masks are the same for the whole command.
        if (r.plain) {
            for (uint32_t i = 0; i < n; ++i, a += job.cl, src += D::kBytes) _mm_storeu_si128(qword(mem, a), D::at(src));
        } else if (!r.hasProtected) {
            for (uint32_t i = 0; i < n; ++i, a += job.cl, src += D::kBytes)
                _mm_storeu_si128(qword(mem, a), _mm_add_epi32(_mm_and_si128(D::at(src), r.dataMask), r.addend));
        } else {
            // Only this form reads VU memory, quadword by quadword and just before the write. With
            // a CL of 0 excluded by the caller, a moves on at each step.
            for (uint32_t i = 0; i < n; ++i, a += job.cl, src += D::kBytes) {
                __m128i* q = qword(mem, a);
                const __m128i v = _mm_add_epi32(_mm_and_si128(D::at(src), r.dataMask), r.addend);
                _mm_storeu_si128(q, _mm_or_si128(v, _mm_and_si128(_mm_loadu_si128(q), r.keepMask)));
            }
        }
        return;
    }

    // MASK has four rows; cycle 3 and all later cycles of a block share the last one. Building
    // them up front keeps the loops free of mask decoding.
    RowVec data[4];
    for (uint32_t k = 0; k < 4; ++k) {
        UnpackRowMasks masks;
        buildRow(job, k, true, masks);
        data[k] = rowVec(masks);
    }
    if (job.cl >= job.wl) {
        // Skipping (or normal): WL writes per block, the block base moving by CL.
        uint32_t base = job.addr, c = 0;
        for (uint32_t j = 0; j < job.num; ++j, src += D::kBytes) {
            // With CL 4, WL 2 and address 0 the writes go to quadwords 0, 1, 4, 5, 8 and so on,
            // using rows 0 and 1 in turn.
            storeData(mem, base + c, D::at(src), data[std::min(c, 3u)]);
            if (++c == job.wl) c = 0, base += job.cl;
        }
        return;
    }
    // Filling: consecutive quadwords, the last WL - CL of each block from the fill rows.
    RowVec fill[4];
    // Fill rows need masks of their own: an unmasked lane takes ROW here instead of an element.
    for (uint32_t k = 0; k < 4; ++k) {
        UnpackRowMasks masks;
        buildRow(job, k, false, masks);
        fill[k] = rowVec(masks);
    }
    uint32_t c = 0;
    for (uint32_t j = 0; j < job.num; ++j) {
        const uint32_t rowIndex = std::min(c, 3u);
        // With CL 2, WL 4 and num 8, writes 0, 1, 4 and 5 take elements while 2, 3, 6 and 7 are
        // fills. The eight writes use four elements.
        if (c < job.cl) {
            storeData(mem, job.addr + j, D::at(src), data[rowIndex]);
            // The source moves only for data writes; advancing it on a fill would lose elements.
            src += D::kBytes;
        } else {
            storeFill(mem, job.addr + j, fill[rowIndex]);
        }
        if (++c == job.wl) c = 0;
    }
}

// The unmasked contiguous case: no reads of VU memory, no wrap.
template <class D>
void fastLoop(const uint8_t* src, uint8_t* dst, uint32_t writes) {
    // The destination is a plain pointer with no wrap, so the caller must have checked that all
    // writes end within VU memory.
    for (uint32_t i = 0; i < writes; ++i, src += D::kBytes, dst += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), D::at(src));
}
template <>
void fastLoop<DecV4_32>(const uint8_t* src, uint8_t* dst, uint32_t writes) {
    // A V4-32 element already has the layout of a quadword, so the whole run is one copy.
    std::memcpy(dst, src, static_cast<size_t>(writes) * 16);
}

// V3-16 and V3-8 elements are 6 and 3 bytes: in a straight loop every element but the
// last is followed by more stream, so one wider load takes it and w is cleared after
// widening; the last element keeps the exact load.
template <class D, class Wide>
void fastLoopV3(const uint8_t* src, uint8_t* dst, uint32_t writes) {
    // Set from w down to x, so the zero falls on w, where the wide decoder has left the first
    // component of the next element.
    const __m128i xyz = _mm_set_epi32(0, -1, -1, -1);
    uint32_t i = 0;
    // The test i + 1 < writes leaves out the last element. For V3-16 the wide load reads 8 bytes
    // and steps 6, so it takes 2 bytes of the following element; behind the last one the stream
    // may end.
    for (; i + 1 < writes; ++i, src += D::kBytes, dst += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_and_si128(Wide::at(src), xyz));
    // Also covers a single write, for which the loop above does not run at all.
    if (i < writes) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), D::at(src));
}
template <>
void fastLoop<DecV16<true, 3>>(const uint8_t* src, uint8_t* dst, uint32_t writes) {
    // The wide decoder must have the same signedness as the exact one, or the last element would
    // be widened differently from the others.
    fastLoopV3<DecV16<true, 3>, DecV16<true, 4>>(src, dst, writes);
}
template <>
void fastLoop<DecV16<false, 3>>(const uint8_t* src, uint8_t* dst, uint32_t writes) {
    fastLoopV3<DecV16<false, 3>, DecV16<false, 4>>(src, dst, writes);
}
template <>
void fastLoop<DecV8<true, 3>>(const uint8_t* src, uint8_t* dst, uint32_t writes) {
    fastLoopV3<DecV8<true, 3>, DecV8<true, 4>>(src, dst, writes);
}
template <>
void fastLoop<DecV8<false, 3>>(const uint8_t* src, uint8_t* dst, uint32_t writes) {
    fastLoopV3<DecV8<false, 3>, DecV8<false, 4>>(src, dst, writes);
}

// V4-5 four elements at a time: one load, each 16-bit value spread over a quadword's lanes
// by a shuffle, then the masks and the multiply of DecV4_5.
template <>
void fastLoop<DecV4_5>(const uint8_t* src, uint8_t* dst, uint32_t writes) {
    const __m128i masks = _mm_set_epi32(0x8000, 0x7C00, 0x3E0, 0x1F);
    const __m128i scale = _mm_set_epi32(1, 2, 64, 2048);
    // Only the low 16 bits of each lane matter: the masks are zero above them, so the second copy
    // in the upper half drops out.
    auto store = [&](__m128i spread, uint8_t* at) {
        const __m128i v = _mm_srli_epi32(_mm_mullo_epi16(_mm_and_si128(spread, masks), scale), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v);
    };
    uint32_t i = 0;
    // Four elements are exactly the 8 bytes loaded, so a full group never reads beyond the stream.
    for (; i + 4 <= writes; i += 4, src += 8, dst += 64) {
        const __m128i e = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
        const __m128i d = _mm_unpacklo_epi16(e, e);  // each value in both halves of its lane
        // Each shuffle constant repeats one lane index four times: 0x55 copies lane 1, the second
        // element, into all lanes.
        store(_mm_shuffle_epi32(d, 0x00), dst);
        store(_mm_shuffle_epi32(d, 0x55), dst + 16);
        store(_mm_shuffle_epi32(d, 0xAA), dst + 32);
        store(_mm_shuffle_epi32(d, 0xFF), dst + 48);
    }
    // The last one to three elements go through the single decoder, which reads 2 bytes at a time.
    for (; i < writes; ++i, src += 2, dst += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), DecV4_5::at(src));
}

using FastLoop = void (*)(const uint8_t*, uint8_t*, uint32_t);

// Indexed by ((vl * 4 + vn) * 2) + USN; none for the undefined formats. V4-5 never adds
// ROW, so its straight loop serves every mode but 2 (which takes the generic path).
constexpr FastLoop kFastLoops[32] = {
    fastLoop<DecS32>,            fastLoop<DecS32>,            fastLoop<DecV2_32>,          fastLoop<DecV2_32>,
    fastLoop<DecV3_32>,          fastLoop<DecV3_32>,          fastLoop<DecV4_32>,          fastLoop<DecV4_32>,
    fastLoop<DecS16<true>>,      fastLoop<DecS16<false>>,     fastLoop<DecV16<true, 2>>,   fastLoop<DecV16<false, 2>>,
    fastLoop<DecV16<true, 3>>,   fastLoop<DecV16<false, 3>>,  fastLoop<DecV16<true, 4>>,   fastLoop<DecV16<false, 4>>,
    fastLoop<DecS8<true>>,       fastLoop<DecS8<false>>,      fastLoop<DecV8<true, 2>>,    fastLoop<DecV8<false, 2>>,
    fastLoop<DecV8<true, 3>>,    fastLoop<DecV8<false, 3>>,   fastLoop<DecV8<true, 4>>,    fastLoop<DecV8<false, 4>>,
    nullptr,                     nullptr,                     nullptr,                     nullptr,
    nullptr,                     nullptr,                     fastLoop<DecV4_5>,           fastLoop<DecV4_5>,
};

// --- the generic per-lane path -------------------------------------------------------------------

// Lane k of a defined format's element at p.
uint32_t decodeLane(uint32_t vl, uint32_t vn, bool usn, const uint8_t* p, uint32_t k) {
    if (vl == 3) {  // V4-5
        const uint32_t v = load16(p);
        if (k == 3) return (v & 0x8000u) ? 0x80u : 0u;
        // Gives the same values as DecV4_5: for 0x8421 and k 1 the field is 1 and the result 8.
        return ((v >> (5 * k)) & 0x1Fu) << 3;
    }
    const uint32_t comp = vn == 0 ? 0 : k;  // S formats broadcast component 0
    // Lanes the format does not carry read as 0, as in the vector decoders: z and w for V2, w for
    // V3.
    if (vn != 0 && comp > vn) return 0;
    if (vl == 0) return load32(p + 4 * comp);
    if (vl == 1) {
        const uint16_t v = load16(p + 2 * comp);
        return usn ? v : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v)));
    }
    const uint8_t v = p[comp];
    return usn ? v : static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v)));
}

void unpackGeneric(VifRegisters& regs, uint32_t vl, uint32_t vn, bool usn, bool m, uint32_t addr, uint32_t cl,
                   uint32_t wl, const UnpackSize& size, const uint8_t* src, uint8_t* mem) {
    // Formats with vl 3 and vn 0 to 2 have no decoder; the lane loop never calls decodeLane for
    // them.
    const bool undefined = vl == 3 && vn < 3;
    const bool offsetAllowed = !(vl == 3 && vn == 3);
    const uint32_t mode = regs.mode & 3;
    uint32_t element = 0;
    for (uint32_t j = 0; j < size.writes; ++j) {
        const uint32_t c = j % wl;
        // Same clamping of the mask row as in the kernels.
        const uint32_t row = std::min(c, 3u);
        uint32_t address;
        bool data;
        if (cl >= wl) {
            // Block number times CL plus the cycle: with CL 4 and WL 2, write 3 is in block 1 at
            // cycle 1 and goes to addr + 5.
            address = addr + (j / wl) * cl + c;
            data = true;
        } else {
            address = addr + j;
            // The element test keeps the source from moving past the number of elements that
            // unpackSize counted for this command.
            data = c < cl && element < size.elements;
        }
        uint8_t* q = mem + (address & kQwordMask) * 16;
        // Worked out before the count goes up, so e still points at the element of this write.
        const uint8_t* e = src + element * size.elementBytes;
        if (data) ++element;
        // With the mask on, or in modes 1 and 2, undefined formats go through the lane loop
        // instead. There only masked lanes change and the others keep their old value.
        if (data && undefined && !m && (mode == 0 || mode == 3)) {
            std::memcpy(q, e, size.elementBytes);  // the raw bytes over the low lanes
            continue;
        }
        uint32_t lanes[4];
        // The old quadword is the starting point, so a lane that no branch assigns is written back
        // unchanged.
        std::memcpy(lanes, q, 16);
        for (uint32_t k = 0; k < 4; ++k) {
            // Each row takes 8 bits of MASK and each lane 2 of those: bits 6-7 are w in row 0,
            // bits 8-9 are x in row 1.
            const uint32_t mk = m ? (regs.mask >> (8 * row + 2 * k)) & 3 : 0;
            if (mk == 1) {
                lanes[k] = regs.r[k];
            } else if (mk == 2) {
                // COL is chosen by the row, so all lanes masked this way get the same value; ROW
                // is chosen by the lane.
                lanes[k] = regs.c[row];
            } else if (mk == 3) {
                // write-protected: the old value stays
            } else if (!data) {
                // A fill in mode 2 sees ROW as the elements before it have left it.
                lanes[k] = regs.r[k];
            } else if (!undefined) {
                uint32_t v = decodeLane(vl, vn, usn, e, k);
                if (offsetAllowed && (mode == 1 || mode == 2)) {
                    v += regs.r[k];
                    // Mode 2 accumulates: with ROW 10 and elements 1 and 2 the lane gets 11, then
                    // 13, and ROW stays 13 for later commands. This write to the registers is why
                    // regs is not const and why writes must go in stream order.
                    if (mode == 2) regs.r[k] = v;
                }
                lanes[k] = v;
            }
        }
        std::memcpy(q, lanes, 16);
    }
}

}  // namespace

// --- the 21 kernels ------------------------------------------------------------------------------

void unpackS_32(const UnpackJob& job) { runKernel<DecS32>(job); }
void unpackV2_32(const UnpackJob& job) { runKernel<DecV2_32>(job); }
void unpackV3_32(const UnpackJob& job) { runKernel<DecV3_32>(job); }
void unpackV4_32(const UnpackJob& job) { runKernel<DecV4_32>(job); }
// From here on the suffix s or u picks sign or zero extension. The 32-bit formats and V4-5 need no
// such pair, as USN makes no difference to them.
void unpackS_16s(const UnpackJob& job) { runKernel<DecS16<true>>(job); }
void unpackS_16u(const UnpackJob& job) { runKernel<DecS16<false>>(job); }
void unpackV2_16s(const UnpackJob& job) { runKernel<DecV16<true, 2>>(job); }
void unpackV2_16u(const UnpackJob& job) { runKernel<DecV16<false, 2>>(job); }
void unpackV3_16s(const UnpackJob& job) { runKernel<DecV16<true, 3>>(job); }
void unpackV3_16u(const UnpackJob& job) { runKernel<DecV16<false, 3>>(job); }
void unpackV4_16s(const UnpackJob& job) { runKernel<DecV16<true, 4>>(job); }
void unpackV4_16u(const UnpackJob& job) { runKernel<DecV16<false, 4>>(job); }
void unpackS_8s(const UnpackJob& job) { runKernel<DecS8<true>>(job); }
void unpackS_8u(const UnpackJob& job) { runKernel<DecS8<false>>(job); }
void unpackV2_8s(const UnpackJob& job) { runKernel<DecV8<true, 2>>(job); }
void unpackV2_8u(const UnpackJob& job) { runKernel<DecV8<false, 2>>(job); }
void unpackV3_8s(const UnpackJob& job) { runKernel<DecV8<true, 3>>(job); }
void unpackV3_8u(const UnpackJob& job) { runKernel<DecV8<false, 3>>(job); }
void unpackV4_8s(const UnpackJob& job) { runKernel<DecV8<true, 4>>(job); }
void unpackV4_8u(const UnpackJob& job) { runKernel<DecV8<false, 4>>(job); }
void unpackV4_5(const UnpackJob& job) { runKernel<DecV4_5>(job); }

namespace {
// Uses the index of kFastLoops, and the two must stay in step: unpackVif1 tests only this table
// for null before it calls an entry of the other.
constexpr UnpackKernel kKernels[32] = {
    unpackS_32,  unpackS_32,  unpackV2_32,  unpackV2_32,  unpackV3_32,  unpackV3_32,  unpackV4_32,  unpackV4_32,
    unpackS_16s, unpackS_16u, unpackV2_16s, unpackV2_16u, unpackV3_16s, unpackV3_16u, unpackV4_16s, unpackV4_16u,
    unpackS_8s,  unpackS_8u,  unpackV2_8s,  unpackV2_8u,  unpackV3_8s,  unpackV3_8u,  unpackV4_8s,  unpackV4_8u,
    nullptr,     nullptr,     nullptr,      nullptr,      nullptr,      nullptr,      unpackV4_5,   unpackV4_5,
};
}  // namespace

// An index beyond the table gives null, the same answer as for an undefined format.
UnpackKernel unpackKernel(uint32_t index) { return index < 32 ? kKernels[index] : nullptr; }

UnpackSize unpackSize(uint32_t cmd, uint32_t num, uint32_t cycle) {
    const uint32_t vl = cmd & 3, vn = (cmd >> 2) & 3;
    uint32_t elementBits;
    // vl halves the component width from 32 bits and vn + 1 is the number of components: V3-16 is
    // 3 * 16 = 48 bits, or 6 bytes.
    if (vl < 3) elementBits = (vn + 1) * (32u >> vl);
    else elementBits = vn == 3 ? 16 : 16 * (vn + 1);
    UnpackSize s;
    s.elementBytes = (elementBits + 7) / 8;
    // A num of 0 means 256 writes.
    s.writes = num ? num : 256;
    uint32_t cl = cycle & 0xFF, wl = (cycle >> 8) & 0xFF;
    // A CL or WL of 0 counts as 1, which also avoids dividing by zero below. The unpack routines
    // repeat this rule and must match it, or they would use a different number of elements than
    // the stream skips.
    if (!cl) cl = 1;
    if (!wl) wl = 1;
    // When filling, a block of WL writes takes only CL elements, and a last partial block takes at
    // most CL. CL 2, WL 5 and 12 writes give 2 * 2 + 2 = 6.
    s.elements = cl >= wl ? s.writes : cl * (s.writes / wl) + std::min(cl, s.writes % wl);
    // Payload is padded to a whole word: three V3-8 elements are 9 bytes and take 12.
    s.consumed = (s.elements * s.elementBytes + 3) & ~3u;
    return s;
}

void buildUnpackRowMasks(bool m, uint32_t mask, bool offsetAllowed, uint32_t mode, const uint32_t row[4],
                         const uint32_t col[4], uint32_t rowIndex, bool dataRow, UnpackRowMasks& out) {
    // Later code only ever clears plain, so its starting value comes from the struct's defaults.
    out = UnpackRowMasks{};
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t mk = m ? (mask >> (8 * rowIndex + 2 * k)) & 3 : 0;
        if (mk != 0) {
            out.plain = false;
            // ROW is indexed by the lane, COL by the cycle row. dataMask stays 0 here, so nothing
            // of the element gets through.
            if (mk == 1) out.addend[k] = row[k];
            else if (mk == 2) out.addend[k] = col[rowIndex];
            else out.keepMask[k] = ~0u, out.hasProtected = true;
        } else if (!dataRow) {
            // An unmasked lane of a fill write has no element to take and gets ROW, whatever the
            // mode.
            out.addend[k] = row[k];
            out.plain = false;
        } else {
            out.dataMask[k] = ~0u;
            // Only mode 1 adds ROW. Mode 2 would have to change ROW after each element, which a
            // mask built in advance cannot express, and mode 3 acts like mode 0.
            if (offsetAllowed && mode == 1) {
                out.addend[k] = row[k];
                // Adding zero changes nothing, so the row may stay plain and use the cheaper
                // store.
                if (row[k] != 0) out.plain = false;
            }
        }
    }
}

void unpackVif1(VifRegisters& regs, uint32_t cmd, uint32_t imm, uint32_t num, const uint8_t* src,
                uint8_t* vu1Data, UnpackRoute route) {
    const uint32_t vl = cmd & 3, vn = (cmd >> 2) & 3;
    // Bit 4 of the command turns masking on; without it MASK is not looked at.
    const bool m = (cmd >> 4) & 1;
    const bool usn = (imm >> 14) & 1;
    const UnpackSize size = unpackSize(cmd, num, regs.cycle);
    uint32_t addr = imm & kQwordMask;
    // Bit 15 makes the address relative to TOPS, wrapped to 1024 quadwords: 0x10 with TOPS 0x3F8
    // gives 0x408, which becomes 8.
    if (imm & 0x8000u) addr = (addr + regs.tops) & kQwordMask;
    uint32_t cl = regs.cycle & 0xFF, wl = (regs.cycle >> 8) & 0xFF;
    if (!cl) cl = 1;
    if (!wl) wl = 1;
    const uint32_t mode = regs.mode & 3;
    // Unsigned V4-8 has vl 2 and vn 3, so its index is 11 * 2 + 1 = 23.
    const uint32_t index = ((vl * 4 + vn) * 2) + (usn ? 1 : 0);
    const UnpackKernel kernel = unpackKernel(index);

    // These cases must leave before the tables are used: mode 2 writes ROW back, and a format
    // without a kernel has no straight loop either.
    if (route == UnpackRoute::Generic || mode == 2 || !kernel) {
        unpackGeneric(regs, vl, vn, usn, m, addr, cl, wl, size, src, vu1Data);
        return;
    }
    const bool v45 = vl == 3 && vn == 3;
    // Equal CL and WL make the writes contiguous, and the last condition rules out a wrap. It has
    // to hold, because the straight loops do not mask addresses. V4-5 qualifies in any mode left
    // here, since ROW is never added to it.
    if (route == UnpackRoute::Automatic && !m && (mode == 0 || v45) && cl == wl && addr + size.writes <= 1024) {
        kFastLoops[index](src, vu1Data + addr * 16, size.writes);
        return;
    }
    UnpackJob job;
    job.src = src;
    job.m = m;
    job.mask = regs.mask;
    // Undefined formats have already gone to the generic path, so vl 3 can only be V4-5 here.
    job.offsetAllowed = vl != 3;
    job.mode = mode;
    // The kernel works on copies of ROW and COL and cannot change the registers.
    std::memcpy(job.row, regs.r, sizeof job.row);
    std::memcpy(job.col, regs.c, sizeof job.col);
    job.wl = wl;
    job.addr = addr;
    job.cl = cl;
    job.num = size.writes;
    job.vuMem = vu1Data;
    job.elements = size.elements;
    kernel(job);
}

void unpackVif0(const VifRegisters& regs, uint32_t cmd, uint32_t imm, uint32_t num, const uint8_t* src,
                uint8_t* vu0Data) {
    const uint32_t vl = cmd & 3, vn = (cmd >> 2) & 3;
    // Only the 32-bit formats are written. For the others nothing happens here, and the caller
    // still skips their payload.
    if (vl != 0) return;
    const UnpackSize size = unpackSize(cmd, num, regs.cycle);
    uint32_t addr = imm & 0x3FF;
    // Not wrapped yet; the mask is applied to the final address inside the loop.
    if (imm & 0x8000u) addr += regs.tops;
    uint32_t cl = regs.cycle & 0xFF, wl = (regs.cycle >> 8) & 0xFF;
    if (!cl) cl = 1;
    if (!wl) wl = 1;
    const uint32_t lanes = vn + 1;
    uint32_t element = 0;
    for (uint32_t j = 0; j < size.writes; ++j) {
        const uint32_t c = j % wl;
        uint32_t address;
        if (cl >= wl) {
            address = addr + (j / wl) * cl + c;
        } else {
            // A skipped fill takes no element but still counts in j, so the next data write lands
            // behind the gap.
            if (c >= cl || element >= size.elements) continue;  // fills write nothing on VIF0
            address = addr + j;
        }
        const uint8_t* e = src + element * size.elementBytes;
        // Counted before the range check, so a dropped write still uses up its element and later
        // ones stay aligned with their addresses.
        ++element;
        address &= 0x3FF;
        if (address >= 256) continue;  // VU0 has 256 quadwords; the element is consumed all the same
        std::memcpy(vu0Data + address * 16, e, lanes * 4);
    }
}
