// Frame upload: the sampled hash, the swap-interval choice, and on Mesa the upload rules
// (placeholder, once per vertical blank, size changes, change detection, capture for
// interpolation) against a GS backend that shows a picture the test sets.
#include "host/frame_upload.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/host/host_test_support.h"
#include "tests/support/test_support.h"

namespace hl = hostlayer;

namespace {

// FNV-1a over the sampled words, written from the rule rather than from the code.
uint64_t referenceHash(const std::vector<uint8_t>& p, uint32_t w, uint32_t h) {
    const uint64_t bytes = uint64_t(w) * h * 4;
    if (bytes < 8) return 0;
    const uint64_t n = bytes / 8;
    const uint64_t step = std::max<uint64_t>(1, n / 256);
    uint64_t hash = 0xcbf29ce484222325ull ^ ((uint64_t(w) << 32) | h);
    for (uint64_t i = 0; i < n; i += step) {
        uint64_t word;
        std::memcpy(&word, &p[i * 8], 8);  // x86 is little-endian
        hash ^= word;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

}  // namespace

TEST(FrameUploadHash, SampledWordsAndSize) {
    auto pic = hosttest::makePicture(640, 448, [](uint32_t x, uint32_t y) { return x * 2654435761u ^ y; });
    EXPECT_EQ(sampleFrameHash(pic.data(), 640, 448), referenceHash(pic, 640, 448));
    EXPECT_EQ(sampleFrameHash(pic.data(), 1, 1), 0u);  // below 8 bytes
    EXPECT_NE(sampleFrameHash(pic.data(), 2, 1), 0u);
    // Same bytes, another shape: the size is part of the hash.
    EXPECT_NE(sampleFrameHash(pic.data(), 448, 640), sampleFrameHash(pic.data(), 640, 448));
    // 143360 words sampled every 560: word 560 counts, word 1 does not.
    const uint64_t base = sampleFrameHash(pic.data(), 640, 448);
    pic[8] ^= 1;
    EXPECT_EQ(sampleFrameHash(pic.data(), 640, 448), base);
    pic[8] ^= 1;
    pic[560 * 8] ^= 1;
    EXPECT_NE(sampleFrameHash(pic.data(), 640, 448), base);
}

TEST(FrameUploadSwapInterval, CapAndVsyncChoice) {
    const struct { int cap; int64_t rate; bool vsync; int monitor; int fps; bool paced; } cases[] = {
        {30, 60, true, 60, 30, false},  {59, 60, true, 60, 0, false},  {60, 60, true, 60, 0, false},
        {0, 60, true, 60, 0, false},    {58, 60, true, 60, 0, false},  {57, 60, true, 60, 57, false},
        {45, 60, true, 0, 45, false},   {60, 60, false, 60, 0, true},  {75, 60, false, 60, 75, false},
        {0, 60, false, 60, 0, false},   {50, 50, false, 60, 0, true},
    };
    for (const auto& c : cases) {
        const SwapIntervalChoice s = chooseSwapInterval(c.cap, c.rate, c.vsync, c.monitor);
        EXPECT_EQ(s.targetFps, c.fps) << c.cap << " vsync " << c.vsync;
        EXPECT_EQ(s.pacedOnVsync, c.paced) << c.cap << " vsync " << c.vsync;
    }
    EXPECT_FALSE(configureSwapInterval(60, 60, false));  // no window: nothing to pace
}

class FrameUploadWindow : public hosttest::WindowTest {
protected:
    void SetUp() override {
        hosttest::WindowTest::SetUp();
        if (IsSkipped()) return;
        shared = std::make_shared<hosttest::PictureBackend::Shared>();
        rt = hosttest::runtimeWithPicture(shared);
        presenter = ps2_present::createFrameInterpPresenter();
        ASSERT_TRUE(ps2_present::ensurePresentShader(presenter));
    }
    void TearDown() override {
        if (texture.id) hl::UnloadTexture(texture);
        ps2_present::releaseGlResources(presenter);
        presenter.reset();
        rt.reset();
        hosttest::WindowTest::TearDown();
    }
    // A new guest vertical blank as UploadFrame sees it.
    void nextVsync() { rt->displayUpload.lastVsync ^= 0x5555; }
    void upload(bool capture = false) {
        UploadFrame(texture, rt.get(), w, h, HostDisplayFilterMode::nearest, &presenter, capture, hash, changed);
    }
    // The texture's pixel at (x, y), drawn 1:1.
    std::array<uint8_t, 3> textureAt(int x, int y) {
        hl::Image shot = frame([&] {
            hl::DrawTexturePro(texture, hl::Rectangle{0, 0, float(texture.width), float(texture.height)},
                               hl::Rectangle{0, 0, float(texture.width), float(texture.height)}, {}, 0, hl::WHITE);
        });
        const uint8_t* p = px(shot, x, y);
        std::array<uint8_t, 3> out{p[0], p[1], p[2]};
        hl::UnloadImage(shot);
        return out;
    }
    std::shared_ptr<hosttest::PictureBackend::Shared> shared;
    std::unique_ptr<PS2Runtime> rt;
    ps2_present::PresenterPtr presenter;
    hl::Texture texture{};
    uint32_t w = 0, h = 0;
    uint64_t hash = 0;
    bool changed = true;
};

TEST_F(FrameUploadWindow, PlaceholderThenPictureOncePerVerticalBlank) {
    // The host loop starts with a blank 640x448 texture: that is no picture to keep.
    hl::Image blank = hl::GenImageColor(640, 448, hl::Color{0, 0, 0, 0});
    texture = hl::LoadTextureFromImage(blank);
    hl::UnloadImage(blank);
    upload();  // nothing displayed yet
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 448u);
    EXPECT_FALSE(changed);
    ASSERT_NE(texture.id, 0u);
    EXPECT_EQ(texture.width, 640);
    EXPECT_EQ((textureAt(5, 5)), (std::array<uint8_t, 3>{255, 0, 255}));
    const uint32_t captures = shared->captures.load();

    shared->set(hosttest::makePicture(200, 100, [](uint32_t, uint32_t) { return 0xFF00C800u; }), 200, 100);
    upload();  // same vertical blank: the recorded size only, no readback
    EXPECT_EQ(shared->captures.load(), captures);
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(texture.width, 640);

    presenter->hasCapture = true;
    nextVsync();
    upload();
    EXPECT_EQ(shared->captures.load(), captures + 1);
    EXPECT_TRUE(changed);
    EXPECT_EQ(w, 200u);
    EXPECT_EQ(h, 100u);
    EXPECT_EQ(texture.width, 200);  // re-created at the new size...
    EXPECT_FALSE(presenter->hasCapture);  // ...and the presenter's history reset
    EXPECT_EQ((textureAt(10, 10)), (std::array<uint8_t, 3>{0, 200, 0}));

    nextVsync();
    upload(true);  // the same picture again: uploaded, but not new, and not captured
    EXPECT_FALSE(changed);
    EXPECT_FALSE(ps2_present::hasCapturedFrame(presenter, 200, 100));

    shared->set(hosttest::makePicture(200, 100, [](uint32_t, uint32_t) { return 0xFF0000C8u; }), 200, 100);
    nextVsync();
    upload(true);  // a new picture of the same size: the old one is kept for interpolation
    EXPECT_TRUE(changed);
    EXPECT_TRUE(ps2_present::hasCapturedFrame(presenter, 200, 100));
    EXPECT_EQ((textureAt(10, 10)), (std::array<uint8_t, 3>{200, 0, 0}));
}

TEST_F(FrameUploadWindow, OversizedPicturesAreNoPicture) {
    for (auto [pw, ph] : {std::pair<uint32_t, uint32_t>{8193, 100}, {100, 4097}}) {
        shared->set(std::vector<uint8_t>(size_t(pw) * ph * 4, 0x40), pw, ph);
        nextVsync();
        upload();
        EXPECT_EQ(w, 640u);
        EXPECT_EQ(h, 448u);
        EXPECT_EQ(texture.width, 640);
        EXPECT_EQ((textureAt(3, 3)), (std::array<uint8_t, 3>{255, 0, 255}));
    }
    // A real 640x448 picture, then no picture: the texture keeps the last picture.
    shared->set(hosttest::makePicture(640, 448, [](uint32_t, uint32_t) { return 0xFF303030u; }), 640, 448);
    nextVsync();
    upload();
    const unsigned id = texture.id;
    shared->set({}, 0, 0);
    nextVsync();
    upload();
    EXPECT_EQ(texture.id, id);
    EXPECT_EQ((textureAt(3, 3)), (std::array<uint8_t, 3>{0x30, 0x30, 0x30}));
    EXPECT_EQ(w, 640u);
}
