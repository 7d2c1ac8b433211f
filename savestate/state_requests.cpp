// The safe-point task that serves save and load requests. The host side only posts a
// request (PS2Runtime::postSaveStateRequest); here, on the game thread, a save waits for
// a quiet machine (retried at later safe points, 65 attempts in all), a load waits only
// for card and file writers, and every outcome is reported as a log line, an on-screen
// message and a flash of the pad's light bar.

#include <cstdio>
#include <mutex>

#include "input/pad_rumble.h"
#include "io/guest_file_table.h"
#include "io/memcard_store.h"
#include "kernel/ee_scheduler.h"
#include "movie/mpeg_state.h"
#include "runtime/ps2_runtime.h"
#include "savestate/save_readiness.h"
#include "savestate/save_slot_label.h"

namespace {

constexpr uint32_t kMaxRetries = 64;
constexpr uint32_t kFlashMs = 650;

void flashFailure() { PadFlashLightbar(224, 32, 32, kFlashMs); }

uint64_t vsyncNow(PS2Runtime& runtime) {
    EeScheduler* s = runtime.eeScheduler();
    return s ? s->vsyncCount() : 0;
}

}  // namespace

void PS2Runtime::processSaveStateRequest() {
    int operation = 0;
    std::string path;
    uint32_t retries = 0;
    {
        std::lock_guard<std::mutex> lock(saveStateRequest.mutex);
        operation = saveStateRequest.operation;
        path = saveStateRequest.path;
        retries = saveStateRequest.attempts;
    }
    if (operation != 1 && operation != 2) return;
    const std::string label = formatSaveSlotLabel(path);
    // Whoever waits for the outcome (the test harness) sees the request as outstanding
    // until its line is written, also after it was cleared to run.
    auto setServing = [this](bool on) {
        std::lock_guard<std::mutex> lock(saveStateRequest.mutex);
        saveStateRequest.serving = on;
    };
    setServing(true);
    struct EndServing {
        decltype(setServing)& set;
        ~EndServing() { set(false); }
    } endServing{setServing};

    auto clearRequest = [&] {
        std::lock_guard<std::mutex> lock(saveStateRequest.mutex);
        saveStateRequest.operation = 0;
        saveStateRequest.attempts = 0;
    };
    auto retry = [&] {
        {
            std::lock_guard<std::mutex> lock(saveStateRequest.mutex);
            saveStateRequest.attempts = retries + 1;
        }
        if (scheduler_) scheduler_->wake();
    };

    if (operation == 1) {
        const std::string reason = saveBlockedText(checkSaveReadiness(*this));
        if (!reason.empty()) {
            if (paused() || mpegHasActivePlayback() || retries >= kMaxRetries) {
                clearRequest();
                std::fprintf(stderr, "[savestate] save blocked (%s): %s\n", label.c_str(), reason.c_str());
                flashFailure();
                showOsdMessage("Save blocked: " + reason, false);
            } else {
                retry();
            }
            return;
        }
        clearRequest();
        std::string error;
        if (saveState(path, error)) {
            std::fprintf(stderr, "[savestate] saved %s vsync=%llu overlay='%s'\n", path.c_str(),
                         static_cast<unsigned long long>(vsyncNow(*this)), currentOverlayName().c_str());
            PadFlashLightbar(16, 208, 64, kFlashMs);
            showOsdMessage("Saved State (" + label + ")", true);
        } else {
            std::fprintf(stderr, "[savestate] save failed (%s): %s\n", path.c_str(), error.c_str());
            flashFailure();
            showOsdMessage("Save Failed: " + error, false);
        }
        return;
    }

    const bool blocked = memcardWriteActive() || fileTable_->hasOpenWriter();
    if (blocked) {
        if (paused() || retries >= kMaxRetries) {
            clearRequest();
            std::fprintf(stderr, "[savestate] load blocked (%s): Memory Card write active\n", label.c_str());
            flashFailure();
            showOsdMessage("Load blocked: Memory Card write active", false);
        } else {
            retry();
        }
        return;
    }
    clearRequest();
    std::string error;
    if (restoreSaveState(path, error)) {
        std::fprintf(stderr, "[savestate] loaded %s vsync=%llu overlay='%s'\n", path.c_str(),
                     static_cast<unsigned long long>(vsyncNow(*this)), currentOverlayName().c_str());
        PadFlashLightbar(24, 160, 240, kFlashMs);
        showOsdMessage("Loaded State (" + label + ")", true);
    } else {
        std::fprintf(stderr, "[savestate] load failed (%s): %s\n", path.c_str(), error.c_str());
        flashFailure();
        showOsdMessage("Load Failed: " + error, false);
    }
}

void PS2Runtime::postSaveStateRequest(int operation, const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(saveStateRequest.mutex);
        saveStateRequest.operation = operation;
        saveStateRequest.path = path;
        saveStateRequest.attempts = 0;
    }
    if (EeScheduler* scheduler = eeScheduler()) scheduler->wake();
}
