// The real VIF decoders behind PS2Memory: DMA and FIFO input reaching VU memory, the
// micro-memory counters, MSKPATH3 with held PATH3 packets, and the kicks in both units.

#include "runtime/vif_binding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/test_support.h"
#include "app/app_env.h"
#include "vu/vector_unit.h"

namespace {

constexpr uint32_t VIF1_DMA = 0x10009000, D_CTRL = 0x1000E000, STR = 0x100;

// Packs one VIF command: opcode from bit 24, num from bit 16, immediate in the low 16 bits. For
// example vifCmd(0x6C, 1, 7) gives 0x6C010007. Nothing is masked, so an immediate above 0xFFFF
// would spill into num.
uint32_t vifCmd(uint32_t opcode, uint32_t num, uint32_t imm) { return (opcode << 24) | (num << 16) | imm; }

// Fixture with real memory and real decoders; only the GIF end is replaced, by a list that records
// each packet sent on.
class VifBindingTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mem.initialize());
        mem.setVifDecoder(&decoders);
        // Bit 0 of D_CTRL enables the DMA controller, which the channel test below depends on.
        mem.writeIoRegister(D_CTRL, 1);
        // Copies the bytes, so a packet can still be compared after the call that delivered it.
        mem.setGifSink([this](const uint8_t* d, uint32_t n) { sink.emplace_back(d, d + n); });
    }
    // One FIFO write carries exactly one quadword, hence four words. A failed ASSERT here only
    // leaves this helper; the calling test goes on.
    void fifo1(const std::vector<uint32_t>& words) {
        ASSERT_EQ(words.size(), 4u);
        ASSERT_TRUE(mem.write128(0x10005000, reinterpret_cast<const uint8_t*>(words.data())));
    }
    void fifo0(const std::vector<uint32_t>& words) {
        ASSERT_EQ(words.size(), 4u);
        ASSERT_TRUE(mem.write128(0x10004000, reinterpret_cast<const uint8_t*>(words.data())));
    }
    uint32_t vu1Word(uint32_t qw, uint32_t lane) {
        uint32_t v;
        std::memcpy(&v, mem.getVU1Data() + qw * 16 + lane * 4, 4);
        return v;
    }

    PS2Memory mem;
    // Must stay declared after mem, because it is constructed from it.
    PS2VifDecoders decoders{mem};
    std::vector<std::vector<uint8_t>> sink;
};

TEST_F(VifBindingTest, Vif1DmaUnpacksIntoVu1DataMemory) {
    uint8_t* rdram = mem.getRDRAM();
    // STCYCL with CL and WL 1, then UNPACK V4-32 of one vector to quadword 7, its four data words,
    // and two zero words that act as NOPs and fill the second quadword.
    const uint32_t words[8] = {vifCmd(0x01, 0, 0x0101), vifCmd(0x6C, 1, 7), 10, 20, 30, 40, 0, 0};
    std::memcpy(rdram + 0x2000, words, sizeof words);
    mem.writeIoRegister(VIF1_DMA + 0x10, 0x2000);
    mem.writeIoRegister(VIF1_DMA + 0x20, 2);
    // Setting STR starts the transfer, so address and quadword count have to be written before it.
    mem.writeIoRegister(VIF1_DMA + 0x00, STR);
    EXPECT_EQ(vu1Word(7, 0), 10u);
    EXPECT_EQ(vu1Word(7, 3), 40u);
    EXPECT_EQ(mem.vifRegisters(1).cycle, 0x0101u);
}

TEST_F(VifBindingTest, PacketsAtTheEndOfRdramAreCut) {
    uint8_t* rdram = mem.getRDRAM();
    // Two commands fill the last 8 bytes of RDRAM. The call asks for 64 bytes, yet both commands
    // must still take effect from the part that exists.
    const uint32_t last[2] = {vifCmd(0x05, 0, 1), vifCmd(0x01, 0, 0x0202)};
    std::memcpy(rdram + PS2Memory::kRdramSize - 8, last, 8);
    mem.processVif1Packet(PS2Memory::kRdramSize - 8, 64);
    EXPECT_EQ(mem.vifRegisters(1).mode, 1u);
    EXPECT_EQ(mem.vifRegisters(1).cycle, 0x0202u);
    // Starts exactly one byte past the end; the next call uses an address whose sum with 16 wraps
    // to 0 in 32 bits. Neither has an expectation: the calls just have to return.
    mem.processVif1Packet(PS2Memory::kRdramSize, 16);
    mem.processVif0Packet(0xFFFFFFF0u, 16);
}

TEST_F(VifBindingTest, MpgThroughTheFifoCountsOnlyChanges) {
    const uint64_t before = mem.vu1MicroGeneration();
    // MPG loads one 8-byte instruction at address 2, which is counted in instructions, so the data
    // lands at byte 2 * 8 = 16.
    fifo1({vifCmd(0x4A, 1, 2), 0x11111111, 0x22222222, 0});
    EXPECT_EQ(mem.vu1MicroGeneration(), before + 1);
    EXPECT_EQ(mem.vuMicroMemory(1)[16], 0x11);
    // The same bytes again leave VU1's counter where it was.
    fifo1({vifCmd(0x4A, 1, 2), 0x11111111, 0x22222222, 0});
    EXPECT_EQ(mem.vu1MicroGeneration(), before + 1);
    const uint64_t vu0Before = mem.vu0MicroGeneration();
    fifo0({vifCmd(0x4A, 1, 2), 0x11111111, 0x22222222, 0});
    fifo0({vifCmd(0x4A, 1, 2), 0x11111111, 0x22222222, 0});
    // VU0's counter moves on each upload, even though the second one brings identical bytes.
    EXPECT_EQ(mem.vu0MicroGeneration(), vu0Before + 2);
}

TEST_F(VifBindingTest, UnmaskingPath3SendsTheHeldPackets) {
    // Bit 15 of the MSKPATH3 immediate is the mask: 0x8000 holds PATH3 back, and 0 further down
    // releases it.
    fifo1({vifCmd(0x06, 0, 0x8000), 0, 0, 0});
    EXPECT_TRUE(mem.path3Masked());
    std::vector<uint8_t> packet(32, 0);
    packet[0] = 1;
    mem.submitGifPacket(3, packet.data(), 32, true, false);
    EXPECT_EQ(mem.deferredPath3Count(), 1u);
    EXPECT_TRUE(sink.empty());
    fifo1({vifCmd(0x06, 0, 0), 0, 0, 0});
    EXPECT_FALSE(mem.path3Masked());
    EXPECT_EQ(mem.deferredPath3Count(), 0u);
    ASSERT_EQ(sink.size(), 1u);
    EXPECT_EQ(sink[0], packet);
}

TEST_F(VifBindingTest, DirectSendsPath2AndFbrstDropsAPendingImage) {
    std::vector<uint32_t> stream = {vifCmd(0x50, 0, 2), 0, 0, 0};
    // GIF tag with NLOOP 10 and FLG 2 (IMAGE), announcing ten quadwords of image data.
    const uint64_t tag = 10 | (2ull << 58);
    std::memcpy(&stream[1], &tag, 8);
    stream.resize(4 + 4 + 4);  // DIRECT 2, tag + 1 data quadword, then padding to a FIFO edge
    // Quadword alignment of the FIFO is not needed here: drive the stream as one DMA packet.
    std::memcpy(mem.getRDRAM() + 0x3000, stream.data(), stream.size() * 4);
    // 36 bytes are the DIRECT word plus two quadwords. The tag and one image quadword reach the
    // sink as 32 bytes, which leaves 10 - 1 = 9 quadwords pending.
    mem.processVif1Packet(0x3000, 36);
    ASSERT_EQ(sink.size(), 1u);
    EXPECT_EQ(sink[0].size(), 32u);
    EXPECT_EQ(mem.vif1DirectRemaining(), 9u);
    mem.writeIoRegister(0x10003C10, 1);  // FBRST.RST
    EXPECT_EQ(mem.vif1DirectRemaining(), 0u);
}

TEST_F(VifBindingTest, KicksReachTheCallbacksOfTheirUnit) {
    struct Call {
        uint32_t pc, itop, top;
    };
    std::vector<Call> vu0, vu1;
    // A continue has no start address, so ~0u stands in for pc and tells the two kinds of kick
    // apart in one list.
    mem.setVu1Callbacks([&](uint32_t pc, uint32_t itop, uint32_t top) { vu1.push_back({pc, itop, top}); },
                        [&](uint32_t itop, uint32_t top) { vu1.push_back({~0u, itop, top}); });
    mem.setVu0Callbacks([&](uint32_t pc, uint32_t itop, uint32_t top) { vu0.push_back({pc, itop, top}); },
                        [&](uint32_t itop, uint32_t top) { vu0.push_back({~0u, itop, top}); });
    // BASE 0x20, ITOP 0x33, MSCAL 4, MSCNT. The start address counts instructions, so pc is 4 * 8
    // = 32. The first kick gets the initial TOPS of 0; the buffer then flips and TOPS becomes BASE
    // plus OFFSET, here 0x20 + 0, which the second kick receives as TOP.
    fifo1({vifCmd(0x03, 0, 0x20), vifCmd(0x04, 0, 0x33), vifCmd(0x14, 0, 4), vifCmd(0x17, 0, 0)});
    ASSERT_EQ(vu1.size(), 2u);
    EXPECT_EQ(vu1[0].pc, 32u);
    EXPECT_EQ(vu1[0].itop, 0x33u);
    EXPECT_EQ(vu1[0].top, 0u);
    EXPECT_EQ(vu1[1].pc, ~0u);
    EXPECT_EQ(vu1[1].top, 0x20u);
    // The trailing STCYCL proves that decoding carries on after both kicks.
    fifo0({vifCmd(0x04, 0, 0x12), vifCmd(0x14, 0, 2), vifCmd(0x17, 0, 0), vifCmd(0x01, 0, 0x0101)});
    ASSERT_EQ(vu0.size(), 2u);
    EXPECT_EQ(vu0[0].pc, 16u);
    EXPECT_EQ(vu0[0].itop, 0x12u);
    EXPECT_EQ(mem.vifRegisters(0).cycle, 0x0101u);
}

TEST(VifBindingRuntime, TheRuntimeBindsTheDecodersAndBothKicks) {
    lqtest::EnvGuard env;
    // Has to be set before the runtime is created and initialized.
    env.set(app_env::kHeadless.name, "1");
    auto rt = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(rt->initialize(nullptr));
    PS2Memory& mem = rt->memory();
    EXPECT_NE(dynamic_cast<PS2VifDecoders*>(mem.vifDecoder()), nullptr);
    EXPECT_TRUE(static_cast<bool>(mem.vu0StartCallback()));
    EXPECT_TRUE(static_cast<bool>(mem.vu0ContinueCallback()));
    // Compared as a difference, so starts made during initialization would not matter.
    const uint64_t starts = rt->vu0().startCount();
    const uint32_t q[4] = {vifCmd(0x14, 0, 0), 0, 0, 0};
    ASSERT_TRUE(mem.write128(0x10004000, reinterpret_cast<const uint8_t*>(q)));
    EXPECT_EQ(rt->vu0().startCount(), starts + 1) << "VIF0's MSCAL runs VU0";
}

}  // namespace
