// The DMA controller: channel starts, chain walking, the scratchpad channels, the
// transfer queues, GIF PATH3 with its mask, and the completion queue.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ps2_memory.h"
#include "tests/support/vif_recorder.h"

namespace {

constexpr uint32_t VIF0 = 0x10008000, VIF1 = 0x10009000, GIF = 0x1000A000, FROM_SPR = 0x1000D000,
                   TO_SPR = 0x1000D400;
constexpr uint32_t CHCR = 0, MADR = 0x10, QWC = 0x20, TADR = 0x30, ASR0 = 0x40, ASR1 = 0x50, SADR = 0x80;
constexpr uint32_t D_CTRL = 0x1000E000, D_STAT = 0x1000E010, GIF_STAT = 0x10003020;
constexpr uint32_t STR = 0x100, CHAIN = 0x4, TIE = 0x80;

enum TagId : uint32_t { REFE = 0, CNT = 1, NEXT = 2, REF = 3, REFS = 4, CALL = 5, RET = 6, END = 7 };

using Delivery = lqtest::VifRecorder::Input;

struct Packet {
    uint32_t path;
    std::vector<uint8_t> bytes;
    bool flag;
};

class DmaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mem.initialize());
        rdram = mem.getRDRAM();
        mem.setVifDecoder(&vifRecorder);
    }

    // A GS sink and, optionally, an arbiter port that only records.
    void bindGs(bool withArbiter) {
        mem.setGifSink([this](const uint8_t* d, uint32_t n) { sink.push_back({0, {d, d + n}, false}); });
        if (withArbiter) {
            GifArbiterPort port;
            port.enqueue = [this](uint32_t path, const uint8_t* d, uint32_t n, bool f) {
                queued.push_back({path, {d, d + n}, f});
            };
            port.flush = [this] {
                ++flushes;
                for (Packet& p : queued) sink.push_back(std::move(p));
                queued.clear();
            };
            port.queueEmpty = [this] { return queued.empty(); };
            mem.setGifArbiterPort(std::move(port));
        }
    }

    void tag(uint32_t at, uint32_t qwc, uint32_t id, uint32_t addr, bool irq = false, uint32_t code0 = 0,
             uint32_t code1 = 0) {
        const uint64_t lo = qwc | (uint64_t(id) << 28) | (uint64_t(irq) << 31) | (uint64_t(addr) << 32);
        std::memcpy(rdram + at, &lo, 8);
        std::memcpy(rdram + at + 8, &code0, 4);
        std::memcpy(rdram + at + 12, &code1, 4);
    }
    void fillQuads(uint32_t at, uint32_t qwc, uint8_t seed) {
        for (uint32_t i = 0; i < qwc * 16; ++i) rdram[at + i] = static_cast<uint8_t>(seed + i);
    }
    void start(uint32_t base, uint32_t chcr, uint32_t madr, uint32_t qwc, uint32_t tadr = 0) {
        mem.writeIoRegister(base + MADR, madr);
        mem.writeIoRegister(base + QWC, qwc);
        mem.writeIoRegister(base + TADR, tadr);
        mem.writeIoRegister(base + CHCR, chcr);
    }
    std::vector<uint8_t> concatVif() const { return vifRecorder.concatenated(); }

    PS2Memory mem;
    uint8_t* rdram = nullptr;
    lqtest::VifRecorder vifRecorder;
    std::vector<Delivery>& vif = vifRecorder.inputs;
    std::vector<Packet> sink;
    std::vector<Packet> queued;
    int flushes = 0;
};

TEST_F(DmaTest, ControllerEnableGatesStarts) {
    fillQuads(0x1000, 1, 1);
    mem.writeIoRegister(D_CTRL, 0);
    start(VIF0, STR, 0x1000, 1);
    EXPECT_TRUE(vif.empty());
    EXPECT_EQ(mem.readRegisterRaw(VIF0 + CHCR), STR);  // only the stored CHCR changed
    EXPECT_EQ(mem.readRegisterRaw(VIF0 + QWC), 1u);
    EXPECT_EQ(mem.dmaStartCount(), 0u);
    EXPECT_TRUE(mem.takeDmaCompletions().empty());

    mem.writeIoRegister(D_CTRL, 1);
    start(VIF0, STR, 0x1000, 1);
    ASSERT_EQ(vif.size(), 1u);
    EXPECT_EQ(vif[0].unit, 0);
    EXPECT_EQ(vif[0].data, rdram + 0x1000);
    EXPECT_EQ(mem.readRegisterRaw(VIF0 + CHCR), 0u);
    EXPECT_EQ(mem.readRegisterRaw(VIF0 + QWC), 0u);
    EXPECT_EQ(mem.takeDmaCompletions(), std::vector<uint32_t>{0});
    EXPECT_TRUE(mem.takeDmaCompletions().empty());
}

TEST_F(DmaTest, NormalModeWithoutDataSignalsNothing) {
    start(VIF1, STR, 0x1000, 0);
    EXPECT_TRUE(vif.empty());
    EXPECT_TRUE(mem.takeDmaCompletions().empty());
    EXPECT_EQ(mem.readIoRegister(D_STAT), 0u);
    // Channels without a transfer path are stored only.
    start(0x1000B000, STR, 0x1000, 4);
    EXPECT_EQ(mem.readRegisterRaw(0x1000B000 + QWC), 4u);
    EXPECT_TRUE(mem.takeDmaCompletions().empty());
}

TEST_F(DmaTest, Vif1ChainCntThenEnd) {
    tag(0x2000, 2, CNT, 0, false, 0x11111111, 0x22222222);
    fillQuads(0x2010, 2, 0x40);
    tag(0x2030, 0, END, 0, false, 0x33333333, 0x44444444);
    start(VIF1, STR | CHAIN, 0, 0, 0x2000);

    std::vector<uint8_t> expected(rdram + 0x2008, rdram + 0x2030);
    expected.insert(expected.end(), rdram + 0x2038, rdram + 0x2040);
    EXPECT_EQ(concatVif(), expected);
    EXPECT_EQ(expected.size(), 8u + 32 + 8);
    EXPECT_EQ(mem.readRegisterRaw(VIF1 + TADR), 0x2030u);
    EXPECT_EQ(mem.readRegisterRaw(VIF1 + QWC), 0u);
    EXPECT_EQ(mem.readRegisterRaw(VIF1 + MADR), 0x2040u);
    EXPECT_EQ(mem.readRegisterRaw(VIF1 + CHCR) >> 16, 0x7000u);  // the END tag's upper half
    EXPECT_EQ(mem.readRegisterRaw(VIF1 + CHCR) & STR, 0u);
    EXPECT_EQ(mem.readIoRegister(D_STAT) & 2u, 2u);
    EXPECT_EQ(mem.takeDmaCompletions(), std::vector<uint32_t>{1});
}

TEST_F(DmaTest, SingleEndTagIsDecodedInPlace) {
    tag(0x3000, 4, END, 0, false, 0xAA, 0xBB);
    fillQuads(0x3010, 4, 7);
    start(VIF1, STR | CHAIN, 0, 0, 0x3000);
    ASSERT_EQ(vif.size(), 1u);
    EXPECT_EQ(vif[0].data, rdram + 0x3008);
    EXPECT_EQ(vif[0].bytes.size(), 72u);
    EXPECT_EQ(mem.takeDmaCompletions(), std::vector<uint32_t>{1});
}

TEST_F(DmaTest, SingleEndTagQueuesBehindWaitingTransfers) {
    // A GIF transfer waits for the GS to be bound; a single-END VIF1 chain started now
    // must not overtake it, so it is collected and queued instead of decoded in place.
    fillQuads(0x1000, 1, 9);
    start(GIF, STR, 0x1000, 1);
    tag(0x3000, 4, END, 0, false, 0xAA, 0xBB);
    fillQuads(0x3010, 4, 7);
    start(VIF1, STR | CHAIN, 0, 0, 0x3000);
    ASSERT_EQ(vif.size(), 1u);
    EXPECT_NE(vif[0].data, rdram + 0x3008) << "not decoded from guest memory";
    EXPECT_EQ(vif[0].bytes, std::vector<uint8_t>(rdram + 0x3008, rdram + 0x3008 + 72));
    EXPECT_EQ(mem.takeDmaCompletions(), (std::vector<uint32_t>{2, 1}));

    // With all three queues holding records, they complete GIF, VIF0, VIF1.
    mem.recordTransfer(VIF1, 0x1000, 1);
    mem.recordTransfer(VIF0, 0x1000, 1);
    mem.recordTransfer(GIF, 0x1000, 1);
    mem.processPendingTransfers();
    EXPECT_EQ(mem.takeDmaCompletions(), (std::vector<uint32_t>{2, 0, 1}));
}

TEST_F(DmaTest, TagKindsChooseDataAndNextTag) {
    // REF at 0x100 takes data from 0x8000, then NEXT jumps to 0x200 with its own data,
    // then REFE at 0x200 takes data from 0x9000 and ends. VIF0 sees codes and data in order.
    tag(0x100, 1, REF, 0x8000, false, 1, 2);
    tag(0x110, 1, NEXT, 0x200, false, 3, 4);
    fillQuads(0x120, 1, 0x10);
    tag(0x200, 2, REFE, 0x9000, false, 5, 6);
    fillQuads(0x8000, 1, 0x20);
    fillQuads(0x9000, 2, 0x30);
    start(VIF0, STR | CHAIN, 0, 0, 0x100);

    std::vector<uint8_t> expected;
    auto add = [&](uint32_t at, uint32_t n) { expected.insert(expected.end(), rdram + at, rdram + at + n); };
    add(0x108, 8), add(0x8000, 16), add(0x118, 8), add(0x120, 16), add(0x208, 8), add(0x9000, 32);
    EXPECT_EQ(concatVif(), expected);
    EXPECT_EQ(mem.readRegisterRaw(VIF0 + TADR), 0x210u);
    EXPECT_EQ(mem.readRegisterRaw(VIF0 + MADR), 0x9020u);
    EXPECT_EQ(mem.takeDmaCompletions(), std::vector<uint32_t>{0});
}

TEST_F(DmaTest, CallStackHoldsTwoReturnAddresses) {
    // Three nested CALLs from ASP 0: the third return address is not saved. The RETs then
    // unwind to the second and first, and a RET at ASP 0 ends with TADR at that RET.
    // Each tag carries its own address as its first VIF code, so the decoder's input
    // names the tags in the order the walk took them.
    const uint32_t walk[] = {0x1000, 0x2000, 0x3000, 0x4000, 0x2010, 0x1010};
    tag(0x1000, 0, CALL, 0x2000, false, 0x1000);
    tag(0x2000, 0, CALL, 0x3000, false, 0x2000);
    tag(0x3000, 0, CALL, 0x4000, false, 0x3000);
    tag(0x4000, 0, RET, 0, false, 0x4000);  // ASP 2 -> ASR1, back to 0x2010
    tag(0x2010, 0, RET, 0, false, 0x2010);  // ASP 1 -> ASR0, back to 0x1010
    tag(0x1010, 0, RET, 0, false, 0x1010);  // ASP 0: end
    start(VIF1, STR | CHAIN, 0, 0, 0x1000);
    EXPECT_EQ(mem.readRegisterRaw(VIF1 + ASR0), 0x1010u);
    EXPECT_EQ(mem.readRegisterRaw(VIF1 + ASR1), 0x2010u);
    EXPECT_EQ(mem.readRegisterRaw(VIF1 + TADR), 0x1010u);
    EXPECT_EQ((mem.readRegisterRaw(VIF1 + CHCR) >> 4) & 3, 0u);
    const std::vector<uint8_t> codes = concatVif();
    ASSERT_EQ(codes.size(), std::size(walk) * 8);
    std::vector<uint32_t> taken;
    for (size_t at = 0; at < codes.size(); at += 8) {
        uint32_t code0;
        std::memcpy(&code0, codes.data() + at, 4);
        taken.push_back(code0);
    }
    EXPECT_EQ(taken, std::vector<uint32_t>(std::begin(walk), std::end(walk)));
}

TEST_F(DmaTest, IrqStopsTheChainOnlyWithTie) {
    for (bool tie : {false, true}) {
        SCOPED_TRACE(tie ? "TIE set" : "TIE clear");
        vif.clear();
        tag(0x1000, 1, CNT, 0, true);
        fillQuads(0x1010, 1, 3);
        tag(0x1020, 0, END, 0);
        start(VIF1, STR | CHAIN | (tie ? TIE : 0), 0, 0, 0x1000);
        EXPECT_EQ(concatVif().size(), tie ? 24u : 32u);
        EXPECT_EQ(mem.readRegisterRaw(VIF1 + TADR), 0x1020u);
        EXPECT_EQ(mem.takeDmaCompletions(), std::vector<uint32_t>{1});
    }
}

TEST_F(DmaTest, SelfReferentialNextIsCappedAt65536Tags) {
    tag(0x5000, 0, NEXT, 0x5000, false, 0xC0DE, 0xF00D);
    testing::internal::CaptureStderr();
    start(VIF1, STR | CHAIN, 0, 0, 0x5000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("PS2Memory: DMA chain walker hit the 65536-tag cap; truncating the chain to guard against a "
                       "self-referential NEXT tag hanging the walker.\n"),
              std::string::npos)
        << err;
    const std::vector<uint8_t> all = concatVif();
    EXPECT_EQ(all.size(), 65536u * 8);
    EXPECT_EQ(mem.takeDmaCompletions(), std::vector<uint32_t>{1});
}

TEST_F(DmaTest, RunawayChainIsCappedInBytes) {
    // 40 REF tags of 1 MiB each would collect 40 MiB: the collection stops at the cap.
    for (uint32_t i = 0; i < 40; ++i) tag(0x100000 + i * 16, 0xFFFF, REF, 0);
    testing::internal::CaptureStderr();
    start(VIF1, STR | CHAIN, 0, 0, 0x100000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("-byte cap; truncating the chain"), std::string::npos) << err;
    EXPECT_EQ(concatVif().size(), PS2Memory::kMaxChainBytes);
    EXPECT_EQ(mem.takeDmaCompletions(), std::vector<uint32_t>{1});
}

TEST_F(DmaTest, ChainEndsQuietlyOnUnmappedTags) {
    start(VIF1, STR | CHAIN, 0, 0, 0xC0000000);  // TLB miss at the first tag
    EXPECT_TRUE(vif.empty());
    EXPECT_TRUE(mem.takeDmaCompletions().empty());
    start(VIF1, STR | CHAIN, 0, 0, 0x01FFFFF8);  // the tag would pass the end of RDRAM
    EXPECT_TRUE(vif.empty());
    EXPECT_TRUE(mem.takeDmaCompletions().empty());
    // What was collected before a bad tag is still decoded and completes the channel.
    tag(0x1000, 0, NEXT, 0x02000000);
    start(VIF1, STR | CHAIN, 0, 0, 0x1000);
    EXPECT_EQ(concatVif().size(), 8u);
    EXPECT_EQ(mem.takeDmaCompletions(), std::vector<uint32_t>{1});
}

TEST_F(DmaTest, TagDataFromTheScratchpadAndWrapping) {
    uint8_t* spr = mem.getScratchpad();
    for (int i = 0; i < 32; ++i) spr[0x3FF0 + (i % 16)] = static_cast<uint8_t>(0x80 + i);
    // The SPR bit puts a tag's address in the scratchpad.
    const uint64_t lo = 1 | (uint64_t(REFE) << 28) | (uint64_t(0x3FF0) << 32) | (1ull << 63);
    std::memcpy(rdram + 0x1000, &lo, 8);
    std::memset(rdram + 0x1008, 0, 8);
    start(VIF0, STR | CHAIN, 0, 0, 0x1000);
    const std::vector<uint8_t> got = concatVif();
    ASSERT_EQ(got.size(), 24u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 8, got.end()), std::vector<uint8_t>(spr + 0x3FF0, spr + 0x4000));
    // Data running past the end of RDRAM continues at its start.
    vif.clear();
    tag(0x1000, 2, REFE, 0x1FFFFF0);
    fillQuads(0x1FFFFF0, 1, 0x10);
    fillQuads(0, 1, 0x50);
    start(VIF0, STR | CHAIN, 0, 0, 0x1000);
    std::vector<uint8_t> expected(rdram + 0x1008, rdram + 0x1010);
    expected.insert(expected.end(), rdram + 0x1FFFFF0, rdram + 0x2000000);
    expected.insert(expected.end(), rdram, rdram + 16);
    EXPECT_EQ(concatVif(), expected);
}

TEST_F(DmaTest, FromScratchpadWrapsAtSixteenKiB) {
    uint8_t* spr = mem.getScratchpad();
    for (int i = 0; i < 16; ++i) spr[0x3FF0 + i] = static_cast<uint8_t>(0xE0 + i), spr[i] = static_cast<uint8_t>(0x10 + i);
    mem.registerCodeRegion(0x4000, 0x4040);
    mem.writeIoRegister(FROM_SPR + SADR, 0x3FF0);
    start(FROM_SPR, STR, 0x80004000, 2);
    EXPECT_EQ(0, std::memcmp(rdram + 0x4000, spr + 0x3FF0, 16));
    EXPECT_EQ(0, std::memcmp(rdram + 0x4010, spr, 16));
    EXPECT_EQ(mem.readRegisterRaw(FROM_SPR + SADR), 0x0010u);
    EXPECT_EQ(mem.readRegisterRaw(FROM_SPR + MADR), 0x4020u);  // bit 31 dropped
    EXPECT_EQ(mem.readRegisterRaw(FROM_SPR + QWC), 0u);
    EXPECT_EQ(mem.readIoRegister(D_STAT) & 0x100u, 0x100u);
    EXPECT_EQ(mem.codeRegions()[0].writtenBits[0], 0xFF);
    EXPECT_EQ(mem.takeDmaCompletions(), std::vector<uint32_t>{8});

    fillQuads(0x6000, 1, 0x33);
    mem.writeIoRegister(TO_SPR + SADR, 0x20);
    start(TO_SPR, STR, 0x6000, 1);
    EXPECT_EQ(0, std::memcmp(spr + 0x20, rdram + 0x6000, 16));
    EXPECT_EQ(mem.takeDmaCompletions(), std::vector<uint32_t>{9});
}

TEST_F(DmaTest, ScratchpadTransfersThatDoNotApply) {
    struct Case {
        const char* name;
        uint32_t chcr, madr, qwc;
    } cases[] = {
        {"chain mode", STR | CHAIN, 0x1000, 1},
        {"passes the end of RDRAM", STR, 0x1FFFFF0, 2},
        {"outside RDRAM", STR, 0x40000000, 1},
        {"main-memory address in the scratchpad", STR, 0x70000000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mem.writeIoRegister(D_STAT, mem.readIoRegister(D_STAT));  // clear status bits
        start(FROM_SPR, c.chcr, c.madr, c.qwc);
        EXPECT_EQ(mem.readRegisterRaw(FROM_SPR + QWC), c.qwc);
        EXPECT_TRUE(mem.takeDmaCompletions().empty());
        EXPECT_EQ(mem.readIoRegister(D_STAT) & 0x100u, 0u);
    }
}

TEST_F(DmaTest, GifNormalTransferGoesToTheArbiterInChunks) {
    bindGs(true);
    fillQuads(0x1FFFFF0, 1, 1);
    fillQuads(0, 1, 2);
    start(GIF, STR, 0x1FFFFF0, 2);  // wraps at the end of RDRAM: two chunks
    ASSERT_EQ(sink.size(), 2u);
    EXPECT_EQ(sink[0].path, 3u);
    EXPECT_EQ(sink[0].bytes, std::vector<uint8_t>(rdram + 0x1FFFFF0, rdram + 0x2000000));
    EXPECT_EQ(sink[1].bytes, std::vector<uint8_t>(rdram, rdram + 16));
    EXPECT_FALSE(sink[0].flag);
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(mem.gifChunkCount(), 2u);
    EXPECT_TRUE(mem.transferActivity());
    EXPECT_EQ(mem.takeDmaCompletions(), std::vector<uint32_t>{2});
    // The FIFO count shows the queued quadwords until the next timer advance.
    EXPECT_EQ((mem.readIoRegister(GIF_STAT) >> 24) & 0x1F, 2u);
    mem.advanceTimers(1);
    EXPECT_EQ((mem.readIoRegister(GIF_STAT) >> 24) & 0x1F, 0u);
}

TEST_F(DmaTest, GifFifoCountSumsTheQueueUpTo16AndEndsTheSchedulersSlice) {
    std::vector<bool> notes;
    PS2Memory::setTimerAccessNotifier(&mem, &notes, [](void* context, bool afterWrite) {
        static_cast<std::vector<bool>*>(context)->push_back(afterWrite);
    });
    const struct Case {
        std::vector<uint32_t> counts;
        uint32_t fqc;
    } cases[] = {
        {{3}, 3},
        {{5, 11}, 16},
        {{5, 0xFFFFFFFEu}, 16},  // a 32-bit sum would wrap to 3
        {{0xFFFFFFFFu, 1}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.counts));
        notes.clear();
        // At an address that does not translate: counted, but nothing is streamed.
        for (uint32_t qwc : c.counts) mem.recordTransfer(GIF, 0xC0000000u, qwc);
        mem.processPendingTransfers();
        EXPECT_EQ((mem.readIoRegister(GIF_STAT) >> 24) & 0x1F, c.fqc);
        // The scheduler ends its slice there, so guest code sees the count before the
        // next timer advance clears it.
        EXPECT_EQ(notes, std::vector<bool>{true});
        mem.advanceTimers(1);
    }
    notes.clear();
    mem.processPendingTransfers();
    EXPECT_TRUE(notes.empty()) << "an empty queue leaves the count and the slice alone";
    PS2Memory::setTimerAccessNotifier(nullptr, nullptr, nullptr);
}

TEST_F(DmaTest, HugeNormalCountIsCapped) {
    // QWC has 16 bits on the hardware; a garbage word must not stream RDRAM for minutes.
    bindGs(false);
    testing::internal::CaptureStderr();
    start(VIF1, STR, 0x1000, 0xFFFFFFFF);
    start(GIF, STR, 0x1000, 0xFFFFFFFF);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("-byte cap"), std::string::npos);
    uint64_t vifBytes = 0, gifBytes = 0;
    for (const Delivery& d : vif) vifBytes += d.bytes.size();
    for (const Packet& p : sink) gifBytes += p.bytes.size();
    EXPECT_EQ(vifBytes, PS2Memory::kMaxChainBytes);
    EXPECT_EQ(gifBytes, PS2Memory::kMaxChainBytes);
    EXPECT_EQ(mem.takeDmaCompletions(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(DmaTest, GifChainCollectsAndFromScratchpadRecord) {
    bindGs(false);
    tag(0x1000, 1, CNT, 0, false, 0xFFFFFFFF, 0xFFFFFFFF);
    fillQuads(0x1010, 1, 0x61);
    tag(0x1020, 2, REF, 0x7000);
    fillQuads(0x7000, 2, 0x71);
    tag(0x1030, 0, END, 0);
    start(GIF, STR | CHAIN, 0, 0, 0x1000);
    ASSERT_EQ(sink.size(), 1u);  // one captured record: no tag codes for GIF
    std::vector<uint8_t> expected(rdram + 0x1010, rdram + 0x1020);
    expected.insert(expected.end(), rdram + 0x7000, rdram + 0x7020);
    EXPECT_EQ(sink[0].bytes, expected);
    EXPECT_EQ(mem.takeDmaCompletions(), std::vector<uint32_t>{2});

    // A single REFE tag pointing at the scratchpad is sent from there in place.
    sink.clear();
    uint8_t* spr = mem.getScratchpad();
    for (int i = 0; i < 32; ++i) spr[0x100 + i] = static_cast<uint8_t>(i);
    tag(0x1000, 2, REFE, 0x70000100);
    start(GIF, STR | CHAIN, 0, 0, 0x1000);
    ASSERT_EQ(sink.size(), 1u);
    EXPECT_EQ(sink[0].bytes, std::vector<uint8_t>(spr + 0x100, spr + 0x120));
}

TEST_F(DmaTest, GifStartBeforeBindingWaits) {
    fillQuads(0x1000, 1, 9);
    start(GIF, STR, 0x1000, 1);
    EXPECT_EQ(mem.pendingTransferCount(), 1u);
    EXPECT_TRUE(mem.takeDmaCompletions().empty());
    bindGs(false);
    mem.processPendingTransfers();
    ASSERT_EQ(sink.size(), 1u);
    EXPECT_EQ(mem.pendingTransferCount(), 0u);
    EXPECT_EQ(mem.takeDmaCompletions(), std::vector<uint32_t>{2});
    // With neither sink nor arbiter the chunk is dropped, the channel still completes.
    PS2Memory bare;
    ASSERT_TRUE(bare.initialize());
    bare.recordTransfer(GIF, 0x1000, 1);
    bare.processPendingTransfers();
    EXPECT_EQ(bare.takeDmaCompletions(), std::vector<uint32_t>{2});
}

TEST_F(DmaTest, MaskedPath3WaitsForTheUnmask) {
    bindGs(true);
    mem.setPath3Masked(true);
    tag(0x1000, 1, CNT, 0);
    fillQuads(0x1010, 1, 0x11);
    tag(0x1020, 0, END, 0);
    start(GIF, STR | CHAIN, 0, 0, 0x1000);
    EXPECT_TRUE(sink.empty());
    EXPECT_EQ(mem.deferredPath3Count(), 1u);
    EXPECT_EQ(mem.readIoRegister(GIF_STAT) & 2u, 2u);
    EXPECT_EQ(mem.takeDmaCompletions(), std::vector<uint32_t>{2});
    mem.writeIoRegister(0x10003C10, 1);  // VIF1 reset lifts the mask
    ASSERT_EQ(sink.size(), 1u);
    EXPECT_EQ(sink[0].path, 3u);
    EXPECT_EQ(sink[0].bytes, std::vector<uint8_t>(rdram + 0x1010, rdram + 0x1020));
    EXPECT_EQ(mem.readIoRegister(GIF_STAT) & 2u, 0u);
}

TEST_F(DmaTest, MaskedDStatChannelRaisesTheSummaryBit) {
    bindGs(false);
    fillQuads(0x1000, 1, 1);
    start(GIF, STR, 0x1000, 1);
    EXPECT_EQ(mem.readIoRegister(D_STAT) & 0x80000000u, 0u);
    mem.writeIoRegister(D_STAT, 0x00040004);  // clear channel 2, set its mask bit
    EXPECT_EQ(mem.readIoRegister(D_STAT), 0x00040000u);
    start(GIF, STR, 0x1000, 1);
    EXPECT_EQ(mem.readIoRegister(D_STAT), 0x80040004u);
}

TEST_F(DmaTest, GifPathsThroughSubmitGifPacket) {
    bindGs(true);
    uint8_t pkt[32];
    for (int i = 0; i < 32; ++i) pkt[i] = static_cast<uint8_t>(i);
    // Immediate with an empty arbiter queue: straight to the sink.
    mem.submitGifPacket(1, pkt, 32, true, false);
    ASSERT_EQ(sink.size(), 1u);
    EXPECT_TRUE(queued.empty());
    EXPECT_EQ(flushes, 0);
    // Immediate with packets queued: enqueued behind them, then flushed.
    mem.submitGifPacket(3, pkt, 16, false, false);
    mem.submitGifPacket(2, pkt, 32, true, true);
    ASSERT_EQ(sink.size(), 3u);
    EXPECT_EQ(sink[1].path, 3u);
    EXPECT_EQ(sink[2].path, 2u);
    EXPECT_TRUE(sink[2].flag);
    EXPECT_EQ(flushes, 1);
    // Short or null packets are ignored.
    mem.submitGifPacket(1, pkt, 15, true, false);
    mem.submitGifPacket(1, nullptr, 32, true, false);
    EXPECT_EQ(sink.size(), 3u);
    // Masked PATH3 packets wait, in order, and go before the next PATH3 packet.
    mem.setPath3Masked(true);
    mem.submitGifPacket(3, pkt, 16, false, false);
    mem.submitGifPacket(3, pkt + 16, 16, false, false);
    mem.submitGifPacket(1, pkt, 16, true, false);  // PATH1 is not held back
    EXPECT_EQ(sink.size(), 4u);
    mem.setPath3Masked(false);
    mem.submitGifPacket(3, pkt, 32, false, false);
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0].bytes, std::vector<uint8_t>(pkt, pkt + 16));
    EXPECT_EQ(queued[1].bytes, std::vector<uint8_t>(pkt + 16, pkt + 32));
    EXPECT_EQ(queued[2].bytes.size(), 32u);
}

TEST_F(DmaTest, NestedStartFromTheDecoderUsesAPoolBuffer) {
    // While VIF1 decodes its chain, the decoder starts a VIF0 chain: that start cannot use
    // the busy chain buffer, queues its collection and still reaches the decoder.
    tag(0x1000, 1, CNT, 0, false, 0x1111, 0x2222);
    fillQuads(0x1010, 1, 0x40);
    tag(0x1020, 0, END, 0);
    tag(0x3000, 1, CNT, 0, false, 0x3333, 0x4444);
    fillQuads(0x3010, 1, 0x50);
    tag(0x3020, 0, END, 0);
    bool nested = false;
    vifRecorder.after = [&](int unit) {
        if (unit == 1 && !nested) {
            nested = true;
            start(VIF0, STR | CHAIN, 0, 0, 0x3000);
        }
    };
    start(VIF1, STR | CHAIN, 0, 0, 0x1000);
    ASSERT_EQ(vif.size(), 2u);
    EXPECT_EQ(vif[0].unit, 1);
    EXPECT_EQ(vif[1].unit, 0);
    EXPECT_EQ(vif[1].bytes.size(), 8u + 16 + 8);
    EXPECT_EQ(mem.takeDmaCompletions(), (std::vector<uint32_t>{0, 1}));
}

TEST_F(DmaTest, NormalVifFromScratchpadAndRdram) {
    uint8_t* spr = mem.getScratchpad();
    spr[0x3FF0] = 0xAB;
    start(VIF1, STR, 0x70003FF0, 2);  // wraps at the end of the scratchpad
    ASSERT_EQ(vif.size(), 2u);
    EXPECT_EQ(vif[0].data, spr + 0x3FF0);
    EXPECT_EQ(vif[1].data, spr);
    vif.clear();
    start(VIF1, STR, 0x80001000, 3);
    ASSERT_EQ(vif.size(), 1u);
    EXPECT_EQ(vif[0].data, rdram + 0x1000);
    EXPECT_EQ(vif[0].bytes.size(), 48u);
}

TEST_F(DmaTest, CompletionsCanBeTakenFromAnotherThread) {
    mem.queueDmaCompletion(3);
    EXPECT_TRUE(mem.dmaCompletionPending());
    std::vector<uint32_t> got;
    std::thread([&] { got = mem.takeDmaCompletions(); }).join();
    EXPECT_EQ(got, std::vector<uint32_t>{3});
    EXPECT_FALSE(mem.dmaCompletionPending());
    EXPECT_TRUE(mem.takeDmaCompletions().empty());
}

}  // namespace
