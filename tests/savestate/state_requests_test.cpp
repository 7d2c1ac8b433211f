// Save and load requests at the game thread's safe points: one request slot, the
// reasons a save waits, the 65 attempts, drops while paused, loads held only by card
// and file writers, and the three reports (log line, on-screen text, light-bar colour).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "input/pad_rumble.h"
#include "io/guest_file_table.h"
#include "io/rom_profile.h"
#include "runtime/io_paths.h"
#include "runtime/pause_hold.h"
#include "runtime/ps2_runtime.h"
#include "runtime/save_state_extensions.h"
#include "tests/support/test_support.h"

namespace {

bool& requestsExtensionQuiet() {
    static bool quiet = true;
    return quiet;
}
// While set, the extension's quiet check (made again inside the save, after the request
// was cleared) notes whether that runtime's cleared request still counts as served.
PS2Runtime*& probedRuntime() {
    static PS2Runtime* runtime = nullptr;
    return runtime;
}
int& clearedButServed() {
    static int seen = -1;  // -1 not seen with the request cleared, else 0 or 1
    return seen;
}
bool quietCheck() {
    if (PS2Runtime* r = probedRuntime()) {
        std::lock_guard<std::mutex> lock(r->saveStateRequest.mutex);
        if (r->saveStateRequest.operation == 0) clearedButServed() = r->saveStateRequest.serving ? 1 : 0;
    }
    return requestsExtensionQuiet();
}
const bool kRegistered = [] {
    registerSaveStateExtension({"test.requests", quietCheck, [](std::vector<uint8_t>&) {},
                                [](const uint8_t*, size_t, size_t*) { return true; }});
    return true;
}();

class StateRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kRegistered);
        requestsExtensionQuiet() = true;
        rt = std::make_unique<PS2Runtime>();
        ASSERT_TRUE(rt->memory().initialize(0x2000000));
        ASSERT_TRUE(rt->syncCoreSubsystems());
        rt->loadedModules.push_back({"PLIM.01E", 0x100000, 0x4000, 1});
        slot1 = (dir / "slot1.ps2state").string();
        slot2 = (dir / "slot2.ps2state").string();
    }
    void TearDown() override { requestsExtensionQuiet() = true; }

    // Runs the safe-point task once and returns what it wrote to standard error.
    std::string serve() {
        testing::internal::CaptureStderr();
        rt->processSaveStateRequest();
        return testing::internal::GetCapturedStderr();
    }
    int operation() {
        std::lock_guard<std::mutex> lock(rt->saveStateRequest.mutex);
        return rt->saveStateRequest.operation;
    }
    uint32_t retries() {
        std::lock_guard<std::mutex> lock(rt->saveStateRequest.mutex);
        return rt->saveStateRequest.attempts;
    }
    std::string osdText() {
        std::lock_guard<std::mutex> lock(rt->osdMessage.mutex);
        return rt->osdMessage.text;
    }
    bool osdOk() {
        std::lock_guard<std::mutex> lock(rt->osdMessage.mutex);
        return rt->osdMessage.ok;
    }
    void expectFlash(uint8_t r, uint8_t g, uint8_t b) {
        const PadLightbarFlash f = PadLastLightbarFlash();
        EXPECT_EQ(f.red, r);
        EXPECT_EQ(f.green, g);
        EXPECT_EQ(f.blue, b);
        EXPECT_EQ(f.durationMs, 650u);
    }
    // A writable guest file held open, as a game saving to the card would.
    int32_t openWriter() {
        GuestFileRoots roots{dir.path(), dir.path(), dir.path()};
        return rt->fileTable().open("host0:writer.bin", 0x2 | 0x200, roots, rt->romProfiles());
    }

    lqtest::EnvGuard env;
    lqtest::TempDir dir;
    std::unique_ptr<PS2Runtime> rt;
    std::string slot1, slot2;
};

TEST_F(StateRequestTest, SaveThenLoadReportSuccess) {
    rt->postSaveStateRequest(1, slot1);
    std::string log = serve();
    EXPECT_EQ(operation(), 0);
    EXPECT_EQ(log, "[savestate] saved " + slot1 + " vsync=0 overlay=''\n");
    EXPECT_EQ(osdText(), "Saved State (Slot 1)");
    EXPECT_TRUE(osdOk());
    expectFlash(16, 208, 64);
    ASSERT_TRUE(std::filesystem::exists(slot1));

    std::filesystem::copy_file(slot1, slot2);
    rt->postSaveStateRequest(2, slot2);
    log = serve();
    EXPECT_EQ(operation(), 0);
    EXPECT_EQ(log, "[savestate] loaded " + slot2 + " vsync=0 overlay=''\n");
    EXPECT_EQ(osdText(), "Loaded State (Slot 2)");
    expectFlash(24, 160, 240);
}

TEST_F(StateRequestTest, FailuresReportTheirMessage) {
    rt->postSaveStateRequest(2, slot2);
    std::string log = serve();
    EXPECT_EQ(operation(), 0);
    EXPECT_EQ(log.rfind("[savestate] load failed (" + slot2 + "): ", 0), 0u) << log;
    EXPECT_EQ(osdText().rfind("Load Failed: ", 0), 0u);
    EXPECT_FALSE(osdOk());
    expectFlash(224, 32, 32);

    // A folder in the file's place: the container's write fails.
    std::filesystem::create_directories(slot1);
    rt->postSaveStateRequest(1, slot1);
    log = serve();
    EXPECT_EQ(log.rfind("[savestate] save failed (" + slot1 + "): ", 0), 0u) << log;
    EXPECT_EQ(osdText().rfind("Save Failed: ", 0), 0u);
    expectFlash(224, 32, 32);
}

TEST_F(StateRequestTest, BlockedSaveIsTriedSixtyFiveTimesThenDropped) {
    requestsExtensionQuiet() = false;
    rt->postSaveStateRequest(1, slot1);
    rt->showOsdMessage("before", true);
    for (uint32_t i = 1; i <= 64; ++i) {
        EXPECT_EQ(serve(), "");
        ASSERT_EQ(operation(), 1);
        ASSERT_EQ(retries(), i);
    }
    EXPECT_EQ(osdText(), "before");  // no message while it waits
    const std::string log = serve();
    EXPECT_EQ(operation(), 0);
    EXPECT_EQ(retries(), 0u);
    EXPECT_EQ(log, "[savestate] save blocked (Slot 1): hook transition (test.requests)\n");
    EXPECT_EQ(osdText(), "Save blocked: hook transition (test.requests)");
    EXPECT_FALSE(osdOk());
    expectFlash(224, 32, 32);
    EXPECT_FALSE(std::filesystem::exists(slot1));
}

TEST_F(StateRequestTest, BlockedSaveSucceedsOnceQuiet) {
    requestsExtensionQuiet() = false;
    rt->postSaveStateRequest(1, slot1);
    serve();
    serve();
    EXPECT_EQ(retries(), 2u);
    requestsExtensionQuiet() = true;
    EXPECT_NE(serve().find("[savestate] saved "), std::string::npos);
    EXPECT_EQ(osdText(), "Saved State (Slot 1)");
}

TEST_F(StateRequestTest, PausedDropsABlockedRequestAtOnce) {
    requestsExtensionQuiet() = false;
    rt->setPaused(true);
    rt->postSaveStateRequest(1, slot1);
    EXPECT_EQ(serve(), "[savestate] save blocked (Slot 1): hook transition (test.requests)\n");
    EXPECT_EQ(operation(), 0);

    const int32_t fd = openWriter();
    ASSERT_GE(fd, 3);
    rt->postSaveStateRequest(2, slot2);
    EXPECT_EQ(serve(), "[savestate] load blocked (Slot 2): Memory Card write active\n");
    EXPECT_EQ(osdText(), "Load blocked: Memory Card write active");
    EXPECT_EQ(operation(), 0);
    rt->fileTable().close(fd);
    rt->setPaused(false);
}

TEST_F(StateRequestTest, LoadWaitsOnlyForWriters) {
    // A hook in transition does not hold a load.
    requestsExtensionQuiet() = false;
    rt->postSaveStateRequest(2, slot2);
    EXPECT_NE(serve().find("load failed"), std::string::npos);
    requestsExtensionQuiet() = true;

    const int32_t fd = openWriter();
    ASSERT_GE(fd, 3);
    // The writer also blocks a save, with the save's own reason.
    rt->postSaveStateRequest(1, slot1);
    for (int i = 0; i < 64; ++i) serve();
    EXPECT_EQ(serve(), "[savestate] save blocked (Slot 1): Memory Card write active\n");

    rt->postSaveStateRequest(2, slot2);
    for (uint32_t i = 1; i <= 64; ++i) {
        serve();
        ASSERT_EQ(retries(), i);
    }
    EXPECT_EQ(serve(), "[savestate] load blocked (Slot 2): Memory Card write active\n");
    rt->fileTable().close(fd);
}

TEST_F(StateRequestTest, OneSlotLastPostWinsAndUnknownOperationsStay) {
    rt->postSaveStateRequest(2, slot2);
    rt->postSaveStateRequest(1, slot1);
    EXPECT_NE(serve().find("[savestate] saved " + slot1), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(slot2));
    rt->postSaveStateRequest(7, slot1);
    EXPECT_EQ(serve(), "");
    EXPECT_EQ(operation(), 7);
    rt->postSaveStateRequest(0, slot1);
}

TEST_F(StateRequestTest, LabelsFollowTheFileStem) {
    const std::string other = (dir / "quick.ps2state").string();
    rt->postSaveStateRequest(1, other);
    serve();
    EXPECT_EQ(osdText(), "Saved State (quick)");
}

}  // namespace

namespace {

// The real split: a game thread serving requests at its safe points while this thread,
// as the host loop, honours the hold, posts a save and then a load, and watches the
// counters and the message box. Also run under ThreadSanitizer.
// The request is cleared before the save runs, so that a new post is a new request; the
// served mark keeps it outstanding for whoever waits for its outcome until the line.
TEST_F(StateRequestTest, ATakenRequestCountsAsServedUntilItsOutcomeIsReported) {
    probedRuntime() = rt.get();
    clearedButServed() = -1;
    rt->postSaveStateRequest(1, slot1);
    const std::string err = serve();
    probedRuntime() = nullptr;
    EXPECT_NE(err.find("[savestate] saved " + slot1), std::string::npos) << err;
    EXPECT_EQ(clearedButServed(), 1);
    std::lock_guard<std::mutex> lock(rt->saveStateRequest.mutex);
    EXPECT_EQ(rt->saveStateRequest.operation, 0);
    EXPECT_FALSE(rt->saveStateRequest.serving);
}

TEST_F(StateRequestTest, ThreadsServeRequestsPostedByTheHostLoop) {
    std::atomic<bool> quit{false};
    std::thread game([&] {
        while (!quit.load(std::memory_order_acquire)) {
            rt->processSaveStateRequest();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    testing::internal::CaptureStderr();
    {
        HostLoopPauseHandle hold(*rt);
        auto waitFor = [&](auto done) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                hold.honourHold(nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return done();
        };
        const uint64_t counter = rt->saveStateCounter.load();
        rt->postSaveStateRequest(1, slot1);
        EXPECT_TRUE(waitFor([&] { return rt->saveStateCounter.load() == counter + 1; }));
        EXPECT_TRUE(waitFor([&] { return osdText() == "Saved State (Slot 1)"; }));
        rt->postSaveStateRequest(2, slot1);
        EXPECT_TRUE(waitFor([&] { return rt->stateLoaded.load() != 0; }));
        EXPECT_TRUE(waitFor([&] { return osdText() == "Loaded State (Slot 1)"; }));
    }
    quit.store(true, std::memory_order_release);
    game.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(operation(), 0);
}

}  // namespace
