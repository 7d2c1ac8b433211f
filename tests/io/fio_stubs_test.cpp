// The file-descriptor I/O stubs over the guest file table, and VAG capture.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/fio_stubs.h"
#include "io/vag_capture.h"
#include "iop/ps2_iop_host_adapter.h"
#include "runtime/io_paths.h"
#include "tests/stubs/stub_fixture.h"

namespace fs = std::filesystem;

namespace {

// Each sound is copied out of the caller's buffer, so a test can compare its bytes after the
// capture behind it has been dropped.
struct RecordingVagSink : GuestVagSink {
    struct Sound {
        std::vector<uint8_t> bytes;
        uint32_t address;
    };
    std::vector<Sound> sounds;
    void registerGuestVag(const uint8_t* data, size_t size, uint32_t guestAddress) override {
        sounds.push_back({std::vector<uint8_t>(data, data + size), guestAddress});
    }
};

// Points the process-wide path configuration and VAG sink at objects owned by one test. TearDown
// undoes both, and clears the sink first because it is a raw pointer to a member of this fixture.
class FioStubTest : public stub_test::StubTest {
protected:
    void SetUp() override {
        StubTest::SetUp();
        saved_ = ioPathConfig();
        // The process id keeps parallel test processes apart. Tests in one process reuse the name,
        // hence the removal before the directory is created.
        root_ = fs::temp_directory_path() / ("lq_fio_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        IoPathConfig c = saved_;
        // All three roots share one directory, so a file written once can be opened as host0: or
        // resolved as cdrom0:.
        c.hostRoot = c.cdRoot = c.mc0Folder = root_;
        ioPathConfig() = c;
        vagCaptureReset();
        setGuestVagSink(&sink_);
    }
    void TearDown() override {
        setGuestVagSink(nullptr);
        vagCaptureReset();
        ioPathConfig() = saved_;
        fs::remove_all(root_);
        StubTest::TearDown();
    }
    void file(const std::string& name, std::vector<uint8_t> bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the guest opens the file.
        std::ofstream(root_ / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                           static_cast<std::streamsize>(bytes.size()));
    }
    // Only the four magic bytes are meaningful; the rest is a filler pattern. The swapped form
    // carries the magic in reversed byte order.
    static std::vector<uint8_t> vag(size_t size, bool swapped = false) {
        std::vector<uint8_t> v(size);
        for (size_t i = 0; i < size; ++i) v[i] = uint8_t(i * 7 + 1);
        const char* magic = swapped ? "pGAV" : "VAGp";
        for (size_t i = 0; i < 4 && i < size; ++i) v[i] = uint8_t(magic[i]);
        return v;
    }
    // Places the path with its terminating zero at guest address 0x1000, overwriting the previous
    // one. Tests that only read keep flags at 1; the one that also writes passes 3.
    int32_t openGuest(const std::string& path, uint32_t flags = 1) {
        std::memcpy(rdram_ + 0x1000, path.c_str(), path.size() + 1);
        return static_cast<int32_t>(callS(ps2_stubs::fioOpen, {0x1000, flags}));
    }
    int64_t readGuest(int32_t fd, uint32_t address, uint32_t size) {
        return callS(ps2_stubs::fioRead, {uint32_t(fd), address, size});
    }

    IoPathConfig saved_;
    fs::path root_;
    RecordingVagSink sink_;
};

TEST_F(FioStubTest, AVagReadInPiecesIsRegisteredOnClose) {
    for (bool swapped : {false, true}) {
        sink_.sounds.clear();
        const std::vector<uint8_t> data = vag(0x1800, swapped);
        file("S.VAG", data);
        const int32_t fd = openGuest("host0:S.VAG");
        ASSERT_GE(fd, 3);
        // Three reads of 0x800 cover the 0x1800-byte file, all into the same guest buffer. Each
        // overwrites the one before, so the complete sound expected below must be gathered during
        // the reads and cannot be taken from guest memory at close.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(readGuest(fd, 0x00200000, 0x800), 0x800);
        EXPECT_TRUE(sink_.sounds.empty());
        EXPECT_EQ(callS(ps2_stubs::fioClose, {uint32_t(fd)}), 0);
        ASSERT_EQ(sink_.sounds.size(), 1u);
        EXPECT_EQ(sink_.sounds[0].address, 0x00200000u);
        EXPECT_EQ(sink_.sounds[0].bytes, data);
    }
}

TEST_F(FioStubTest, CapturesNeedFourBytesAHeaderAndMoreThan47Bytes) {
    file("A.VAG", vag(0x100));
    int32_t fd = openGuest("host0:A.VAG");
    EXPECT_EQ(readGuest(fd, 0x2000, 3), 3);  // too short to test: no capture, ever
    // Long enough this time, but it starts at file offset 3, beyond the start of the magic.
    EXPECT_EQ(readGuest(fd, 0x2000, 0x80), 0x80);
    callS(ps2_stubs::fioClose, {uint32_t(fd)});
    EXPECT_TRUE(sink_.sounds.empty());
    for (const auto& [size, registered] : {std::pair{size_t(47), false}, {size_t(48), true}}) {
        sink_.sounds.clear();
        file("B.VAG", vag(size));
        fd = openGuest("host0:B.VAG");
        // The request is larger than the file, so the capture must count the 47 or 48 bytes
        // delivered, not the 0x100 asked for.
        EXPECT_EQ(readGuest(fd, 0x2000, 0x100), int64_t(size));
        callS(ps2_stubs::fioClose, {uint32_t(fd)});
        EXPECT_EQ(sink_.sounds.size(), registered ? 1u : 0u) << size;
    }
    std::vector<uint8_t> plain(0x100, 'x');
    file("C.BIN", plain);
    fd = openGuest("host0:C.BIN");
    readGuest(fd, 0x2000, 0x100);
    // Checked while C.BIN is still open. An empty table also shows that the closes above removed
    // their captures, including the 47-byte one that was never registered.
    EXPECT_TRUE(vagCaptureSizes().empty());
}

TEST_F(FioStubTest, ACaptureStopsGrowingAt16MiB) {
    file("BIG.VAG", vag(kVagCaptureMaxBytes + 0x800));
    const int32_t fd = openGuest("host0:BIG.VAG");
    EXPECT_EQ(readGuest(fd, 0x00100000, kVagCaptureMaxBytes), int64_t(kVagCaptureMaxBytes));
    // The cap limits only the capture: the guest still receives its full 0x800 bytes.
    EXPECT_EQ(readGuest(fd, 0x00100000, 0x800), 0x800);
    EXPECT_EQ(vagCaptureSizes().at(fd), kVagCaptureMaxBytes);
    callS(ps2_stubs::fioClose, {uint32_t(fd)});
    ASSERT_EQ(sink_.sounds.size(), 1u);
    EXPECT_EQ(sink_.sounds[0].bytes.size(), kVagCaptureMaxBytes);
}

TEST_F(FioStubTest, CapturesSurviveASaveStateAndAFailedClose) {
    file("S.VAG", vag(0x100));
    const int32_t fd = openGuest("host0:S.VAG");
    readGuest(fd, 0x3000, 0x100);
    std::vector<uint8_t> piece;
    fioVagCaptureStateSave(piece);
    // Emptying the table first means the sound registered below can come only from the saved
    // piece. The descriptor itself stays open throughout.
    vagCaptureReset();
    size_t offset = 0;
    ASSERT_TRUE(fioVagCaptureStateRestore(piece.data(), piece.size(), offset));
    EXPECT_EQ(offset, piece.size());
    EXPECT_EQ(callS(ps2_stubs::fioClose, {999}), -1);  // unknown fd: nothing else happens
    callS(ps2_stubs::fioClose, {uint32_t(fd)});
    ASSERT_EQ(sink_.sounds.size(), 1u);
    EXPECT_EQ(sink_.sounds[0].address, 0x3000u);

    // A capture whose close fails stays.
    std::vector<uint8_t> one = {1, 0, 0, 0, 1, 0, 0, 0, 77, 0, 0, 0, 0, 0x40, 0, 0, 4, 0, 0, 0, 'V', 'A', 'G', 'p'};
    // The hand-made piece reads as version 1, one capture, descriptor 77, address 0x4000, size 4,
    // then the four magic bytes. No file is open as 77.
    offset = 0;
    ASSERT_TRUE(fioVagCaptureStateRestore(one.data(), one.size(), offset));
    EXPECT_EQ(callS(ps2_stubs::fioClose, {77}), -1);
    EXPECT_EQ(vagCaptureSizes().count(77), 1u);
}

TEST_F(FioStubTest, TheCapturePieceIsCheckedWhole) {
    auto u32 = [](std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
    };
    // Builds a piece whose count need not match its rows. Data is filled in only for sizes up to
    // 64, so a larger size stands in its row without bytes, and cut removes bytes from the end.
    auto piece = [&](uint32_t count, std::vector<std::pair<uint32_t, uint32_t>> caps, size_t cut = 0) {
        std::vector<uint8_t> v;
        u32(v, 1);
        u32(v, count);
        for (auto [fd, size] : caps) {
            u32(v, fd);
            u32(v, 0x100);
            u32(v, size);
            v.resize(v.size() + (size <= 64 ? size : 0), uint8_t(fd));
        }
        v.resize(v.size() - cut);
        return v;
    };
    std::vector<uint8_t> keep = {1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    size_t offset = 0;
    ASSERT_TRUE(fioVagCaptureStateRestore(keep.data(), keep.size(), offset));
    // In order: one row above the limit of 256, a size one byte over 16 MiB, data one byte short,
    // and a second row that is absent.
    std::vector<std::vector<uint8_t>> bad = {piece(257, {}), piece(1, {{3, 0x1000001}}), piece(1, {{3, 8}}, 1),
                                             piece(2, {{3, 8}})};
    bad[1].resize(bad[1].size() + 0x1000001);  // present in full, but above the cap
    bad.push_back(piece(0, {}));
    bad.back()[0] = 2;
    for (size_t i = 0; i < bad.size(); ++i) {
        offset = 0;
        EXPECT_FALSE(fioVagCaptureStateRestore(bad[i].data(), bad[i].size(), offset)) << i;
        EXPECT_EQ(offset, 0u);
        // The capture restored from keep must survive every refusal, so nothing may be replaced
        // until the whole piece has been checked.
        EXPECT_EQ(vagCaptureSizes().count(5), 1u);
    }
    std::vector<uint8_t> twice = piece(2, {{3, 8}, {3, 2}});
    offset = 0;
    ASSERT_TRUE(fioVagCaptureStateRestore(twice.data(), twice.size(), offset));
    // The first row for a descriptor wins, giving 8 bytes and not 2. Descriptor 5 is gone because
    // a successful restore replaces the table.
    EXPECT_EQ(vagCaptureSizes().at(3), 8u);
    EXPECT_EQ(vagCaptureSizes().count(5), 0u);
    std::vector<uint8_t> full = piece(256, {});
    offset = 0;
    EXPECT_FALSE(fioVagCaptureStateRestore(full.data(), full.size(), offset));  // 256 promised, none there
}

TEST_F(FioStubTest, SeeksReportBadWhenceAndPositionsPast32Bits) {
    file("F.BIN", std::vector<uint8_t>(16, 1));
    const int32_t fd = openGuest("host0:F.BIN");
    testing::internal::CaptureStderr();
    EXPECT_EQ(callS(ps2_stubs::fioLseek, {uint32_t(fd), 0, 3}), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "fioLseek error: Invalid whence value 3 for fd " + std::to_string(fd) + "\n");
    // Seeking far past the 16-byte file is allowed. It also sets up the next call, where one step
    // further gives 0x80000000, too large for a signed 32-bit result.
    EXPECT_EQ(callS(ps2_stubs::fioLseek, {uint32_t(fd), 0x7FFFFFFF, 0}), 0x7FFFFFFF);
    testing::internal::CaptureStderr();
    EXPECT_EQ(callS(ps2_stubs::fioLseek, {uint32_t(fd), 1, 1}), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "fioLseek warning: New position exceeds 32-bit for fd " + std::to_string(fd) + "\n");
    // Counted from the end, 16 - 4 = 12, so the result does not depend on where the refused seek
    // left the position.
    EXPECT_EQ(callS(ps2_stubs::fioLseek, {uint32_t(fd), uint32_t(-4), 2}), 12);  // sign-extended
    EXPECT_EQ(callS(ps2_stubs::fioLseek, {99, 0, 0}), -1);
}

TEST_F(FioStubTest, TransfersStopAtTheEndOfTheirRegion) {
    file("F.BIN", std::vector<uint8_t>(0x200, 0x5A));
    const int32_t fd = openGuest("host0:F.BIN", 3);
    // From 0x01FFFF00 to the 32 MiB end of RDRAM is 0x100 bytes. The file holds 0x200, so the
    // region sets the limit, not the file.
    EXPECT_EQ(readGuest(fd, 0x01FFFF00, 0xFFFFFFFF), 0x100);
    EXPECT_EQ(rdram_[0x1FFFFFF], 0x5A);
    EXPECT_EQ(readGuest(fd, 0x70003FF0, 0x100), 0x10);  // the scratchpad ends too
    std::memset(rdram_ + 0x1FFFFF0, 'w', 0x10);
    // The size has its top bit set and must be cut to the 0x10 bytes left, not taken as negative.
    EXPECT_EQ(callS(ps2_stubs::fioWrite, {uint32_t(fd), 0x01FFFFF0, 0x80000000}), 0x10);
    EXPECT_EQ(callS(ps2_stubs::fioWrite, {uint32_t(fd), 0x1000, 0}), 0);
    EXPECT_EQ(callS(ps2_stubs::fioClose, {uint32_t(fd)}), 0);
    // The write lands at offset 0x110, after reads of 0x100 and 0x10, so it overwrites inside the
    // file and the length stays the same.
    EXPECT_EQ(fs::file_size(root_ / "F.BIN"), 0x200u);
}

TEST_F(FioStubTest, IoctlWritesItsWordOnlyForRequestOne) {
    std::memset(rdram_ + 0x4000, 0xEE, 4);
    EXPECT_EQ(callS(ps2_stubs::sceIoctl, {3, 2, 0x4000}), 0);
    EXPECT_EQ(rdram_[0x4000], 0xEE);
    EXPECT_EQ(callS(ps2_stubs::sceIoctl, {3, 1, 0x4000}), 0);
    // The OR is zero only if both the first and last bytes of the word were cleared from 0xEE.
    EXPECT_EQ(rdram_[0x4000] | rdram_[0x4003], 0);
    EXPECT_EQ(callS(ps2_stubs::sceIoctl, {3, 1, 0x01FFFFFE}), -1);  // the word would pass RDRAM's end
    EXPECT_EQ(callS(ps2_stubs::sceIoctl, {3, 1, 0}), 0);
}

TEST_F(FioStubTest, OpenReadsTheGuestPathAndTheRomFiles) {
    const int32_t fd = openGuest("rom0:ROMVER");
    ASSERT_GE(fd, 3);
    // The request for 64 bytes returns the 14 the ROM file holds. The test creates no such file
    // under its root.
    EXPECT_EQ(readGuest(fd, 0x5000, 64), 14);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rdram_ + 0x5000), 14), "0200AC20040614");
    EXPECT_EQ(callS(ps2_stubs::sceClose, {uint32_t(fd)}), 0);
    EXPECT_EQ(openGuest("host0:../escape"), -1);
}

TEST_F(FioStubTest, TheIopSideResolvesThroughTheTable) {
    fs::create_directories(root_ / "modules");
    file("modules/sio2man.irx", {1});
    PS2IopHostAdapter& iop = *runtime_->iopHostAdapter();
    // The disc path is matched with backslashes turned into separators, letter case ignored and
    // the ;1 version suffix dropped.
    EXPECT_EQ(iop.resolveHostPath("cdrom0:\\MODULES\\SIO2MAN.IRX;1"), (root_ / "modules/sio2man.irx").string());
    EXPECT_EQ(iop.resolveHostPath("host0:../x"), "");
    // A path with no file behind it resolves to an empty string, not to the place where the file
    // would have been.
    EXPECT_EQ(iop.resolveHostPath("host0:missing.irx"), "");
    EXPECT_EQ(iop.resolveHostPath("rom0:SIO2MAN"), "");
}

}  // namespace
