#pragma once
// Deterministic test inputs for the save-state codec: small shapes that stress one
// decision each, and a synthetic machine state of about 40 MiB laid out like a real
// payload (mostly-zero memory, code, textures, noise). Shared by the tests and the
// benchmarks, so both see the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace savestate_test {

// splitmix64: fixed, fast and the same on every host.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

private:
    uint64_t s_;
};

inline void appendRandom(std::vector<uint8_t>& out, size_t n, uint64_t seed) {
    Rng rng(seed);
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(rng.next()));
}

// MIPS-like words: a few opcodes, registers from a small set, small immediates, and
// whole functions repeated with small edits, as compiled code looks.
inline void appendCodeLike(std::vector<uint8_t>& out, size_t n, uint64_t seed) {
    Rng rng(seed);
    static const uint32_t kOps[] = {0x8C000000, 0xAC000000, 0x24000000, 0x00000021, 0x0C000000,
                                    0x10000000, 0x3C000000, 0x03E00008, 0x00000000, 0x7C000000};
    std::vector<uint32_t> function;
    const size_t start = out.size();
    while (out.size() - start < n) {
        if (!function.empty() && rng.below(3) != 0) {
            for (uint32_t w : function) {
                if (rng.below(16) == 0) w ^= rng.below(64);
                for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(w >> (8 * b)));
            }
            continue;
        }
        function.clear();
        const size_t length = 8 + rng.below(120);
        for (size_t i = 0; i < length; ++i) {
            uint32_t w = kOps[rng.below(10)] | (rng.below(8) + 16) << 21 | (rng.below(8) + 2) << 16 |
                         (rng.below(4) == 0 ? rng.below(65536) : rng.below(64) * 4);
            function.push_back(w);
        }
    }
    out.resize(start + n);
}

// RGBA pictures: gradients, flat areas and an 8-bit palette image with dithering.
inline void appendTextureLike(std::vector<uint8_t>& out, size_t n, uint64_t seed) {
    Rng rng(seed);
    const size_t start = out.size();
    while (out.size() - start < n) {
        const uint32_t w = 64u << rng.below(3), h = 64u << rng.below(3);
        const int kind = static_cast<int>(rng.below(3));
        const uint8_t base = static_cast<uint8_t>(rng.next());
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                if (kind == 0) {
                    out.push_back(static_cast<uint8_t>(base + x));
                    out.push_back(static_cast<uint8_t>(base + y));
                    out.push_back(static_cast<uint8_t>((x + y) / 2));
                    out.push_back(0x80);
                } else if (kind == 1) {
                    out.push_back(static_cast<uint8_t>(((x / 16 + y / 16) & 1) ? base : 0));
                } else {
                    out.push_back(static_cast<uint8_t>(base + ((x ^ y) & 7) + (rng.below(8) == 0)));
                }
            }
    }
    out.resize(start + n);
}

// Zeros with a sparse sprinkling of words, like a machine's idle memory.
inline void appendMostlyZero(std::vector<uint8_t>& out, size_t n, uint64_t seed) {
    Rng rng(seed);
    const size_t start = out.size();
    out.resize(start + n, 0);
    for (size_t i = 0; i + 4 <= n; i += 4096 + rng.below(8192)) {
        for (int b = 0; b < 4; ++b) out[start + i + b] = static_cast<uint8_t>(rng.next());
    }
}

inline void appendText(std::vector<uint8_t>& out, size_t n, uint64_t seed) {
    static const char* kWords[] = {"the ",  "state ", "of ",    "machine ", "is ",   "saved ",  "in ",
                                   "one ",  "file ",  "with ",  "chunks ",  "and ",  "a ",      "thumbnail ",
                                   "slot ", "game ",  "vector ", "unit ",   "\n",    "memory "};
    Rng rng(seed);
    const size_t start = out.size();
    while (out.size() - start < n) {
        const char* w = kWords[rng.below(20)];
        out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    }
    out.resize(start + n);
}

// About 40 MiB: 32 MiB of guest memory (zeros, code, textures), 4 MiB of GS memory
// (textures), VU and sound memory (noise and code), and small register blocks.
inline std::vector<uint8_t> syntheticMachineState() {
    std::vector<uint8_t> out;
    out.reserve(41u << 20);
    appendMostlyZero(out, 12u << 20, 1);
    appendCodeLike(out, 6u << 20, 2);
    appendTextureLike(out, 8u << 20, 3);
    appendMostlyZero(out, 6u << 20, 4);
    appendTextureLike(out, 4u << 20, 5);
    appendRandom(out, 2u << 20, 6);
    appendCodeLike(out, 1u << 20, 7);
    appendText(out, 512u << 10, 8);
    appendRandom(out, 512u << 10, 9);
    return out;
}

struct Shape {
    std::string name;
    std::vector<uint8_t> bytes;
};
// Test names show the shape's name instead of its bytes.
inline void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// Inputs of many shapes and sizes; none is empty.
inline std::vector<Shape> codecShapes() {
    std::vector<Shape> shapes;
    auto add = [&](std::string name, std::vector<uint8_t> bytes) { shapes.push_back({std::move(name), std::move(bytes)}); };
    for (size_t n : {1, 5, 11, 12, 13, 14, 15, 16, 17, 19, 20, 31, 64, 255, 270, 1000}) {
        std::vector<uint8_t> r, z(n, 0), t;
        appendRandom(r, n, n);
        appendText(t, n, n);
        add("random" + std::to_string(n), r);
        add("zeros" + std::to_string(n), z);
        add("text" + std::to_string(n), t);
    }
    std::vector<uint8_t> v;
    appendText(v, 200000, 11);
    add("text200k", v);
    v.clear();
    appendRandom(v, 200000, 12);
    add("random200k", v);
    v.clear();
    appendCodeLike(v, 300000, 13);
    add("code300k", v);
    v.clear();
    appendTextureLike(v, 300000, 14);
    add("texture300k", v);
    v.assign(1 << 20, 0);
    add("zeros1M", v);
    // Repeats at distances around the largest offset: a block copied 65535, 65536 and
    // 65534 bytes later, with noise in between.
    for (size_t distance : {65534u, 65535u, 65536u}) {
        v.clear();
        appendRandom(v, distance, 15);
        std::vector<uint8_t> again(v.begin(), v.begin() + 4096);
        v.insert(v.end(), again.begin(), again.end());
        appendRandom(v, 100, 16);
        add("offset" + std::to_string(distance), v);
    }
    // Short periods that exercise the overlapping match copy.
    for (size_t period : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17}) {
        v.clear();
        appendRandom(v, period, 17);
        while (v.size() < 5000) v.push_back(v[v.size() - period]);
        appendRandom(v, 40, 18);
        add("period" + std::to_string(period), v);
    }
    return shapes;
}

}  // namespace savestate_test
