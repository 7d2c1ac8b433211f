/*
 * Gives each test its own card folder and turns guest calls into plain C++ calls. A helper puts
 * names or data into RDRAM, runs the stub through result, and result then asks sceMcSync for the
 * recorded answer, so one call is finished before the next starts. The helpers share fixed RDRAM
 * addresses, so a later call overwrites the name or data of an earlier one. Tests may also look at
 * the host files directly, through card, readFile and listNames.
 */
#pragma once
// Shared by the memory-card tests: card 0 in a fresh folder of its own (card 1 beside it
// as "mc1"), the store reset as at start-up, and the libmc calls in their guest form with
// names and buffers in the fixture's RDRAM.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "io/memcard_stubs.h"
#include "io/memcard_store.h"
#include "runtime/io_paths.h"
#include "tests/stubs/stub_fixture.h"

namespace memcard_test {

namespace fs = std::filesystem;

// The name areas are 0x800 bytes apart, so a name of up to 2047 characters and its zero fits
// before the next one.
inline constexpr uint32_t kNameAddress = 0x1000;
inline constexpr uint32_t kName2Address = 0x1800;
inline constexpr uint32_t kBufferAddress = 0x10000;
inline constexpr uint32_t kSyncAddress = 0x2000;

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to ask fs::exists.
inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the next line runs. An existing file is replaced.
    std::ofstream(p, std::ios::binary) << bytes;
}

// Names of the folder's entries, sorted.
inline std::vector<std::string> listNames(const fs::path& folder) {
    std::vector<std::string> out;
    // With the error code a missing folder gives an empty list instead of an exception.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class MemcardTest : public stub_test::StubTest {
protected:
    void SetUp() override {
        StubTest::SetUp();
        saved_ = ioPathConfig();
        const char* tmp = std::getenv("LQ_TEST_TMP");
        // The process id and the test name keep test processes that run side by side apart. An
        // empty LQ_TEST_TMP counts as unset.
        base_ = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().c_str()) /
                ("lq_mc_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        fs::create_directories(base_);
        // The root has to be set before the reset, so that the store starts on this test's folder.
        setCardRoot(base_ / "mc0");
        reset();
    }
    void TearDown() override {
        // The reset comes first, while the settings still point into base_ and the folder still
        // exists.
        reset();
        ioPathConfig() = saved_;
        std::error_code ec;
        fs::remove_all(base_, ec);
        StubTest::TearDown();
    }
    void setCardRoot(const fs::path& root) {
        // Starts from the saved settings each time, so a second call replaces the first root. Card
        // 1 follows, as its root derives from card 0's.
        IoPathConfig c = saved_;
        c.mc0Folder = root;
        ioPathConfig() = c;
    }
    void reset() {
        ps2_stubs::mcResetCards(rdram_, ctx_, *runtime_);
    }
    fs::path card(int port = 0) const { return memoryCardRootDir(port); }

    uint32_t putName(const std::string& text, uint32_t address = kNameAddress) {
        std::memcpy(rdram_ + address, text.c_str(), text.size() + 1);
        return address;
    }
    // sceMcSync: {v0, function, result}.
    struct Sync {
        int64_t v0;
        int32_t function;
        int32_t result;
    };
    Sync sync() {
        // A word that the call leaves unwritten reads back as 0xEEEEEEEE, which is -286331154,
        // rather than as a believable 0.
        std::memset(rdram_ + kSyncAddress, 0xEE, 8);
        const int64_t v0 = callS(ps2_stubs::sceMcSync, {0, kSyncAddress, kSyncAddress + 4});
        int32_t f = 0, r = 0;
        std::memcpy(&f, rdram_ + kSyncAddress, 4);
        std::memcpy(&r, rdram_ + kSyncAddress + 4, 4);
        return {v0, f, r};
    }
    // Runs a call, checks it was accepted, and answers its recorded result.
    int32_t result(ps2_stubs::GuestStub stub, std::initializer_list<uint32_t> args) {
        // The return value only says that the call was accepted; what it achieved comes from the
        // sync. The check does not stop the test, so a refused call still returns whatever the
        // sync reports.
        EXPECT_EQ(callS(stub, args), 0);
        return sync().result;
    }
    int32_t open(const std::string& name, uint32_t mode, int port = 0) {
        return result(ps2_stubs::sceMcOpen, {uint32_t(port), 0, putName(name), mode});
    }
    int32_t close(int32_t fd) { return result(ps2_stubs::sceMcClose, {uint32_t(fd)}); }
    int32_t write(int32_t fd, const std::string& bytes) {
        std::memcpy(rdram_ + kBufferAddress, bytes.data(), bytes.size());
        return result(ps2_stubs::sceMcWrite, {uint32_t(fd), kBufferAddress, uint32_t(bytes.size())});
    }
    std::string read(int32_t fd, uint32_t size) {
        const int32_t n = result(ps2_stubs::sceMcRead, {uint32_t(fd), kBufferAddress, size});
        // An error comes back as text such as <-4>, so a comparison with expected bytes fails and
        // shows the code.
        if (n < 0) return "<" + std::to_string(n) + ">";
        return std::string(reinterpret_cast<const char*>(rdram_ + kBufferAddress), static_cast<size_t>(n));
    }
    int32_t mkdir(const std::string& name, int port = 0) {
        return result(ps2_stubs::sceMcMkdir, {uint32_t(port), 0, putName(name)});
    }
    // The whole guest save: create or truncate, write, close; the close's result.
    int32_t save(const std::string& name, const std::string& bytes) {
        // 0x602 is write (0x2) with create (0x200) and truncate (0x400).
        const int32_t fd = open(name, 0x602);
        if (fd < 0) return fd;
        const int32_t w = write(fd, bytes);
        // The file is closed even after a failed write, so no descriptor stays open; the write's
        // error is then the one returned.
        const int32_t c = close(fd);
        return w < 0 ? w : c;
    }

    IoPathConfig saved_;
    fs::path base_;
};

}  // namespace memcard_test
