// The runtime's IopHost: EE ranges, the address rule, scratch rings, host files, the
// card and sound seams, logging and the binding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "iop/iop_core.h"
#include "iop/ps2_iop_host_adapter.h"
#include "iop/sif/sif_shared.h"
#include "runtime/io_paths.h"
#include "runtime/ps2_runtime.h"
#include "app/app_env.h"

using qorv::iop::IopEeBuffer;
using qorv::iop::IopMemcardRequest;

namespace {

// Each test gets a runtime of its own. The adapter and RDRAM pointers are borrowed from it, so
// they must not be used once rt is gone.
class HostAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        rt = std::make_unique<PS2Runtime>();
        // RDRAM is fetched after this call, and a fatal failure here makes GoogleTest skip the
        // test body, so no test runs with pointers that were left null.
        ASSERT_TRUE(rt->memory().initialize());
        adapter = rt->iopHostAdapter();
        rdram = rt->memory().getRDRAM();
    }
    std::filesystem::path tempFile(const std::string& name, const std::string& contents) {
        const char* root = std::getenv("LQ_TEST_TMP");
        std::filesystem::path dir = root ? root : std::filesystem::temp_directory_path();
        dir /= "iop_host_adapter";
        std::filesystem::create_directories(dir);
        const std::filesystem::path p = dir / name;
        // The stream is a temporary that ends with this statement, so the contents are flushed and
        // the file is closed before the caller opens the path. An existing file of the same name
        // is replaced.
        std::ofstream(p, std::ios::binary) << contents;
        return p;
    }
    std::unique_ptr<PS2Runtime> rt;
    PS2IopHostAdapter* adapter = nullptr;
    uint8_t* rdram = nullptr;
};

// Two folding rules are mixed in the table. Directly mapped addresses keep their low 25 bits, so
// 0x03000000 gives 0x1000000. In contrast, 0x50000000, 0x70004000 and 0xC0001000 succeed with
// offset 0, although the last one's low bits are 0x1000. The scratchpad is refused in both its
// views, 0x70000010 and 0xF0003FFF.
TEST_F(HostAdapterTest, TranslateEeAddressRefusesOnlyTheScratchpad) {
    struct Case {
        uint32_t address;
        bool ok;
        uint32_t offset;
    } cases[] = {{0x70000010, false, 0},       {0xF0003FFF, false, 0},     {0x80001000, true, 0x1000},
                 {0x21000000, true, 0x1000000}, {0x50000000, true, 0},      {0x1FFFFFF0, true, 0x1FFFFF0},
                 {0x03000000, true, 0x1000000}, {0x70004000, true, 0},      {0xC0001000, true, 0}};
    for (const Case& c : cases) {
        // Starts with a value no case expects, so the refused cases also show that the output is
        // set to 0 on failure.
        uint32_t out = 0xDEAD;
        EXPECT_EQ(adapter->translateEeAddress(c.address, out), c.ok) << std::hex << c.address;
        EXPECT_EQ(out, c.offset) << std::hex << c.address;
    }
}

TEST_F(HostAdapterTest, EeRangesMustBeContiguousInHostMemory) {
    uint8_t buf[16] = {};
    // 0x01FFFFF8 + 16 is 0x02000008, eight bytes past the 32 MiB of RDRAM. The next check starts
    // eight bytes lower and ends exactly on the boundary, which is allowed.
    EXPECT_FALSE(adapter->readEeMemory(0x01FFFFF8, buf, 16)) << "wraps around the end of RDRAM";
    EXPECT_TRUE(adapter->readEeMemory(0x01FFFFF0, buf, 16));
    EXPECT_TRUE(adapter->readEeMemory(0x1000, nullptr, 0));
    EXPECT_FALSE(adapter->readEeMemory(0x1000, nullptr, 1));
    EXPECT_FALSE(adapter->writeEeMemory(0x1000, nullptr, 1));
    EXPECT_FALSE(adapter->readEeMemory(0xFFFFFFF8, buf, 16)) << "passes the end of the address space";
    EXPECT_FALSE(adapter->readEeMemory(0x50000000, buf, 2)) << "folds every byte to offset 0";
    EXPECT_TRUE(adapter->readEeMemory(0x50000000, buf, 1));
    // The scratchpad ends at 0x70004000, and this range would run to 0x70004008.
    EXPECT_FALSE(adapter->readEeMemory(0x70003FF8, buf, 16)) << "runs out of the scratchpad";
    const uint8_t data[4] = {1, 2, 3, 4};
    // 0xA0100000 is the uncached view of RDRAM offset 0x100000, so the bytes must appear there in
    // the plain array.
    ASSERT_TRUE(adapter->writeEeMemory(0xA0100000, data, 4));
    EXPECT_EQ(std::memcmp(rdram + 0x100000, data, 4), 0);
    ASSERT_TRUE(adapter->writeEeMemory(0x70000100, data, 4));
    EXPECT_EQ(adapter->translateEeRange(0x70000100, 4), adapter->translateEeRange(0xF0000100, 4));
    EXPECT_TRUE(adapter->zeroEeMemory(0x100000, 4));
    EXPECT_EQ(rdram[0x100003], 0);
    EXPECT_FALSE(adapter->zeroEeMemory(0x01FFFFFF, 2));
}

TEST_F(HostAdapterTest, ScratchRingsWrapAndAreZeroed) {
    // The counters are globals that outlive a fixture, so they are set to known slots before any
    // address is compared.
    ps2_stubs::sifRpcScratch64Counter = 0;
    ps2_stubs::sifRpcScratch128Counter = 0;
    // Size 1 draws from 1024 slots of 64 bytes at 0x1F00000. Those take 0x10000 bytes, which is
    // why the ring of 128-byte slots begins at 0x1F10000; sizes 0, 2 and 7 below all draw from
    // that one.
    const uint32_t first = adapter->allocRpcScratch(1);
    EXPECT_EQ(first, 0x1F00000u);
    // Dirties the first slot, so the later check for zeros proves that a slot is cleared when it
    // is handed out again.
    std::memset(rdram + first, 0xAB, 64);
    // Starts at 1 because slot 0 is already taken: one call plus these 1023 use up the ring.
    for (int i = 1; i < 1024; ++i) adapter->allocRpcScratch(1);
    EXPECT_EQ(adapter->allocRpcScratch(1), 0x1F00000u) << "the 1025th slot is the first again";
    for (int i = 0; i < 64; ++i) ASSERT_EQ(rdram[first + i], 0) << i;
    EXPECT_EQ(adapter->allocRpcScratch(0), 0x1F10000u);
    EXPECT_EQ(adapter->allocRpcScratch(2), 0x1F10080u);
    EXPECT_EQ(adapter->allocRpcScratch(7), 0x1F10100u);
    // Slot 511 is the last, at 0x1F10000 + 0xFF80; the call after it must return to the base.
    ps2_stubs::sifRpcScratch128Counter = 511;
    EXPECT_EQ(adapter->allocRpcScratch(0), 0x1F10000u + 511 * 128);
    EXPECT_EQ(adapter->allocRpcScratch(0), 0x1F10000u);
}

TEST_F(HostAdapterTest, HostFilesHaveTheirOwnHandlesAndReadShortAtTheEnd) {
    const std::filesystem::path p = tempFile("data.bin", "0123456789");
    const uint64_t a = adapter->openHostFile(p.string());
    const uint64_t b = adapter->openHostFile(p.string());
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    uint64_t size = 99;
    EXPECT_TRUE(adapter->hostFileSize(a, size));
    EXPECT_EQ(size, 10u);
    adapter->closeHostFile(a);
    // A closed handle is refused, and the size is overwritten with 0 instead of keeping the 10
    // from the call before.
    EXPECT_FALSE(adapter->hostFileSize(a, size));
    EXPECT_EQ(size, 0u);
    char buf[8] = {};
    uint64_t got = 99;
    // Four bytes remain after offset 6 of the ten, so asking for 8 succeeds with a count of 4.
    // Running out of data is not an error: even offset 100 answers true with 0 bytes, while a
    // negative offset fails.
    EXPECT_TRUE(adapter->readHostFile(b, 6, buf, 8, got));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_FALSE(adapter->readHostFile(b, -1, buf, 8, got));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(adapter->readHostFile(b, 100, buf, 8, got));
    EXPECT_EQ(got, 0u);
    // A null destination is refused only when there are bytes to store; with length 0 the same
    // call succeeds.
    EXPECT_FALSE(adapter->readHostFile(b, 0, nullptr, 1, got));
    EXPECT_TRUE(adapter->readHostFile(b, 0, nullptr, 0, got));
    EXPECT_FALSE(adapter->readHostFile(a, 0, buf, 1, got)) << "closed";
    EXPECT_EQ(adapter->openHostFile(""), 0u);
    EXPECT_EQ(adapter->openHostFile((p.parent_path() / "missing.bin").string()), 0u);
    // Puts the counter on its last value, so the increment after the next open wraps to 0. That
    // value means failure for openHostFile, so the following handle has to be 1.
    adapter->setNextFileHandleForTest(~uint64_t{0});
    const uint64_t last = adapter->openHostFile(p.string());
    EXPECT_EQ(last, ~uint64_t{0});
    EXPECT_EQ(adapter->openHostFile(p.string()), 1u) << "0 is skipped";
}

// A card stub that answers through the layer's last result, not v0.
int32_t gCardLastResult = 0;
R5900Context gCardContext;
// Keeps a copy of the registers it was entered with, then leaves 12345 in v0 and -7 as the last
// result. The two differ so that the caller's answer shows which of them the adapter returned.
void fakeCardStub(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    gCardContext = ctx;
    ctx.gpr[r5900::kRegV0].lo = 12345;
    gCardLastResult = -7;
}

TEST_F(HostAdapterTest, MemcardCallRunsTheStubAndAnswersTheLastResult) {
    IopMemcardRequest r;
    r.operation = 5;
    r.args[0] = -2;
    r.args[4] = 0x1234;
    adapter->setMemcardBackend({});
    EXPECT_EQ(adapter->memcardCall(r), -1) << "no card layer installed";
    PS2IopHostAdapter::MemcardBackend backend;
    backend.stubs[5] = fakeCardStub;
    backend.lastResult = [](PS2Runtime&) { return gCardLastResult; };
    adapter->setMemcardBackend(backend);
    EXPECT_EQ(adapter->memcardCall(r), -7);
    // The argument -2 must arrive as 0xFFFFFFFFFFFFFFFE in the low 64 bits, with the upper half of
    // the 128-bit register left at 0. The fifth argument travels in t0, not on the stack.
    EXPECT_EQ(gCardContext.gpr[r5900::kRegA0].lo, ~uint64_t{0} - 1) << "sign-extended";
    EXPECT_EQ(gCardContext.gpr[r5900::kRegA0].hi, 0u);
    EXPECT_EQ(gCardContext.gpr[r5900::kRegT0].lo, 0x1234u);
    EXPECT_EQ(gCardContext.status, 0x10001u) << "kernel start values";
    // Cleared so that a stub run by mistake would show: it would put -7 back. Operations 15 and -1
    // have no stub and must answer -1 without running one.
    gCardLastResult = 0;
    r.operation = 15;
    EXPECT_EQ(adapter->memcardCall(r), -1);
    r.operation = -1;
    EXPECT_EQ(adapter->memcardCall(r), -1);
    EXPECT_EQ(gCardLastResult, 0) << "no stub ran";
}

TEST_F(HostAdapterTest, LibsdCallTranslatesEachBufferOrPassesNull) {
    uint8_t* send = nullptr;
    // Starts as a non-null pointer, so the null seen after the first call must have come through
    // the handler.
    uint8_t* recv = reinterpret_cast<uint8_t*>(1);
    uint32_t sizes[2] = {};
    adapter->setLibsdHandler([&](uint32_t sid, uint32_t, uint8_t* s, uint32_t ss, uint8_t* r, uint32_t rs) {
        EXPECT_EQ(sid, 0x80000701u);
        send = s;
        recv = r;
        sizes[0] = ss;
        sizes[1] = rs;
    });
    // The receive range would end at 0x02000010, 16 bytes past RDRAM. The handler then gets a null
    // pointer but still the stated size of 32, so it must test the pointer and not the size.
    adapter->libsdCall(0x80000701u, 1, IopEeBuffer{0x2000, 32}, IopEeBuffer{0x01FFFFF0, 32});
    EXPECT_EQ(send, rdram + 0x2000);
    EXPECT_EQ(recv, nullptr) << "wraps around RDRAM";
    EXPECT_EQ(sizes[1], 32u);
    // The reverse pair: address 0 gives null although its size is 32, while a zero size at 0x3000
    // still gives a real pointer.
    adapter->libsdCall(0x80000701u, 1, IopEeBuffer{0, 32}, IopEeBuffer{0x3000, 0});
    EXPECT_EQ(send, nullptr);
    EXPECT_EQ(recv, rdram + 0x3000);
}

TEST_F(HostAdapterTest, PathsComeFromTheConfigurationAndTheResolver) {
    const IoPathConfig& paths = getIoPathConfig();
    EXPECT_EQ(adapter->configuredPath(1), paths.cdRoot.string());
    EXPECT_EQ(adapter->configuredPath(2), paths.discImage.string());
    EXPECT_EQ(adapter->configuredPath(3), paths.hostRoot.string());
    EXPECT_EQ(adapter->configuredPath(4), paths.mc0Folder.string());
    // 9 stands for a kind without a path of its own; such kinds get the base folder.
    EXPECT_EQ(adapter->configuredPath(9), paths.baseFolder.string());
    // Without a resolver each guest path resolves to an empty string. Once one is set, it receives
    // the configured host root as its second argument.
    EXPECT_EQ(adapter->resolveHostPath("host0:a.irx"), "");
    adapter->setHostPathResolver([](std::string_view guest, const std::filesystem::path& host0,
                                    const std::filesystem::path&, const std::filesystem::path&) {
        return guest == "host0:a.irx" ? host0 / "a.irx" : std::filesystem::path{};
    });
    EXPECT_EQ(adapter->resolveHostPath("host0:a.irx"), (paths.hostRoot / "a.irx").string());
    EXPECT_EQ(adapter->resolveHostPath("host0:b.irx"), "");
}

TEST_F(HostAdapterTest, IopAddressesAndTheReservedCall) {
    uint32_t p = 7;
    // The segment bits are stripped, leaving 0x1FFFFF, the last byte of the 2 MiB of IOP RAM.
    // 0x00200000 is the first address outside it, and its refusal also zeroes the output.
    EXPECT_TRUE(adapter->checkIopAddress(0xA01FFFFF, p));
    EXPECT_EQ(p, 0x1FFFFFu);
    EXPECT_FALSE(adapter->checkIopAddress(0x00200000, p));
    EXPECT_EQ(p, 0u);
    const uint8_t v = 0x5A;
    // Written through the cached view and read back at the physical address, which shows that both
    // reach the same byte.
    EXPECT_TRUE(adapter->writeIopMemory(0x80000010, &v, 1));
    uint8_t back = 0;
    EXPECT_TRUE(adapter->readIopMemory(0x10, &back, 1));
    EXPECT_EQ(back, 0x5A);
    int32_t out = 5;
    EXPECT_FALSE(adapter->reservedCall(1, 2, 3, 4, 5, 6, &out));
    EXPECT_EQ(out, 0);
    EXPECT_FALSE(adapter->reservedCall(1, 2, 3, 4, 5, 6, nullptr));
}

TEST_F(HostAdapterTest, LogLevelsAndVerboseSwitches) {
    const char* saved[2] = {std::getenv(app_env::kProfile.name), std::getenv(app_env::kVerboseLogs.name)};
    // The values are copied because setenv and unsetenv may invalidate what getenv returned. After
    // this the saved pointers serve only to tell a variable that was unset from one that was
    // empty.
    const std::string keep[2] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : ""};
    unsetenv(app_env::kProfile.name);
    unsetenv(app_env::kVerboseLogs.name);
    auto captured = [&](int level, const char* text) {
        ::testing::internal::CaptureStderr();
        adapter->log(level, text);
        return ::testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(captured(1, "quiet"), "");
    // A variable that is set to "0" counts as off, while "1" and "yes" turn the output on. Either
    // variable is enough by itself for levels 0 and 1.
    setenv(app_env::kVerboseLogs.name, "0", 1);
    EXPECT_EQ(captured(0, "quiet"), "");
    setenv(app_env::kVerboseLogs.name, "1", 1);
    EXPECT_EQ(captured(1, "info"), "[qorvIOP] info\n");
    unsetenv(app_env::kVerboseLogs.name);
    setenv(app_env::kProfile.name, "yes", 1);
    EXPECT_EQ(captured(0, "debug"), "[qorvIOP] debug\n");
    unsetenv(app_env::kProfile.name);
    // Both switches are unset again here, so the warning, the error and level 4 must print without
    // them; level 4 gets the plain prefix.
    EXPECT_EQ(captured(2, "w"), "[qorvIOP:warning] w\n");
    EXPECT_EQ(captured(3, "e"), "[qorvIOP:error] e\n");
    EXPECT_EQ(captured(4, "x"), "[qorvIOP] x\n");
    if (saved[0]) setenv(app_env::kProfile.name, keep[0].c_str(), 1);
    if (saved[1]) setenv(app_env::kVerboseLogs.name, keep[1].c_str(), 1);
}

TEST_F(HostAdapterTest, BindingsNestRestoreAndNeverUseTokenZero) {
    uint8_t other[4] = {};
    R5900Context ctxA, ctxB;
    EXPECT_EQ(adapter->currentRdram(), rdram);
    {
        IopHostBinding outer(*adapter, &ctxA, nullptr);
        EXPECT_EQ(adapter->currentRdram(), rdram) << "a null RDRAM falls back to the runtime's";
        const uint64_t outerToken = outer.token();
        // The throw leaves the inner scope through its destructor alone. Afterwards the outer
        // context and the outer token must be back, so an error inside the IOP cannot leave a dead
        // context bound.
        try {
            IopHostBinding inner(*adapter, &ctxB, other);
            EXPECT_EQ(adapter->currentRdram(), other);
            EXPECT_EQ(adapter->boundContext(), &ctxB);
            throw std::runtime_error("inside the IOP");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(adapter->boundContext(), &ctxA);
        EXPECT_EQ(adapter->boundToken(), outerToken);
    }
    adapter->setNextBindingTokenForTest(~uint64_t{0});
    {
        IopHostBinding last(*adapter, nullptr, nullptr);
        EXPECT_EQ(last.token(), ~uint64_t{0});
    }
    // The binding before it used the highest token, so the counter has wrapped; it must step over
    // 0 and give 1.
    IopHostBinding wrapped(*adapter, nullptr, nullptr);
    EXPECT_EQ(wrapped.token(), 1u);
}

}  // namespace
