#pragma once
// Little-endian byte streams for save-state chunks. The writer appends to a vector;
// the reader checks every field against the bytes that remain before it reads it, so a
// short or damaged chunk fails cleanly instead of reading past its end. Readers parse a
// whole chunk into temporaries first and commit only when every read succeeded.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    void i16(int16_t v) { u16(static_cast<uint16_t>(v)); }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
    void bytes(const void* data, size_t n) {
        if (n == 0) return;
        const auto* p = static_cast<const uint8_t*>(data);
        out_.insert(out_.end(), p, p + n);
    }

private:
    void put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t>& out_;
};

class ByteReader {
public:
    // Reads data[offset, size). An offset past size leaves nothing to read.
    ByteReader(const uint8_t* data, size_t size, size_t offset = 0)
        : data_(data), size_(data ? size : 0), pos_(offset) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }
    bool has(size_t n) const { return data_ != nullptr && pos_ <= size_ && size_ - pos_ >= n; }

    bool u8(uint8_t& v) { return get(v); }
    bool u16(uint16_t& v) { return get(v); }
    bool u32(uint32_t& v) { return get(v); }
    bool u64(uint64_t& v) { return get(v); }
    bool i16(int16_t& v) { return getAs<uint16_t>(v); }
    bool i32(int32_t& v) { return getAs<uint32_t>(v); }
    bool f32(float& v) { return getAs<uint32_t>(v); }
    bool bytes(void* dst, size_t n) {
        if (!has(n)) return false;
        if (n) std::memcpy(dst, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    bool skip(size_t n) {
        if (!has(n)) return false;
        pos_ += n;
        return true;
    }
    // True when the next four bytes equal tag (which is not consumed on a mismatch).
    bool tag(const char (&t)[5]) {
        if (!has(4) || std::memcmp(data_ + pos_, t, 4) != 0) return false;
        pos_ += 4;
        return true;
    }

private:
    // The unsigned field of T's width, reinterpreted as T (two's complement, IEEE bits).
    template <typename U, typename T>
    bool getAs(T& v) {
        U u = 0;
        if (!get(u)) return false;
        v = std::bit_cast<T>(u);
        return true;
    }
    template <typename T>
    bool get(T& v) {
        if (!has(sizeof(T))) return false;
        uint64_t acc = 0;
        for (size_t i = 0; i < sizeof(T); ++i) acc |= uint64_t(data_[pos_ + i]) << (8 * i);
        v = static_cast<T>(acc);
        pos_ += sizeof(T);
        return true;
    }
    const uint8_t* data_;
    size_t size_;
    size_t pos_;
};

// Text fields: a u32 length and that many bytes. The reader refuses a length above
// `limit` before it allocates anything.
inline void putLengthText(ByteWriter& w, std::string_view text) {
    w.u32(static_cast<uint32_t>(text.size()));
    w.bytes(text.data(), text.size());
}
inline bool getLengthText(ByteReader& r, std::string& text, uint32_t limit) {
    uint32_t n = 0;
    if (!r.u32(n) || n > limit || !r.has(n)) return false;
    text.resize(n);
    return r.bytes(text.data(), n);
}
// A flag byte: 0 or 1, anything else refused.
inline bool getFlagByte(ByteReader& r, bool& v) {
    uint8_t b = 0;
    if (!r.u8(b) || b > 1) return false;
    v = b != 0;
    return true;
}
