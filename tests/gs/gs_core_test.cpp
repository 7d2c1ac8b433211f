// GSCore: backend swap, reset, clears, display readback and the history ring.

#include <gtest/gtest.h>

#include <thread>

#include "tests/gs/gif_packet_builder.h"

namespace {

using namespace GSReg;

TEST(GSCore, SetBackendCarriesMemoryOver) {
    GSCoreRig rig;
    // This is what the old backend hands back as its memory contents. The core must copy it into
    // vram before the new backend is attached, or drawing done so far would be lost.
    rig.log->memory.assign(rig.vram.size() + 100, 0x5C); // longer than vram: cut to its size
    rig.reg(FRAME_1, 0x33);
    // A separate log keeps the calls made to the new backend apart from those made to the old one.
    auto next = std::make_shared<BackendLog>();
    rig.core->setBackend(std::make_unique<RecordingBackend>(next));
    // The order matters: pending work is flushed and synced before memory is read back. The exact
    // match also shows that the FRAME_1 write by itself reaches no backend call.
    EXPECT_EQ(rig.log->ops, (std::vector<std::string>{"flush", "sync", "copyMemory"}));
    EXPECT_EQ(rig.log->syncs, (std::vector<uint8_t>{GS_SYNC_RESET}));
    // Can still be read because the rig shares ownership of the log, which therefore outlives the
    // backend.
    EXPECT_TRUE(rig.log->destroyed);
    EXPECT_EQ(rig.vram.front(), 0x5C);
    EXPECT_EQ(rig.vram.back(), 0x5C);
    EXPECT_EQ(next->ops, (std::vector<std::string>{"attachMemory"}));
    EXPECT_EQ(next->attachedVram, rig.vram.data());
    EXPECT_EQ(next->attachedSize, rig.vram.size());
    EXPECT_EQ(rig.regs().contexts[0].fbp, 0x33u); // registers stay
}

TEST(GSCore, DefaultBackendRefusesSmallMemory) {
    // No setBackend call here, so the core uses the backend it creates for itself, which rejects
    // 1024 bytes by throwing.
    GSCore core;
    std::vector<uint8_t> small(1024);
    GSPrivRegs priv;
    EXPECT_THROW(core.attachMemory(small.data(), 1024, &priv), std::invalid_argument);
}

TEST(GSCore, DefaultBackendAttachesFullMemory) {
    GSCore core;
    // 4 << 20 is 4194304 bytes, or 4 MiB.
    std::vector<uint8_t> vram(4u << 20);
    GSPrivRegs priv;
    core.attachMemory(vram.data(), static_cast<uint32_t>(vram.size()), &priv);
    EXPECT_TRUE(core.getDisplayState(*std::make_unique<GSDisplayState>()));
}

TEST(GSCore, FastClearUsesChosenContext) {
    GSCoreRig rig;
    rig.reg(FRAME_1, 1);
    rig.reg(FRAME_2, 2);
    rig.log->clearResult = false;
    // The flag selects the second context, so FRAME_2 with base 2 is used. The backend's refusal
    // is passed back as the return value, and the attempt is still logged.
    EXPECT_FALSE(rig.core->fastClear(true, 0xFF00FF00));
    rig.log->clearResult = true;
    EXPECT_TRUE(rig.core->fastClear(false, 0));
    ASSERT_EQ(rig.log->clears.size(), 2u);
    EXPECT_EQ(rig.log->clears[0].fbp, 2u);
    EXPECT_EQ(rig.log->clears[1].fbp, 1u);
}

TEST(GSCore, DisplayStateAndReadback) {
    GSCoreRig rig;
    rig.priv[GSPrivRegs::PMODE] = 3;
    rig.priv[GSPrivRegs::DISPFB2] = 0x1234;
    rig.priv[GSPrivRegs::VBLANK_COUNT] = 77;
    rig.reg(FRAME_2, 0x20 | (8 << 16));
    GSDisplayState s;
    ASSERT_TRUE(rig.core->getDisplayState(s));
    EXPECT_EQ(s.pmode, 3u);
    EXPECT_EQ(s.dispfb2, 0x1234u);
    EXPECT_EQ(s.vsyncCount, 77u);
    EXPECT_EQ(s.frame2.fbp, 0x20u);
    EXPECT_EQ(s.frame2.fbw, 8u);

    std::vector<uint8_t> out;
    // Start at 1 so that the 0 checked below must have been written by the failing call.
    uint32_t w = 1, h = 1;
    EXPECT_FALSE(rig.core->copyDisplayReadback(out, w, h));
    EXPECT_EQ(w, 0u);

    // A 512 x 448 capture with rows 2560 bytes apart comes out packed.
    GSDisplayImage img;
    img.width = 512;
    img.height = 448;
    img.displayFbp = 5;
    img.pixels.assign(size_t(2560) * 448, 0);
    // The first byte of each row holds its row number modulo 256. Row 7 starts at 7 * 2560 here
    // and must end up at 7 * 2048 once rows are 512 * 4 bytes long.
    for (uint32_t y = 0; y < 448; ++y) img.pixels[size_t(y) * 2560] = uint8_t(y);
    rig.log->image = img;
    // Needed for the refresh to leave the present event checked further down.
    rig.core->setHistoryPaused(false);
    rig.core->refreshDisplayReadback();
    uint32_t fbp = 0;
    ASSERT_TRUE(rig.core->copyDisplayReadback(out, w, h, &fbp));
    EXPECT_EQ(w, 512u);
    EXPECT_EQ(h, 448u);
    EXPECT_EQ(fbp, 5u);
    ASSERT_EQ(out.size(), size_t(512) * 448 * 4);
    EXPECT_EQ(out[size_t(7) * 2048], 7);
    std::vector<uint8_t> scratch;
    uint32_t seenW = 0;
    EXPECT_TRUE(rig.core->withDisplayReadback(scratch, [&](const uint8_t* p, uint32_t cw, uint32_t, uint32_t, uint32_t, bool) {
        seenW = cw;
        EXPECT_EQ(p[size_t(9) * 2048], 9);
    }));
    EXPECT_EQ(seenW, 512u);
    const auto history = rig.core->copyHistory();
    // One refresh and two reads leave one entry, so reading the image back is not itself an event.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].kind, GS_HISTORY_PRESENT);
    EXPECT_EQ(history[0].width, 512u);

    // A readback shorter than its rows fails cleanly.
    img.pixels.resize(2560 * 10);
    rig.log->image = img;
    rig.core->refreshDisplayReadback();
    EXPECT_FALSE(rig.core->copyDisplayReadback(out, w, h));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(rig.core->withDisplayReadback(scratch, nullptr));

    rig.core->reset();
    EXPECT_FALSE(rig.core->copyDisplayReadback(out, w, h));
}

TEST(GSCore, HistoryRingKeepsTheLast512) {
    GSCoreRig rig;
    rig.core->setHistoryPaused(false);
    rig.core->clearHistory();
    for (int i = 0; i < 600; ++i) {
        // The count changes at i = 200 and i = 400, giving ticks 0, 1 and 2. The tick is relative
        // to the first count seen, while frame holds the count itself, 12 at the end.
        rig.priv[GSPrivRegs::VBLANK_COUNT] = i < 200 ? 10 : i < 400 ? 11 : 12;
        rig.reg(TEST_1, i);
    }
    const auto h = rig.core->copyHistory();
    ASSERT_EQ(h.size(), 512u);
    // Numbering starts at 1 after the clear. Of 600 events the oldest 88 are overwritten, so the
    // ring holds 89 to 600, oldest first.
    for (size_t i = 0; i < h.size(); ++i) ASSERT_EQ(h[i].seq, 89 + i);
    EXPECT_EQ(h.front().tick, 0u);
    EXPECT_EQ(h.back().tick, 2u);
    EXPECT_EQ(h.back().value, 599u);
    EXPECT_EQ(h.back().frame, 12u);

    // TRXDIR: a transfer event, then its register event.
    rig.core->clearHistory();
    // The transfer event takes its total from the status the backend reports, so it is set before
    // the write.
    rig.log->status.total = 64;
    rig.reg(TRXDIR, 0);
    const auto t = rig.core->copyHistory();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].kind, GS_HISTORY_TRANSFER);
    EXPECT_EQ(t[0].transferTotal, 64u);
    EXPECT_EQ(t[1].kind, GS_HISTORY_REGISTER);
    EXPECT_EQ(t[1].seq, t[0].seq + 1);

    // A GIF tag with NREG 0 is recorded with 16.
    rig.core->clearHistory();
    GifPacketBuilder tag16;
    GifTagFields fields;
    fields.nloop = 0;
    // Sixteen descriptors make the builder write 0 into the NREG field. NLOOP is 0, so the packet
    // is just the 16-byte tag and gives a single event.
    fields.regs = std::vector<uint8_t>(16, GSDesc::NOP);
    tag16.tag(fields);
    rig.send(tag16);
    const auto g = rig.core->copyHistory();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].kind, GS_HISTORY_GIF_TAG);
    EXPECT_EQ(g[0].nreg, 16);
    EXPECT_EQ(g[0].gifBytes, 16u);

    // Paused: nothing of any kind.
    rig.core->setHistoryPaused(true);
    // Cleared after pausing, so whatever is found later was recorded while paused. The calls below
    // would otherwise give register, primitive and tag events.
    rig.core->clearHistory();
    rig.reg(PRIM, GS_PRIM_POINT);
    rig.reg(XYZ2, 0);
    GifPacketBuilder b;
    b.packed(0, {GSDesc::AD});
    rig.send(b);
    EXPECT_TRUE(rig.core->copyHistory().empty());
}

TEST(GSCore, DrawingHappensUnderStateMutex) {
    // While the backend draws, another thread's register read must wait.
    struct BlockingBackend : RecordingBackend {
        using RecordingBackend::RecordingBackend;
        GSCore* core = nullptr;
        std::thread other;
        std::atomic<bool> done{false};
        // Starts as true, so the test also fails if drawPrimitive is never reached.
        bool otherFinishedDuringDraw = true;
        void drawPrimitive(const GSDrawRecord& r) override {
            core->registers(); // the same thread may come back in: the mutex is recursive
            other = std::thread([this] {
                core->registers();
                done = true;
            });
            // Gives the other thread time to run. If the core did not hold its mutex here, the
            // read would normally finish within this wait and done would be true.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            otherFinishedDuringDraw = done.load();
            RecordingBackend::drawPrimitive(r);
        }
    };
    GSCore core;
    auto owned = std::make_unique<BlockingBackend>(std::make_shared<BackendLog>());
    // The core takes ownership below, so this pointer is valid only while the core keeps this
    // backend.
    BlockingBackend* backend = owned.get();
    backend->core = &core;
    core.setBackend(std::move(owned));
    core.writeRegisterLocked(PRIM, GS_PRIM_POINT);
    // A point needs one vertex, so this write alone triggers the draw.
    core.writeRegisterLocked(XYZ2, 0);
    // Joins only after the write has returned and released the mutex; joining inside drawPrimitive
    // would deadlock. It must also happen before the backend is destroyed, as destroying a
    // joinable thread ends the program.
    backend->other.join();
    EXPECT_FALSE(backend->otherFinishedDuringDraw);
    EXPECT_TRUE(backend->done.load());
}

}  // namespace
