// Host layer: input latch, gamepad numbering, monitor choice and frame deadlines as pure
// functions; font metrics; images and PNG export checked with zlib; SDL audio on the
// dummy and disk drivers; and, with a display (Xvfb), real window drawing read back
// through screen capture.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// LeakSanitizer counts these calls per thread, so each "off" needs a matching "on" from the same
// thread. Allocations made in between are not reported as leaks. In builds without
// AddressSanitizer the pair expands to nothing.
#define HOSTLAYER_LSAN_OFF() __lsan_disable()
#define HOSTLAYER_LSAN_ON() __lsan_enable()
#else
#define HOSTLAYER_LSAN_OFF() ((void)0)
#define HOSTLAYER_LSAN_ON() ((void)0)
#endif

#include "host/layer/host_layer.h"
#include "host/layer/layer_internal.h"
#include "tests/support/test_support.h"

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace hl = hostlayer;
namespace fs = std::filesystem;

namespace {

// The suite name, test name and process id go into the path, so parallel runs and separate tests
// do not overwrite each other's files. It can only be called while a test is running, because
// current_test_info() is null otherwise. An empty LQ_TEST_TMP counts as unset.
fs::path testDir(const std::string& name) {
    const char* base = std::getenv("LQ_TEST_TMP");
    fs::path root = base && *base ? fs::path(base) : fs::temp_directory_path();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = root / ("host_layer_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" +
                           std::to_string(::getpid())) / name;
    fs::create_directories(dir);
    return dir;
}

// A file that cannot be opened gives an empty vector, which decodePngWithZlib then reports as
// "signature".
std::vector<unsigned char> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint32_t be32(const unsigned char* p) {
    // The bytes are widened before the shift. As a plain int, a first byte of 0x80 or more shifted
    // by 24 would not fit.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Minimal PNG reader on zlib (crc32 and inflate): 8-bit RGBA only, all five row filters.
struct DecodedPng {
    // Stays false until the last row is decoded, so any early return leaves a failed result with
    // the reason in error.
    bool ok = false;
    std::string error;
    std::uint32_t width = 0, height = 0;
    std::vector<unsigned char> rgba;
};

// Walks the chunks and collects the compressed data, inflates it in one go, then undoes the row
// filters from top to bottom. It shares no code with the layer's exporter, so a mistake made by
// both the writer and the reader of the layer cannot hide here.
DecodedPng decodePngWithZlib(const std::vector<unsigned char>& file) {
    DecodedPng out;
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (file.size() < 8 || std::memcmp(file.data(), sig, 8) != 0) return out.error = "signature", out;
    std::vector<unsigned char> idat;
    std::size_t pos = 8;
    bool sawEnd = false;
    // Twelve bytes is the smallest chunk: length, type and CRC of 4 bytes each, with no data.
    while (pos + 12 <= file.size()) {
        const std::uint32_t len = be32(&file[pos]);
        // The loop condition guarantees that the subtraction cannot go below zero. Comparing this
        // way round also avoids adding an untested length to pos.
        if (len > file.size() - pos - 12) return out.error = "chunk length", out;
        const unsigned char* type = &file[pos + 4];
        const unsigned char* data = &file[pos + 8];
        const std::uint32_t crc = be32(&file[pos + 8 + len]);
        // The checksum covers the type and the data but not the length field, hence len + 4
        // starting at the type.
        if (crc32(crc32(0, nullptr, 0), type, len + 4) != crc) return out.error = "crc", out;
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (len != 13) return out.error = "IHDR", out;
            out.width = be32(data);
            out.height = be32(data + 4);
            // Accepts bit depth 8, colour type 6 (RGBA) and no interlacing. The row arithmetic
            // below assumes exactly this layout.
            if (data[8] != 8 || data[9] != 6 || data[12] != 0) return out.error = "format", out;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // One zlib stream may be split over several IDAT chunks, so the parts are joined
            // before inflating.
            idat.insert(idat.end(), data, data + len);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            sawEnd = true;
        }
        pos += 12 + len;
    }
    if (!sawEnd || out.width == 0 || out.height == 0) return out.error = "structure", out;
    const std::size_t stride = out.width * 4;
    // Each row has one filter byte in front of its pixels. For the 37x5 image in the export test
    // the stride is 148 and the buffer holds 149 * 5 = 745 bytes.
    std::vector<unsigned char> raw((stride + 1) * out.height);
    uLongf rawLen = raw.size();
    // uncompress also succeeds when the stream ends early, so the length it produced is compared
    // with the expected one.
    if (uncompress(raw.data(), &rawLen, idat.data(), idat.size()) != Z_OK || rawLen != raw.size()) {
        return out.error = "inflate", out;
    }
    out.rgba.assign(stride * out.height, 0);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const unsigned char filter = raw[y * (stride + 1)];
        const unsigned char* src = &raw[y * (stride + 1) + 1];
        unsigned char* dst = &out.rgba[y * stride];
        // The first row has no row above it; the filters then treat those bytes as zero.
        const unsigned char* up = y ? &out.rgba[(y - 1) * stride] : nullptr;
        for (std::size_t x = 0; x < stride; ++x) {
            // a, b and c are the already decoded bytes to the left, above, and above left. Left
            // means four bytes back, the same channel of the previous pixel, and counts as zero
            // for the first pixel in a row.
            const int a = x >= 4 ? dst[x - 4] : 0;
            const int b = up ? up[x] : 0;
            const int c = (up && x >= 4) ? up[x - 4] : 0;
            int pred = 0;
            switch (filter) {
                case 0: pred = 0; break;
                case 1: pred = a; break;
                case 2: pred = b; break;
                // The sum is taken as int and does not wrap at 256: 200 and 100 give 150.
                case 3: pred = (a + b) / 2; break;
                case 4: {
                    // The Paeth filter picks the neighbour closest to a + b - c, with ties going
                    // to a, then b. With a = 10, b = 20, c = 12 the estimate is 18, the distances
                    // are 8, 2 and 6, and b is chosen.
                    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                    break;
                }
                default: out.error = "filter"; return out;
            }
            // The addition is modulo 256, as PNG defines it: 250 plus a prediction of 10 gives 4.
            dst[x] = static_cast<unsigned char>(src[x] + pred);
        }
    }
    out.ok = true;
    return out;
}

// Builds a 44-byte PCM header followed by the samples. The RIFF size is the whole file less its
// first 8 bytes, hence 36 plus the sample bytes. The channel count lands at byte 22, which a test
// below relies on when it patches it.
std::vector<unsigned char> wavImage(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                    const std::vector<unsigned char>& samples) {
    std::vector<unsigned char> w;
    // WAV fields are little-endian, so the low byte goes first, whatever the byte order of the
    // machine.
    auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) w.push_back((v >> (8 * i)) & 0xFF); };
    auto put16 = [&](std::uint16_t v) { w.push_back(v & 0xFF); w.push_back(v >> 8); };
    auto tag = [&](const char* t) { for (int i = 0; i < 4; ++i) w.push_back(static_cast<unsigned char>(t[i])); };
    tag("RIFF"); put32(static_cast<std::uint32_t>(36 + samples.size())); tag("WAVE");
    tag("fmt "); put32(16); put16(1); put16(channels); put32(rate);
    // Bytes per second, then bytes per frame. For 8-bit stereo at 8000 Hz these are 16000 and 2.
    put32(rate * channels * bits / 8); put16(static_cast<std::uint16_t>(channels * bits / 8)); put16(bits);
    tag("data"); put32(static_cast<std::uint32_t>(samples.size()));
    w.insert(w.end(), samples.begin(), samples.end());
    return w;
}

// Runs the predicate about every 2 ms until it is true or the time is up. The predicate may have
// side effects: the window tests draw a frame in it to let pending resize events arrive.
template <typename Pred>
bool waitFor(Pred pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return pred();
}

}  // namespace

// ---------------------------------------------------------------- input latch

TEST(HostLayerButtonLatch, EventSequencesBecomeFrameStates) {
    // Events per frame interval ('P' press, 'R' release), then the states that the poll
    // ending that interval reports: d = down, p = pressed, r = released.
    struct Case {
        const char* name;
        std::vector<std::string> intervals;
        std::vector<std::string> expected;
    };
    // A poll applies at most one queued transition per button, so fast input is spread over later
    // frames. In the re-press case the second interval queues R and P: its poll reports "r", the
    // next one "dp", and the one after that "d".
    const Case cases[] = {
        {"hold", {"P", "", "R", ""}, {"dp", "d", "r", ""}},
        {"tap inside one interval", {"PR", "", ""}, {"dp", "r", ""}},
        {"re-press inside one interval", {"P", "RP", "", ""}, {"dp", "r", "dp", "d"}},
        {"two taps inside one interval", {"PRPR", "", "", "", ""}, {"dp", "r", "dp", "r", ""}},
        {"duplicate press is one press", {"PP", "R", ""}, {"dp", "r", ""}},
        {"release without press", {"R", ""}, {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hl::ButtonLatch<8> latch;
        for (std::size_t i = 0; i < c.intervals.size(); ++i) {
            // Every event goes to code 3, and code 2 is checked after each poll to show that
            // neighbouring buttons keep separate state.
            for (char e : c.intervals[i]) e == 'P' ? latch.onPress(3) : latch.onRelease(3);
            latch.poll();
            std::string got;
            if (latch.down(3)) got += 'd';
            if (latch.pressed(3)) got += 'p';
            if (latch.released(3)) got += 'r';
            EXPECT_EQ(got, c.expected[i]) << "frame " << i;
            EXPECT_FALSE(latch.down(2));
        }
    }
}

// 201 events arrive without a poll. The queue must stay short and must still end with the button
// held, whatever it drops in between.
TEST(HostLayerButtonLatch, FloodIsBoundedAndEndsInThePhysicalState) {
    hl::ButtonLatch<4> latch;
    for (int i = 0; i < 100; ++i) {
        latch.onPress(1);
        latch.onRelease(1);
    }
    latch.onPress(1);  // finally held
    EXPECT_LE(latch.pendingTransitions(1), 5);
    // Eight polls are more than the cap of five, so the queue is empty afterwards at one
    // transition per poll.
    for (int i = 0; i < 8; ++i) latch.poll();
    EXPECT_TRUE(latch.down(1));
    EXPECT_EQ(latch.pendingTransitions(1), 0);
}

TEST(HostLayerButtonLatch, CodesOutsideTheTableAreIgnored) {
    hl::ButtonLatch<hl::MAX_KEYBOARD_KEYS> latch;
    latch.onPress(-1);  // GLFW's unknown key
    // The first index past the end of the table; the last valid one is one less.
    latch.onPress(hl::MAX_KEYBOARD_KEYS);
    latch.onPress(hl::KEY_F12);
    latch.poll();
    EXPECT_FALSE(latch.down(-1));
    EXPECT_FALSE(latch.pressed(hl::MAX_KEYBOARD_KEYS));
    EXPECT_TRUE(latch.pressed(hl::KEY_F12));
    // Pins the numbers themselves. They equal GLFW's key codes, and changing one would break code
    // that stores or passes plain numbers.
    EXPECT_EQ(hl::KEY_F12, 301);
    EXPECT_EQ(hl::KEY_GRAVE, 96);
    EXPECT_EQ(hl::KEY_RIGHT_ALT, 346);
}

// ---------------------------------------------------------------- gamepad numbering

TEST(HostLayerGamepad, GlfwButtonsMapToRaylibNumbers) {
    // The index is the GLFW button and the value the raylib one. 10 and 12, the second triggers,
    // do not appear because GLFW reports those as axes; the next test covers them.
    const int expected[15] = {7, 6, 8, 5, 9, 11, 13, 15, 14, 16, 17, 1, 2, 3, 4};
    for (int b = 0; b < 15; ++b) EXPECT_EQ(hl::MapGlfwGamepadButton(b), expected[b]) << "GLFW button " << b;
    // The first numbers outside GLFW's range on both sides must give UNKNOWN.
    EXPECT_EQ(hl::MapGlfwGamepadButton(-1), hl::GAMEPAD_BUTTON_UNKNOWN);
    EXPECT_EQ(hl::MapGlfwGamepadButton(15), hl::GAMEPAD_BUTTON_UNKNOWN);
}

TEST(HostLayerGamepad, StateMapsButtonsAxesAndTriggerButtons) {
    unsigned char buttons[15] = {};
    buttons[0] = 1;   // A: bottom face
    buttons[11] = 1;  // d-pad up
    // Covers the edge cases of axis input: -2 must be clamped to -1 and NaN must read as 0. The
    // last two axes are the left and right triggers, one just above rest and one clearly pulled.
    float axes[6] = {0.5f, -2.0f, NAN, 0.0f, 0.05f, 0.5f};
    const hl::GamepadFrame f = hl::MapGlfwGamepadState(buttons, axes);
    EXPECT_TRUE(f.buttons[hl::GAMEPAD_BUTTON_RIGHT_FACE_DOWN]);
    EXPECT_TRUE(f.buttons[hl::GAMEPAD_BUTTON_LEFT_FACE_UP]);
    EXPECT_FALSE(f.buttons[hl::GAMEPAD_BUTTON_RIGHT_FACE_UP]);
    EXPECT_FALSE(f.buttons[hl::GAMEPAD_BUTTON_LEFT_TRIGGER_2]);  // 0.05 is within the rest band
    EXPECT_TRUE(f.buttons[hl::GAMEPAD_BUTTON_RIGHT_TRIGGER_2]);
    EXPECT_FLOAT_EQ(f.axes[0], 0.5f);
    EXPECT_FLOAT_EQ(f.axes[1], -1.0f);
    EXPECT_FLOAT_EQ(f.axes[2], 0.0f);
    int pressed = 0;
    for (bool b : f.buttons) pressed += b;
    // Two buttons from the array plus the right trigger. The count catches any extra button that
    // the checks by name would miss.
    EXPECT_EQ(pressed, 3);
}

// ---------------------------------------------------------------- monitors and pacing

TEST(HostLayerMonitors, WindowCentrePicksTheMonitor) {
    // Two monitors side by side that meet at x = 1920, so the two windows near that edge differ
    // only in which side their centre falls on.
    const hl::Rectangle monitors[2] = {{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
    struct Case { hl::Rectangle window; int expected; };
    const Case cases[] = {
        {{100, 100, 960, 720}, 0},
        {{1500, 100, 960, 720}, 1},   // centre at x 1980
        {{1400, 100, 960, 720}, 0},   // centre at x 1880
        {{5000, 200, 800, 600}, 1},   // off every monitor, nearest on the right
        {{-3000, 200, 800, 600}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(hl::PickMonitorForWindow(monitors, 2, c.window), c.expected);
    // With no monitors the answer is index 0, so a caller cannot take the result as proof that a
    // monitor exists.
    EXPECT_EQ(hl::PickMonitorForWindow(nullptr, 0, hl::Rectangle{}), 0);
}

TEST(HostLayerPacing, DeadlinesAdvanceByPeriodAndRestartWhenLate) {
    // All four values share one time unit. A previous deadline of 0 means that no frame has been
    // paced yet, and a period of 0 means no limit.
    struct Case { std::int64_t previous, now, period, expected; };
    const Case cases[] = {
        {0, 1000, 100, 1100},     // first frame
        {1000, 1050, 100, 1100},  // on time: wait for the next slot
        {1000, 1100, 100, 1100},  // exactly on the deadline
        {1000, 1150, 100, 1150},  // late: no wait, the grid restarts here
        {1000, 5000, 100, 5000},
        {1000, 1050, 0, 1050},    // no limit
    };
    for (const Case& c : cases) {
        // The usual result is previous + period. Once that moment has passed, the result is now,
        // so a long stall is not followed by a burst of short frames to catch up: 1000 + 100 is
        // far behind 5000, and 5000 becomes the new base.
        EXPECT_EQ(hl::NextFrameDeadline(c.previous, c.now, c.period), c.expected)
            << c.previous << " " << c.now << " " << c.period;
    }
}

// ---------------------------------------------------------------- font metrics

TEST(HostLayerFont, MeasureTextScalesWithSizeAndCleansInput) {
    // 10 is the font's native size, the base for the comparisons below.
    const int w10 = hl::MeasureText("PAUSED", 10);
    EXPECT_GT(w10, 20);
    // Exact doubling holds for whole multiples of the native size; the other checks compare two
    // texts at the same size instead.
    EXPECT_EQ(hl::MeasureText("PAUSED", 20), 2 * w10);
    EXPECT_EQ(hl::MeasureText("PAUSED", 4), w10);  // sizes below the native size draw at it
    EXPECT_GT(hl::MeasureText("Wide text", 17), hl::MeasureText("Wide", 17));
    EXPECT_EQ(hl::MeasureText("", 17), 0);
    EXPECT_EQ(hl::MeasureText(nullptr, 17), 0);
    // Non-ASCII bytes measure as one replacement glyph per character.
    EXPECT_EQ(hl::MeasureText("caf\xC3\xA9", 16), hl::MeasureText("caf?", 16));
    // Both bytes are ASCII but have no visible glyph, and each one is replaced separately.
    EXPECT_EQ(hl::MeasureText("\x01\x7F", 16), hl::MeasureText("??", 16));
    // Several lines: the widest counts.
    EXPECT_EQ(hl::MeasureText("ab\nabcdef\nabc", 13), hl::MeasureText("abcdef", 13));
}

// ---------------------------------------------------------------- images

TEST(HostLayerImages, PngExportDecodesWithZlib) {
    // Writes an image with the layer, reads it with the independent decoder, then loads it again
    // with the layer. Both results must match the source byte for byte.
    const fs::path dir = testDir("png");
    hl::Image image = hl::GenImageColor(37, 5, hl::Color{10, 20, 30, 255});
    ASSERT_NE(image.data, nullptr);
    auto* px = static_cast<unsigned char*>(image.data);
    for (int x = 0; x < 37; ++x) {  // a gradient row exercises the row filters
        // Writes red and alpha of row 2. x * 7 reaches 252 at most and 255 - x stays at 219 or
        // more, so neither value wraps, and the varying alpha shows that transparency survives.
        px[(2 * 37 + x) * 4 + 0] = static_cast<unsigned char>(x * 7);
        px[(2 * 37 + x) * 4 + 3] = static_cast<unsigned char>(255 - x);
    }
    // The upper-case extension is deliberate: the file type must be recognised regardless of case.
    const fs::path file = dir / "shot.PNG";
    ASSERT_TRUE(hl::ExportImage(image, file.c_str()));
    const DecodedPng png = decodePngWithZlib(readFile(file));
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.width, 37u);
    EXPECT_EQ(png.height, 5u);
    ASSERT_EQ(png.rgba.size(), std::size_t(37 * 5 * 4));
    EXPECT_EQ(0, std::memcmp(png.rgba.data(), image.data, png.rgba.size()));

    hl::Image back = hl::LoadImage(file.c_str());
    ASSERT_NE(back.data, nullptr);
    EXPECT_EQ(back.width, 37);
    EXPECT_EQ(back.format, hl::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8);
    EXPECT_EQ(0, std::memcmp(back.data, image.data, png.rgba.size()));
    hl::UnloadImage(back);
    hl::UnloadImage(image);
}

TEST(HostLayerImages, ExportRefusesBadInput) {
    const fs::path dir = testDir("bad");
    hl::Image image = hl::GenImageColor(4, 4, hl::WHITE);
    EXPECT_FALSE(hl::ExportImage(image, nullptr));
    EXPECT_FALSE(hl::ExportImage(image, ""));
    EXPECT_FALSE(hl::ExportImage(image, (dir / "x.gif").c_str()));
    // The exporter must not create missing directories.
    EXPECT_FALSE(hl::ExportImage(image, (dir / "missing" / "x.png").c_str()));
    // A copy of the struct shares the pixel pointer with image. Only image is unloaded at the end;
    // unloading the copies too would free the same memory twice.
    hl::Image empty = image;
    empty.width = 0;
    EXPECT_FALSE(hl::ExportImage(empty, (dir / "e.png").c_str()));
    hl::Image noData{nullptr, 4, 4, 1, hl::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8};
    EXPECT_FALSE(hl::ExportImage(noData, (dir / "n.png").c_str()));
    hl::Image odd = image;
    odd.format = 99;
    EXPECT_FALSE(hl::ExportImage(odd, (dir / "o.png").c_str()));
    EXPECT_EQ(hl::GenImageColor(0, 10, hl::WHITE).data, nullptr);
    // 65536 * 65536 pixels is 2^32, which wraps to 0 in 32-bit arithmetic. The request must fail
    // rather than return a tiny buffer with huge dimensions.
    EXPECT_EQ(hl::GenImageColor(1 << 16, 1 << 16, hl::WHITE).data, nullptr);
    hl::UnloadImage(image);
}

TEST(HostLayerImages, LoadRejectsBrokenFilesAndConvertsFormats) {
    const fs::path dir = testDir("load");
    hl::Image image = hl::GenImageColor(8, 8, hl::Color{200, 100, 50, 255});
    const fs::path good = dir / "good.png";
    ASSERT_TRUE(hl::ExportImage(image, good.c_str()));
    std::vector<unsigned char> bytes = readFile(good);
    {
        // 40 bytes hold the 8-byte signature, the 25-byte IHDR chunk and 7 bytes of the next
        // chunk, so the header is valid but the pixel data is gone. The temporary stream closes at
        // the end of the statement, which puts the bytes on disk before they are loaded.
        std::ofstream(dir / "cut.png", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 40);
        std::ofstream(dir / "junk.png", std::ios::binary) << "not an image at all";
    }
    for (const char* name : {"cut.png", "junk.png", "absent.png"}) {
        hl::Image bad = hl::LoadImage((dir / name).c_str());
        EXPECT_EQ(bad.data, nullptr) << name;
        EXPECT_EQ(bad.width, 0) << name;
    }
    EXPECT_EQ(hl::LoadImage(nullptr).data, nullptr);

    // The conversion changes the image in place, so the data pointer is read again from the struct
    // after each call and not kept across it.
    hl::ImageFormat(&image, hl::PIXELFORMAT_UNCOMPRESSED_GRAYSCALE);
    EXPECT_EQ(image.format, hl::PIXELFORMAT_UNCOMPRESSED_GRAYSCALE);
    // Weighted luma in integers, with 500 added for rounding: (59800 + 58700 + 5700 + 500) / 1000
    // = 124.
    EXPECT_EQ(static_cast<unsigned char*>(image.data)[0], (200 * 299 + 100 * 587 + 50 * 114 + 500) / 1000);
    hl::ImageFormat(&image, hl::PIXELFORMAT_UNCOMPRESSED_R8G8B8A8);
    const auto* p = static_cast<unsigned char*>(image.data);
    // The colour is lost after the trip through grayscale: the channels are equal and alpha comes
    // back opaque.
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(p[3], 255);
    hl::UnloadImage(image);
}

// ---------------------------------------------------------------- audio

class HostLayerAudio : public ::testing::Test {
protected:
    // Opens the device on the named SDL driver. Tests call it themselves instead of getting it
    // from SetUp, because one test needs the state without a device.
    void open(const char* driver) {
        // SDL reads this variable when its audio part starts, so it has to be set before
        // InitAudioDevice.
        setenv("SDL_AUDIODRIVER", driver, 1);
        // SDL's start-up may open a D-Bus connection whose library keeps a buffer for the
        // process lifetime; that one allocation is not ours to free.
        HOSTLAYER_LSAN_OFF();
        hl::InitAudioDevice();
        HOSTLAYER_LSAN_ON();
        if (!hl::IsAudioDeviceReady()) GTEST_SKIP() << "SDL audio driver '" << driver << "' not available";
    }
    // Runs after failed assertions too. The buffer size and the master volume are global to the
    // layer, so they are reset here to keep one test from affecting the next. Closing must also
    // work with no open device, since one test never opens it and another closes it itself.
    void TearDown() override {
        hl::CloseAudioDevice();
        hl::SetAudioStreamBufferSizeDefault(0);
        hl::SetMasterVolume(1.0f);
    }
};

TEST_F(HostLayerAudio, NothingLoadsWithoutADevice) {
    ASSERT_FALSE(hl::IsAudioDeviceReady());
    // Loading without a device gives a stream with a null buffer, and the calls below must all
    // accept such a stream.
    hl::AudioStream stream = hl::LoadAudioStream(48000, 16, 2);
    EXPECT_EQ(stream.buffer, nullptr);
    EXPECT_FALSE(hl::IsAudioStreamProcessed(stream));
    const std::int16_t frames[4] = {};
    hl::UpdateAudioStream(stream, frames, 2);  // harmless
    hl::PlayAudioStream(stream);
    hl::UnloadAudioStream(stream);
}

TEST_F(HostLayerAudio, StreamRefillCycleOnTheDummyDriver) {
    open("dummy");
    // The size is picked up when a stream is loaded. It can therefore be reset right after
    // loading, and the stream keeps its 1024 frames.
    hl::SetAudioStreamBufferSizeDefault(1024);
    hl::AudioStream stream = hl::LoadAudioStream(48000, 16, 2);
    hl::SetAudioStreamBufferSizeDefault(0);
    ASSERT_NE(stream.buffer, nullptr);
    EXPECT_TRUE(hl::IsAudioStreamProcessed(stream));
    // The samples are interleaved, so 1024 stereo frames need 2048 values.
    std::vector<std::int16_t> block(1024 * 2, 1000);
    // The stream has two sub-buffers of 1024 frames. "Processed" means that at least one of them
    // is free, so it turns false only after the second update.
    hl::UpdateAudioStream(stream, block.data(), 1024);
    EXPECT_TRUE(hl::IsAudioStreamProcessed(stream));  // the second sub-buffer is still free
    hl::UpdateAudioStream(stream, block.data(), 1024);
    EXPECT_FALSE(hl::IsAudioStreamProcessed(stream));
    // One frame more than a sub-buffer holds.
    std::vector<std::int16_t> tooMany(1025 * 2, 0);
    hl::UpdateAudioStream(stream, tooMany.data(), 1025);  // refused, nothing changes
    EXPECT_FALSE(hl::IsAudioStreamProcessed(stream));

    hl::PlayAudioStream(stream);
    EXPECT_TRUE(hl::IsAudioStreamPlaying(stream));
    // 1024 frames last about 21 ms at 48 kHz.
    EXPECT_TRUE(waitFor([&] { return hl::IsAudioStreamProcessed(stream); }, 2000));
    int refills = 0;
    for (int i = 0; i < 5; ++i) {
        // The normal streaming loop: wait for a free sub-buffer, then fill it. Without the wait,
        // the update would find both sub-buffers still in use.
        if (waitFor([&] { return hl::IsAudioStreamProcessed(stream); }, 2000)) {
            hl::UpdateAudioStream(stream, block.data(), 1024);
            ++refills;
        }
    }
    EXPECT_EQ(refills, 5);
    hl::StopAudioStream(stream);
    EXPECT_FALSE(hl::IsAudioStreamPlaying(stream));
    // Stopping frees both sub-buffers at once, without waiting for the queued sound to play out.
    EXPECT_TRUE(hl::IsAudioStreamProcessed(stream));
    hl::UnloadAudioStream(stream);
}

TEST_F(HostLayerAudio, MasterVolumeIsClamped) {
    open("dummy");
    // Values outside 0 to 1 go to the nearest limit. NaN compares false with everything, so it
    // needs a defined result, which is silence.
    const struct { float in, out; } cases[] = {{0.5f, 0.5f}, {-1.0f, 0.0f}, {7.0f, 1.0f}, {NAN, 0.0f}};
    for (const auto& c : cases) {
        hl::SetMasterVolume(c.in);
        EXPECT_FLOAT_EQ(hl::GetMasterVolume(), c.out);
    }
}

TEST_F(HostLayerAudio, WavesDecodeThroughSdlAndPlayOnce) {
    open("dummy");
    // 16-bit mono at 22050 Hz: 2205 frames = 0.1 s.
    std::vector<unsigned char> pcm16;
    for (int i = 0; i < 2205; ++i) {
        // The ramp ends at 22040, inside the 16-bit range, and makes each sample tell its own
        // position: sample 100 must be 1000.
        const std::int16_t v = static_cast<std::int16_t>(i * 10);
        pcm16.push_back(v & 0xFF);
        pcm16.push_back((v >> 8) & 0xFF);
    }
    const std::vector<unsigned char> wav16 = wavImage(1, 22050, 16, pcm16);
    hl::Wave wave = hl::LoadWaveFromMemory(".WAV", wav16.data(), static_cast<int>(wav16.size()));
    ASSERT_EQ(wave.frameCount, 2205u);
    EXPECT_EQ(wave.sampleRate, 22050u);
    EXPECT_EQ(wave.channels, 1u);
    EXPECT_EQ(static_cast<std::int16_t*>(wave.data)[100], 1000);

    // 8-bit stereo comes back as 16-bit.
    const std::vector<unsigned char> wav8 = wavImage(2, 8000, 8, std::vector<unsigned char>(400, 192));
    hl::Wave wave8 = hl::LoadWaveFromMemory(".wav", wav8.data(), static_cast<int>(wav8.size()));
    EXPECT_EQ(wave8.frameCount, 200u);
    EXPECT_EQ(wave8.sampleSize, 16u);
    ASSERT_NE(wave8.data, nullptr);
    // 8-bit WAV samples are unsigned with silence at 128, so 192 is 64 steps up, or 64 * 256 =
    // 16384 in 16 bits. The tolerance of 2 leaves room for rounding in the conversion.
    EXPECT_NEAR(static_cast<std::int16_t*>(wave8.data)[0], 64 * 256, 2);
    hl::UnloadWave(wave8);

    // Broken images decode to nothing.
    std::vector<unsigned char> cut(wav16.begin(), wav16.begin() + 30);
    EXPECT_EQ(hl::LoadWaveFromMemory(".wav", cut.data(), static_cast<int>(cut.size())).frameCount, 0u);
    std::vector<unsigned char> lying = wav16;
    // Bytes 22 and 23 are the channel count in the header that wavImage writes.
    lying[22] = 0;  // zero channels
    lying[23] = 0;
    EXPECT_EQ(hl::LoadWaveFromMemory(".wav", lying.data(), static_cast<int>(lying.size())).frameCount, 0u);
    // The extension decides the format, so valid WAV bytes under another extension are refused.
    EXPECT_EQ(hl::LoadWaveFromMemory(".ogg", wav16.data(), static_cast<int>(wav16.size())).frameCount, 0u);
    EXPECT_EQ(hl::LoadWaveFromMemory(".wav", nullptr, 10).frameCount, 0u);

    hl::Sound sound = hl::LoadSoundFromWave(wave);
    // The wave is freed before the sound plays, so the sound has to hold its own copy of the
    // samples.
    hl::UnloadWave(wave);
    ASSERT_NE(sound.stream.buffer, nullptr);
    EXPECT_EQ(sound.frameCount, 2205u);
    EXPECT_FALSE(hl::IsSoundPlaying(sound));
    // Double pitch plays the 2205 frames at 44100 per second, which is 0.05 s.
    hl::SetSoundPitch(sound, 2.0f);  // 0.05 s
    hl::PlaySound(sound);
    EXPECT_TRUE(hl::IsSoundPlaying(sound));
    EXPECT_TRUE(waitFor([&] { return !hl::IsSoundPlaying(sound); }, 2000));
    hl::PlaySound(sound);  // plays again from the start
    EXPECT_TRUE(hl::IsSoundPlaying(sound));
    hl::StopSound(sound);
    EXPECT_FALSE(hl::IsSoundPlaying(sound));
    hl::UnloadSound(sound);
}

// Sends the mix to a file, which allows the actual output level to be checked.
TEST_F(HostLayerAudio, DiskDriverReceivesTheMixedLevel) {
    const fs::path out = testDir("disk") / "out.raw";
    // The path and the delay must be in the environment before the device opens. The delay of 1 ms
    // keeps the driver from pacing its writes in real time.
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "1", 1);
    open("disk");
    hl::SetMasterVolume(0.5f);
    hl::SetAudioStreamBufferSizeDefault(4096);
    hl::AudioStream stream = hl::LoadAudioStream(48000, 16, 2);
    ASSERT_NE(stream.buffer, nullptr);
    std::vector<std::int16_t> block(4096 * 2, 16384);  // 0.5 full scale
    // Both sub-buffers are filled before playing. When the wait below sees one of them free, at
    // least 4096 frames have gone through the mixer.
    hl::UpdateAudioStream(stream, block.data(), 4096);
    hl::UpdateAudioStream(stream, block.data(), 4096);
    hl::PlayAudioStream(stream);
    EXPECT_TRUE(waitFor([&] { return hl::IsAudioStreamProcessed(stream); }, 3000));
    hl::StopAudioStream(stream);
    hl::UnloadAudioStream(stream);
    // Closing the device finishes the file, so it must happen before the file is read. TearDown
    // closes it again without harm.
    hl::CloseAudioDevice();
    // The disk driver writes the device format we asked for: 32-bit float stereo.
    const std::vector<unsigned char> bytes = readFile(out);
    // One sub-buffer of output: 4096 frames of two channels at 4 bytes each, or 32768 bytes.
    ASSERT_GE(bytes.size(), 4096u * 8);
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    int atLevel = 0;
    // 16384 / 32768 = 0.5, times the master volume of 0.5, gives 0.25. Silence before and after
    // the block does not match and is simply not counted.
    for (float v : samples) atLevel += std::fabs(v - 0.25f) < 1e-4f;
    EXPECT_GE(atLevel, 4096 * 2);
}

// ---------------------------------------------------------------- window (needs a display)

// Real X input, loaded at run time so nothing extra links. Keys and buttons are sent to
// the window itself (immune to focus changes by windows of tests running alongside);
// pointer motion goes through the XTEST extension, since the layer reads the pointer.
class XTest {
public:
    // Looks up each function by name and connects only when all of them were found. A missing
    // library, symbol or server leaves display_ null, so callers must check ok() before sending
    // input.
    XTest() {
        x11_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        xtst_ = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!x11_ || !xtst_) return;
        open_ = reinterpret_cast<void* (*)(const char*)>(dlsym(x11_, "XOpenDisplay"));
        close_ = reinterpret_cast<int (*)(void*)>(dlsym(x11_, "XCloseDisplay"));
        sync_ = reinterpret_cast<int (*)(void*, int)>(dlsym(x11_, "XSync"));
        keycode_ = reinterpret_cast<unsigned char (*)(void*, unsigned long)>(dlsym(x11_, "XKeysymToKeycode"));
        send_ = reinterpret_cast<int (*)(void*, Window, int, long, XEvent*)>(dlsym(x11_, "XSendEvent"));
        root_ = reinterpret_cast<Window (*)(void*)>(dlsym(x11_, "XDefaultRootWindow"));
        motion_ = reinterpret_cast<int (*)(void*, int, int, int, unsigned long)>(dlsym(xtst_, "XTestFakeMotionEvent"));
        // A null name makes Xlib use the DISPLAY variable as it is at this moment.
        if (open_ && close_ && sync_ && keycode_ && send_ && root_ && motion_) display_ = open_(nullptr);
    }
    // The connection closes first because close_ points into libX11, and the libraries are
    // unloaded in the reverse order of loading.
    ~XTest() {
        if (display_) close_(display_);
        if (xtst_) dlclose(xtst_);
        if (x11_) dlclose(x11_);
    }
    bool ok() const { return display_ != nullptr; }
    // Must be called before key() or button(), which send to this window.
    void target(Window w) { target_ = w; }
    void key(unsigned long keysym, bool down) {
        XEvent e{};
        e.xkey.type = down ? KeyPress : KeyRelease;
        e.xkey.window = target_;
        e.xkey.root = root_(display_);
        // The time grows with every event, so a press and its release never carry the same stamp.
        e.xkey.time = ++time_;
        // Any point inside the window will do; the event only has to look plausible.
        e.xkey.x = e.xkey.y = 10;
        e.xkey.keycode = keycode_(display_, keysym);
        e.xkey.same_screen = True;
        // With an empty event mask the server delivers the event to the client that created the
        // window, whatever that client selected and wherever the focus is.
        send_(display_, target_, False, 0, &e);
    }
    void button(unsigned b, bool down) {
        XEvent e{};
        e.xbutton.type = down ? ButtonPress : ButtonRelease;
        e.xbutton.window = target_;
        e.xbutton.root = root_(display_);
        e.xbutton.time = ++time_;
        e.xbutton.x = e.xbutton.y = 10;
        e.xbutton.button = b;
        e.xbutton.same_screen = True;
        send_(display_, target_, False, 0, &e);
    }
    // Takes coordinates of the whole screen, not of the window. -1 means the screen the pointer is
    // on, and 0 means no delay.
    void moveTo(int x, int y) { motion_(display_, -1, x, y, 0); }
    // Makes the server process the fake events before the window polls.
    void flush() {
        sync_(display_, 0);
        // The sync covers this connection only. The window's events travel over another one, and
        // the pause gives them time to arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }

private:
    void* x11_ = nullptr;
    void* xtst_ = nullptr;
    // Non-null only when every function pointer below is set as well, so this one check covers
    // them all.
    void* display_ = nullptr;
    void* (*open_)(const char*) = nullptr;
    int (*close_)(void*) = nullptr;
    int (*sync_)(void*, int) = nullptr;
    unsigned char (*keycode_)(void*, unsigned long) = nullptr;
    int (*send_)(void*, Window, int, long, XEvent*) = nullptr;
    Window (*root_)(void*) = nullptr;
    int (*motion_)(void*, int, int, int, unsigned long) = nullptr;
    Window target_ = 0;
    unsigned long time_ = 1000;
};

class HostLayerWindow : public ::testing::Test {
protected:
    static constexpr int kW = 320;
    static constexpr int kH = 240;
    // Xvfb resets itself whenever its last client leaves, and a window opened during
    // the reset fails; one connection held for the whole suite keeps it up.
    static void SetUpTestSuite() {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return;
        for (int attempt = 0; attempt < 50; ++attempt) {  // the server may be mid-reset
            // The connection is made in the constructor, so every attempt needs a new object.
            // Fifty attempts with 50 ms pauses wait at least 2.5 s; if all fail, keeper_ stays
            // null and SetUp decides about skipping.
            keeper_ = new XTest;
            if (keeper_->ok()) return;
            delete keeper_;
            keeper_ = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    static void TearDownTestSuite() {
        delete keeper_;
        keeper_ = nullptr;
    }
    static inline XTest* keeper_ = nullptr;
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no DISPLAY";
        hl::SetTraceLogLevel(hl::LOG_ERROR);
        // The flags apply to the next window created, so they must be set before InitWindow.
        hl::SetConfigFlags(hl::FLAG_WINDOW_RESIZABLE);
        // Mesa's drivers keep allocations past their unload, which the leak checker
        // cannot attribute; allocations made while the window lives are not tracked.
        HOSTLAYER_LSAN_OFF();
        // Set before the readiness check below, because TearDown also runs after a skip and must
        // turn the leak checker back on exactly when it was turned off.
        lsanOff_ = true;
        hl::InitWindow(kW, kH, "host layer test");
        if (!hl::IsWindowReady()) GTEST_SKIP() << "no GL 3.3 window on this display";
        // Turns off closing by key, so that Escape can be tested as an ordinary key.
        hl::SetExitKey(hl::KEY_NULL);
    }
    void TearDown() override {
        hl::CloseWindow();
        if (lsanOff_) HOSTLAYER_LSAN_ON();
    }
    bool lsanOff_ = false;

    // Draws one frame with `draw`, captures it before the swap, and returns the capture.
    template <typename F>
    hl::Image frame(F draw) {
        hl::BeginDrawing();
        // The black background lets tests read 0, 0, 0 wherever nothing was drawn.
        hl::ClearBackground(hl::BLACK);
        draw();
        hl::Image shot = hl::LoadImageFromScreen();
        hl::EndDrawing();
        // The caller owns the capture and has to unload it.
        return shot;
    }
    // Expects 4 bytes per pixel and a point inside the image, with y counted from the top. In a
    // 320-pixel-wide capture, (10, 5) is at byte (5 * 320 + 10) * 4 = 6440.
    static hl::Color at(const hl::Image& img, int x, int y) {
        const auto* p = static_cast<const unsigned char*>(img.data) + (static_cast<std::size_t>(y) * img.width + x) * 4;
        return hl::Color{p[0], p[1], p[2], p[3]};
    }
};

// Pointer motion through XTEST goes to whatever window lies under the pointer, so the
// input tests take an X server of their own: windows of tests running beside them on
// the shared display could sit there.
class HostLayerPrivateWindow : public HostLayerWindow {
protected:
    void SetUp() override {
        // The base SetUp reads DISPLAY and opens the window, so the private server has to be
        // running first.
        if (!server_.startAsDisplay()) GTEST_SKIP() << "cannot start a private Xvfb";
        HostLayerWindow::SetUp();
    }
    // TearDown closes the window before this member stops its server.
    lqtest::PrivateXvfb server_;
};

// Allows 2 steps per channel for rounding in the GPU and ignores alpha. A macro reports the line
// of the failing check, but it evaluates c several times, so the argument must have no side
// effects.
#define EXPECT_COLOR(c, R, G, B) \
    EXPECT_TRUE(std::abs((c).r - (R)) <= 2 && std::abs((c).g - (G)) <= 2 && std::abs((c).b - (B)) <= 2) \
        << "got " << int((c).r) << "," << int((c).g) << "," << int((c).b)

TEST_F(HostLayerWindow, RectangleReadsBackTopDown) {
    EXPECT_EQ(hl::GetScreenWidth(), kW);
    EXPECT_EQ(hl::GetScreenHeight(), kH);
    hl::Image shot = frame([] {
        // Covers x 10 to 49 and y 5 to 24. The checks below take both corners and the first pixel
        // beyond the right, bottom and left edges, which catches off-by-one errors and an
        // upside-down capture.
        hl::DrawRectangle(10, 5, 40, 20, hl::Color{255, 0, 0, 255});
        hl::DrawRectangleRec(hl::Rectangle{100, 100, 10, 10}, hl::Color{0, 0, 255, 128});
    });
    ASSERT_NE(shot.data, nullptr);
    // The capture is in framebuffer pixels, which can differ from the window size on scaled
    // displays.
    ASSERT_EQ(shot.width, hl::GetRenderWidth());
    ASSERT_EQ(shot.height, hl::GetRenderHeight());
    EXPECT_COLOR(at(shot, 10, 5), 255, 0, 0);
    EXPECT_COLOR(at(shot, 49, 24), 255, 0, 0);
    EXPECT_COLOR(at(shot, 50, 24), 0, 0, 0);
    EXPECT_COLOR(at(shot, 49, 25), 0, 0, 0);
    EXPECT_COLOR(at(shot, 9, 5), 0, 0, 0);
    EXPECT_COLOR(at(shot, 105, 105), 0, 0, 128);  // alpha blending over black
    EXPECT_EQ(at(shot, 105, 105).a, 255);          // captures are opaque
    hl::UnloadImage(shot);
}

TEST_F(HostLayerWindow, TexturesDrawScaledFlippedAndFiltered) {
    hl::Image img = hl::GenImageColor(2, 1, hl::Color{255, 0, 0, 255});
    auto* px = static_cast<unsigned char*>(img.data);
    px[4] = 0; px[5] = 255; px[6] = 0;  // right texel green
    hl::Texture tex = hl::LoadTextureFromImage(img);
    // The pixels were uploaded by the call above, so the image is no longer needed.
    hl::UnloadImage(img);
    ASSERT_NE(tex.id, 0u);
    EXPECT_EQ(tex.width, 2);
    const hl::Rectangle src{0, 0, 2, 1};
    hl::Image shot = frame([&] {
        // Each of the two texels covers 50 pixels, so the colour changes between x = 49 and x =
        // 50.
        hl::DrawTexturePro(tex, src, hl::Rectangle{0, 0, 100, 50}, hl::Vector2{}, 0.0f, hl::WHITE);
        // A negative source width mirrors the picture horizontally without moving the target
        // rectangle.
        hl::DrawTexturePro(tex, hl::Rectangle{0, 0, -2, 1}, hl::Rectangle{0, 100, 100, 50}, hl::Vector2{}, 0.0f,
                           hl::WHITE);
    });
    ASSERT_NE(shot.data, nullptr);
    EXPECT_COLOR(at(shot, 10, 25), 255, 0, 0);
    EXPECT_COLOR(at(shot, 49, 25), 255, 0, 0);  // point sampling: a hard edge
    EXPECT_COLOR(at(shot, 50, 25), 0, 255, 0);
    EXPECT_COLOR(at(shot, 10, 125), 0, 255, 0);  // mirrored
    EXPECT_COLOR(at(shot, 90, 125), 255, 0, 0);
    hl::UnloadImage(shot);

    hl::SetTextureFilter(tex, hl::TEXTURE_FILTER_BILINEAR);
    // With clamping, the filter does not mix in the colour from the opposite edge of the texture.
    hl::SetTextureWrap(tex, hl::TEXTURE_WRAP_CLAMP);
    shot = frame([&] { hl::DrawTexturePro(tex, src, hl::Rectangle{0, 0, 100, 50}, hl::Vector2{}, 0.0f, hl::WHITE); });
    // The centre of this pixel is at 50.5 of 100, almost midway between the texel centres, which
    // gives about 125 red and 130 green. The limit of 60 leaves plenty of room for drivers.
    const hl::Color mid = at(shot, 50, 25);
    EXPECT_GT(mid.r, 60);  // a blend of both texels at the centre
    EXPECT_GT(mid.g, 60);
    hl::UnloadImage(shot);

    // UpdateTexture replaces the whole picture.
    const unsigned char blue[8] = {0, 0, 255, 255, 0, 0, 255, 255};
    hl::UpdateTexture(tex, blue);
    shot = frame([&] { hl::DrawTexturePro(tex, src, hl::Rectangle{0, 0, 100, 50}, hl::Vector2{}, 0.0f, hl::WHITE); });
    EXPECT_COLOR(at(shot, 10, 25), 0, 0, 255);
    hl::UnloadImage(shot);
    hl::UnloadTexture(tex);
}

TEST_F(HostLayerWindow, ScissorCameraAndCustomBlend) {
    hl::Image shot = frame([] {
        hl::BeginScissorMode(20, 30, 10, 10);
        // Fills the whole window, but only x 20 to 29 and y 30 to 39 may change.
        hl::DrawRectangle(0, 0, kW, kH, hl::Color{255, 255, 0, 255});
        hl::EndScissorMode();
        hl::Camera2D cam;
        // With the other camera fields at their defaults, a point is just doubled: 50 becomes 100,
        // and the end at 60 becomes 120.
        cam.zoom = 2.0f;
        hl::BeginMode2D(cam);
        hl::DrawRectangle(50, 50, 10, 10, hl::Color{0, 255, 0, 255});  // lands on 100..119
        hl::EndMode2D();
        hl::DrawRectangle(200, 200, 10, 10, hl::Color{255, 255, 255, 255});
        // Source times one plus target times zero means that the new colour replaces the old. The
        // factors must be set before the custom mode begins.
        hl::rlSetBlendFactors(hl::RL_ONE, hl::RL_ZERO, hl::RL_FUNC_ADD);
        hl::BeginBlendMode(hl::BLEND_CUSTOM);
        // With normal alpha blending, an alpha of 0 would leave the white square as it is, so red
        // here proves that the custom factors are in use.
        hl::DrawRectangle(200, 200, 10, 10, hl::Color{255, 0, 0, 0});  // replaces, alpha ignored
        hl::EndBlendMode();
    });
    ASSERT_NE(shot.data, nullptr);
    EXPECT_COLOR(at(shot, 20, 30), 255, 255, 0);
    EXPECT_COLOR(at(shot, 29, 39), 255, 255, 0);
    EXPECT_COLOR(at(shot, 30, 39), 0, 0, 0);
    EXPECT_COLOR(at(shot, 19, 35), 0, 0, 0);
    EXPECT_COLOR(at(shot, 100, 100), 0, 255, 0);
    EXPECT_COLOR(at(shot, 119, 119), 0, 255, 0);
    EXPECT_COLOR(at(shot, 120, 110), 0, 0, 0);
    EXPECT_COLOR(at(shot, 205, 205), 255, 0, 0);
    hl::UnloadImage(shot);
}

TEST_F(HostLayerWindow, ShadersUseTheDefaultNamesAndExtraTextures) {
    // Inside this test, fs is the shader source and hides the namespace alias. The shader halves
    // red through u_gain and takes green from a second texture, so the result shows whether both
    // uniforms arrived.
    const char* fs = R"(#version 330
in vec2 fragTexCoord;
in vec4 fragColor;
out vec4 finalColor;
uniform sampler2D texture0;
uniform sampler2D u_other;
uniform vec4 colDiffuse;
uniform float u_gain;
void main() {
    vec4 base = texture(texture0, fragTexCoord) * colDiffuse * fragColor;
    finalColor = vec4(base.r * u_gain, texture(u_other, vec2(0.5)).g, 0.0, 1.0);
}
)";
    // A null vertex source selects the built-in vertex shader, whose outputs match the input names
    // used above.
    hl::Shader shader = hl::LoadShaderFromMemory(nullptr, fs);
    ASSERT_NE(shader.id, 0u);
    // A failed compile would also give a non-zero id, that of the default program, so both checks
    // are needed.
    ASSERT_NE(shader.id, hl::rlGetShaderIdDefault());
    const int gain = hl::GetShaderLocation(shader, "u_gain");
    const int other = hl::GetShaderLocation(shader, "u_other");
    ASSERT_GE(gain, 0);
    ASSERT_GE(other, 0);
    EXPECT_GE(shader.locs[hl::SHADER_LOC_MATRIX_MVP], 0);
    EXPECT_EQ(hl::GetShaderLocation(shader, "u_missing"), -1);

    hl::Image g = hl::GenImageColor(1, 1, hl::Color{0, 200, 0, 255});
    hl::Texture green = hl::LoadTextureFromImage(g);
    hl::UnloadImage(g);
    hl::Image w = hl::GenImageColor(4, 4, hl::WHITE);
    hl::Texture white = hl::LoadTextureFromImage(w);
    hl::UnloadImage(w);

    hl::Image shot = frame([&] {
        // Drawn just before the shader switch, this square must keep the default shader even if
        // drawing is batched.
        hl::DrawRectangle(0, 0, 10, 10, hl::Color{0, 0, 255, 255});  // default shader, before the switch
        hl::BeginShaderMode(shader);
        const float half = 0.5f;
        hl::SetShaderValue(shader, gain, &half, hl::SHADER_UNIFORM_FLOAT);
        hl::SetShaderValueTexture(shader, other, green);
        hl::DrawTexturePro(white, hl::Rectangle{0, 0, 4, 4}, hl::Rectangle{40, 40, 20, 20}, hl::Vector2{}, 0.0f,
                           hl::WHITE);
        hl::EndShaderMode();
        hl::DrawRectangle(80, 80, 10, 10, hl::Color{0, 0, 255, 255});  // default shader again
    });
    EXPECT_COLOR(at(shot, 5, 5), 0, 0, 255);
    // White times the gain of 0.5 gives red 128, green 200 comes from the other texture, and blue
    // is fixed at 0.
    EXPECT_COLOR(at(shot, 50, 50), 128, 200, 0);
    EXPECT_COLOR(at(shot, 85, 85), 0, 0, 255);
    hl::UnloadImage(shot);

    // A shader that does not compile hands back the default program; unloading it
    // must leave the default drawing working.
    hl::Shader broken = hl::LoadShaderFromMemory(nullptr, "#version 330\nvoid main() { nonsense; }\n");
    EXPECT_EQ(broken.id, hl::rlGetShaderIdDefault());
    hl::UnloadShader(broken);
    shot = frame([] { hl::DrawRectangle(0, 0, 10, 10, hl::Color{0, 255, 0, 255}); });
    EXPECT_COLOR(at(shot, 5, 5), 0, 255, 0);
    hl::UnloadImage(shot);

    hl::UnloadShader(shader);
    hl::UnloadTexture(green);
    hl::UnloadTexture(white);
}

TEST_F(HostLayerWindow, TextDrawsInsideItsMeasuredWidth) {
    const int size = 20;
    const int width = hl::MeasureText("Hello 42", size);
    hl::Image shot = frame([&] { hl::DrawText("Hello 42", 10, 10, size, hl::WHITE); });
    int lit = 0, litOutside = 0, maxX = 0;
    for (int y = 0; y < 60; ++y) {
        for (int x = 0; x < kW; ++x) {
            // Half brightness separates text pixels from the background.
            if (at(shot, x, y).r < 128) continue;
            ++lit;
            maxX = std::max(maxX, x);
            // The text may use x from 10 to 10 + width - 1 and nothing above y = 10.
            if (x < 10 || x >= 10 + width || y < 10) ++litOutside;
        }
    }
    EXPECT_GT(lit, 100);
    EXPECT_EQ(litOutside, 0);
    // Guards the other direction: a measured width much larger than the drawn text would pass the
    // check above but fail here.
    EXPECT_GT(maxX, 10 + width * 3 / 4);
    hl::UnloadImage(shot);
}

TEST_F(HostLayerWindow, CapturedFrameExportsAsPng) {
    hl::Image shot = frame([] { hl::DrawRectangle(0, 0, 16, 16, hl::Color{255, 0, 255, 255}); });
    const fs::path file = testDir("screen") / "screen.png";
    ASSERT_TRUE(hl::ExportImage(shot, file.c_str()));
    const DecodedPng png = decodePngWithZlib(readFile(file));
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.width, static_cast<std::uint32_t>(shot.width));
    EXPECT_EQ(png.rgba[0], 255);
    EXPECT_EQ(png.rgba[1], 0);
    EXPECT_EQ(png.rgba[2], 255);
    hl::UnloadImage(shot);
}

TEST_F(HostLayerWindow, MonitorsBorderlessClipboardAndLimiter) {
    ASSERT_GE(hl::GetMonitorCount(), 1);
    const int m = hl::GetCurrentMonitor();
    const int mw = hl::GetMonitorWidth(m);
    const int mh = hl::GetMonitorHeight(m);
    EXPECT_GT(mw, 0);
    EXPECT_GT(mh, 0);
    // An index outside the list gives 0 instead of an error.
    EXPECT_EQ(hl::GetMonitorWidth(99), 0);

    hl::ToggleBorderlessWindowed();
    EXPECT_TRUE(hl::IsWindowState(hl::FLAG_BORDERLESS_WINDOWED_MODE));
    // The window system resizes asynchronously, so each try runs a whole frame to process events
    // before comparing sizes.
    EXPECT_TRUE(waitFor([&] {
        hl::BeginDrawing();
        hl::EndDrawing();
        return hl::GetScreenWidth() == mw && hl::GetScreenHeight() == mh;
    }, 2000));
    // The second toggle must bring back the size from before the first one.
    hl::ToggleBorderlessWindowed();
    EXPECT_FALSE(hl::IsWindowState(hl::FLAG_BORDERLESS_WINDOWED_MODE));
    EXPECT_TRUE(waitFor([&] {
        hl::BeginDrawing();
        hl::EndDrawing();
        return hl::GetScreenWidth() == kW && hl::GetScreenHeight() == kH;
    }, 2000));

    hl::SetClipboardText("slot 3");
    const char* clip = hl::GetClipboardText();
    ASSERT_NE(clip, nullptr);
    EXPECT_STREQ(clip, "slot 3");

    // The limiter holds frames to the target period; only a lower bound is checked.
    hl::SetTargetFPS(50);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 11; ++i) {
        hl::BeginDrawing();
        hl::EndDrawing();
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // A loaded machine only makes frames later, never earlier, so the bound holds.
    EXPECT_GE(ms, 10 * 20 * 0.9);
    EXPECT_GT(hl::GetFrameTime(), 0.0f);
    // Removes the limit so that later tests are not slowed down.
    hl::SetTargetFPS(0);

    EXPECT_FALSE(hl::WindowShouldClose());
    EXPECT_FALSE(hl::IsKeyDown(hl::KEY_ESCAPE));
    EXPECT_FALSE(hl::IsGamepadAvailable(0));  // Xvfb has no pads
    EXPECT_EQ(hl::GetGamepadName(0), nullptr);
}

TEST_F(HostLayerWindow, ImmediateTrianglesQuadsAndGrayscaleTextures) {
    hl::Image g = hl::GenImageColor(1, 1, hl::Color{90, 0, 0, 255});
    // Leaves one byte per pixel, which tests the upload of a single-channel format.
    hl::ImageFormat(&g, hl::PIXELFORMAT_UNCOMPRESSED_GRAYSCALE);
    hl::Texture gray = hl::LoadTextureFromImage(g);
    hl::UnloadImage(g);
    ASSERT_NE(gray.id, 0u);
    hl::Image shot = frame([&] {
        hl::rlBegin(hl::RL_TRIANGLES);
        // Texture 0 means plain vertex colour without a picture.
        hl::rlSetTexture(0);
        hl::rlColor4ub(0, 255, 0, 255);
        // The corners are top left, bottom left and top right, so the slanted edge runs from (0,
        // 100) to (100, 0). (10, 10) lies inside it and (90, 90) outside.
        hl::rlVertex2f(0, 0);
        hl::rlVertex2f(0, 100);
        hl::rlVertex2f(100, 0);
        hl::rlEnd();
        hl::rlBegin(hl::RL_QUADS);
        hl::rlSetTexture(gray.id);
        // White leaves the texture's colour unchanged; the green set before would otherwise still
        // apply.
        hl::rlColor4ub(255, 255, 255, 255);
        hl::rlTexCoord2f(0, 0); hl::rlVertex2f(150, 150);
        hl::rlTexCoord2f(0, 1); hl::rlVertex2f(150, 170);
        hl::rlTexCoord2f(1, 1); hl::rlVertex2f(170, 170);
        hl::rlTexCoord2f(1, 0); hl::rlVertex2f(170, 150);
        hl::rlEnd();
        hl::rlSetTexture(0);
    });
    EXPECT_COLOR(at(shot, 10, 10), 0, 255, 0);
    EXPECT_COLOR(at(shot, 90, 90), 0, 0, 0);  // the other half of the square
    // (26910 + 500) / 1000 = 27, the same rounding as in ImageFormat.
    const int luma = (90 * 299 + 500) / 1000;
    EXPECT_COLOR(at(shot, 160, 160), luma, luma, luma);  // grayscale sampled as (v, v, v, 1)
    hl::UnloadImage(shot);
    hl::UnloadTexture(gray);
}

TEST_F(HostLayerPrivateWindow, ShortPressesBetweenPollsAreLatched) {
    XTest x;
    if (!x.ok()) GTEST_SKIP() << "no XTEST on this display";
    // The X window id comes from the layer's own GLFW window, so the events reach the window under
    // test.
    x.target(glfwGetX11Window(hl::detail::window()));
    const hl::Vector2 pos = hl::GetWindowPosition();
    x.moveTo(static_cast<int>(pos.x) + 40, static_cast<int>(pos.y) + 30);
    x.flush();
    auto poll = [] {
        hl::BeginDrawing();
        hl::EndDrawing();
    };
    // These polls use up the first pointer move, so that it does not show up in the delta checked
    // later.
    poll();
    poll();
    // X key symbols, not the layer's key codes. The X server's keymap turns them into hardware
    // codes when they are sent.
    const unsigned long kF1 = 0xFFBE, kLetterA = 0x61;
    // F1 and the left button go down and up again before the next poll.
    x.key(kF1, true);
    x.key(kF1, false);
    x.button(1, true);
    x.button(1, false);
    x.key(kLetterA, true);
    x.key(kLetterA, false);
    x.flush();
    // Both transitions of each key are already queued, yet this poll may report only the presses.
    poll();
    EXPECT_TRUE(hl::IsKeyPressed(hl::KEY_F1));
    EXPECT_TRUE(hl::IsKeyDown(hl::KEY_F1));
    EXPECT_TRUE(hl::IsMouseButtonPressed(hl::MOUSE_BUTTON_LEFT));
    std::vector<int> keys;
    for (int k = hl::GetKeyPressed(); k != 0; k = hl::GetKeyPressed()) keys.push_back(k);
    // F1 was pressed first but A comes out first, so the order follows the key codes and not the
    // time of pressing.
    EXPECT_EQ(keys, (std::vector<int>{hl::KEY_A, hl::KEY_F1}));
    // Only the letter produces text; F1 adds nothing to the character queue.
    EXPECT_EQ(hl::GetCharPressed(), 'a');
    EXPECT_EQ(hl::GetCharPressed(), 0);
    // No new input arrived; the releases shown now were held back by the previous poll.
    poll();
    EXPECT_FALSE(hl::IsKeyDown(hl::KEY_F1));
    EXPECT_TRUE(hl::IsKeyReleased(hl::KEY_F1));
    EXPECT_TRUE(hl::IsMouseButtonReleased(hl::MOUSE_BUTTON_LEFT));
    EXPECT_EQ(hl::GetKeyPressed(), 0);
    poll();
    EXPECT_FALSE(hl::IsKeyReleased(hl::KEY_F1));

    // A held key stays down across polls; Escape does not close the window (exit key off).
    x.key(0xFF1B, true);
    x.flush();
    poll();
    // The second poll moves past the frame of the press, leaving the key down but no longer newly
    // pressed.
    poll();
    EXPECT_TRUE(hl::IsKeyDown(hl::KEY_ESCAPE));
    EXPECT_FALSE(hl::IsKeyPressed(hl::KEY_ESCAPE));
    x.key(0xFF1B, false);
    x.flush();
    poll();
    EXPECT_TRUE(hl::IsKeyReleased(hl::KEY_ESCAPE));
    EXPECT_FALSE(hl::WindowShouldClose());

    // Wheel notches (buttons 4 and 5) add up within one frame.
    x.button(4, true);
    x.button(4, false);
    x.button(4, true);
    x.button(4, false);
    x.flush();
    poll();
    // Each press of button 4 counts as one notch up and the releases count for nothing, which
    // gives 2.
    EXPECT_FLOAT_EQ(hl::GetMouseWheelMove(), 2.0f);
    poll();
    EXPECT_FLOAT_EQ(hl::GetMouseWheelMove(), 0.0f);

    // Pointer motion shows as one frame's delta; a programmatic move shows none.
    const hl::Vector2 before = hl::GetMousePosition();
    x.moveTo(static_cast<int>(pos.x) + 55, static_cast<int>(pos.y) + 37);
    x.flush();
    poll();
    // The pointer went from offset (40, 30) to (55, 37), a move of 15 and 7.
    EXPECT_FLOAT_EQ(hl::GetMouseDelta().x, 15.0f);
    EXPECT_FLOAT_EQ(hl::GetMouseDelta().y, 7.0f);
    EXPECT_FLOAT_EQ(hl::GetMousePosition().x, before.x + 15.0f);
    poll();
    EXPECT_FLOAT_EQ(hl::GetMouseDelta().x, 0.0f);
    const bool focused = hl::IsWindowFocused();  // windows of parallel tests may hold it
    hl::SetMousePosition(100, 100);
    poll();
    EXPECT_FLOAT_EQ(hl::GetMouseDelta().x, 0.0f);
    // GLFW moves the pointer only for a focused window, so the new position is checked only then.
    // The delta must be zero either way.
    if (focused) {
        EXPECT_FLOAT_EQ(hl::GetMousePosition().x, 100.0f);
    }

    hl::DisableCursor();
    EXPECT_TRUE(hl::IsCursorHidden());
    poll();
    hl::EnableCursor();
    EXPECT_FALSE(hl::IsCursorHidden());
    // The loop goes one past the last cursor shape on purpose. Nothing is asserted; the calls just
    // have to return normally.
    for (int c = hl::MOUSE_CURSOR_DEFAULT; c <= hl::MOUSE_CURSOR_NOT_ALLOWED + 1; ++c) hl::SetMouseCursor(c);
}

TEST(HostLayerNoWindow, CallsAreHarmlessWithoutAWindow) {
    // Depends on the window fixtures having closed their windows, since all tests in the process
    // share the layer's state.
    ASSERT_FALSE(hl::IsWindowReady());
    hl::BeginDrawing();
    hl::ClearBackground(hl::BLACK);
    hl::DrawRectangle(0, 0, 10, 10, hl::WHITE);
    hl::DrawText("x", 0, 0, 10, hl::WHITE);
    hl::EndDrawing();
    EXPECT_EQ(hl::LoadImageFromScreen().data, nullptr);
    // Images live in ordinary memory and work without a window; only the upload to a texture needs
    // one and returns id 0.
    hl::Image img = hl::GenImageColor(2, 2, hl::WHITE);
    EXPECT_EQ(hl::LoadTextureFromImage(img).id, 0u);
    hl::UnloadImage(img);
    // Without a GL context there is no default program to fall back on, so the id is 0.
    EXPECT_EQ(hl::LoadShaderFromMemory(nullptr, nullptr).id, 0u);
    EXPECT_FALSE(hl::IsKeyPressed(hl::KEY_F1));
    EXPECT_FALSE(hl::IsWindowFocused());
    // True, so that a main loop started after a failed InitWindow ends at once instead of running
    // for ever.
    EXPECT_TRUE(hl::WindowShouldClose());
    EXPECT_EQ(hl::GetScreenWidth(), 0);
    EXPECT_EQ(hl::GetMonitorCount(), 0);
    EXPECT_EQ(hl::GetClipboardText(), nullptr);
}
