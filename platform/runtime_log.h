#pragma once
// The runtime's diagnostic log: one message at a time, written whole to standard error
// under the process-wide log mutex, so lines from several threads never mix. Every
// message is also kept in the process-wide ring of recent messages that the debugger
// shows and dumps (unless its capture is paused).

#include <cstdint>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

struct RuntimeLogEntry {
    uint64_t sequence = 0;
    std::string text;
};

// The ring of recent RUNTIME_LOG messages, oldest first. One mutex guards the entries,
// the pause flag and the sequence counter; a message kept out by the pause takes no
// number, and clearing keeps the counter.
class RuntimeLogRing {
public:
    static constexpr size_t kCapacity = 4096;

    void append(std::string_view text);
    std::vector<RuntimeLogEntry> snapshot() const;
    void clear();
    bool capturePaused() const;
    void setCapturePaused(bool paused);

private:
    mutable std::mutex mutex_;
    std::deque<RuntimeLogEntry> entries_;
    bool capturePaused_ = false;
    uint64_t nextSequence_ = 1;
};

RuntimeLogRing& runtimeLogRing();
std::vector<RuntimeLogEntry> snapshotRuntimeLog();

// Writes the text to standard error (with a line end when it has none), then stores it
// in the ring. An empty text writes and stores nothing.
void runtimeLogLine(std::string_view line);

// RUNTIME_LOG("x=" << x << "\n"): the message is composed with stream formatting.
#define RUNTIME_LOG(message)                  \
    do {                                      \
        std::ostringstream lqRuntimeLogText_; \
        lqRuntimeLogText_ << message;         \
        ::runtimeLogLine(lqRuntimeLogText_.str()); \
    } while (0)
