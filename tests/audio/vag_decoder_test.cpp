// The VAG decoder against a model written from the format's rules (floating-point
// division with truncation, its own magic and block walk), on hand-made images for the
// edge rules and on random ones; end to end with a tone made by sox, put through the
// test encoder and measured by sox after decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "audio/vag_decoder.h"
#include "tests/support/test_support.h"
#include "tests/support/vag_tools.h"

namespace {

// What the model makes of an image. The defaults, ok false, rate 0 and no samples, are what a
// refused image returns.
struct ModelResult {
    bool ok = false;
    uint32_t rate = 0;
    std::vector<int16_t> pcm;
};

// Decodes with doubles: every value stays far below 2 to the 53rd and the divisor is a power of
// two, so the arithmetic is exact and trunc gives what integer division gives. The filter history
// s1 and s2 starts at zero and carries over from block to block.
ModelResult modelDecode(const std::vector<uint8_t>& image) {
    ModelResult r;
    if (image.size() < 48) return r;
    if (std::memcmp(image.data(), "VAGp", 4) != 0 && std::memcmp(image.data(), "pGAV", 4) != 0) return r;
    // Reads a big-endian 32-bit field. The size check above has to come first, because the lambda
    // does no bounds check of its own.
    auto be = [&](size_t at) {
        return (uint32_t{image[at]} << 24) | (uint32_t{image[at + 1]} << 16) | (uint32_t{image[at + 2]} << 8) |
               image[at + 3];
    };
    r.ok = true;
    r.rate = be(16) ? be(16) : 44100;
    // The size rounds up in 32 bits before the shift: 17 gives 32 >> 4 = 2 blocks, while
    // 0xFFFFFFF8 wraps to 7 and gives none. The loop then also stops at the first block that isn't
    // whole in the image.
    const uint64_t blocks = ((be(12) + uint64_t{15}) & 0xFFFFFFFFu) >> 4;
    double s1 = 0, s2 = 0;
    for (uint64_t i = 0; i < blocks && 48 + 16 * (i + 1) <= image.size(); ++i) {
        const uint8_t* b = image.data() + 48 + 16 * i;
        // The top bit of the byte is dropped, so the filter is 0 to 7 and always indexes the
        // tables. 0x43 means filter 4 and shift 3. Byte 1 of the block is not looked at.
        const int f = (b[0] >> 4) & 7;
        int shift = b[0] & 15;
        if (shift > 12) shift = 9;
        static const double k1[8] = {0, 60, 115, 98, 122, 0, 0, 0};
        static const double k2[8] = {0, 0, -52, -55, -60, 0, 0, 0};
        for (int n = 0; n < 28; ++n) {
            // The low nibble of each byte comes first, and 8 to 15 stand for -8 to -1: byte 0x9F
            // gives -1, then -7.
            int nib = (b[2 + n / 2] >> ((n % 2) * 4)) & 15;
            if (nib > 7) nib -= 16;
            const double x = nib * std::pow(2.0, 12 - shift);
            const double pred = std::trunc((s1 * k1[f] + s2 * k2[f] + 32) / 64);
            // The clamped value is what goes into the history, so clipping in one sample also
            // changes the predictions after it.
            const double s = std::fmin(32767, std::fmax(-32768, x + pred));
            r.pcm.push_back(static_cast<int16_t>(s));
            s2 = s1;
            s1 = s;
        }
    }
    return r;
}

// Builds a header and its blocks. Size and rate are written as given and need not agree with the
// blocks, which lets tests announce more or less than there is. Each block is padded with zeros to
// 16 bytes and must not be longer, since the copy isn't bounded.
std::vector<uint8_t> image(uint32_t size, uint32_t rate, std::initializer_list<std::vector<uint8_t>> blocks,
                           const char* magic = "VAGp") {
    std::vector<uint8_t> out(48, 0);
    std::memcpy(out.data(), magic, 4);
    for (int i = 0; i < 4; ++i) {
        out[12 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
        out[16 + i] = static_cast<uint8_t>(rate >> (24 - 8 * i));
    }
    for (const auto& b : blocks) {
        std::vector<uint8_t> block(16, 0);
        std::copy(b.begin(), b.end(), block.begin());
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

struct Decoded {
    bool ok;
    uint32_t rate;
    std::vector<int16_t> pcm;
};
Decoded decode(const std::vector<uint8_t>& img) {
    // The junk rate and samples show whether the decoder replaces its outputs or merely adds to
    // them.
    Decoded d{false, 7, {1, 2, 3}};
    d.ok = decodeVag(img.data(), static_cast<uint32_t>(img.size()), d.pcm, d.rate);
    return d;
}

TEST(VagDecoder, RefusesNullShortAndForeignImages) {
    std::vector<int16_t> pcm{5};
    uint32_t rate = 9;
    EXPECT_FALSE(decodeVag(nullptr, 100, pcm, rate));
    auto img = image(16, 22050, {{0x00, 0, 0x77}});
    // One byte less than the 48-byte header; the vector itself is longer, so only the passed
    // length can cause the refusal.
    EXPECT_FALSE(decodeVag(img.data(), 47, pcm, rate));
    img[0] = 'X';
    EXPECT_FALSE(decodeVag(img.data(), static_cast<uint32_t>(img.size()), pcm, rate));
    EXPECT_EQ(pcm, std::vector<int16_t>{5});
    EXPECT_EQ(rate, 9u);
}

TEST(VagDecoder, HeaderOnlyImageGivesNoSamplesAndItsRate) {
    const Decoded d = decode(image(0x100, 22050, {}));
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.rate, 22050u);
    EXPECT_TRUE(d.pcm.empty());
}

TEST(VagDecoder, RateZeroReadsAs44100) { EXPECT_EQ(decode(image(16, 0, {{}})).rate, 44100u); }

TEST(VagDecoder, SizeRoundsUpToBlocksButStopsAtTheData) {
    // 17 bytes announce two blocks; only one is there.
    EXPECT_EQ(decode(image(17, 0, {{0x00, 0, 0x11}})).pcm.size(), 28u);
    // Two present, 16 announced: one.
    EXPECT_EQ(decode(image(16, 0, {{}, {}})).pcm.size(), 28u);
    // A partial trailing block is not decoded.
    auto img = image(64, 0, {{}, {}});
    // The second block would need 80 bytes and the image now has 79.
    img.resize(img.size() - 1);
    EXPECT_EQ(decode(img).pcm.size(), 28u);
}

TEST(VagDecoder, ReversedMagicDecodesAlike) {
    const auto a = image(48, 8000, {{0x12, 0, 0x9F, 0x31}, {0x2C, 0, 0x7E}, {0x43, 2, 0x88, 0x17}});
    auto b = a;
    std::memcpy(b.data(), "pGAV", 4);
    const Decoded da = decode(a), db = decode(b);
    ASSERT_TRUE(db.ok);
    EXPECT_EQ(da.pcm, db.pcm);
    EXPECT_EQ(da.rate, db.rate);
}

TEST(VagDecoder, FiltersFiveToSevenAddNoPrediction) {
    // First block sets s1 = 7 << 12 at the end (nibbles all 7, shift 0, no filter);
    // a following block with filter 5..7 and zero nibbles gives zeros.
    for (uint8_t header : {0x50, 0x60, 0x70}) {
        std::vector<uint8_t> ones(16, 0x77);
        ones[0] = 0x00;
        ones[1] = 0;
        const Decoded d = decode(image(32, 0, {ones, {header}}));
        ASSERT_EQ(d.pcm.size(), 56u);
        EXPECT_EQ(d.pcm[27], 7 << 12);
        for (size_t i = 28; i < 56; ++i) EXPECT_EQ(d.pcm[i], 0) << "header " << int(header) << " sample " << i;
    }
}

TEST(VagDecoder, PredictionDividesTowardZero) {
    // Sample 0: nibble 0xF at shift 12 gives -1; sample 1 with filter 1 predicts
    // (-60 + 32) / 64 = 0, where a shift would give -1.
    const Decoded d = decode(image(16, 0, {{0x1C, 0, 0x0F}}));
    ASSERT_GE(d.pcm.size(), 2u);
    EXPECT_EQ(d.pcm[0], -1);
    EXPECT_EQ(d.pcm[1], 0);
}

TEST(VagDecoder, ShiftAboveTwelveReadsAsNine) {
    // Shift 13 taken literally would give half a unit; read as 9 it gives 1 * 2^3 = 8.
    const Decoded a = decode(image(16, 0, {{0x0D, 0, 0x01}}));
    const Decoded b = decode(image(16, 0, {{0x09, 0, 0x01}}));
    EXPECT_EQ(a.pcm[0], 1 << 3);
    EXPECT_EQ(a.pcm, b.pcm);
}

TEST(VagDecoder, SamplesSaturate) {
    // Filter 4 on a full-scale run keeps pushing past 32767.
    std::vector<uint8_t> up(16, 0x77);
    up[0] = 0x40;
    up[1] = 0;
    // Sample 0 is 28672; sample 1 would be 28672 + 54656 = 83328 and has to stop at 32767.
    const Decoded d = decode(image(32, 0, {up, up}));
    EXPECT_EQ(*std::max_element(d.pcm.begin(), d.pcm.end()), 32767);
}

TEST(VagDecoder, HugeSizeFieldReservesOnlyWhatTheDataHolds) {
    // 0xFFFFFF00 announces 268 million blocks; two are there.
    const Decoded d = decode(image(0xFFFFFF00u, 0, {{0x11, 0, 0x34}, {0x22, 0, 0x56}}));
    EXPECT_EQ(d.pcm.size(), 56u);
    EXPECT_LE(d.pcm.capacity(), 64u);
}

TEST(VagDecoder, SizeNearFourGiBWrapsToNoBlocks) {
    EXPECT_TRUE(decode(image(0xFFFFFFF8u, 0, {{0x11, 0, 0x34}})).pcm.empty());
}

TEST(VagDecoder, RandomImagesMatchTheModel) {
    std::mt19937 rng(46);
    for (int round = 0; round < 400; ++round) {
        const size_t blocks = rng() % 12;
        std::vector<uint8_t> img(48 + blocks * 16 + rng() % 16);
        for (auto& b : img) b = static_cast<uint8_t>(rng());
        std::memcpy(img.data(), (round & 1) ? "VAGp" : "pGAV", 4);
        // Sizes below 256 announce at most 16 blocks, so sometimes the field ends the decode and
        // sometimes the data does; every fifth round takes any 32-bit value.
        const uint32_t size = (round % 5 == 0) ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % 256);
        for (int i = 0; i < 4; ++i) img[12 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
        const ModelResult want = modelDecode(img);
        const Decoded got = decode(img);
        ASSERT_EQ(got.ok, want.ok);
        ASSERT_EQ(got.rate, want.rate);
        ASSERT_EQ(got.pcm, want.pcm) << "round " << round;
    }
}

TEST(VagDecoder, SoxToneSurvivesEncodeAndDecode) {
    const std::string sox = lqtest::soxPath();
    if (sox.find('/') == std::string::npos) GTEST_SKIP() << "sox is not installed";
    lqtest::TempDir dir;
    const auto tone = dir / "tone.raw";
    const auto back = dir / "back.raw";
    const auto made = lqtest::runProcess(sox, {"-n", "-r", "22050", "-b", "16", "-e", "signed", "-c", "1", "-t",
                                               "raw", tone.string(), "synth", "0.5", "sine", "1234", "vol", "0.6"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::vector<int16_t> source = lqtest::readRawS16(tone);
    ASSERT_EQ(source.size(), 11025u);
    const double sourceFreq = lqtest::soxRoughFrequency(tone, 22050);

    const std::vector<uint8_t> vag = lqtest::encodeVag(source, 22050);
    std::vector<int16_t> pcm;
    uint32_t rate = 0;
    ASSERT_TRUE(decodeVag(vag.data(), static_cast<uint32_t>(vag.size()), pcm, rate));
    EXPECT_EQ(rate, 22050u);
    // Decoding gives whole blocks of 28, so 11025 samples come back as at least 394 * 28 = 11032;
    // only the source's length is compared.
    ASSERT_GE(pcm.size(), source.size());
    double err = 0, sig = 0;
    for (size_t i = 0; i < source.size(); ++i) {
        err += std::pow(double(pcm[i]) - source[i], 2);
        sig += std::pow(double(source[i]), 2);
    }
    // 30 dB means a signal energy 1000 times the error's. Samples are compared at the same index,
    // so a delay of one sample would already bring this tone to about 9 dB.
    EXPECT_GT(10 * std::log10(sig / err), 30.0) << "signal-to-noise in dB";
    lqtest::writeRawS16(back, pcm);
    const double freq = lqtest::soxRoughFrequency(back, 22050);
    EXPECT_NEAR(freq, 1234, 1234 * 0.02);
    EXPECT_NEAR(freq, sourceFreq, 3);
}

}  // namespace
