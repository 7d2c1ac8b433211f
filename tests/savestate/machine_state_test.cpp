// Taking and restoring the whole machine: a runtime with guest memory and its
// components, saved to a file and loaded back; the runtime chunk's limits on both
// sides; damaged states refused before anything changes, or, once components have
// taken their new state, with the run paused.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "input/pad_state_block.h"
#include "iop/sif/sif_command.h"
#include "kernel/sif_rpc_state.h"
#include "platform/byte_stream.h"
#include "runtime/function_tables.h"
#include "runtime/game_profile.h"
#include "runtime/io_paths.h"
#include "runtime/ps2_runtime.h"
#include "runtime/save_state_extensions.h"
#include "savestate/machine_state.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A registered extension whose quiet flag and bytes the tests control.
struct TestExtension {
    // The fixture puts these defaults back before and after each test: quiet lets a save proceed,
    // `saved` is what the next save collects, `loaded` records what a restore handed over, and
    // `failLoad` makes the load callback refuse.
    bool quiet = true;
    Bytes saved = {1, 2, 3};
    Bytes loaded;
    bool failLoad = false;
};
// A function-local static is built on first call, so the callbacks registered during static
// initialization never meet an unconstructed object, whichever order the globals are built in.
TestExtension& testExtension() {
    static TestExtension e;
    return e;
}
// Registration runs once per process, before any test. The callbacks call testExtension() each
// time they run instead of capturing values, which is why a test can change the flag or the bytes
// later without registering again.
const bool kTestExtensionRegistered = [] {
    registerSaveStateExtension({"test.machine_state", [] { return testExtension().quiet; },
                                [](Bytes& out) { out.insert(out.end(), testExtension().saved.begin(),
                                                            testExtension().saved.end()); },
                                [](const uint8_t* d, size_t n, size_t* p) {
                                    // A refusal leaves both `*p` and `loaded` alone. A successful
                                    // load takes the whole record and reports n bytes consumed.
                                    if (testExtension().failLoad) return false;
                                    testExtension().loaded.assign(d, d + n);
                                    *p = n;
                                    return true;
                                }});
    // The overlay linker as the game profile registers it (a profile without hooks
    // registers nothing else).
    registerGameProfileHooks(GameProfile{});
    return true;
}();

// Each test gets a fresh runtime and its own directory, but the test extension and the overlay
// linker's state are process-wide. They are reset in SetUp and again in TearDown so that a test
// which leaves a flag set cannot make a later save or load fail.
class MachineStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kTestExtensionRegistered);
        testExtension() = TestExtension{};
        overlayLinkerState() = OverlayLinkerState{};
        rt = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(rt->memory().initialize(0x2000000));
        ASSERT_TRUE(rt->syncCoreSubsystems());
        rt->loadedEntryPoint = 0x100008;
        // The first module's name serves as the game key in these tests: the header check expects
        // PLIM.01E, and the refusal message for another game quotes it as the running side.
        rt->loadedModules.push_back({"PLIM.01E", 0x100000, 0x4000, 1});
        path = (dir / "slot1.ps2state").string();
    }
    void TearDown() override {
        testExtension() = TestExtension{};
        overlayLinkerState() = OverlayLinkerState{};
    }

    uint8_t* rdram() { return rt->memory().getRDRAM(); }

    // A machine with something in every part the runtime chunk carries.
    void fillMachine() {
        // Twelve bytes are the text without its terminator; the round trip compares the same
        // twelve.
        std::memcpy(rdram() + 0x123450, "sample bytes", 12);
        rt->bootContext().pc = 0x100040;
        // Register 29 is the MIPS stack pointer. After a restore the round trip expects this value
        // in registerMirror.sp as well, so the mirror has to be refreshed from the restored
        // context.
        rt->bootContext().gpr[29].lo = 0x1FF7FF0;
        {
            // The accessors ending in Locked return references into shared tables, so they are
            // used inside a scope that holds registryLock(). The scope closes before the next
            // runtime call.
            std::lock_guard<std::mutex> lock(rt->registryLock());
            rt->exitHandlersLocked()[2] = {{0x101000, 7}, {0x101100, 8}};
            rt->syscallMirrorsLocked().insert(0x11F80);
        }
        rt->setSyscallOverride(nullptr, 0x3C, 0x102000);
        // One block stays allocated and one is freed, so the saved block list comes from a heap
        // that has been used. The heap byte test depends on the first block in the list still
        // being in use.
        ASSERT_NE(rt->guestMalloc(0x100, 16), 0u);
        const uint32_t second = rt->guestMalloc(0x200, 16);
        ASSERT_NE(second, 0u);
        rt->guestFree(second);
    }

    // A failed save is reported through EXPECT, so the calling test carries on. Tests that expect
    // a refusal call saveState directly instead.
    std::string save() {
        std::string error;
        EXPECT_TRUE(rt->saveState(path, error)) << error;
        return error;
    }
    bool restore(std::string& error) { return rt->restoreSaveState(path, error); }

    SaveStateFile readBack() {
        SaveStateFile f;
        std::string error;
        EXPECT_TRUE(readSaveStateFile(path, f, &error)) << error;
        return f;
    }
    // Rewrites the file through the container writer with valid checksums, after `edit`.
    template <typename Edit>
    void rewrite(Edit&& edit) {
        // The container is read, edited in memory and written again, so checksums match the edited
        // bytes and a later refusal comes from the contents. An ASSERT in here or in `edit`
        // returns from that function alone; the calling test continues, already marked as failed.
        SaveStateFile f = readBack();
        edit(f);
        std::string error;
        ASSERT_TRUE(writeSaveStateFile(path, f, &error)) << error;
    }

    // Members are destroyed in reverse order, so the runtime goes away before the temporary
    // directory does, and the environment guard goes last.
    lqtest::EnvGuard env;
    lqtest::TempDir dir;
    std::unique_ptr<PS2Runtime> rt;
    std::string path;
};

// Takes the tag's four bytes in memory order, which gives the same four characters that were used
// to make it.
std::string tagText(SaveStateChunkTag t) { return std::string(reinterpret_cast<const char*>(&t), 4); }

TEST_F(MachineStateTest, SavedFileHasHeaderAndChunksInOrder) {
    fillMachine();
    const uint64_t before = rt->saveStateCounter.load();
    save();
    EXPECT_EQ(rt->saveStateCounter.load(), before + 1);
    const SaveStateFile f = readBack();
    EXPECT_EQ(readSaveStateHeaderText(f.header.gameKey), "PLIM.01E");
    EXPECT_EQ(f.header.elfEntry, 0x100008u);
    EXPECT_GT(f.header.created, 1700000000u);
    std::vector<std::string> tags;
    for (const SaveStateChunk& c : f.chunks) tags.push_back(tagText(c.id));
    // No picture was drawn: no thumbnail.
    const std::vector<std::string> want = {"GS00", "MEM0", "GIF0", "VU00", "VU10", "EESC",
                                           "IOP0", "VFS0", "KERN", "RT00", "OVLY"};
    // Comparing whole vectors checks the order as well as the set: a missing, extra or moved chunk
    // fails here. A new chunk type therefore needs its place in `want`.
    EXPECT_EQ(tags, want);
    EXPECT_EQ(f.header.flags & kSaveStateFlagThumbnail, 0u);
    const SaveStateChunk* kern = findSaveStateChunk(f, kChunkKernel);
    ASSERT_NE(kern, nullptr);
    ASSERT_GE(kern->data.size(), 8u);
    // The length is given explicitly because the literal contains zero bytes: four tag characters,
    // then the 32-bit value 1 in little-endian order.
    EXPECT_EQ(std::memcmp(kern->data.data(), "KRN1\x01\0\0\0", 8), 0);
}

// With no module loaded the key is the file name of the boot executable, without its directories.
// With a module loaded, the module name is used, and a name of 70 bytes reaches the header as its
// first 63.
TEST_F(MachineStateTest, GameKeyFallsBackToBootFileAndIsCutTo63Bytes) {
    rt->loadedModules.clear();
    IoPathConfig paths = getIoPathConfig();
    const IoPathConfig saved = paths;
    paths.bootExecutable = "/games/quorvelle/PLIM.01E";
    ioPathConfig() = paths;
    EXPECT_EQ(saveStateGameKey(*rt), "PLIM.01E");
    // The path configuration is shared by the whole process, so it is put back at once. The check
    // before it is an EXPECT, not an ASSERT, so that this line is reached even when the check
    // fails.
    ioPathConfig() = saved;
    rt->loadedModules.push_back({std::string(70, 'k'), 0, 0, 1});
    save();
    EXPECT_EQ(readSaveStateHeaderText(readBack().header.gameKey), std::string(63, 'k'));
}

// Each value checked at the end is first changed after the save, so a match can come only from the
// file. A new field in the saved state needs three additions here: a value before the save, a
// different one after it, and a check.
TEST_F(MachineStateTest, RoundTripRestoresMemoryBookkeepingAndExtensions) {
    fillMachine();
    overlayLinkerState().depth = 3;
    overlayLinkerState().anchorA = 486.0f;
    overlayLinkerState().anchorASet = true;
    overlayLinkerState().anchorB = 17.5f;
    overlayLinkerState().anchorBSet = true;
    const uint64_t heapBlocksBefore = rt->heap().blocks.size();
    save();

    // Change everything, then load.
    std::memset(rdram() + 0x123450, 0, 12);
    rt->bootContext().pc = 0;
    {
        std::lock_guard<std::mutex> lock(rt->registryLock());
        rt->exitHandlersLocked().clear();
        rt->syscallMirrorsLocked().clear();
    }
    // A handler of 0 takes the override out of the process-wide count. The count is read after
    // this, so the restore must raise it by exactly one when it brings 0x3C back.
    rt->setSyscallOverride(nullptr, 0x3C, 0);
    const int32_t overridesWithout = processSyscallOverrideCount().load();
    // Moves the heap to another base. The restore has to bring back the old start of 0x100000
    // together with the number of blocks noted before the save.
    rt->setGuestHeapBase(0x200000, 0x1FF8000);
    // An extra module shows that the restore replaces the list: appending would leave more than
    // the one entry expected below.
    rt->loadedModules.push_back({"EXTRA.IRX", 0, 0, 0});
    overlayLinkerState() = OverlayLinkerState{};
    testExtension().loaded.clear();
    rt->setPaused(false);

    const uint64_t counter = rt->saveStateCounter.load();
    std::string error;
    ASSERT_TRUE(restore(error)) << error;
    EXPECT_EQ(std::memcmp(rdram() + 0x123450, "sample bytes", 12), 0);
    EXPECT_EQ(rt->bootContext().pc, 0x100040u);
    // The mirror is a separate copy of pc and sp, so restoring the boot context alone would leave
    // it with old values.
    EXPECT_EQ(rt->registerMirror.pc, 0x100040u);
    EXPECT_EQ(rt->registerMirror.sp, 0x1FF7FF0u);
    {
        std::lock_guard<std::mutex> lock(rt->registryLock());
        ASSERT_EQ(rt->exitHandlersLocked().count(2), 1u);
        EXPECT_EQ(rt->exitHandlersLocked()[2].size(), 2u);
        EXPECT_EQ(rt->exitHandlersLocked()[2][1].argument, 8u);
        EXPECT_EQ(rt->syscallMirrorsLocked().count(0x11F80), 1u);
        EXPECT_EQ(rt->syscallOverridesLocked().at(0x3C), 0x102000u);
    }
    // The table entry and the process-wide count are kept apart, and a restore that filled only
    // the table would fail here. The lookup two lines on goes through the public call to show that
    // both agree.
    EXPECT_EQ(processSyscallOverrideCount().load(), overridesWithout + 1);
    uint32_t handler = 0;
    EXPECT_TRUE(rt->findSyscallOverride(0x3C, handler));
    EXPECT_EQ(rt->heap().blocks.size(), heapBlocksBefore);
    EXPECT_EQ(rt->heap().heapStart, 0x100000u);
    ASSERT_EQ(rt->loadedModules.size(), 1u);
    EXPECT_EQ(rt->loadedModules[0].name, "PLIM.01E");
    EXPECT_EQ(testExtension().loaded, (Bytes{1, 2, 3}));
    // The overlay linker's anchors and depth come back with the whole state.
    EXPECT_EQ(overlayLinkerState().depth, 3);
    EXPECT_TRUE(overlayLinkerState().anchorASet);
    EXPECT_FLOAT_EQ(overlayLinkerState().anchorA, 486.0f);
    EXPECT_TRUE(overlayLinkerState().anchorBSet);
    EXPECT_FLOAT_EQ(overlayLinkerState().anchorB, 17.5f);
    EXPECT_EQ(rt->stateLoaded.load(), 1);
    // A successful restore advances the same counter that a save does. The refusal test relies on
    // the opposite, that a refused one leaves it as it was.
    EXPECT_EQ(rt->saveStateCounter.load(), counter + 1);
    EXPECT_FALSE(rt->paused());
    // No overlay was active when the state was saved, so none may be active after loading it.
    EXPECT_EQ(rt->activeOverlay, nullptr);
}

// The block in memory carries a `free` flag while the file carries a used byte, so writer and
// reader each invert it. A round trip alone would also pass if neither did; that is why the raw
// byte is looked up too.
TEST_F(MachineStateTest, HeapBlockByteIsOneForBlocksInUse) {
    fillMachine();
    RuntimeChunkData d = captureRuntimeChunk(*rt);
    Bytes out;
    ASSERT_TRUE(buildRuntimeChunk(d, out, nullptr));
    RuntimeChunkData back;
    ASSERT_TRUE(parseRuntimeChunk(out.data(), out.size(), back, nullptr));
    ASSERT_EQ(back.heapBlocks.size(), d.heapBlocks.size());
    // Find the first block's record in the bytes: its used byte follows address and size.
    const GuestHeapBlock& first = d.heapBlocks.front();
    // Needed for the expected byte below: free 0 in memory must appear as 1 in the file.
    ASSERT_EQ(first.free, 0);
    bool found = false;
    // A record is nine bytes: address, size and the used byte. The search moves one byte at a time
    // and copies with memcpy because the fields before the heap have varying lengths, so a record
    // may start at any offset.
    for (size_t i = 0; i + 9 <= out.size(); ++i) {
        uint32_t a, s;
        std::memcpy(&a, &out[i], 4);
        std::memcpy(&s, &out[i + 4], 4);
        if (a == first.address && s == first.size) {
            EXPECT_EQ(out[i + 8], 1);
            found = true;
            break;
        }
    }
    EXPECT_TRUE(found);
    for (size_t i = 0; i < d.heapBlocks.size(); ++i) EXPECT_EQ(back.heapBlocks[i].free, d.heapBlocks[i].free);
}

// ---- the runtime chunk's limits -----------------------------------------------------------

// A minimal RT00 built field by field, with one field replaced or the chunk cut.
struct Rt00Builder {
    // The defaults describe a chunk that parses. A count or length with any other value is written
    // without its entries, so a case can state an excessive number without supplying the data; the
    // reader then either refuses the number or runs into whatever bytes follow.
    uint32_t version = 1, contextSize = 1648;
    uint32_t threads = 1, handlers = 1, overrides = 1, mirrors = 1;
    uint8_t setUp = 1;
    uint32_t blocks = 1;
    uint8_t used = 1;
    uint32_t nameLength = 4;
    uint32_t modules = 1, moduleNameLength = 8;
    uint8_t loaded = 1;
    Bytes build() const {
        Bytes out;
        ByteWriter w(out);
        w.u32(version);
        w.u32(contextSize);
        // The writer appends to `out`, so growing the vector between two writes puts the zeroed
        // context in place. Its size stays 1648 whatever `contextSize` says, so the wrong-size
        // case differs in the stated number alone.
        out.resize(out.size() + 1648, 0);
        w.u32(threads);
        if (threads == 1) {
            w.u32(5);
            w.u32(handlers);
            if (handlers == 1) {
                w.u32(0x100000);
                w.u32(1);
            }
        }
        w.u32(overrides);
        if (overrides == 1) {
            w.u32(0x3C);
            w.u32(0x102000);
        }
        w.u32(mirrors);
        if (mirrors == 1) w.u32(0x11F80);
        for (uint32_t v : {0x100000u, 0x100100u, 0x1FF8000u, 0x100000u}) w.u32(v);
        // The set-up byte and the block count are covered by one message, the heap header's, so
        // two cases in the table expect the same text.
        w.u8(setUp);
        w.u32(blocks);
        if (blocks == 1) {
            w.u32(0x100000);
            w.u32(0x100);
            w.u8(used);
        }
        w.u32(0x1FF8000);
        w.u32(0x2000000);
        w.u32(nameLength);
        if (nameLength == 4) w.bytes("town", 4);
        w.u32(modules);
        if (modules == 1) {
            w.u32(moduleNameLength);
            if (moduleNameLength == 8) w.bytes("PLIM.01E", 8);
            w.u32(0x100000);
            w.u64(0x4000);
            // This is the last byte of the chunk. Dropping one byte from the end therefore cuts
            // the module entry and nothing before it.
            w.u8(loaded);
        }
        return out;
    }
};

struct Rt00Case {
    // Used as the test's name suffix, so it must be unique in the table and made of letters and
    // digits.
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. Null leaves the builder
    // at its defaults, as the case that only cuts the chunk does.
    void (*edit)(Rt00Builder&);
    size_t cut;  // bytes dropped from the end
    const char* message;
};

class Rt00ParseTest : public ::testing::TestWithParam<Rt00Case> {};

// The marker in `overlayName` shows that a refused parse leaves the caller's data alone, even when
// the bad field is the last one and everything before it was read successfully.
TEST_P(Rt00ParseTest, RefusesWithItsMessage) {
    Rt00Builder b;
    if (GetParam().edit) GetParam().edit(b);
    Bytes bytes = b.build();
    bytes.resize(bytes.size() - GetParam().cut);
    RuntimeChunkData d;
    d.overlayName = "untouched";
    std::string error;
    EXPECT_FALSE(parseRuntimeChunk(bytes.data(), bytes.size(), d, &error));
    EXPECT_EQ(error, GetParam().message);
    EXPECT_EQ(d.overlayName, "untouched");
}

// Values one above a limit, such as 4097, are refused by the count check. The pair and address
// cases use a count that is allowed and fail later for lack of data: with 4096 handlers the reader
// needs 32768 bytes, but only 95 follow the count, so the twelfth pair cannot be read. The two
// kinds have different messages, which shows which check answered.
const Rt00Case kRt00Cases[] = {
    {"Version", [](Rt00Builder& b) { b.version = 2; }, 0, "corrupt RT00 header in save state"},
    {"ContextSize", [](Rt00Builder& b) { b.contextSize = 1644; }, 0, "corrupt RT00 header in save state"},
    {"ThreadCount", [](Rt00Builder& b) { b.threads = 4097; }, 0, "corrupt RT00 exit handlers in save state"},
    {"HandlerCount", [](Rt00Builder& b) { b.handlers = 4097; }, 0, "corrupt RT00 exit handler vector"},
    {"HandlerPair", [](Rt00Builder& b) { b.handlers = 4096; }, 0, "corrupt RT00 exit handler entry"},
    {"OverrideCount", [](Rt00Builder& b) { b.overrides = 4097; }, 0, "corrupt RT00 syscall overrides"},
    {"OverridePair", [](Rt00Builder& b) { b.overrides = 3000; }, 0, "corrupt RT00 syscall override entry"},
    {"MirrorCount", [](Rt00Builder& b) { b.mirrors = 4097; }, 0, "corrupt RT00 syscall mirrors"},
    {"MirrorAddress", [](Rt00Builder& b) { b.mirrors = 4096; }, 0, "corrupt RT00 syscall mirror address"},
    {"SetUpFlag", [](Rt00Builder& b) { b.setUp = 2; }, 0, "corrupt RT00 guest heap header"},
    {"BlockCount", [](Rt00Builder& b) { b.blocks = 65537; }, 0, "corrupt RT00 guest heap header"},
    {"UsedFlag", [](Rt00Builder& b) { b.used = 2; }, 0, "corrupt RT00 guest heap block"},
    {"OverlayName", [](Rt00Builder& b) { b.nameLength = 257; }, 0, "corrupt RT00 overlay/module table"},
    {"ModuleCount", [](Rt00Builder& b) { b.modules = 1025; }, 0, "corrupt RT00 overlay/module table"},
    {"ModuleName", [](Rt00Builder& b) { b.moduleNameLength = 1025; }, 0, "corrupt RT00 module entry"},
    {"LoadedFlag", [](Rt00Builder& b) { b.loaded = 2; }, 0, "corrupt RT00 module entry"},
    {"CutModule", nullptr, 1, "corrupt RT00 module entry"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Rt00ParseTest, ::testing::ValuesIn(kRt00Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Proves that the default builder is valid; without that, the refusal cases could fail for some
// reason other than the field they change.
TEST(Rt00ParseEdgeTest, WholeBuilderParsesAndShortHeaderIsRefused) {
    Bytes bytes = Rt00Builder{}.build();
    RuntimeChunkData d;
    std::string error;
    ASSERT_TRUE(parseRuntimeChunk(bytes.data(), bytes.size(), d, &error)) << error;
    EXPECT_EQ(d.overlayName, "town");
    ASSERT_EQ(d.heapBlocks.size(), 1u);
    EXPECT_EQ(d.heapBlocks[0].free, 0);
    bytes.push_back(0xEE);  // bytes after the module table are ignored
    EXPECT_TRUE(parseRuntimeChunk(bytes.data(), bytes.size(), d, &error));
    // The header is two 32-bit words and the context, 8 + 1648 = 1656 bytes, so 1655 is one byte
    // short.
    bytes.resize(1655);
    EXPECT_FALSE(parseRuntimeChunk(bytes.data(), bytes.size(), d, &error));
    EXPECT_EQ(error, "corrupt RT00 header in save state");
}

// The writer refuses what the reader would refuse, naming the limit.
TEST(Rt00WriterLimitTest, EachLimitFailsTheSave) {
    struct Case {
        void (*edit)(RuntimeChunkData&);
        const char* words;
    } cases[] = {
        {[](RuntimeChunkData& d) { for (int i = 0; i < 4097; ++i) d.exitHandlers[i] = {}; },
         "threads with exit handlers (4097) above the limit of 4096"},
        {[](RuntimeChunkData& d) { d.exitHandlers[1].resize(4097); }, "exit handlers of one thread (4097)"},
        {[](RuntimeChunkData& d) { for (int i = 0; i < 4097; ++i) d.syscallOverrides[i] = 1; },
         "syscall overrides (4097)"},
        {[](RuntimeChunkData& d) { for (uint32_t i = 0; i < 4097; ++i) d.syscallMirrors.insert(i); },
         "syscall mirror addresses (4097)"},
        {[](RuntimeChunkData& d) { d.heapBlocks.resize(65537, GuestHeapBlock{0, 16, 1}); },
         "guest heap blocks (65537) above the limit of 65536"},
        {[](RuntimeChunkData& d) { d.overlayName.assign(257, 'o'); }, "overlay name bytes (257)"},
        {[](RuntimeChunkData& d) { d.modules.resize(1025); }, "loaded modules (1025) above the limit of 1024"},
        {[](RuntimeChunkData& d) { d.modules.push_back({std::string(1025, 'm'), 0, 0, 1}); },
         "module name bytes (1025)"},
    };
    for (const Case& c : cases) {
        RuntimeChunkData d;
        Bytes out;
        std::string error;
        {
            // The limits are inclusive: 65536 blocks and a 256-byte overlay name must build and
            // also parse. This guards against either side refusing the limit value itself.
            RuntimeChunkData atLimit;
            atLimit.heapBlocks.resize(65536, GuestHeapBlock{0, 16, 1});
            atLimit.overlayName.assign(256, 'o');
            EXPECT_TRUE(buildRuntimeChunk(atLimit, out, &error)) << error;
            RuntimeChunkData back;
            EXPECT_TRUE(parseRuntimeChunk(out.data(), out.size(), back, &error)) << error;
            // Empties the buffer so that the refused build does not start with the bytes of the
            // accepted one.
            out.clear();
        }
        c.edit(d);
        EXPECT_FALSE(buildRuntimeChunk(d, out, &error)) << c.words;
        EXPECT_NE(error.find(c.words), std::string::npos) << error;
    }
}

TEST_F(MachineStateTest, SaveOverTheHeapLimitWritesNoFile) {
    {
        std::lock_guard<std::mutex> lock(rt->heap().heapMutex);
        // One block more than the writer accepts. The list is replaced directly, under the heap's
        // own mutex, since reaching this count through guestMalloc would take tens of thousands of
        // calls.
        rt->heap().blocks.assign(65537, GuestHeapBlock{0x100000, 16, 0});
    }
    std::string error;
    EXPECT_FALSE(rt->saveState(path, error));
    EXPECT_NE(error.find("guest heap blocks (65537)"), std::string::npos) << error;
    // The refusal must leave nothing at the path, not even a partial file that a later load could
    // pick up.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// One byte over the limit for a single extension's data. The message has to name the extension and
// give the limit in bytes, 16777216, so that the extension responsible can be found.
TEST_F(MachineStateTest, ExtensionDataOverTheLimitFailsTheSave) {
    testExtension().saved.assign(kExtensionChunkMaxData + 1, 0);
    std::string error;
    EXPECT_FALSE(rt->saveState(path, error));
    EXPECT_NE(error.find("test.machine_state"), std::string::npos) << error;
    EXPECT_NE(error.find("16777216"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(MachineStateTest, SaveRefusalsHaveTheirMessages) {
    testExtension().quiet = false;
    std::string error;
    EXPECT_FALSE(rt->saveState(path, error));
    EXPECT_EQ(error, "active hook transition (test.machine_state)");
    // The first extension must be quiet again before the second attempt, or its name could appear
    // in the message in place of the overlay linker's.
    testExtension().quiet = true;
    // One active text entry is enough to make the overlay linker count as busy.
    overlayLinkerState().text[2].active = true;
    EXPECT_FALSE(rt->saveState(path, error));
    EXPECT_EQ(error, std::string("active hook transition (") + kOverlayLinkerExtensionName + ")");
    EXPECT_FALSE(std::filesystem::exists(path));
}

// ---- refusing a state ------------------------------------------------------------------

// Rebuilds OVLY with the overlay linker's record changed by `edit`.
void editLinkerRecord(SaveStateFile& f, void (*edit)(Bytes&)) {
    SaveStateChunk* ovly = findSaveStateChunk(f, kChunkExtensions);
    ASSERT_NE(ovly, nullptr);
    std::vector<ExtensionRecord> records;
    ASSERT_TRUE(parseExtensionChunk(ovly->data.data(), ovly->data.size(), records, nullptr));
    Bytes out;
    ByteWriter w(out);
    w.u32(1);
    w.u32(static_cast<uint32_t>(records.size()));
    bool found = false;
    for (ExtensionRecord& r : records) {
        if (r.name == kOverlayLinkerExtensionName) {
            edit(r.data);
            found = true;
        }
        putLengthText(w, r.name);
        w.u32(static_cast<uint32_t>(r.data.size()));
        w.bytes(r.data.data(), r.data.size());
    }
    // Without this, a chunk lacking the linker's record would go through unedited and the case
    // would test nothing.
    ASSERT_TRUE(found);
    ovly->data = out;
}

TEST_F(MachineStateTest, RefusalsBeforeTheHoldChangeNothing) {
    save();
    // Every case edits its own copy of this state, so damage from one case does not carry into the
    // next.
    const SaveStateFile good = readBack();
    struct Case {
        const char* name;
        void (*edit)(SaveStateFile&);
        const char* message;
    } cases[] = {
        {"other game", [](SaveStateFile& f) { setSaveStateGameKey(f.header, "SLUS_999.99"); },
         "save state belongs to a different game (SLUS_999.99 != PLIM.01E)"},
        {"entry", [](SaveStateFile& f) { f.header.elfEntry = 0x200000; }, "save state ELF entry point mismatch"},
        {"no KERN", [](SaveStateFile& f) { std::erase_if(f.chunks, [](auto& c) { return c.id == kChunkKernel; }); },
         "save state is missing required subsystem chunks"},
        {"RT00 mirrors",
         [](SaveStateFile& f) {
             // Replaces the whole runtime chunk with a built one whose mirror count is one over
             // the limit; the fields read before it are valid, so the parse gets as far as the
             // mirrors.
             Rt00Builder b;
             b.mirrors = 4097;
             findSaveStateChunk(f, kChunkRuntime)->data = b.build();
         },
         "corrupt RT00 syscall mirrors"},
        {"OVLY version",
         [](SaveStateFile& f) { findSaveStateChunk(f, kChunkExtensions)->data[0] = 2; }, "corrupt OVLY extension chunk"},
        {"OVLY cut",
         [](SaveStateFile& f) { findSaveStateChunk(f, kChunkExtensions)->data.pop_back(); },
         "corrupt OVLY extension entry"},
        // The linker's own record is checked whole before the hold, although the
        // extensions load only after every component.
        {"linker flag", [](SaveStateFile& f) { editLinkerRecord(f, [](Bytes& d) { d[12] = 2; }); },
         "failed to restore extension state (lumbrel.overlay_linker)"},
        {"linker version", [](SaveStateFile& f) { editLinkerRecord(f, [](Bytes& d) { d[0] = 3; }); },
         "failed to restore extension state (lumbrel.overlay_linker)"},
        {"linker cut", [](SaveStateFile& f) { editLinkerRecord(f, [](Bytes& d) { d.resize(10); }); },
         "failed to restore extension state (lumbrel.overlay_linker)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveStateFile f = good;
        c.edit(f);
        std::string error;
        ASSERT_TRUE(writeSaveStateFile(path, f, &error)) << error;
        // Written after the save, so the file holds different bytes at this address. If the
        // restore had begun loading memory before refusing, the text would be gone.
        std::memcpy(rdram() + 0x40, "live", 4);
        const uint64_t counter = rt->saveStateCounter.load();
        EXPECT_FALSE(restore(error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(std::memcmp(rdram() + 0x40, "live", 4), 0);
        // These checks mark the difference from a failure halfway: no pause, no incomplete mark,
        // no counter step and no call into the extension's load.
        EXPECT_FALSE(rt->paused());
        EXPECT_FALSE(rt->restoreIncomplete());
        EXPECT_EQ(rt->saveStateCounter.load(), counter);
        EXPECT_TRUE(testExtension().loaded.empty());
    }
}

// The header keeps a game key of at most 63 bytes: the running game's key is compared
// with it cut the same way, so a long boot file name finds its own states.
TEST_F(MachineStateTest, GameKeysCompareInTheirStoredForm) {
    const std::string longKey(70, 'k');
    const std::string sameStart = std::string(63, 'k') + "OTHER";
    const std::string otherStart = "j" + std::string(69, 'k');
    const struct {
        const char* name;
        std::string saving, loading;
        bool restores;
    } cases[] = {
        {"a 70-byte key", longKey, longKey, true},
        {"keys that differ after byte 63", longKey, sameStart, true},
        {"keys that differ in the first byte", longKey, otherStart, false},
        {"a 63-byte key", std::string(63, 'k'), std::string(63, 'k'), true},
    };
    // The name is changed between save and load to stand for another running game. A successful
    // restore brings the module list back from the file, so there is still a front entry for the
    // next case to rename.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt->loadedModules.front().name = c.saving;
        save();
        rt->loadedModules.front().name = c.loading;
        std::string error;
        EXPECT_EQ(restore(error), c.restores) << error;
        if (!c.restores) {
            // Both keys appear in the message in their cut, 63-byte form, the file's first and the
            // running game's second.
            EXPECT_EQ(error, "save state belongs to a different game (" + std::string(63, 'k') + " != " +
                                 otherStart.substr(0, 63) + ")");
        }
    }
}

// A check needs a value on both sides. First the file has neither key nor entry point; then the
// file's entry is 0x300000, which matches nothing, but the running side is 0, so the comparison is
// skipped.
TEST_F(MachineStateTest, EmptyKeysAndZeroEntriesSkipTheChecks) {
    save();
    rewrite([](SaveStateFile& f) {
        setSaveStateGameKey(f.header, "");
        f.header.elfEntry = 0;
    });
    std::string error;
    EXPECT_TRUE(restore(error)) << error;
    rewrite([](SaveStateFile& f) {
        setSaveStateGameKey(f.header, "PLIM.01E");
        f.header.elfEntry = 0x300000;
    });
    rt->loadedEntryPoint = 0;
    EXPECT_TRUE(restore(error)) << error;
}

TEST_F(MachineStateTest, UnknownChunksAndExtensionsAreSkippedAndMissingOvlyIsFine) {
    save();
    rewrite([](SaveStateFile& f) {
        // The container and the loader have to pass over a tag they do not know. The state still
        // loads because the required chunks are there.
        addSaveStateChunk(f, saveStateChunkTag("ZZ01"), 3, Bytes{1, 2});
        Bytes ovly;
        ByteWriter w(ovly);
        w.u32(1);
        w.u32(1);
        putLengthText(w, "nobody.here");
        w.u32(2);
        w.u16(7);
        // The new chunk has a single record, for a name that nobody registered. The test extension
        // has no record left, so its load is not called and the marker {9} must survive.
        findSaveStateChunk(f, kChunkExtensions)->data = ovly;
    });
    std::string error;
    testExtension().loaded = {9};
    EXPECT_TRUE(restore(error)) << error;
    EXPECT_EQ(testExtension().loaded, Bytes{9});
    rewrite([](SaveStateFile& f) { std::erase_if(f.chunks, [](auto& c) { return c.id == kChunkExtensions; }); });
    EXPECT_TRUE(restore(error)) << error;
    EXPECT_EQ(testExtension().loaded, Bytes{9});
}

// A chunk refused by its component after earlier ones took the new state: the run is
// paused and stays paused until a load succeeds.
struct BrokenChunkCase {
    // Must be a literal of exactly four characters: the test reads it through a reference to a
    // five-element array, the fourth character being followed by the terminator.
    const char* tag;
    const char* message;
};

class BrokenChunkTest : public MachineStateTest, public ::testing::WithParamInterface<BrokenChunkCase> {};

TEST_P(BrokenChunkTest, PausesTheRunUntilALoadSucceeds) {
    save();
    const std::string good = path + ".good";
    // Copied before `rewrite` overwrites the path, to have an intact state for the recovery at the
    // end.
    std::filesystem::copy_file(path, good);
    const SaveStateChunkTag tag = saveStateChunkTag(*reinterpret_cast<const char(*)[5]>(GetParam().tag));
    rewrite([&](SaveStateFile& f) {
        SaveStateChunk* c = findSaveStateChunk(f, tag);
        // The file is left intact for this tag and the extension refuses its data instead. A
        // damaged extension chunk would be caught before anything changes, and the run would not
        // be paused at all.
        if (tag == kChunkExtensions) {
            testExtension().failLoad = true;
            return;
        }
        ASSERT_NE(c, nullptr);
        ASSERT_GE(c->data.size(), 4u);
        // XOR with a nonzero value changes the byte whatever it held, and `rewrite` renews the
        // checksums, so the damage reaches the component.
        c->data[0] ^= 0x5A;  // every component checks its leading version word or tag
    });
    std::string error;
    EXPECT_FALSE(restore(error));
    EXPECT_EQ(error, GetParam().message);
    EXPECT_TRUE(rt->paused());
    EXPECT_TRUE(rt->restoreIncomplete());
    EXPECT_EQ(rt->restoreFailureText(), GetParam().message);
    rt->setPaused(false);  // the host cannot resume a half-restored machine
    EXPECT_TRUE(rt->paused());
    // The failed restore has left a mixture of old and new state, so writing it out would make the
    // mixture permanent. The refusal must come before a file is created.
    EXPECT_FALSE(rt->saveState(path + ".other", error));  // nor save it
    EXPECT_FALSE(std::filesystem::exists(path + ".other"));

    testExtension().failLoad = false;
    // Moves the intact copy over the damaged file. `failLoad` is already off, so nothing refuses
    // now, and the successful load has to clear both the incomplete mark and the pause.
    std::filesystem::rename(good, path);
    EXPECT_TRUE(restore(error)) << error;
    EXPECT_FALSE(rt->restoreIncomplete());
    EXPECT_FALSE(rt->paused());
}

// RT00 is not among these tags because its damage is found before components change, as the
// earlier refusal cases show. The tag doubles as the test's name suffix.
INSTANTIATE_TEST_SUITE_P(Chunks, BrokenChunkTest,
                         ::testing::Values(BrokenChunkCase{"MEM0", "failed to restore PS2Memory state"},
                                           BrokenChunkCase{"GS00", "failed to restore GS state"},
                                           BrokenChunkCase{"GIF0", "failed to restore GIF arbiter state"},
                                           BrokenChunkCase{"VU00", "failed to restore VU0 state"},
                                           BrokenChunkCase{"VU10", "failed to restore VU1 state"},
                                           BrokenChunkCase{"IOP0", "failed to restore IOP/SPU2 state"},
                                           BrokenChunkCase{"VFS0", "failed to restore VFS state"},
                                           BrokenChunkCase{"KERN", "failed to restore kernel/stub state"},
                                           BrokenChunkCase{"OVLY", "failed to restore extension state (test.machine_state)"},
                                           BrokenChunkCase{"EESC", "failed to restore EeScheduler state"}),
                         [](const auto& info) { return std::string(info.param.tag); });

// The active overlay travels by name: a registered one is made active again, one that
// is no longer registered leaves none active; either way every cached lookup is dropped.
TEST_F(MachineStateTest, OverlayIsActivatedByNameOrCleared) {
    // Static because nothing here takes the registration back: the registered overlay may still
    // refer to this table after the test has returned.
    static GuestFunction table[4] = {};
    registerOverlay({"stage8_test.bin", 0x600000, 0x600000, 0x600010, 4, table});
    ASSERT_TRUE(activateOverlay(*rt, "stage8_test.bin"));
    save();
    EXPECT_EQ(readSaveStateHeaderText(readBack().header.overlayName), "stage8_test.bin");
    // Clears the overlay and the gameplay flag, so both can only come back through the restore.
    rt->activeOverlay = nullptr;
    rt->setInGameplay(false);
    std::string error;
    // Compared for inequality below. Cached lookups belong to one table generation, so a restore
    // that kept the number would let old ones stay in use.
    uint32_t generation = currentTableGeneration();
    ASSERT_TRUE(restore(error)) << error;
    ASSERT_NE(rt->activeOverlay, nullptr);
    EXPECT_EQ(rt->currentOverlayName(), "stage8_test.bin");
    EXPECT_TRUE(rt->inGameplay());
    EXPECT_NE(currentTableGeneration(), generation);

    // The runtime chunk is parsed and built again with just the name changed, so it stays valid.
    // An unregistered name must therefore not make the load fail; it ends with no active overlay
    // and the gameplay flag off.
    rewrite([](SaveStateFile& f) {
        RuntimeChunkData d;
        ASSERT_TRUE(parseRuntimeChunk(findSaveStateChunk(f, kChunkRuntime)->data.data(),
                                      findSaveStateChunk(f, kChunkRuntime)->data.size(), d, nullptr));
        d.overlayName = "gone.bin";
        Bytes out;
        ASSERT_TRUE(buildRuntimeChunk(d, out, nullptr));
        findSaveStateChunk(f, kChunkRuntime)->data = out;
    });
    // Read again because the first restore already changed the generation; comparing with the
    // older number would pass without the second restore doing anything.
    generation = currentTableGeneration();
    ASSERT_TRUE(restore(error)) << error;
    EXPECT_EQ(rt->activeOverlay, nullptr);
    EXPECT_FALSE(rt->inGameplay());
    EXPECT_NE(currentTableGeneration(), generation);
}

// This runtime never had its memory initialized. No file exists at the path either, yet the
// restore reports the memory, so that check comes before the file is opened.
TEST_F(MachineStateTest, MemoryNotSetUpIsRefused) {
    PS2Runtime bare;
    std::string error;
    EXPECT_FALSE(bare.saveState(path, error));
    EXPECT_EQ(error, "runtime memory is not initialized");
    EXPECT_FALSE(bare.restoreSaveState(path, error));
    EXPECT_EQ(error, "runtime memory is not initialized");
}

// ---- KRN1 -------------------------------------------------------------------------------

TEST(KernelChunkTest, RoundTripsAndRefusesABadContainer) {
    Bytes out;
    ASSERT_TRUE(buildKernelStateChunk(out));
    size_t position = 0;
    EXPECT_TRUE(restoreKernelStateChunk(out.data(), out.size(), position));
    EXPECT_EQ(position, out.size());
    // Offset 0 lies in the tag and offset 4 in the word after it, which holds 1; flipping the low
    // bit breaks one of them at a time. A refusal must leave the position where it was.
    for (size_t at : {size_t(0), size_t(4)}) {
        Bytes bad = out;
        bad[at] ^= 1;
        position = 0;
        EXPECT_FALSE(restoreKernelStateChunk(bad.data(), bad.size(), position));
        EXPECT_EQ(position, 0u);
    }
    // A start position beyond the end must be refused, not wrapped into a huge remaining length.
    // After that, a chunk one byte short is refused too.
    position = out.size() + 1;
    EXPECT_FALSE(restoreKernelStateChunk(out.data(), out.size(), position));
    out.pop_back();
    position = 0;
    EXPECT_FALSE(restoreKernelStateChunk(out.data(), out.size(), position));
}

// Every piece parses before any of them is applied: with the last piece (the pad block)
// damaged, the first (SIF RPC) and the third (SIF command) keep what they held; the
// whole chunk then applies them all.
TEST(KernelChunkTest, APieceRefusedLateLeavesTheEarlierPiecesAsTheyWere) {
    ps2_stubs::KernelPathState& paths = ps2_stubs::kernelPathState();
    const std::string device = paths.deviceName;
    ps2_stubs::sifCommandTableResetLocked();
    // The value 1 goes into the chunk, and 2 is set afterwards. Reading 2 after the refusal means
    // nothing was applied; reading 1 after the good load means the piece was.
    ps2_stubs::sifSetRegister(0x1234, 1);
    Bytes whole;
    ASSERT_TRUE(buildKernelStateChunk(whole));
    ASSERT_GE(whole.size(), kPadStateBlockSize);
    Bytes out = whole;
    // The pad block is the last piece, so its first byte lies one block size before the end.
    // Damage there is met after the other pieces have been parsed.
    out[out.size() - kPadStateBlockSize] ^= 1;  // the pad block's tag
    ps2_stubs::sifSetRegister(0x1234, 2);
    {
        std::lock_guard<std::mutex> lock(paths.mutex);
        paths.deviceName = "cdrom9";
    }
    size_t position = 0;
    EXPECT_FALSE(restoreKernelStateChunk(out.data(), out.size(), position));
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(ps2_stubs::sifGetRegister(0x1234), 2u);
    {
        std::lock_guard<std::mutex> lock(paths.mutex);
        EXPECT_EQ(paths.deviceName, "cdrom9");
    }
    // Starts from the position the refused call left at 0, with the undamaged bytes.
    ASSERT_TRUE(restoreKernelStateChunk(whole.data(), whole.size(), position));
    EXPECT_EQ(position, whole.size());
    EXPECT_EQ(ps2_stubs::sifGetRegister(0x1234), 1u);
    {
        std::lock_guard<std::mutex> lock(paths.mutex);
        EXPECT_EQ(paths.deviceName, device);
        // Puts the shared name back even when the check above has failed, so that later tests do
        // not inherit the changed one.
        paths.deviceName = device;
    }
    ps2_stubs::sifCommandTableResetLocked();
}

// ---- the thumbnail scaler ----------------------------------------------------------------

Bytes pattern(int w, int h) {
    Bytes p(size_t(w) * h * 4);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    return p;
}

TEST(ThumbnailScaleTest, SameSizeIsUnchanged) {
    const Bytes src = pattern(240, 120);
    const SaveStateThumbnail t = scaleThumbnail(src.data(), 240, 120, 240, 120);
    EXPECT_EQ(t.width, 240u);
    EXPECT_EQ(t.height, 120u);
    EXPECT_EQ(t.rgba, src);
}

// Halving lands every sample half-way between two source pixels on both axes: each
// target channel is the rounded mean of a 2x2 block.
TEST(ThumbnailScaleTest, HalvingAveragesBlocks) {
    const Bytes src = pattern(480, 240);
    // Target pixel x is centred at (x + 0.5) * 2 - 0.5 = 2x + 0.5 in the source, midway between
    // columns 2x and 2x + 1. Rows work the same way, hence the four equal weights.
    const SaveStateThumbnail t = scaleThumbnail(src.data(), 480, 240, 240, 120);
    ASSERT_EQ(t.rgba.size(), size_t(240) * 120 * 4);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 240; ++x)
            for (int c = 0; c < 4; ++c) {
                auto at = [&](int sx, int sy) { return int(src[(size_t(sy) * 480 + sx) * 4 + c]); };
                const int sum = at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1);
                // A quarter is 16384 in 16.16 fixed point, and 0x8000 adds a half before the
                // shift. A sum of 10 gives (163840 + 32768) >> 16 = 3, so 2.5 rounds up, while a
                // sum of 9 gives 2.
                ASSERT_EQ(int(t.rgba[(size_t(y) * 240 + x) * 4 + c]), (sum * 16384 + 0x8000) >> 16)
                    << x << "," << y << "," << c;
            }
}

TEST(ThumbnailScaleTest, EdgesClampAndBadSizesAreRefused) {
    // One source pixel: every target pixel is that pixel.
    const Bytes one = {10, 20, 30, 40};
    const SaveStateThumbnail t = scaleThumbnail(one.data(), 1, 1, 4, 2);
    for (size_t i = 0; i < t.rgba.size(); i += 4) EXPECT_EQ(Bytes(t.rgba.begin() + i, t.rgba.begin() + i + 4), one);
    // Enlarging: the first column clamps to the first source pixel.
    const Bytes two = {0, 0, 0, 0, 200, 200, 200, 200};
    // Going from two pixels to four, the sample points are -0.25, 0.25, 0.75 and 1.25. The first
    // and last fall outside the centres and clamp to 0 and 200; the second takes a quarter of 200,
    // which is 50.
    const SaveStateThumbnail wide = scaleThumbnail(two.data(), 2, 1, 4, 1);
    EXPECT_EQ(wide.rgba[0], 0);
    EXPECT_EQ(wide.rgba[12], 200);
    EXPECT_EQ(wide.rgba[4], 50);  // u = 0.25
    // One bad value per case: source width zero, source width 16385, target width 513 and target
    // height zero.
    for (auto [sw, sh, w, h] : {std::array{0, 10, 10, 10}, std::array{16385, 1, 10, 10}, std::array{10, 10, 513, 1},
                                std::array{10, 10, 1, 0}}) {
        // For the 16385 case the buffer holds a single pixel, so the size must be refused before
        // any source pixel is read. The zero width still gets a non-empty buffer, which keeps it
        // apart from the null pointer case.
        const Bytes src = pattern(std::max(sw, 1) > 16384 ? 1 : std::max(sw, 1), std::max(sh, 1));
        const SaveStateThumbnail bad = scaleThumbnail(src.data(), sw, sh, w, h);
        EXPECT_EQ(bad.width, 0u);
        EXPECT_TRUE(bad.rgba.empty());
    }
    // The sizes are valid here, so the null source alone has to cause the empty result.
    EXPECT_TRUE(scaleThumbnail(nullptr, 10, 10, 10, 10).rgba.empty());
}

}  // namespace
