/*
 * Sends a message to standard error and then appends a copy to a bounded ring in memory. The two
 * steps use separate mutexes, taken one after the other and never together. Readers get a copied
 * vector, so they can walk it while other threads go on logging.
 */
#include "platform/runtime_log.h"

#include <cstdio>

namespace {
std::mutex& stderrMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

void RuntimeLogRing::append(std::string_view text) {
    if (text.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (capturePaused_) return;
    // The number is taken under the same lock as the push, so entries stay in rising sequence
    // order.
    entries_.push_back(RuntimeLogEntry{nextSequence_++, std::string(text)});
    while (entries_.size() > kCapacity) entries_.pop_front();
}

std::vector<RuntimeLogEntry> RuntimeLogRing::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<RuntimeLogEntry>(entries_.begin(), entries_.end());
}

void RuntimeLogRing::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

bool RuntimeLogRing::capturePaused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return capturePaused_;
}

void RuntimeLogRing::setCapturePaused(bool paused) {
    std::lock_guard<std::mutex> lock(mutex_);
    capturePaused_ = paused;
}

RuntimeLogRing& runtimeLogRing() {
    static RuntimeLogRing ring;
    return ring;
}

std::vector<RuntimeLogEntry> snapshotRuntimeLog() { return runtimeLogRing().snapshot(); }

void runtimeLogLine(std::string_view line) {
    if (line.empty()) return;
    {
        // Standard error first and under its own mutex: a slow console never holds the ring.
        std::lock_guard<std::mutex> lock(stderrMutex());
        std::fwrite(line.data(), 1, line.size(), stderr);
        // back() needs a non-empty view, which the return at the top ensures.
        if (line.back() != '\n') std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    runtimeLogRing().append(line);
}
