// The runtime's host audio is where the file layer's VAG captures and the IOP side's
// sound-library requests arrive.
#include <gtest/gtest.h>

#include <vector>

#include "audio/host_audio.h"
#include "io/vag_capture.h"
#include "iop/ps2_iop_host_adapter.h"
#include "runtime/ps2_runtime.h"
#include "tests/audio/fake_audio_device.h"
#include "tests/support/vag_tools.h"

namespace {

// Checks that VAG file reads and sound-library calls end up in the host audio of the live runtime.
// The capture functions take a file number and no runtime, so they depend on a sink that exists
// only as long as the runtime does. The first test splits one file into its 48-byte header and the
// rest, read to adjacent guest addresses; closing it must cache the whole under the first address
// without its segment bits.
TEST(HostAudioWiring, ClosedVagFileIsCachedByTheRuntimesHostAudio) {
    PS2Runtime rt;
    const std::vector<uint8_t> vag = lqtest::encodeVag(std::vector<int16_t>(56, 100), 16000);
    vagCaptureOnRead(7001, vag.data(), 48, 0x80234560u);
    vagCaptureOnRead(7001, vag.data() + 48, vag.size() - 48, 0x80234590u);
    vagCaptureOnClose(7001);
    GuestSample s;
    ASSERT_TRUE(rt.hostAudio().cachedSample(0x0234560, s));
    EXPECT_EQ(s.sampleRate, 16000u);
    EXPECT_EQ(s.pcm.size(), 56u);
}

TEST(HostAudioWiring, ARuntimeGoingAwayTakesItsSinkAlong) {
    const std::vector<uint8_t> vag = lqtest::encodeVag(std::vector<int16_t>(28, 1), 8000);
    {
        // The runtime lives only within this scope, so it is gone before the capture calls below.
        PS2Runtime rt;
    }
    vagCaptureOnRead(7002, vag.data(), vag.size(), 0x100000);
    vagCaptureOnClose(7002);  // no sink: dropped, nothing dangles
    SUCCEED();
}

TEST(HostAudioWiring, SoundLibraryCallsReachTheHostAudio) {
    PS2Runtime rt;
    ASSERT_TRUE(rt.memory().initialize(0x2000000));
    const std::vector<uint8_t> vag = lqtest::encodeVag(std::vector<int16_t>(28, 1), 8000);
    rt.hostAudio().registerGuestVag(vag.data(), vag.size(), 0x200000);
    audiotest::FakeAudioDevice device;
    rt.hostAudio().setDevice(&device);
    rt.hostAudio().setDeviceReady(true);
    uint8_t* rdram = rt.memory().getRDRAM();
    ASSERT_NE(rdram, nullptr);
    for (int i = 0; i < 32; ++i) rdram[0x300000 + i] = 0;
    // Words are little-endian: byte 0xE is the third byte of word 3, so 0x20 there makes
    // 0x00200000, the address registered above.
    rdram[0x30000E] = 0x20;  // word 3 = 0x200000
    rt.iopHostAdapter()->libsdCall(0x80000701u, 0x8010, qorv::iop::IopEeBuffer{0x300000, 32},
                                   qorv::iop::IopEeBuffer{0, 0});
    EXPECT_EQ(rt.hostAudio().movieSnapshot().soundKeys, std::vector<int32_t>{0x200000});
    // The device was declared after the runtime and is destroyed first, so it must be detached
    // here.
    rt.hostAudio().reset();
    rt.hostAudio().setDeviceReady(false);
    rt.hostAudio().setDevice(nullptr);
}

}  // namespace
