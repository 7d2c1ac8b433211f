/*
 * Holds the block compressor and its two decoders to three yardsticks: a simple model of the same
 * parse, liblz4, and recorded sizes with CRC-32 values. Inputs go through compress(), whose output
 * is compared byte for byte with referenceCompress() and then decoded by both the strict decoder
 * and liblz4; blocks made by liblz4 go the other way. Hand-built blocks show what the strict
 * decoder refuses and when the prefix decoder answers done, need more or corrupt. A change in the
 * compressor's parse must be made in the model too, and it changes the recorded values.
 */
#include "savestate/lz4_block.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "savestate/checksums.h"
#include "tests/savestate/synthetic_state.h"

namespace {

using Bytes = std::vector<uint8_t>;
using savestate_test::codecShapes;
using savestate_test::Shape;

// A plain transcription of the compressor's decisions, byte at a time, to hold the
// optimised one to the exact same output.
Bytes referenceCompress(const Bytes& in) {
    const size_t n = in.size();
    Bytes out;
    // No input gives no bytes at all, not even a token.
    if (n == 0) return out;
    // Writes 255 for each full 255 and then the remainder, which is needed even when it is 0
    // because a byte below 255 ends the list: 254 gives 254, and 255 gives 255, 0.
    auto lengthBytes = [&](size_t v) {
        while (v > 254) {
            out.push_back(255);
            v -= 255;
        }
        out.push_back(static_cast<uint8_t>(v));
    };
    // Returns the token's index, not a pointer, because `out` may reallocate before matchTail()
    // fills in the low half of the token.
    auto literals = [&](size_t from, size_t count) {
        size_t token = out.size();
        // The high half holds counts up to 14. The value 15 announces extension bytes, so a run of
        // exactly 15 is written as 0xF0, 0x00.
        out.push_back(static_cast<uint8_t>((count < 15 ? count : 15) << 4));
        if (count >= 15) lengthBytes(count - 15);
        for (size_t i = 0; i < count; ++i) out.push_back(in[from + i]);
        return token;
    };
    // This also protects the unsigned n - 12 and n - 5 below, which would wrap round for shorter
    // inputs.
    if (n <= 12) {
        literals(0, n);
        return out;
    }
    // Assembled from bytes in little-endian order, so the hash is the same on every host.
    auto word = [&](size_t p) {
        return uint32_t(in[p]) | uint32_t(in[p + 1]) << 8 | uint32_t(in[p + 2]) << 16 | uint32_t(in[p + 3]) << 24;
    };
    // The product wraps at 32 bits, and the shift keeps its top 14 bits, an index from 0 to 16383
    // into the table.
    auto hash = [&](size_t p) { return static_cast<uint32_t>(uint32_t(word(p) * 2654435761u) >> 18); };
    // -1 marks an empty slot, since 0 is a valid position.
    std::vector<int64_t> table(16384, -1);
    // Different words can share a slot, so the four bytes are compared as well. The distance has
    // to fit the two offset bytes, hence 65535.
    auto matches = [&](int64_t r, size_t p) {
        return r >= 0 && size_t(r) < p && p - size_t(r) <= 65535 && word(size_t(r)) == word(p);
    };
    auto matchTail = [&](size_t token, size_t p, size_t r) {
        out.push_back(static_cast<uint8_t>((p - r) & 0xFF));
        out.push_back(static_cast<uint8_t>((p - r) >> 8));
        // The first four bytes are already known to match. f may run past p into the match itself,
        // which is how a repeated byte becomes one long match at offset 1. The limit n - 5 leaves
        // the last five bytes as literals.
        size_t e = p + 4, f = r + 4;
        while (e < n - 5 && in[e] == in[f]) ++e, ++f;
        // A match has at least four bytes, so only the excess is stored: a match of 94 gives m =
        // 90, a 15 in the token and an extension of 75.
        size_t m = e - p - 4;
        if (m < 15) {
            // Relies on the low half of the token still being 0, as both callers leave it.
            out[token] |= static_cast<uint8_t>(m);
        } else {
            out[token] |= 15;
            lengthBytes(m - 15);
        }
        return e;
    };
    // The search starts at 1, so position 0 has to be entered by hand to be found as a match.
    table[hash(0)] = 0;
    size_t anchor = 0, p = 1;
    for (;;) {
        // The stride grows as the search fails: step is attempts / 64, and attempts starts at 65,
        // so step becomes 2 on the 64th miss and 3 on the 128th. Each new search starts again at
        // 1.
        size_t next = p + 1, step = 1, attempts = 65;
        int64_t r = -1;
        bool found = false;
        // The limit is tested on the next position, not on p. With 13 bytes, next starts at 2 and
        // n - 12 is 1, so nothing is searched.
        while (next <= n - 12) {
            // The old entry must be read before p replaces it, or each position would only find
            // itself.
            r = table[hash(p)];
            table[hash(p)] = int64_t(p);
            if (matches(r, p)) {
                found = true;
                break;
            }
            p = next;
            next += step;
            step = attempts >> 6;
            ++attempts;
        }
        if (!found) break;
        // The match is then extended backwards over bytes still waiting as literals. It stops at
        // anchor, because everything before that has already been written.
        size_t rr = size_t(r);
        while (p > anchor && rr > 0 && in[p - 1] == in[rr - 1]) --p, --rr;
        size_t token = literals(anchor, p - anchor);
        p = matchTail(token, p, rr);
        anchor = p;
        bool done = false;
        // Straight after a match, the next position is tried at once. A hit is written with a
        // token of 0 literals; a miss goes back to the outer search.
        while (true) {
            if (p > n - 12) {
                done = true;
                break;
            }
            // p is at least 5 here, one position plus a match of four, so p - 2 cannot wrap.
            table[hash(p - 2)] = int64_t(p - 2);
            int64_t r2 = table[hash(p)];
            table[hash(p)] = int64_t(p);
            if (!matches(r2, p)) {
                // anchor stays behind, so the byte stepped over goes out with the next literal
                // run.
                ++p;
                break;
            }
            token = out.size();
            out.push_back(0);
            p = anchor = matchTail(token, p, size_t(r2));
        }
        if (done) break;
    }
    // Matches end at least five bytes before the end, so this run is not empty.
    literals(anchor, n - anchor);
    return out;
}

Bytes compress(const Bytes& in) {
    Bytes out;
    // EXPECT and not ASSERT, because a gtest ASSERT needs a function that returns void.
    EXPECT_TRUE(compressLz4Block(in.data(), in.size(), out));
    return out;
}

// liblz4 reads the block back, and so does our strict decoder; liblz4 refuses a block of no bytes at
// all, which only the empty input gives.
void expectLiblz4Decodes(const Bytes& block, const Bytes& in, const std::string& name) {
    Bytes ours(in.size());
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(decompressLz4Block(block.data(), block.size(), ours.data(), ours.size())) << name;
    EXPECT_TRUE(ours == in) << name;
    if (in.empty()) return;
    // The 16 spare bytes let a block that decodes to slightly too much show up as a wrong count.
    Bytes back(in.size() + 16);
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(back.data()),
                                        static_cast<int>(block.size()), static_cast<int>(back.size()));
    ASSERT_EQ(got, static_cast<int>(in.size())) << name;
    EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin())) << name;
}

// Multiplying by 7, an odd number, modulo 256 gives no value twice within 256 bytes, so inputs up
// to that length hold no match.
Bytes distinctBytes(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Lz4CompressTest, ShortInputsAreOneLiteralRun) {
    for (size_t n = 1; n <= 12; ++n) {
        Bytes in(n, 0x41);  // even repeats are not searched below 13 bytes
        EXPECT_EQ(compress(in), concat({Bytes{uint8_t(n << 4)}, in})) << n;
    }
    Bytes thirteen = distinctBytes(13);
    // 13 is the first length beyond the short-input rule, but no position is probed yet, so it is
    // still one literal run.
    EXPECT_EQ(compress(thirteen), concat({Bytes{0xD0}, thirteen}));
}

TEST(Lz4CompressTest, EmptyInputIsAnEmptyBlockAndOversizeIsRefused) {
    // Starts filled, so the empty result shows that old contents are dropped and not appended to.
    Bytes out{1, 2, 3};
    EXPECT_TRUE(compressLz4Block(nullptr, 0, out));
    EXPECT_TRUE(out.empty());
    uint8_t one = 0;
    EXPECT_FALSE(compressLz4Block(nullptr, 5, out));
    // Refused on the length alone: nothing past the one byte is read.
    EXPECT_FALSE(compressLz4Block(&one, kLz4MaxInputSize + 1, out));
    EXPECT_TRUE(out.empty());
}

TEST(Lz4CompressTest, RepeatedByteIsOneLiteralAMatchAtOffsetOneAndFiveLastBytes) {
    Bytes in(100, 0x41);
    // 1 literal, offset 1, match 4 + 15 + 75 = 94 bytes ending five before the end, then
    // the last five bytes as literals.
    EXPECT_EQ(compress(in), (Bytes{0x1F, 0x41, 0x01, 0x00, 75, 0x50, 0x41, 0x41, 0x41, 0x41, 0x41}));
    // Each compress() call makes its own temporary. Both live until the end of the full
    // expression, so the pointer stays valid during the call.
    Bytes back(100);
    EXPECT_TRUE(decompressLz4Block(compress(in).data(), compress(in).size(), back.data(), back.size()));
    EXPECT_EQ(back, in);
}

TEST(Lz4CompressTest, LiteralRunLengthExtensions) {
    Bytes fifteen = distinctBytes(15);
    EXPECT_EQ(compress(fifteen), concat({Bytes{0xF0, 0x00}, fifteen}));
    savestate_test::Rng rng(99);
    Bytes run270(270);
    for (auto& b : run270) b = static_cast<uint8_t>(rng.next());
    // 270 - 15 = 255, which takes two extension bytes, 0xFF and 0x00.
    EXPECT_EQ(compress(run270), concat({Bytes{0xF0, 0xFF, 0x00}, run270}));

    Bytes ext;
    // The three calls append to the same vector: 254 gives one byte, 255 gives 255, 0 and 510
    // gives 255, 255, 0.
    appendLz4LengthBytes(ext, 254);
    appendLz4LengthBytes(ext, 255);
    appendLz4LengthBytes(ext, 510);
    EXPECT_EQ(ext, (Bytes{254, 255, 0, 255, 255, 0}));
}

TEST(Lz4CompressTest, LongMatchStopsFiveBytesBeforeTheEnd) {
    // 16 distinct bytes, the same 16 twice more, then a distinct tail of six.
    Bytes a = distinctBytes(16);
    Bytes tail = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6};
    Bytes in = concat({a, a, a, tail});
    // 16 literals (15 + extension 1), offset 16, a match of 32 = 4 + 15 + 13 bytes, then
    // the tail as the last literals.
    EXPECT_EQ(compress(in), concat({Bytes{0xFF, 0x01}, a, Bytes{16, 0, 13}, Bytes{0x60}, tail}));
    // With the tail equal to the repeat, the match still ends five bytes before the end.
    Bytes same = concat({a, a, a, Bytes(a.begin(), a.begin() + 6)});
    // The input has 54 bytes and the match runs from 16 to 49, which is 33 = 4 + 15 + 14. It takes
    // in one byte of the tail and leaves five.
    EXPECT_EQ(compress(same), concat({Bytes{0xFF, 0x01}, a, Bytes{16, 0, 14}, Bytes{0x50}, Bytes(a.begin() + 1, a.begin() + 6)}));
}

class Lz4ShapeTest : public ::testing::TestWithParam<Shape> {};

TEST_P(Lz4ShapeTest, SameBytesAsThePlainModel) {
    const Bytes& in = GetParam().bytes;
    EXPECT_EQ(compress(in), referenceCompress(in));
}

TEST_P(Lz4ShapeTest, Liblz4DecodesOurBlocks) {
    const Bytes& in = GetParam().bytes;
    expectLiblz4Decodes(compress(in), in, GetParam().name);
}

TEST_P(Lz4ShapeTest, WeDecodeLiblz4Blocks) {
    const Bytes& in = GetParam().bytes;
    const int bound = LZ4_compressBound(static_cast<int>(in.size()));
    // Level 0 stands for liblz4's default compressor, and 9 and 12 are levels of its HC
    // compressor. They divide the same input into different sequences, so the decoder meets blocks
    // our compressor would not write.
    for (int level : {0, 9, 12}) {
        std::vector<char> block(static_cast<size_t>(bound));
        const char* src = reinterpret_cast<const char*>(in.data());
        int size = level == 0 ? LZ4_compress_default(src, block.data(), static_cast<int>(in.size()), bound)
                              : LZ4_compress_HC(src, block.data(), static_cast<int>(in.size()), bound, level);
        ASSERT_GT(size, 0);
        const auto* b = reinterpret_cast<const uint8_t*>(block.data());
        Bytes back(in.size());
        ASSERT_TRUE(decompressLz4Block(b, static_cast<size_t>(size), back.data(), back.size())) << level;
        EXPECT_EQ(back, in) << level;
        // One byte less room or one byte more expected is refused.
        EXPECT_FALSE(decompressLz4Block(b, static_cast<size_t>(size), back.data(), back.size() - 1));
        // The length passed to the strict decoder is the exact size expected, not just the room
        // available, so a block that ends early is refused as well.
        Bytes more(in.size() + 1);
        EXPECT_FALSE(decompressLz4Block(b, static_cast<size_t>(size), more.data(), more.size()));
        // The prefix decoder gives the same front bytes.
        const size_t wanted = std::min<size_t>(in.size(), 4099);
        Bytes front(wanted);
        // `true` says that the block is complete, and the last argument is the full decoded size,
        // even when only the first 4099 bytes are wanted.
        EXPECT_EQ(decompressLz4BlockPrefix(b, static_cast<size_t>(size), true, front.data(), wanted, in.size()),
                  kLz4PrefixDone);
        EXPECT_TRUE(std::equal(front.begin(), front.end(), in.begin()));
    }
}

std::vector<Shape> allShapes() { return codecShapes(); }

// gtest takes these names as test names, so each shape needs a different one made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, Lz4ShapeTest, ::testing::ValuesIn(allShapes()),
                         [](const ::testing::TestParamInfo<Shape>& info) { return info.param.name; });

TEST(Lz4CompressTest, SyntheticMachineStateBothWaysWithLiblz4) {
    const Bytes state = savestate_test::syntheticMachineState();
    const Bytes block = compress(state);
    EXPECT_EQ(block, referenceCompress(state));
    expectLiblz4Decodes(block, state, "synthetic state");

    std::vector<char> theirs(static_cast<size_t>(LZ4_compressBound(static_cast<int>(state.size()))));
    int size = LZ4_compress_default(reinterpret_cast<const char*>(state.data()), theirs.data(),
                                    static_cast<int>(state.size()), static_cast<int>(theirs.size()));
    ASSERT_GT(size, 0);
    Bytes back(state.size());
    ASSERT_TRUE(decompressLz4Block(reinterpret_cast<const uint8_t*>(theirs.data()), static_cast<size_t>(size),
                                   back.data(), back.size()));
    EXPECT_TRUE(back == state);
}

// Saved files must stay byte for byte what earlier builds wrote: the block of each of
// these inputs, by size and CRC-32, as those builds made it.
TEST(Lz4CompressTest, BlocksKeepTheirRecordedBytes) {
    struct Recorded {
        const char* name;
        size_t size;
        uint32_t crc;
    };
    const Recorded recorded[] = {
        {"text200k", 94422, 0x5a160828u},    {"random200k", 200786, 0x9eeef412u}, {"code300k", 124850, 0xcb613992u},
        {"texture300k", 257539, 0x49a5eadbu}, {"zeros1M", 4122, 0x54a6fcb2u},      {"offset65535", 65913, 0x9d96d10au},
        {"period7", 72, 0x78468bcbu},
    };
    const std::vector<Shape> shapes = codecShapes();
    for (const Recorded& r : recorded) {
        auto it = std::find_if(shapes.begin(), shapes.end(), [&](const Shape& s) { return s.name == r.name; });
        // Stops the test before `it` is dereferenced if a shape has been renamed or removed.
        ASSERT_NE(it, shapes.end()) << r.name;
        const Bytes block = compress(it->bytes);
        EXPECT_EQ(block.size(), r.size) << r.name;
        EXPECT_EQ(crc32Update(block.data(), block.size(), 0), r.crc) << r.name;
    }
    const Bytes state = compress(savestate_test::syntheticMachineState());
    EXPECT_EQ(state.size(), 15324732u);
    EXPECT_EQ(crc32Update(state.data(), state.size(), 0), 0x6c77b3c5u);
}

// Inputs that steer the compressor through each of its decisions: every short length,
// every small period with and without a noisy tail, last-literal rules near the end,
// matches at the largest offset, and sizes around the output's growth steps.
std::vector<Shape> edgeShapes() {
    std::vector<Shape> shapes;
    auto add = [&](std::string name, Bytes bytes) { shapes.push_back({std::move(name), std::move(bytes)}); };
    // The range lies on both sides of the 12-byte limit below which nothing is searched.
    for (size_t n = 0; n <= 20; ++n) {
        Bytes r, c;
        // Seeds derived from the length keep the inputs the same on every run, which the recorded
        // totals need.
        savestate_test::appendRandom(r, n, 100 + n);
        savestate_test::appendCodeLike(c, n, 200 + n);
        add("short" + std::to_string(n), distinctBytes(n));
        add("shortZeros" + std::to_string(n), Bytes(n, 0));
        add("shortRandom" + std::to_string(n), r);
        add("shortCode" + std::to_string(n), c);
    }
    for (size_t period = 1; period <= 17; ++period) {
        for (size_t length : {size_t(13), size_t(17), size_t(24), size_t(40), size_t(300), size_t(5000)}) {
            Bytes v;
            // Only the first `period` bytes are random. The loop below then copies the byte one
            // period back until the length is reached.
            savestate_test::appendRandom(v, period, 300 + period);
            while (v.size() < length) v.push_back(v[v.size() - period]);
            add("period" + std::to_string(period) + "x" + std::to_string(length), v);
            // The same with a tail that breaks the repeat 1 to 12 bytes before the end.
            for (size_t cut = 1; cut <= 12 && cut < length; ++cut) {
                Bytes t = v;
                // XOR with a nonzero value changes the byte whatever it was, so the repeat is sure
                // to break there.
                t[length - cut] ^= 0x5A;
                add("period" + std::to_string(period) + "x" + std::to_string(length) + "cut" + std::to_string(cut), t);
            }
        }
    }
    // A repeat whose first match starts at each position near the search limit.
    for (size_t tail = 0; tail <= 16; ++tail) {
        // The input is 32 + tail bytes long and the repeat starts at 24. That position is probed
        // only if 25 <= 20 + tail, so a tail of 5 is the first that yields a match.
        Bytes v = distinctBytes(24);
        Bytes again(v.begin(), v.begin() + 8);
        v.insert(v.end(), again.begin(), again.end());
        Bytes t = distinctBytes(tail + 40);
        v.insert(v.end(), t.begin() + 40, t.end());
        add("lateMatch" + std::to_string(tail), v);
    }
    // Repeats close to the largest offset, and sizes around the output's growth steps.
    for (size_t distance : {size_t(65533), size_t(65535), size_t(65536), size_t(65537)}) {
        Bytes v;
        savestate_test::appendCodeLike(v, distance, 400);
        Bytes again(v.begin(), v.begin() + 64);
        v.insert(v.end(), again.begin(), again.end());
        // Keeps the repeat out of the last 12 bytes, where no match may start.
        savestate_test::appendRandom(v, 20, 401);
        add("codeOffset" + std::to_string(distance), v);
    }
    for (size_t n : {size_t(1) << 18, (size_t(1) << 18) + 1, (size_t(1) << 19) - 1, (size_t(1) << 19) + 129}) {
        Bytes r, c, z;
        savestate_test::appendRandom(r, n, n);
        savestate_test::appendCodeLike(c, n, n);
        savestate_test::appendMostlyZero(z, n, n);
        add("random" + std::to_string(n), r);
        add("code" + std::to_string(n), c);
        add("mostlyZero" + std::to_string(n), z);
    }
    Bytes mixed;
    savestate_test::appendText(mixed, 70000, 500);
    savestate_test::appendTextureLike(mixed, 70000, 501);
    savestate_test::appendCodeLike(mixed, 70000, 502);
    add("mixed", mixed);
    return shapes;
}

// Every edge input gives the plain model's bytes, liblz4 reads them back, and the whole
// set still gives the blocks earlier builds wrote (size and CRC-32 over all of them).
TEST(Lz4CompressTest, EdgeInputsKeepTheirBytes) {
    uint32_t crc = 0;
    size_t total = 0;
    for (const Shape& s : edgeShapes()) {
        const Bytes block = compress(s.bytes);
        ASSERT_EQ(block, referenceCompress(s.bytes)) << s.name;
        expectLiblz4Decodes(block, s.bytes, s.name);
        // The CRC is carried from block to block, so the recorded value depends on the order of
        // edgeShapes() as well as on its contents.
        crc = crc32Update(block.data(), block.size(), crc);
        total += block.size();
    }
    EXPECT_EQ(total, 2444968u);
    EXPECT_EQ(crc, 0xfb40768cu);
}

// Real compiled code: this test program itself, read at run time, whole and from a few
// starting points so that its parse lines up differently.
TEST(Lz4CompressTest, ThisProgramsCodeGivesThePlainModelsBytes) {
    // This path exists on Linux; without it the test fails at the next line.
    FILE* f = std::fopen("/proc/self/exe", "rb");
    ASSERT_NE(f, nullptr);
    Bytes exe;
    uint8_t buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), f)) > 0;) exe.insert(exe.end(), buffer, buffer + got);
    std::fclose(f);
    // More than 1 MiB also keeps each start below cap, so the ranges built from them are valid.
    ASSERT_GT(exe.size(), size_t(1) << 20);
    const size_t cap = std::min<size_t>(exe.size(), size_t(6) << 20);
    for (size_t start : {size_t(0), size_t(1), size_t(3), size_t(4097)}) {
        const Bytes in(exe.begin() + static_cast<std::ptrdiff_t>(start), exe.begin() + static_cast<std::ptrdiff_t>(cap));
        const Bytes block = compress(in);
        ASSERT_EQ(block, referenceCompress(in)) << start;
        expectLiblz4Decodes(block, in, "exe+" + std::to_string(start));
    }
}

TEST(Lz4CompressTest, LiblzEmptyBlockIsRefusedByTheStrictDecoder) {
    char block[16];
    int size = LZ4_compress_default("", block, 0, sizeof(block));
    // liblz4 writes a single zero token for empty input, while our compressor writes nothing.
    ASSERT_EQ(size, 1);
    uint8_t dst[1];
    EXPECT_FALSE(decompressLz4Block(reinterpret_cast<uint8_t*>(block), 1, dst, 0));
    // Null pointers are accepted when both lengths are 0.
    EXPECT_TRUE(decompressLz4Block(nullptr, 0, nullptr, 0));
}

// destinationLength is the exact output size the decoder must reach. `want` is compared only when
// ok is true, so refused cases leave it empty.
struct DecodeCase {
    const char* name;
    Bytes block;
    size_t destinationLength;
    bool ok;
    Bytes want;
};

// gtest finds this by argument-dependent lookup and prints the name instead of the struct's raw
// bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Lz4StrictDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Lz4StrictDecodeTest, AcceptsOrRefuses) {
    const DecodeCase& c = GetParam();
    // Guard bytes after the destination must stay as they were, also on refusal.
    Bytes dst(c.destinationLength + 32, 0xEE);
    // The decoder is told only destinationLength, so a write into the 32 guard bytes goes past
    // what it was given.
    EXPECT_EQ(decompressLz4Block(c.block.data(), c.block.size(), dst.data(), c.destinationLength), c.ok);
    for (size_t i = c.destinationLength; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << i;
    if (c.ok) {
        EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), dst.begin()));
    }
}

const Bytes kAbc = {'a', 'b', 'c'};

// OverlappingMatch: token 0x22 gives 2 literals and a match of 4 + 2 = 6 at offset 2, and the last
// literal makes 9. EndsAfterAMatch is accepted although no literals follow its match. In
// LiteralExtensionTooLong the run is 15 + 3 * 255 + 16 = 796, over 600; in MatchExtensionTooLong
// the match is 4 + 15 + 255 + 16 = 290, over 200.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lz4StrictDecodeTest,
    ::testing::Values(
        DecodeCase{"LiteralsOnly", {0x30, 'a', 'b', 'c'}, 3, true, kAbc},
        DecodeCase{"EndsAfterAMatch", {0x10, 'a', 0x01, 0x00}, 5, true, {'a', 'a', 'a', 'a', 'a'}},
        DecodeCase{"OverlappingMatch", {0x22, 'a', 'b', 0x02, 0x00, 0x10, 'z'}, 9, true,
                   {'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'z'}},
        DecodeCase{"OffsetZero", {0x10, 'a', 0x00, 0x00, 0x10, 'z'}, 6, false, {}},
        DecodeCase{"OffsetBeforeOutput", {0x10, 'a', 0x02, 0x00, 0x10, 'z'}, 6, false, {}},
        DecodeCase{"MatchPastDestination", {0x10, 'a', 0x01, 0x00, 0x10, 'z'}, 5, false, {}},
        DecodeCase{"LiteralsPastDestination", {0x30, 'a', 'b', 'c'}, 2, false, {}},
        DecodeCase{"LiteralsPastBlock", {0x40, 'a', 'b', 'c'}, 4, false, {}},
        DecodeCase{"ShortResult", {0x30, 'a', 'b', 'c'}, 4, false, {}},
        DecodeCase{"OneOffsetByte", {0x10, 'a', 0x01}, 5, false, {}},
        DecodeCase{"LiteralExtensionRunsOut", {0xF0, 0xFF}, 400, false, {}},
        DecodeCase{"LiteralExtensionTooLong", {0xF0, 0xFF, 0xFF, 0xFF, 0x10}, 600, false, {}},
        DecodeCase{"MatchExtensionTooLong", {0x1F, 'a', 0x01, 0x00, 0xFF, 0x10}, 200, false, {}},
        DecodeCase{"MatchExtensionRunsOut", {0x1F, 'a', 0x01, 0x00, 0xFF}, 400, false, {}},
        DecodeCase{"EmptyBlock", {}, 3, false, {}},
        DecodeCase{"BlockForEmptyDestination", {0x00}, 0, false, {}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Lz4StrictDecodeTest, RefusesWithoutPointers) {
    uint8_t dst[4];
    const uint8_t block[] = {0x40, 1, 2, 3, 4};
    EXPECT_FALSE(decompressLz4Block(nullptr, 5, dst, 4));
    EXPECT_FALSE(decompressLz4Block(block, 5, nullptr, 4));
    // The same block with both pointers is accepted, so the refusals above come from the null
    // pointers alone.
    EXPECT_TRUE(decompressLz4Block(block, 5, dst, 4));
}

// A block whose first sequence holds 300 literals (token 0xF0, extension 255, 30).
Bytes longRunPrefix(size_t literalsGiven) {
    // 15 + 255 + 30 = 300. The header promises that many however few literals follow, which lets a
    // test cut the run short.
    Bytes b = {0xF0, 0xFF, 30};
    // Values start at 1, so a byte that was not written in the zeroed destination stands out.
    for (size_t i = 0; i < literalsGiven; ++i) b.push_back(static_cast<uint8_t>(i + 1));
    return b;
}

TEST(Lz4PrefixDecodeTest, StopsInsideALongLiteralRun) {
    Bytes dst(16, 0);
    Bytes sixteen = longRunPrefix(16);
    // `false` says that more input may follow, so having only 16 of the 300 literals is no error
    // once the 16 wanted bytes are there.
    EXPECT_EQ(decompressLz4BlockPrefix(sixteen.data(), sixteen.size(), false, dst.data(), 16, 300), kLz4PrefixDone);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(dst[i], i + 1);
    Bytes ten = longRunPrefix(10);
    EXPECT_EQ(decompressLz4BlockPrefix(ten.data(), ten.size(), false, dst.data(), 16, 300), kLz4PrefixNeedMore);
    EXPECT_EQ(decompressLz4BlockPrefix(ten.data(), ten.size(), true, dst.data(), 16, 300), kLz4PrefixCorrupt);
    // Running out inside the extension is the same: more needed, or corrupt when final.
    EXPECT_EQ(decompressLz4BlockPrefix(ten.data(), 2, false, dst.data(), 16, 300), kLz4PrefixNeedMore);
    EXPECT_EQ(decompressLz4BlockPrefix(ten.data(), 2, true, dst.data(), 16, 300), kLz4PrefixCorrupt);
    // The run must fit the whole destination even though only 16 bytes are wanted.
    EXPECT_EQ(decompressLz4BlockPrefix(sixteen.data(), sixteen.size(), false, dst.data(), 16, 299),
              kLz4PrefixCorrupt);
}

TEST(Lz4PrefixDecodeTest, EdgeResults) {
    uint8_t dst[8];
    const uint8_t block[] = {0x10, 'a', 0x00, 0x00, 0x10, 'z'};
    // Nothing wanted is done at once, even with null pointers.
    EXPECT_EQ(decompressLz4BlockPrefix(nullptr, 0, true, nullptr, 0, 0), kLz4PrefixDone);
    // Asking for 5 bytes of a result that has only 4 is refused, although the block is present.
    EXPECT_EQ(decompressLz4BlockPrefix(block, 6, true, dst, 5, 4), kLz4PrefixCorrupt);
    EXPECT_EQ(decompressLz4BlockPrefix(nullptr, 6, true, dst, 2, 8), kLz4PrefixCorrupt);
    // An empty input means need more or corrupt, depending only on whether it is final.
    EXPECT_EQ(decompressLz4BlockPrefix(block, 0, false, dst, 2, 8), kLz4PrefixNeedMore);
    EXPECT_EQ(decompressLz4BlockPrefix(block, 0, true, dst, 2, 8), kLz4PrefixCorrupt);
    EXPECT_EQ(decompressLz4BlockPrefix(block, 6, true, dst, 1, 8), kLz4PrefixDone);      // before the offset
    EXPECT_EQ(decompressLz4BlockPrefix(block, 6, true, dst, 2, 8), kLz4PrefixCorrupt);   // offset 0
    EXPECT_EQ(decompressLz4BlockPrefix(block, 3, false, dst, 2, 8), kLz4PrefixNeedMore); // one offset byte
    // Stops in the middle of a match.
    const uint8_t fill[] = {0x1F, 'q', 0x01, 0x00, 0x30, 0x50, 'z', 'z', 'z', 'z', 'z'};
    // One literal, a match of 4 + 15 + 48 = 67 and five literals make the 73 bytes given as the
    // full size. Byte 30 falls inside the match.
    Bytes out(30, 0);
    EXPECT_EQ(decompressLz4BlockPrefix(fill, sizeof(fill), true, out.data(), 30, 73), kLz4PrefixDone);
    EXPECT_EQ(out, Bytes(30, 'q'));
}

TEST(Lz4PrefixDecodeTest, EveryPrefixOfABlockGivesTheInputsFront) {
    Bytes in;
    savestate_test::appendCodeLike(in, 20000, 5);
    savestate_test::appendRandom(in, 3000, 6);
    Bytes block = compress(in);
    // Each cut front is passed as not final, so running out of input must read as need more and
    // not as corrupt.
    for (size_t given = 0; given <= block.size(); given += 97) {
        for (size_t wanted : {size_t(1), size_t(16), size_t(777), in.size()}) {
            Bytes out(wanted, 0);
            int rc = decompressLz4BlockPrefix(block.data(), given, false, out.data(), wanted, in.size());
            ASSERT_NE(rc, kLz4PrefixCorrupt) << given << " " << wanted;
            if (rc == kLz4PrefixDone) {
                ASSERT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
            }
        }
    }
    // Steps of 97 need not land on the block's exact end, so the whole block is decoded once more
    // here, this time as final.
    Bytes out(in.size());
    EXPECT_EQ(decompressLz4BlockPrefix(block.data(), block.size(), true, out.data(), in.size(), in.size()),
              kLz4PrefixDone);
    EXPECT_EQ(out, in);
}

}  // namespace
