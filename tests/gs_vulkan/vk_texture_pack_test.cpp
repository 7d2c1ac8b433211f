// HD texture pack and texture dumps: the hash against an independent Python model, the
// pack index over a folder of ImageMagick PNGs, replacement pictures and their cache,
// and the dumps checked with pngcheck and Python's PIL.

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gs/gs_memory.h"
#include "gs/vulkan/vk_texture_cache.h"
#include "gs/vulkan/vk_texture_pack.h"
#include "runtime/image_files.h"
#include "runtime/ps2_runtime.h"
#include "tests/gs_vulkan/vulkan_test_support.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

using Impl = GSVulkanBackend::Impl;

// Debian's ImageMagick (a convert earlier on PATH may not be the real one).
const char* const kConvert = "/usr/bin/convert";

// Checks for execute permission and not just existence, so a tool the current user cannot run
// counts as absent.
bool haveTool(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Inside single quotes the shell leaves everything but the quote itself alone. A quote in the text
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its standard output, and whether it exited 0.
bool run(const std::string& command, std::string* out = nullptr) {
    // Both streams go into one pipe, so a failed command's error text reaches the assertion
    // message.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return false;
    std::string text;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, p)) text.append(buffer, n);
    // The pipe is read to its end before pclose waits for the command; a command with much output
    // would otherwise block on a full pipe.
    const int status = pclose(p);
    // Filled on failure too, since callers print it when the command did not succeed.
    if (out) *out = text;
    return status == 0;
}

// Replaces a file of the same name. The stream closes on return, so a command started next sees
// all the bytes.
void writeFile(const fs::path& path, const void* data, size_t bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(data), std::streamsize(bytes));
}

// Zero padding keeps leading zeros, which the 16-digit names rely on: 0x00112233445566AA gives
// 00112233445566aa. The 17th character of the buffer is the terminator.
std::string hex16(uint64_t v) {
    char s[17];
    std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(v));
    return s;
}

// A PNG32 made by ImageMagick from raw RGBA bytes (exact pixels, alpha kept).
bool convertRgba(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, const fs::path& png) {
    const fs::path raw = png.string() + ".rgba";
    writeFile(raw, rgba.data(), rgba.size());
    // Raw bytes have no header, so the size and depth on the command line are what tells the tool
    // how to read them.
    const bool ok = run(std::string(kConvert) + " -size " + std::to_string(w) + "x" + std::to_string(h) +
                        " -depth 8 rgba:" + shellQuote(raw.string()) + " PNG32:" + shellQuote(png.string()));
    // Removed whether or not the conversion worked, because the PNG often lies in a pack folder
    // that is walked afterwards.
    fs::remove(raw);
    return ok;
}

// ---- the hash -------------------------------------------------------------------------

const char* const kPythonHash = R"PY(
import struct, sys
M = (1 << 64) - 1
w, h = int(sys.argv[1]), int(sys.argv[2])
data = open(sys.argv[3], 'rb').read()
t = struct.unpack('<%dI' % (w * h), data)
n = w * h
P = 0x100000001B3
x = (0xCBF29CE484222325 ^ ((w << 32) | h)) * P & M
j = 0
while j + 1 < n:
    x = ((x ^ ((t[j + 1] << 32) | t[j])) * P) & M
    j += 2
if n % 2:
    x = ((x ^ t[n - 1]) * P) & M
x ^= x >> 30; x = (x * 0xBF58476D1CE4E5B9) & M
x ^= x >> 27; x = (x * 0x94D049BB133111EB) & M
x ^= x >> 31
print('%016x' % x)
)PY";

struct HashCase {
    uint32_t w, h;
};

class TexturePackHash : public ::testing::TestWithParam<HashCase> {};

// The texels go to Python through a file and both results are compared as text, so a digit lost
// from the front would show as well. The script prints a newline after the hash, hence the one
// added to the expected side.
TEST_P(TexturePackHash, MatchesAnIndependentPythonModel) {
    lqtest::TempDir tmp;
    const auto [w, h] = GetParam();
    std::vector<uint32_t> texels(size_t(w) * h);
    // Every byte non-zero and the high words distinct, so a swapped half or a lost
    // shift shows.
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint32_t(0x80F1E2D3u ^ (i * 0x9E3779B1u));
    // The file holds the texels in host byte order, and the script unpacks them as little-endian
    // words.
    writeFile(tmp / "t.bin", texels.data(), texels.size() * 4);
    writeFile(tmp / "h.py", kPythonHash, std::strlen(kPythonHash));
    std::string out;
    ASSERT_TRUE(run("python3 " + shellQuote((tmp / "h.py").string()) + " " + std::to_string(w) + " " +
                        std::to_string(h) + " " + shellQuote((tmp / "t.bin").string()),
                    &out))
        << out;
    EXPECT_EQ(hex16(texturePackHash(w, h, texels.data())) + "\n", out);
    EXPECT_EQ(textureDumpFileName(texturePackHash(w, h, texels.data()), w, h), hex16(texturePackHash(w, h, texels.data())) + "_" + std::to_string(w) + "x" + std::to_string(h) + ".png");
}

// The hash takes texels in pairs, so odd counts (1, 3, 15, 231) also reach the step for the single
// texel left over. 2x1 and 1x2 have the same two texels and differ only in the size mixed into the
// start value.
INSTANTIATE_TEST_SUITE_P(OddAndEvenCounts, TexturePackHash,
                         ::testing::Values(HashCase{1, 1}, HashCase{2, 1}, HashCase{3, 1}, HashCase{1, 2},
                                           HashCase{5, 3}, HashCase{16, 16}, HashCase{33, 7}));

// ---- the index ------------------------------------------------------------------------

TEST(TexturePackNames, MatchOnlySixteenHexDigitsThenASeparator) {
    // Upper and lower case digits have to give the same number, and the extension matches in
    // either case. A 17th hex digit or letter is no separator, so 0123456789abcdefg is refused
    // although its first 16 characters are valid.
    struct Case {
        const char* name;
        bool matches;
    } cases[] = {
        {"0123456789abcdef.png", true},     {"0123456789ABCDEF_64x64.png", true},
        {"0123456789abcdef-x.PNG", true},   {"0123456789abcdef.tex.png", true},
        {"0123456789abcde.png", false},     {"0123456789abcdefg.png", false},
        {"0123456789abcdeg.png", false},    {"0123456789abcdef.jpg", false},
        {".0123456789abcdef.png", false},   {"0123456789abcdef", false},
    };
    for (const Case& c : cases) {
        uint64_t hash = 0;
        EXPECT_EQ(texturePackNameHash(c.name, hash), c.matches) << c.name;
        // The value is checked only for a match; for a refused name nothing is expected of it.
        if (c.matches) {
            EXPECT_EQ(hash, 0x0123456789ABCDEFull) << c.name;
        }
    }
}

// All pack files are copies of one small picture, so the tests turn on names, folders and
// permissions and not on content. When SetUp skips, the test body does not run.
class TexturePackIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTool(kConvert)) GTEST_SKIP() << "ImageMagick is not installed";
        ASSERT_TRUE(run(std::string(kConvert) + " -size 4x4 xc:'rgba(200,100,50,0.5)' PNG32:" +
                        shellQuote((tmp / "src.png").string())));
    }
    // Takes a path relative to the pack root and makes the folders on the way; a bare file name
    // makes the root itself.
    void put(const fs::path& rel) {
        fs::create_directories((root() / rel).parent_path());
        fs::copy_file(tmp / "src.png", root() / rel, fs::copy_options::overwrite_existing);
    }
    fs::path root() const { return tmp / "pack"; }
    lqtest::TempDir tmp;
};

// The four hashes differ only in their last byte, so a name cut short or read without its final
// digits would merge entries. The letters at the end let the names vary in case.
constexpr uint64_t kA = 0x00112233445566AAull, kB = 0x00112233445566BBull, kLinked = 0x00112233445566CCull,
                   kLocked = 0x00112233445566DDull;

TEST_F(TexturePackIndexTest, OneEntryPerHashNestedFoldersNoLinkedFolderNoBadNames) {
    // Three names for one hash: lower case in one folder, upper case with a size in another, and a
    // suffix with an upper case extension at the root.
    put("a/" + hex16(kA) + ".png");
    put("b/001122334455" + std::string("66AA") + "_64x64.png");
    put(hex16(kA) + "-x.PNG");
    put("n1/n2/n3/" + hex16(kB) + ".png");
    put("0011223344556ab.png");     // 15 digits
    put(hex16(kB) + "z.png");       // a letter right after the digits
    put("00112233445566bz.png");    // the 16th character is not a digit
    // A link to a folder outside the pack is not followed.
    fs::create_directories(tmp / "elsewhere");
    // The name is well formed, so the file would be indexed if the link were followed; nothing but
    // the link keeps it out.
    fs::copy_file(tmp / "src.png", tmp / "elsewhere" / (hex16(kLinked) + ".png"));
    fs::create_directory_symlink(tmp / "elsewhere", root() / "link");

    const TexturePackIndex index = buildTexturePackIndex(root().string());
    EXPECT_EQ(index.size(), 2u);
    ASSERT_EQ(index.count(kA), 1u);
    // The order of a folder walk is unspecified, so whichever of the three files was kept is
    // accepted.
    const std::string winner = index.at(kA).filename().string();
    EXPECT_TRUE(winner == hex16(kA) + ".png" || winner == "00112233445566AA_64x64.png" ||
                winner == hex16(kA) + "-x.PNG")
        << winner;
    EXPECT_EQ(index.count(kB), 1u);
    EXPECT_EQ(index.count(kLinked), 0u);
    // A missing folder and a path that names a file both give an empty index instead of an error.
    EXPECT_TRUE(buildTexturePackIndex((tmp / "missing").string()).empty());
    EXPECT_TRUE(buildTexturePackIndex((tmp / "src.png").string()).empty());
}

// Root reads every folder, so the unreadable-folder walk runs as "nobody" in a child
// test (it sees LQ_PACK_WALK_DIR; without it the child skips).
TEST(TexturePackIndexChild, WalkAsAnotherUser) {
    const char* dir = std::getenv("LQ_PACK_WALK_DIR");
    if (dir == nullptr) GTEST_SKIP() << "runs as a child of UnreadableFolderIsSkipped";
    // The walk has to get past the folder it may not open and still return the readable file
    // beside it.
    const TexturePackIndex index = buildTexturePackIndex(dir);
    EXPECT_EQ(index.size(), 1u);
    EXPECT_EQ(index.count(kA), 1u);
    EXPECT_EQ(index.count(kLocked), 0u);
}

// Builds a pack with one closed folder and starts this test binary again as an unprivileged user,
// with a filter that selects the child test. The pack's path reaches the child through the
// environment.
TEST_F(TexturePackIndexTest, UnreadableFolderIsSkipped) {
    if (!haveTool("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    put(hex16(kA) + ".png");
    put("locked/" + hex16(kLocked) + ".png");
    // Taking the two write bits from 0777 leaves 0755, so the other user can pass through the
    // temporary folder to the pack.
    fs::permissions(tmp.path(), fs::perms::all ^ fs::perms::group_write ^ fs::perms::others_write);
    fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root() / hex16(kA).append(".png"), fs::perms::owner_read | fs::perms::others_read);
    // With no permission bits at all the folder is closed to the child, while the pack root and
    // the first file stay readable for it.
    fs::permissions(root() / "locked", fs::perms::none);
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
    char self[4096] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const lqtest::ProcessResult r = lqtest::runProcess(
        "/usr/bin/setpriv",
        {"--reuid=nobody", "--regid=nogroup", "--clear-groups", self, "--gtest_filter=TexturePackIndexChild.*"},
        {{"LQ_PACK_WALK_DIR", root().string()}}, {}, 60);
    // Opened again before the checks, so the folder is in order for clean-up whatever they find.
    fs::permissions(root() / "locked", fs::perms::owner_all);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // A child that skipped would also exit with 0, so the summary has to say that one test really
    // passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// ---- the dump queue -------------------------------------------------------------------

// Holds the worker inside its writer until released.
struct Gate {
    // Guards the three fields below, which the worker and the test thread share.
    std::mutex m;
    std::condition_variable cv;
    // The gate is never closed again: once it is open, later writes pass straight through.
    bool open = false, entered = false;
    int writes = 0;
    // The returned function holds a pointer to this gate, so the gate has to outlive every call
    // the queue makes to it.
    TextureDumpQueue::Writer writer() {
        return [this](const char* path, const uint8_t* rgba, int w, int h) {
            std::unique_lock<std::mutex> l(m);
            entered = true;
            // Announced before the wait, so waitEntered() can return while the worker is still
            // held.
            cv.notify_all();
            // Waiting gives up the mutex, which is what lets waitEntered() and release() lock it
            // meanwhile. The condition is tested first, so a release that came earlier is not
            // missed.
            cv.wait(l, [&] { return open; });
            ++writes;
            return writeNewPngFile(path, rgba, w, h);
        };
    }
    void waitEntered() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return entered; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> l(m);
            open = true;
        }
        cv.notify_all();
    }
};

// A 2x1 picture: two RGBA pixels, 8 bytes, all set to value.
TextureDumpJob job(const fs::path& path, uint8_t value) {
    TextureDumpJob j;
    j.path = path.string();
    j.width = 2;
    j.height = 1;
    j.pixels.assign(8, value);
    return j;
}

TEST(TextureDumpQueue, ARefusedJobIsKeptAndTeardownWritesEveryQueuedJob) {
    lqtest::TempDir tmp;
    // Declared before the queue and so destroyed after it, since the queue's worker calls into the
    // gate.
    Gate gate;
    auto queue = std::make_unique<TextureDumpQueue>();
    queue->setWriter(gate.writer());
    TextureDumpJob first = job(tmp / "first.png", 9);
    ASSERT_TRUE(queue->queue(first));
    // Without this wait the first job could still occupy a place in the queue, and the count below
    // would come out one short.
    gate.waitEntered();  // the worker holds the first job; 128 more fit
    size_t accepted = 1;
    for (int i = 0; i < 200; ++i) {
        TextureDumpJob j = job(tmp / ("d" + std::to_string(i) + ".png"), uint8_t(i));
        if (queue->queue(j)) {
            ++accepted;
        } else {
            EXPECT_EQ(j.pixels.size(), 8u) << "a refused job keeps its pixels";
        }
    }
    // The job in the worker's hands plus a full queue; the rest of the 200 tries were refused.
    EXPECT_EQ(accepted, TextureDumpQueue::kCapacity + 1);
    // The gate has to open before the stop: stop() waits for the worker, which would otherwise be
    // held in the gate for good.
    gate.release();
    queue->stop();  // the worker writes every queued job before it ends
    EXPECT_EQ(queue->written(), accepted);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) files += e.path().extension() == ".png";
    EXPECT_EQ(files, accepted);
    // A job after the stop starts a new worker.
    TextureDumpJob again = job(tmp / "after.png", 1);
    EXPECT_TRUE(queue->queue(again));
    queue->waitIdle();
    EXPECT_TRUE(fs::exists(tmp / "after.png"));
}

// The second job shows that the worker carries on after a name that is taken, and written() counts
// only files really made.
TEST(TextureDumpQueue, AnExistingFileIsNeverOverwritten) {
    lqtest::TempDir tmp;
    writeFile(tmp / "keep.png", "mine", 4);
    TextureDumpQueue queue;
    TextureDumpJob j = job(tmp / "keep.png", 7), k = job(tmp / "new.png", 7);
    ASSERT_TRUE(queue.queue(j));
    ASSERT_TRUE(queue.queue(k));
    // The worker writes on its own thread, so nothing on disk can be judged before it is idle.
    queue.waitIdle();
    std::ifstream f(tmp / "keep.png", std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(), "mine");
    EXPECT_EQ(queue.written(), 1u);
}

// A symbolic link with a dump's name is not written through: a dangling one does not
// get its target made outside the dump folder, a live one leaves its target as it was.
TEST(TextureDumpQueue, ALinkWithADumpsNameIsNotWrittenThrough) {
    // The link targets lie in a second temporary folder, so anything written through a link would
    // turn up outside the dump folder.
    lqtest::TempDir tmp, outside;
    fs::create_directories(tmp / "dumps");
    fs::create_symlink(outside / "made.png", tmp / "dumps" / "dangling.png");
    writeFile(outside / "theirs.png", "theirs", 6);
    fs::create_symlink(outside / "theirs.png", tmp / "dumps" / "live.png");
    TextureDumpQueue queue;
    TextureDumpJob a = job(tmp / "dumps" / "dangling.png", 7), b = job(tmp / "dumps" / "live.png", 7),
                   c = job(tmp / "dumps" / "new.png", 7);
    ASSERT_TRUE(queue.queue(a));
    ASSERT_TRUE(queue.queue(b));
    ASSERT_TRUE(queue.queue(c));
    queue.waitIdle();
    // symlink_status looks at the name itself, so anything created there would be noticed, even
    // another link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "made.png")));
    std::ifstream f(outside / "theirs.png", std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(), "theirs");
    // The links themselves survive too: a taken name is left alone, not replaced by a regular
    // file.
    EXPECT_TRUE(fs::is_symlink(tmp / "dumps" / "dangling.png"));
    EXPECT_TRUE(fs::is_symlink(tmp / "dumps" / "live.png"));
    EXPECT_EQ(queue.written(), 1u);
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    ASSERT_TRUE(loadImageRgba8((tmp / "dumps" / "new.png").c_str(), w, h, px));
    // The bytes come back as they went in, alpha 7 included, so the queue's writer does no alpha
    // conversion of its own.
    EXPECT_EQ(px, std::vector<uint8_t>(8, 7));
}

// ---- on the device --------------------------------------------------------------------

class TexturePack : public vktest::OpenFrameTest {
protected:
    // Acquires the texture after emptying the table, so every call is a miss.
    GpuTextureEntry& miss(const std::vector<uint32_t>& texels, uint32_t w, uint32_t h) {
        // Emptying the table removes the entry but not the pack's picture cache, so a repeated
        // call shows whether the file was decoded again. A frame slot is then begun for the new
        // upload.
        flushTextureTable(*impl);
        beginFrameSlot(*impl);
        DrawCommand c;
        c.textured = 1;
        c.texels = texels.data();
        c.textureWidth = w;
        c.textureHeight = h;
        uint32_t slot = ~0u;
        acquireBatchTexture(*impl, c, &slot);
        EXPECT_LT(slot, kTextureTableSize);
        // The function returns a reference, so an ASSERT cannot be used here; after a failed
        // check, entry 0 keeps the index in range.
        return impl->textureTable[slot < kTextureTableSize ? slot : 0];
    }
    TexturePackState& state() { return texturePackState(*impl); }

    lqtest::TempDir tmp;
};

// The first texel equals the seed and the rest follow from it, so different seeds give different
// textures and different pack names.
std::vector<uint32_t> pattern(uint32_t w, uint32_t h, uint32_t seed) {
    std::vector<uint32_t> v(size_t(w) * h);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint32_t(i * 2654435761u) ^ seed;
    return v;
}

TEST_F(TexturePack, AReplacementIsUploadedAtItsOwnSizeWithGsAlpha) {
    if (!haveTool(kConvert)) GTEST_SKIP() << "ImageMagick is not installed";
    const std::vector<uint32_t> texels = pattern(256, 256, 0x40000000);
    // The pack is keyed by the hash of the GS texels, so it is worked out before the picture is
    // made and goes into its file name.
    const uint64_t hash = texturePackHash(256, 256, texels.data());
    // Columns of alpha 255, 128 and 0 (then 255 again), red rising with the row.
    std::vector<uint8_t> rgba(1024 * 1024 * 4);
    // One value for each quarter of the width: x / 256 picks the column.
    const uint8_t alphas[4] = {255, 128, 0, 255};
    for (uint32_t y = 0; y < 1024; ++y)
        for (uint32_t x = 0; x < 1024; ++x) {
            uint8_t* p = &rgba[(size_t(y) * 1024 + x) * 4];
            p[0] = uint8_t(y);
            p[1] = 0x5A;
            p[2] = uint8_t(x);
            p[3] = alphas[x / 256];
        }
    fs::create_directories(tmp / "pack" / "sub");
    ASSERT_TRUE(convertRgba(rgba, 1024, 1024, tmp / "pack" / "sub" / (hex16(hash) + "_1024x1024.png")));
    setTexturePackDirectory(*impl, (tmp / "pack").string());
    EXPECT_EQ(backend->texturePackSize(), 1u);
    ASSERT_TRUE(beginFrameSlot(*impl));

    GpuTextureEntry& e = miss(texels, 256, 256);
    EXPECT_EQ(e.image.width, 1024u);
    EXPECT_EQ(e.image.height, 1024u);
    // The entry keeps the size of the GS texture while the image has the picture's own, four times
    // larger each way.
    EXPECT_EQ(e.width, 256u);
    EXPECT_EQ(e.height, 256u);
    // The range is that of the replacement after conversion, where 128 is full alpha.
    EXPECT_EQ(e.alphaMin, 0);
    EXPECT_EQ(e.alphaMax, 128);
    // What was uploaded: the cached picture (texture images are not readable back).
    ASSERT_EQ(state().cache.size(), 1u);
    const std::vector<uint8_t>& got = state().cache.front().pixels;
    ASSERT_EQ(got.size(), 1024u * 1024u * 4);
    // Alpha goes from 0..255 to the GS range 0..128: 255 becomes 128, and 128 becomes 128 x 128 /
    // 255 = 64.
    const uint32_t want[4] = {128, 64, 0, 128};
    // The four x positions fall into the four alpha columns. Red and blue repeat every 256, so x =
    // 300 is expected to read 44.
    for (uint32_t y : {0u, 77u, 1023u})
        for (uint32_t x : {0u, 300u, 600u, 1000u}) {
            const uint8_t* t = &got[(size_t(y) * 1024 + x) * 4];
            EXPECT_EQ(t[0], y & 0xFF) << x << "," << y;
            EXPECT_EQ(t[1], 0x5Au);
            EXPECT_EQ(t[2], x & 0xFF);
            EXPECT_EQ(t[3], want[x / 256]) << x << "," << y;
        }
    EXPECT_EQ(backend->texturePackHitCount(), 1u);

    // A second miss comes from the cache and counts the texture once.
    GpuTextureEntry& again = miss(texels, 256, 256);
    EXPECT_EQ(again.image.width, 1024u);
    // The file was decoded once for two misses, and the hit count stays at 1 because it counts
    // textures and not lookups.
    EXPECT_EQ(state().decodes, 1u);
    EXPECT_EQ(backend->texturePackHitCount(), 1u);

    // The same folder set again: a new generation, the cache emptied, the file decoded again.
    const uint64_t generation = impl->packGeneration;
    setTexturePackDirectory(*impl, (tmp / "pack").string());
    EXPECT_EQ(impl->packGeneration, generation + 1);
    EXPECT_EQ(backend->texturePackHitCount(), 0u);
    ASSERT_TRUE(beginFrameSlot(*impl));
    GpuTextureEntry& fresh = miss(texels, 256, 256);
    // The entry carries the new generation, so it cannot be confused with one uploaded before the
    // folder was set.
    EXPECT_EQ(fresh.generation, generation + 1);
    EXPECT_EQ(state().decodes, 2u);
}

TEST_F(TexturePack, ABrokenFileIsTriedAgainAtTheNextMiss) {
    const std::vector<uint32_t> texels = pattern(8, 8, 0x80000000);
    const fs::path file = tmp / (hex16(texturePackHash(8, 8, texels.data())) + ".png");
    writeFile(file, "not a png", 9);
    setTexturePackDirectory(*impl, tmp.path().string());
    ASSERT_TRUE(beginFrameSlot(*impl));
    // When the file cannot be decoded, the texture is uploaded from its own texels at its own
    // size.
    EXPECT_EQ(miss(texels, 8, 8).image.width, 8u);
    EXPECT_EQ(miss(texels, 8, 8).image.width, 8u);
    // Two misses, two reads: the failure is not remembered.
    EXPECT_EQ(state().fileReads, 2u);
    EXPECT_EQ(backend->texturePackHitCount(), 0u);
    // The part above needs no tool, so the skip comes only here.
    if (!haveTool(kConvert)) GTEST_SKIP() << "ImageMagick is not installed";
    // The file is replaced under the same name without setting the folder again; the index entry
    // made from the broken file still leads to it.
    ASSERT_TRUE(convertRgba(std::vector<uint8_t>(32 * 32 * 4, 0x7F), 32, 32, file));
    EXPECT_EQ(miss(texels, 8, 8).image.width, 32u);
    EXPECT_EQ(backend->texturePackHitCount(), 1u);
}

TEST_F(TexturePack, APictureLargerThanTheDeviceAllowsIsRefusedBeforeDecoding) {
    if (!haveTool(kConvert)) GTEST_SKIP() << "ImageMagick is not installed";
    const std::vector<uint32_t> texels = pattern(4, 4, 0x10000000);
    const fs::path file = tmp / (hex16(texturePackHash(4, 4, texels.data())) + ".png");
    ASSERT_TRUE(run(std::string(kConvert) + " -size 300x2 xc:red PNG32:" + shellQuote(file.string())));
    // Lowers only the backend's copy of the limit, which is what the size check reads; the real
    // device is unaffected.
    impl->deviceProperties.limits.maxImageDimension2D = 256;
    setTexturePackDirectory(*impl, tmp.path().string());
    ASSERT_TRUE(beginFrameSlot(*impl));
    EXPECT_EQ(miss(texels, 4, 4).image.width, 4u);
    EXPECT_EQ(state().fileReads, 1u);
    // The file was read but not decoded: its width of 300 was refused before any pixels were
    // unpacked.
    EXPECT_EQ(state().decodes, 0u);
    // The limit is inclusive: a picture exactly 300 wide passes.
    impl->deviceProperties.limits.maxImageDimension2D = 300;
    EXPECT_EQ(miss(texels, 4, 4).image.width, 300u);
    EXPECT_EQ(state().decodes, 1u);
}

TEST_F(TexturePack, TheCacheDropsTheLeastRecentlyUsedAndAnOversizePictureBypassesIt) {
    if (!haveTool(kConvert)) GTEST_SKIP() << "ImageMagick is not installed";
    std::vector<std::vector<uint32_t>> tex;
    for (uint32_t i = 0; i < 4; ++i) {
        tex.push_back(pattern(4, 4, 0x01000000 * (i + 1)));
        const uint32_t side = i == 3 ? 128 : 64;  // 16 KiB pictures and one of 64 KiB
        ASSERT_TRUE(convertRgba(std::vector<uint8_t>(size_t(side) * side * 4, uint8_t(0x20 * (i + 1))), side, side,
                                tmp / (hex16(texturePackHash(4, 4, tex[i].data())) + ".png")));
    }
    setTexturePackDirectory(*impl, tmp.path().string());
    // A small picture takes 64 x 64 x 4 = 16384 bytes: two make 32768 and fit, three make 49152
    // and do not. The large one, 65536 bytes, exceeds the budget alone.
    state().cacheBudget = 40000;  // two of the small pictures
    ASSERT_TRUE(beginFrameSlot(*impl));
    miss(tex[0], 4, 4);
    miss(tex[1], 4, 4);
    miss(tex[0], 4, 4);  // 0 is now the most recent
    EXPECT_EQ(state().decodes, 2u);
    miss(tex[2], 4, 4);  // drops 1
    EXPECT_EQ(state().decodes, 3u);
    EXPECT_EQ(state().cacheBytes, 2u * 64 * 64 * 4);
    // No new decode, which proves that picture 0 survived and 1 was the one dropped.
    miss(tex[0], 4, 4);
    EXPECT_EQ(state().decodes, 3u);
    // This decode brings back 1 and drops 2, so the cache holds 0 and 1 when the large picture
    // arrives.
    miss(tex[1], 4, 4);
    EXPECT_EQ(state().decodes, 4u);
    GpuTextureEntry& big = miss(tex[3], 4, 4);
    EXPECT_EQ(big.image.width, 128u);
    EXPECT_EQ(state().oversize.size(), 128u * 128 * 4);
    EXPECT_EQ(state().cache.size(), 2u);  // nothing evicted for it
    miss(tex[3], 4, 4);
    EXPECT_EQ(state().decodes, 6u);  // the oversize slot is not a cache
    // Four different textures were replaced; repeated misses add nothing.
    EXPECT_EQ(backend->texturePackHitCount(), 4u);
}

TEST_F(TexturePack, DumpsAreWrittenOnceWithPngAlphaAndPassRealReaders) {
    // Neither folder exists yet, so the setter has to create the whole path.
    const fs::path dir = tmp / "dumps" / "nested";
    setTextureDumpDirectory(*impl, dir.string());
    ASSERT_TRUE(fs::is_directory(dir));
    ASSERT_TRUE(beginFrameSlot(*impl));
    // Alpha 0x80, 0xFF, 0x40, 0 and 0x20 in turn.
    std::vector<uint32_t> texels(5 * 3);
    const uint32_t alphas[5] = {0x80, 0xFF, 0x40, 0x00, 0x20};
    // Red is i, green 0x33, blue i x 17 and alpha the top byte. Blue peaks at 14 x 17 = 238, so no
    // channel spills into the next.
    for (uint32_t i = 0; i < texels.size(); ++i) texels[i] = alphas[i % 5] << 24 | (i * 17) << 16 | 0x3300 | i;
    miss(texels, 5, 3);
    // The second miss finds the texture already dumped and must not write it again.
    miss(texels, 5, 3);
    waitForTextureDumps(*impl);
    const fs::path file = dir / textureDumpFileName(texturePackHash(5, 3, texels.data()), 5, 3);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(state().dumps.written(), 1u);
    size_t files = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++files;
    EXPECT_EQ(files, 1u);

    // Without pngcheck only this check is dropped; the pixel comparison below still runs.
    if (haveTool("/usr/bin/pngcheck")) {
        std::string out;
        EXPECT_TRUE(run("/usr/bin/pngcheck " + shellQuote(file.string()), &out)) << out;
    }
    std::string out;
    const std::string script =
        "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nprint(im.mode, im.size[0], im.size[1])\n"
        "print(' '.join('%d,%d,%d,%d' % p for p in im.getdata()))\n";
    writeFile(tmp / "read.py", script.data(), script.size());
    // Debian's python3, where python3-pil installs.
    if (!run("/usr/bin/python3 -c 'import PIL'")) GTEST_SKIP() << "python3-pil is not installed";
    ASSERT_TRUE(run("/usr/bin/python3 " + shellQuote((tmp / "read.py").string()) + " " + shellQuote(file.string()), &out))
        << out;
    std::ostringstream want;
    want << "RGBA 5 3\n";
    // The expected alpha is twice the GS value, capped at 255: 0x40 gives 128, 0x20 gives 64, and
    // both 0x80 and 0xFF give 255.
    const uint32_t pngAlpha[5] = {255, 255, 128, 0, 64};
    for (uint32_t i = 0; i < texels.size(); ++i)
        want << (i ? " " : "") << (i & 0xFF) << ",51," << ((i * 17) & 0xFF) << "," << pngAlpha[i % 5];
    want << "\n";
    EXPECT_EQ(out, want.str());
}

TEST_F(TexturePack, AJobRefusedByAFullQueueIsDumpedAtTheNextMiss) {
    setTextureDumpDirectory(*impl, tmp.path().string());
    Gate gate;
    state().dumps.setWriter(gate.writer());
    ASSERT_TRUE(beginFrameSlot(*impl));
    TextureDumpJob first = job(tmp / "first.png", 3);
    ASSERT_TRUE(state().dumps.queue(first));
    // The worker must hold the first job before the queue is filled, or that job would take one of
    // the places counted below.
    gate.waitEntered();
    size_t accepted = 0;
    for (int i = 0; i < 140; ++i) {
        TextureDumpJob j = job(tmp / ("filler" + std::to_string(i) + ".png"), 3);
        accepted += state().dumps.queue(j);
    }
    ASSERT_EQ(accepted, TextureDumpQueue::kCapacity);
    const std::vector<uint32_t> texels = pattern(4, 2, 0x80000000);
    const fs::path file = tmp / textureDumpFileName(texturePackHash(4, 2, texels.data()), 4, 2);
    // The gate is still shut here, so a miss that waited for room in the queue would never return;
    // the job has to be refused at once.
    miss(texels, 4, 2);
    gate.release();
    waitForTextureDumps(*impl);
    // The queue has drained by now, so a missing file means the job was dropped, not merely late.
    EXPECT_FALSE(fs::exists(file));
    // The refused texture was not marked as dumped, so this miss queues it again.
    miss(texels, 4, 2);
    waitForTextureDumps(*impl);
    EXPECT_TRUE(fs::exists(file));
}

// The drawing thread queues while the worker writes (run under ThreadSanitizer).
TEST_F(TexturePack, DumpsFromTheDrawingThreadWhileTheWorkerWrites) {
    setTextureDumpDirectory(*impl, tmp.path().string());
    ASSERT_TRUE(beginFrameSlot(*impl));
    for (uint32_t i = 0; i < 40; ++i) {
        DrawCommand c;
        // The texels live for one round of the loop only, so neither the upload nor the dump may
        // need them after the acquire returns. The seed differs each round, giving 40 different
        // file names.
        const std::vector<uint32_t> t = pattern(8, 8, i << 24);
        c.textured = 1;
        c.texels = t.data();
        c.textureWidth = 8;
        c.textureHeight = 8;
        acquireBatchTexture(*impl, c);
    }
    backend.reset();  // teardown writes what is queued
    // It pointed into the backend just destroyed, so it is cleared before the fixture's teardown.
    impl = nullptr;
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) files += e.path().extension() == ".png";
    // 40 jobs are fewer than the queue holds, so none is refused even if the worker falls behind.
    EXPECT_EQ(files, 40u);
}

}  // namespace
