// The pipeline cache file: its header as an independent reader (python3 struct) sees
// it, which files are used, when a save writes, the replace through ".tmp", and the
// base folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "gs/vulkan/vk_pipeline_cache.h"
#include "gs/vulkan/vk_pipelines.h"
#include "tests/gs_vulkan/vulkan_test_support.h"
#include "tests/support/test_support.h"
#include "gs/gs_env.h"
#include "app/app_env.h"
#include "host/host_env.h"
#include "kernel/kernel_env.h"

namespace fs = std::filesystem;

namespace {

using vktest::VulkanTest;

// The expected location is spelled out here instead of being asked of pipelineCachePath, so a
// changed folder or file name fails the tests.
fs::path cacheFileUnder(const fs::path& base) { return base / "lumbrel-recomp" / "vk_pipeline_cache.bin"; }

// Saves and restores the folder variables EnvGuard leaves alone.
class FolderEnv {
public:
    // Only variables that are set get an entry, as string copies, because a later setenv may
    // invalidate the pointer getenv returned.
    FolderEnv() {
        for (const char* n : kNames)
            if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
    }
    ~FolderEnv() {
        // Clearing all names first brings back the unset state too: a variable absent at
        // construction has no entry in saved_ and must not keep a test's value.
        for (const char* n : kNames) unsetenv(n);
        for (auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
    }
    void set(const char* n, const std::string& v) { setenv(n, v.c_str(), 1); }
    void unset(const char* n) { unsetenv(n); }

private:
    // A variable changed through set or unset has to be listed here, or its value leaks into later
    // tests of the same process.
    static constexpr const char* kNames[] = {"TEMP", "XDG_CACHE_HOME", "HOME"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

// Keys from this helper differ in the colour write mask alone; the other fields keep their
// defaults. Asking getPipeline for mask 15 gives a test one pipeline to create, which is what
// makes a later save worthwhile.
PipelineKey someKey(uint8_t mask) {
    PipelineKey k;
    k.colourWriteMask = mask;
    return k;
}

// With -c, Python puts "-c" in sys.argv[0], so args start at sys.argv[1]. The exit code is only
// expected, not asserted: a failed script reports its stderr and the caller then compares whatever
// was printed. The newline from print stays in the result, so expected strings end in one.
std::string python(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-c", script};
    all.insert(all.end(), args.begin(), args.end());
    const lqtest::ProcessResult r = lqtest::runProcess(lqtest::onPath("python3"), all);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// Two lower-case digits per byte, high half first, the form of Python's bytes.hex(): 0x5A gives
// "5a".
std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
    return s;
}

// Compares the saved file with values read straight from the device, through a parser that shares
// no code with the writer. The fresh folder guarantees that nothing is loaded first, so the save
// writes as soon as the driver has data.
TEST_F(VulkanTest, CacheFileHeaderAsAnIndependentReaderSeesIt) {
    lqtest::EnvGuard env;
    lqtest::TempDir dir;
    env.set("LOCALAPPDATA", dir.path().string());
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    EXPECT_EQ(impl.cachePath, cacheFileUnder(dir.path()));
    EXPECT_EQ(impl.loadedCacheSize, 0u);
    ASSERT_NE(getPipeline(impl, someKey(15)), VK_NULL_HANDLE);
    backend->persistPipelineCache();
    const fs::path file = cacheFileUnder(dir.path());
    ASSERT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    // "<" means little-endian without padding: 4 magic bytes and five 32-bit words fill bytes 0 to
    // 23, the UUID takes 24 to 39, and the driver's data begins at 40.
    const std::string reader =
        "import struct,sys\n"
        "b=open(sys.argv[1],'rb').read()\n"
        "m,v,ven,dev,drv,h=struct.unpack_from('<4sIIIII',b,0)\n"
        "print(m.decode(),v,ven,dev,drv,h,b[24:40].hex(),len(b)-40)\n";
    const VkPhysicalDeviceProperties& p = impl.deviceProperties;
    size_t size = 0;
    // A null data pointer asks for the size only. No pipeline is made between the save and this
    // call, so it should match the payload length in the file.
    impl.vk.vkGetPipelineCacheData(impl.device, impl.pipelineCache, &size, nullptr);
    std::ostringstream expected;
    expected << "KVCP 1 " << p.vendorID << " " << p.deviceID << " " << p.driverVersion << " " << shaderSetHash()
             << " " << hex(p.pipelineCacheUUID, 16) << " " << size << "\n";
    EXPECT_EQ(python(reader, {file.string()}), expected.str());

    // The shader-set hash, computed by the reader from the modules themselves.
    std::vector<std::string> modules;
    // The hash depends on module order. The files are therefore listed, and later passed to the
    // script, in the order embeddedShaders gives them.
    for (const EmbeddedShader& s : embeddedShaders()) {
        const fs::path m = dir / (std::string(s.name) + ".spv");
        lqtest::writeFile(m, std::string(reinterpret_cast<const char*>(s.words), s.bytes));
        modules.push_back(m.string());
    }
    // Python integers do not wrap, so "&M" imitates 32-bit overflow after each step. Each module
    // first mixes in its word count, then each word is xored in, rotated left by 13, multiplied
    // and added to. For a first module of one word, h is 0x243F6A88 ^ 0x9E3779B1 = 0xBA081339
    // before that word is read.
    const std::string hasher =
        "import struct,sys\n"
        "M=0xFFFFFFFF\n"
        "h=0x243F6A88\n"
        "for f in sys.argv[1:]:\n"
        "  b=open(f,'rb').read(); n=len(b)//4\n"
        "  h^=(n*0x9E3779B1)&M\n"
        "  for (w,) in struct.iter_unpack('<I',b[:n*4]):\n"
        "    x=h^w; h=((((x<<13)|(x>>19))&M)*5+0xE6546B64)&M\n"
        "print(h)\n";
    EXPECT_EQ(python(hasher, modules), std::to_string(shaderSetHash()) + "\n");

    // The next run reads it.
    backend.reset();
    auto next = vktest::makeBackend();
    ASSERT_TRUE(next->isActive());
    // The first backend saved again at its teardown, so the size is taken from the file as it
    // stands now; the second backend has not saved yet.
    EXPECT_EQ(next->impl()->loadedCacheSize, fs::file_size(file) - kPipelineCacheHeaderSize);
}

// One bit is flipped in one header field at a time, so a field left out of the comparison shows up
// under its own offset. A rejected file counts as no loaded cache, which makes the teardown write
// a new one.
TEST_F(VulkanTest, ForeignOrDamagedHeaderIsIgnoredAndOverwritten) {
    lqtest::EnvGuard env;
    lqtest::TempDir dir;
    env.set("LOCALAPPDATA", dir.path().string());
    const fs::path file = cacheFileUnder(dir.path());
    vktest::makeBackend().reset();  // writes a file of this device at teardown
    ASSERT_TRUE(fs::exists(file));
    const std::string good = lqtest::readFile(file);
    // magic, version, vendor, device, driver, shader set, first and last UUID byte
    for (size_t offset : {0u, 4u, 8u, 12u, 16u, 20u, 24u, 39u}) {
        SCOPED_TRACE(offset);
        std::string bad = good;
        bad[offset] = static_cast<char>(bad[offset] ^ 0x01);
        lqtest::writeFile(file, bad);
        auto backend = vktest::makeBackend();
        ASSERT_TRUE(backend->isActive());
        EXPECT_EQ(backend->impl()->loadedCacheSize, 0u);
        backend.reset();
        // Only the 40 header bytes are compared, since the driver's data after them need not be
        // the same from run to run.
        EXPECT_EQ(lqtest::readFile(file).substr(0, 40), good.substr(0, 40));
    }
}

TEST_F(VulkanTest, OnlyFilesLongerThanTheHeaderAndAtMost64MiBAreRead) {
    lqtest::EnvGuard env;
    lqtest::TempDir dir;
    env.set("LOCALAPPDATA", dir.path().string());
    const fs::path file = cacheFileUnder(dir.path());
    vktest::makeBackend().reset();
    const std::string header = lqtest::readFile(file).substr(0, kPipelineCacheHeaderSize);
    // size is the whole file in bytes; loaded is what remains after the 40-byte header, or 0 when
    // the file is refused.
    struct Case {
        uint64_t size;
        uint64_t loaded;
    };
    // Both limits are tried on either side: 40 bytes hold a header and no data, 41 load 1 byte, 64
    // MiB (67108864) loads 67108824, and one byte more loads nothing.
    for (const Case c : {Case{40, 0}, Case{41, 1}, Case{kPipelineCacheMaxFileSize, kPipelineCacheMaxFileSize - 40},
                         Case{kPipelineCacheMaxFileSize + 1, 0}}) {
        SCOPED_TRACE(c.size);
        // The header comes from a real save on this device, so only the length can decide. The
        // file is rewritten each turn because the previous backend's teardown may have replaced
        // it.
        std::string bytes = header;
        bytes.resize(c.size, '\x5A');
        lqtest::writeFile(file, bytes);
        auto backend = vktest::makeBackend();
        ASSERT_TRUE(backend->isActive());
        // The driver ignores data it does not recognise; the file was still read.
        EXPECT_EQ(backend->impl()->loadedCacheSize, c.loaded);
    }
}

// Once a cache was loaded, a save needs both a pipeline made since then and driver data of a size
// other than the loaded one. The steps below supply neither, then one at a time, then both.
TEST_F(VulkanTest, SaveSkipsWhenNothingIsNewAndWritesWhenTheSizeChanged) {
    lqtest::EnvGuard env;
    lqtest::TempDir dir;
    env.set("LOCALAPPDATA", dir.path().string());
    const fs::path file = cacheFileUnder(dir.path());
    GSVulkanSeams seams;
    seams.sampleCountMask = 1;  // no depth-copy pipeline at bring-up
    {
        auto first = vktest::makeBackend(seams);
        ASSERT_TRUE(first->isActive());
        EXPECT_EQ(first->impl()->pipelinesCreated, 0u);
        // Without a loaded cache a save writes whenever the driver returns data.
        first->persistPipelineCache();
        ASSERT_TRUE(fs::exists(file));
    }
    size_t driverSize = 0;
    // The lambda reads driverSize by reference at each call, so the test can change the reported
    // size while the backend lives; 0 passes the real size through. driverSize must outlive the
    // backend, whose teardown saves as well.
    seams.pipelineCacheDataSize = [&driverSize](size_t s) { return driverSize ? driverSize : s; };
    auto backend = vktest::makeBackend(seams);
    ASSERT_TRUE(backend->isActive());
    GSVulkanBackend::Impl& impl = *backend->impl();
    const uint64_t loaded = impl.loadedCacheSize;
    ASSERT_NE(loaded, 0u);
    // With the file gone, its existence after a save shows whether that save wrote.
    fs::remove(file);
    // No pipeline made since the load: no save, even with data of another size.
    driverSize = loaded + 8;
    backend->persistPipelineCache();
    EXPECT_FALSE(fs::exists(file));
    ASSERT_NE(getPipeline(impl, someKey(15)), VK_NULL_HANDLE);
    driverSize = loaded;
    backend->persistPipelineCache();  // the driver's data has the loaded size
    EXPECT_FALSE(fs::exists(file));
    driverSize = loaded + 8;
    backend->persistPipelineCache();
    EXPECT_TRUE(fs::exists(file));
    // Saving changes neither count, so the teardown writes again.
    EXPECT_EQ(impl.loadedCacheSize, loaded);
    EXPECT_EQ(impl.pipelinesCreated, 1u);
    fs::remove(file);
    backend.reset();
    EXPECT_TRUE(fs::exists(file));
}

// The first character decides: "1" and "yes" switch the file off, while "0" and an empty value
// leave it on.
TEST_F(VulkanTest, SwitchedOffCacheHasNoPathAndZeroKeepsIt) {
    for (const char* value : {"1", "yes", "0", ""}) {
        SCOPED_TRACE(value);
        lqtest::EnvGuard env;
        lqtest::TempDir dir;
        env.set("LOCALAPPDATA", dir.path().string());
        env.set(gs_env::kNoPipelineCache.name, value);
        const bool off = value[0] != '\0' && value[0] != '0';
        auto backend = vktest::makeBackend();
        ASSERT_TRUE(backend->isActive());
        EXPECT_EQ(backend->impl()->cachePath.empty(), off);
        // Switching off concerns the file alone; pipelines are still created through an in-memory
        // cache object.
        EXPECT_NE(backend->impl()->pipelineCache, VK_NULL_HANDLE);
        backend.reset();
        EXPECT_EQ(fs::exists(cacheFileUnder(dir.path())), !off);
    }
}

// The folder would have to be made below a regular file, which the file system refuses. Both the
// explicit save and the one at teardown must then give up quietly.
TEST_F(VulkanTest, FolderThatCannotBeMadeMeansNoFileAndNoMessage) {
    lqtest::EnvGuard env;
    lqtest::TempDir dir;
    lqtest::writeFile(dir / "file", "x");  // a regular file where a folder should be
    env.set("LOCALAPPDATA", (dir / "file").string());
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    ASSERT_NE(getPipeline(*backend->impl(), someKey(15)), VK_NULL_HANDLE);
    // Capture starts after bring-up, so only output from the two saves can fail the comparison.
    testing::internal::CaptureStderr();
    backend->persistPipelineCache();
    backend.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lqtest::readFile(dir / "file"), "x");
    // The single entry is the regular file itself: no folder and no temporary was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST_F(VulkanTest, RenameOverAnEmptyFolderDeletesItAndRetries) {
    lqtest::EnvGuard env;
    lqtest::TempDir dir;
    env.set("LOCALAPPDATA", dir.path().string());
    const fs::path file = cacheFileUnder(dir.path());
    // An empty folder in the file's place: the rename fails, the delete removes it.
    fs::create_directories(file);
    vktest::makeBackend().reset();
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    // A folder that cannot be deleted: the temporary file goes, the folder stays.
    fs::remove(file);
    // A child makes the folder non-empty, so a plain delete fails and the second rename cannot
    // succeed either.
    fs::create_directories(file / "inside");
    vktest::makeBackend().reset();
    EXPECT_TRUE(fs::is_directory(file / "inside"));
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

// A link waits under the temporary's name. Writing through it would replace the victim's text with
// cache data; the save has to be dropped instead, which is why no cache file appears.
TEST_F(VulkanTest, TemporaryFileIsNeverWrittenThroughASymbolicLink) {
    lqtest::EnvGuard env;
    lqtest::TempDir dir;
    env.set("LOCALAPPDATA", dir.path().string());
    const fs::path file = cacheFileUnder(dir.path());
    fs::create_directories(file.parent_path());
    lqtest::writeFile(dir / "victim", "keep");
    fs::create_symlink(dir / "victim", file.string() + ".tmp");
    testing::internal::CaptureStderr();
    vktest::makeBackend().reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lqtest::readFile(dir / "victim"), "keep");
    EXPECT_FALSE(fs::exists(file));
}

// The order is LOCALAPPDATA, TEMP, XDG_CACHE_HOME, then .cache under HOME. All four are set at
// first and then taken away from the front, so each result shows the next in line. An empty value
// counts as unset, and with none left the path is empty.
TEST(VulkanPipelineCachePath, BaseFolderOrder) {
    lqtest::EnvGuard env;
    FolderEnv folders;
    folders.unset("TEMP");
    folders.unset("XDG_CACHE_HOME");
    folders.set("HOME", "/home/someone");
    env.set("LOCALAPPDATA", "/l");
    folders.set("TEMP", "/t");
    folders.set("XDG_CACHE_HOME", "/x");
    EXPECT_EQ(pipelineCachePath(), fs::path("/l/lumbrel-recomp/vk_pipeline_cache.bin"));
    env.set("LOCALAPPDATA", "");
    EXPECT_EQ(pipelineCachePath(), fs::path("/t/lumbrel-recomp/vk_pipeline_cache.bin"));
    folders.set("TEMP", "");
    EXPECT_EQ(pipelineCachePath(), fs::path("/x/lumbrel-recomp/vk_pipeline_cache.bin"));
    folders.unset("XDG_CACHE_HOME");
    EXPECT_EQ(pipelineCachePath(), fs::path("/home/someone/.cache/lumbrel-recomp/vk_pipeline_cache.bin"));
    folders.unset("HOME");
    EXPECT_EQ(pipelineCachePath(), fs::path());
    // A usable folder is put back first, so the empty path below can come only from the switch.
    env.set("LOCALAPPDATA", "/l");
    env.set(gs_env::kNoPipelineCache.name, "1");
    EXPECT_EQ(pipelineCachePath(), fs::path());
}

// A normal end of the program runs no destructor: the file it leaves is the run loop's.
TEST(VulkanPipelineCacheProgram, RunLoopSavesTheCacheWhenItEnds) {
    if (!fs::exists(LQ_PROGRAM_PATH)) GTEST_SKIP() << "program not built";
    // The appdata folder inside this one is not created here; the program's save has to make the
    // whole path.
    lqtest::TempDir dir;
    lqtest::EnvGuard guard;
    const lqtest::ProcessResult r = lqtest::runProcess(LQ_PROGRAM_PATH, {"--gs", "vulkan", LQ_SAMPLE_ELF_PATH},
                                                       {{app_env::kHeadless.name, "1"},
                                                        {"LOCALAPPDATA", (dir / "appdata").string()},
                                                        {host_env::kMaxVsyncs.name, "4"},
                                                        {kernel_env::kFastHeadless.name, "1"},
                                                        {"VK_INSTANCE_LAYERS", std::nullopt}},
                                                       dir.path(), 120);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const fs::path file = cacheFileUnder(dir / "appdata");
    ASSERT_TRUE(fs::exists(file)) << r.err;
    EXPECT_EQ(lqtest::readFile(file).substr(0, 4), "KVCP");
}

// The child of the strace tests: one bring-up, one pipeline, a save, the teardown.
TEST(VulkanPipelineCacheChild, BringUpDrawSaveTeardown) {
    // The variable keeps this out of ordinary runs of the test binary. A skipped test also exits
    // with 0, so the parent must set it for the trace to hold any saves.
    if (std::getenv("LQ_VK_CACHE_CHILD") == nullptr) GTEST_SKIP() << "run by the strace tests";
    auto backend = vktest::makeBackend();
    ASSERT_TRUE(backend->isActive());
    ASSERT_NE(getPipeline(*backend->impl(), someKey(15)), VK_NULL_HANDLE);
    backend->persistPipelineCache();
}

// Lines keep their order in the trace, which lets callers check the sequence of calls by index.
std::vector<std::string> tracedLines(const std::string& trace, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

// Runs this same test binary again under strace, limited to the child test. -f follows its threads
// as well, and -o keeps the trace out of the child's stderr. strace passes on the child's exit
// code, so a failed child shows up as a non-zero result.
lqtest::ProcessResult runTracedChild(const fs::path& base, const std::string& noCache,
                                     const std::vector<std::string>& straceArgs, const fs::path& log) {
    std::vector<std::string> args = {"-f", "-o", log.string()};
    args.insert(args.end(), straceArgs.begin(), straceArgs.end());
    // The link is resolved here because /proc/self/exe passed on as it is would name strace once
    // strace opens it.
    args.insert(args.end(), {fs::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=VulkanPipelineCacheChild.BringUpDrawSaveTeardown"});
    return lqtest::runProcess(lqtest::onPath("strace"), args,
                              {{"LQ_VK_CACHE_CHILD", "1"},
                               {"LOCALAPPDATA", base.string()},
                               {gs_env::kNoPipelineCache.name, noCache},
                               {"VK_INSTANCE_LAYERS", std::nullopt}},
                              {}, 300);
}

TEST(VulkanPipelineCacheTrace, SwitchedOffMeansNoFileAccessOnTheCachePath) {
    lqtest::TempDir dir;
    const fs::path log = dir / "trace.txt";
    const lqtest::ProcessResult r = runTracedChild(dir.path(), "1", {"-e", "trace=file"}, log);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string trace = lqtest::readFile(log);
    ASSERT_FALSE(tracedLines(trace, "openat(").empty());  // the trace itself works
    // The streamed [0] is evaluated only when the expectation fails, and then the list has an
    // entry.
    EXPECT_TRUE(tracedLines(trace, "lumbrel-recomp").empty()) << tracedLines(trace, "lumbrel-recomp")[0];
    EXPECT_FALSE(fs::exists(dir / "lumbrel-recomp"));
}

// Syncing the temporary before the rename keeps a crash from leaving the final name on unwritten
// data; syncing the folder afterwards makes the rename itself last.
TEST(VulkanPipelineCacheTrace, WriteIsFsyncRenameFsyncOfTheFolder) {
    lqtest::TempDir dir;
    const fs::path log = dir / "trace.txt";
    // -y prints the path behind each descriptor, as in fsync(5</path>), so a sync can be matched
    // to its file.
    const lqtest::ProcessResult r =
        runTracedChild(dir.path(), "0", {"-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"}, log);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const fs::path file = cacheFileUnder(dir.path());
    ASSERT_TRUE(fs::exists(file));
    // Filtering by folder drops syncs and renames the process does elsewhere, which would upset
    // the count of six.
    const std::vector<std::string> lines = tracedLines(lqtest::readFile(log), (dir / "lumbrel-recomp").string());
    // Two saves (the run loop's and the teardown's), each: the temporary synced, renamed
    // over the file, then the folder synced.
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i = 0; i < lines.size(); i += 3) {
        EXPECT_NE(lines[i].find("fsync(" ), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(file.string() + ".tmp>"), std::string::npos) << lines[i];
        EXPECT_NE(lines[i + 1].find("rename"), std::string::npos) << lines[i + 1];
        EXPECT_NE(lines[i + 1].find("\"" + file.string() + ".tmp\""), std::string::npos) << lines[i + 1];
        EXPECT_NE(lines[i + 1].find("\"" + file.string() + "\""), std::string::npos) << lines[i + 1];
        EXPECT_NE(lines[i + 2].find("fsync("), std::string::npos) << lines[i + 2];
        // The ">" directly after the folder name tells the folder's own descriptor from one of a
        // file inside it.
        EXPECT_NE(lines[i + 2].find((dir / "lumbrel-recomp").string() + ">"), std::string::npos) << lines[i + 2];
    }
}

}  // namespace
