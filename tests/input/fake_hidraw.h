/*
 * Runs the pad backend's device calls and clock against in-memory pads, so a test on one thread
 * can script what a reader on another thread sees. The test adds pads, queues reports or moves the
 * clock, and the reader's open, ioctl, read and write calls look the pads up under one mutex.
 * Adding input, unplugging and moving the clock signal one condition variable, which wakes both a
 * blocked poll and a waiting `settle`. The usual order is to change something, call `settle`, then
 * check the recorded writes. Failing device calls return a negative errno.
 */
#pragma once
// Fake hidraw devices and a fake millisecond clock in one world, so the pad backend's
// real reader thread can run against scripted pads.
//
// The clock only moves when a test (or a slow fake write, or a sleep) moves it. A poll
// blocks until one of its descriptors is ready or the clock reaches its deadline, so
// `settle` can wait until the reader thread has nothing left to do at the current time.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include "input/dualsense_hid.h"

namespace lqtest {

// A report descriptor of one application collection with the given usage and reports
// of 8-bit fields; each report is (id, length including the id byte).
struct FakeReport {
    uint8_t id;
    // Must be at least 1, since the id byte is counted: makeDescriptor takes 1 off to get the
    // field count, and 0 would wrap to 65535.
    uint16_t length;
};
inline std::vector<uint8_t> makeDescriptor(uint16_t usagePage, uint16_t usage, std::vector<FakeReport> input,
                                           std::vector<FakeReport> output = {}, std::vector<FakeReport> feature = {}) {
    std::vector<uint8_t> d = {0x06, uint8_t(usagePage), uint8_t(usagePage >> 8), 0x0A, uint8_t(usage),
                              uint8_t(usage >> 8), 0xA1, 0x01, 0x75, 0x08};
    auto add = [&](const std::vector<FakeReport>& reports, uint8_t mainTag) {
        for (const FakeReport& r : reports) {
            // The id byte is not a field, so it comes off the count: length 78 gives 77, written
            // low byte first as 0x4D, 0x00.
            const uint16_t count = uint16_t(r.length - 1);
            d.insert(d.end(), {0x85, r.id, 0x96, uint8_t(count), uint8_t(count >> 8), 0x09, 0x01, mainTag, 0x02});
        }
    };
    add(input, 0x81);
    add(output, 0x91);
    add(feature, 0xB1);
    d.push_back(0xC0);
    return d;
}

struct FakeWrite {
    // The clock after the write's delay: a write begun at 1000000 that takes 30 ms is stamped
    // 1000030.
    int64_t timeMs;
    std::vector<uint8_t> bytes;
};

// Both the script and the record of one pad. The test and the reader share it, so once the reader
// thread runs, edit its fields through `change`.
struct FakePad {
    std::string node;
    uint16_t vendor = 0x054C;
    uint16_t product = 0x0CE6;
    uint32_t bus = 3;
    std::vector<uint8_t> descriptor;
    std::string rawName;
    std::string usbProduct;
    // When false, an open for writing fails with -EACCES but a read-only open still works;
    // `allowOpen` false refuses both.
    bool allowReadWrite = true;
    bool allowOpen = true;
    // HIDIOCGFEATURE results by call number (missing: success); -errno fails.
    std::vector<int> featureResults;
    std::vector<std::pair<uint8_t, size_t>> featureCalls;  // (id in byte 0, buffer size)
    std::deque<std::vector<uint8_t>> input;
    // This does not make a poll ready by itself: a reader that waits in poll also needs a queued
    // report to reach the error.
    int readError = 0;  // a nonzero errno fails every read
    std::vector<FakeWrite> writes;
    int64_t writeDelayMs = 0;          // each write moves the clock this far,
    std::deque<int64_t> writeDelays;  // unless a delay of its own is queued here
    int writeError = 0;
    bool unplugged = false;
    int openFds = 0;
};

// `m_` is not recursive, so code that holds it must not call a public method that locks. The
// helpers ending in Locked, and padOf, expect it to be held already. Only one thread may poll at a
// time, because a single set of poll fields describes the wait.
class FakeHidWorld final : public platform::HidRawIo, public DualSenseClock {
public:
    bool classPresent = true;

    std::shared_ptr<FakePad> addPad(FakePad pad) {
        std::lock_guard<std::mutex> lock(m_);
        auto p = std::make_shared<FakePad>(std::move(pad));
        pads_.push_back(p);
        cv_.notify_all();
        return p;
    }
    void unplug(const std::shared_ptr<FakePad>& pad) {
        std::lock_guard<std::mutex> lock(m_);
        // New opens no longer find the pad, but open descriptors share ownership of it: their
        // polls report an error and their reads and writes fail until they are closed.
        pad->unplugged = true;
        for (auto it = pads_.begin(); it != pads_.end(); ++it) {
            if (*it == pad) {
                pads_.erase(it);
                break;
            }
        }
        cv_.notify_all();
    }
    void pushInput(const std::shared_ptr<FakePad>& pad, std::vector<uint8_t> report) {
        std::lock_guard<std::mutex> lock(m_);
        pad->input.push_back(std::move(report));
        cv_.notify_all();
    }
    // Runs `f` under the world's lock and then lets waiting polls look again.
    template <class F>
    void change(F f) {
        std::lock_guard<std::mutex> lock(m_);
        // `f` must edit fields directly: a call to one of this object's locking methods would
        // deadlock here.
        f();
        cv_.notify_all();
    }
    std::vector<FakeWrite> writes(const std::shared_ptr<FakePad>& pad) {
        std::lock_guard<std::mutex> lock(m_);
        return pad->writes;
    }
    void advance(int64_t ms) {
        std::lock_guard<std::mutex> lock(m_);
        now_ += ms;
        cv_.notify_all();
    }
    int64_t now() {
        std::lock_guard<std::mutex> lock(m_);
        return now_;
    }
    // Polls return at once instead of waiting (for tests that call the reader's steps
    // on their own thread).
    void setBlocking(bool blocking) {
        std::lock_guard<std::mutex> lock(m_);
        // Takes effect from the next poll; one that is already waiting stays until something is
        // ready or its deadline comes.
        blocking_ = blocking;
    }
    // Waits until the reader thread sits in a poll that nothing can end at the current
    // time. Fails the test (by exception) after a generous real-time guard.
    void settle() {
        std::unique_lock<std::mutex> lock(m_);
        // The 20 seconds are real time, not the fake clock's. With no thread in poll this runs the
        // full time and then throws.
        const bool ok = cv_.wait_for(lock, std::chrono::seconds(20), [&] { return idleLocked(); });
        if (!ok) throw std::runtime_error("the reader thread did not settle");
    }
    int pollCount() {
        std::lock_guard<std::mutex> lock(m_);
        return polls_;
    }

    // DualSenseClock
    int64_t nowMs() override { return now(); }
    void sleepMs(int ms) override { advance(ms); }

    // HidRawIo
    bool hidrawClassPresent() override { return classPresent; }
    std::vector<std::string> listDeviceNodes() override {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<std::string> nodes;
        for (auto& p : pads_) nodes.push_back(p->node);
        return nodes;
    }
    std::string usbProductString(const std::string& node) override {
        std::lock_guard<std::mutex> lock(m_);
        for (auto& p : pads_)
            if (p->node == node && p->bus == BUS_USB) return p->usbProduct;
        return {};
    }
    int open(const std::string& path, int flags) override {
        std::lock_guard<std::mutex> lock(m_);
        for (auto& p : pads_) {
            if (p->node != path) continue;
            if (!p->allowOpen) return -EACCES;
            const bool wantsWrite = (flags & O_ACCMODE) != O_RDONLY;
            if (wantsWrite && !p->allowReadWrite) return -EACCES;
            // Numbers only rise and are not reused, so a descriptor used after close gives -EBADF
            // instead of reaching another pad.
            const int fd = nextFd_++;
            fds_[fd] = Fd{p, wantsWrite, false, 0};
            ++p->openFds;
            return fd;
        }
        return -ENOENT;
    }
    int close(int fd) override {
        std::lock_guard<std::mutex> lock(m_);
        auto it = fds_.find(fd);
        if (it == fds_.end()) return -EBADF;
        if (it->second.pad) --it->second.pad->openFds;
        fds_.erase(it);
        return 0;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        std::lock_guard<std::mutex> lock(m_);
        FakePad* p = padOf(fd);
        if (!p) return -EBADF;
        if (p->unplugged) return -ENODEV;
        if (request == HIDIOCGRAWINFO) {
            auto* info = static_cast<hidraw_devinfo*>(arg);
            info->bustype = p->bus;
            info->vendor = static_cast<int16_t>(p->vendor);
            info->product = static_cast<int16_t>(p->product);
            return 0;
        }
        if (request == HIDIOCGRDESCSIZE) {
            *static_cast<int*>(arg) = static_cast<int>(p->descriptor.size());
            return 0;
        }
        if (request == HIDIOCGRDESC) {
            auto* desc = static_cast<hidraw_report_descriptor*>(arg);
            if (desc->size > HID_MAX_DESCRIPTOR_SIZE) return -EINVAL;
            const size_t n = std::min<size_t>(desc->size, p->descriptor.size());
            std::memcpy(desc->value, p->descriptor.data(), n);
            return 0;
        }
        // The buffer length is part of the name and feature request numbers, so these cannot be
        // compared whole: type and number identify the request, and the size is taken out of it.
        const unsigned nr = _IOC_NR(request);
        const size_t size = _IOC_SIZE(request);
        if (_IOC_TYPE(request) == 'H' && nr == _IOC_NR(HIDIOCGRAWNAME(0))) {
            // Leaves room for the terminator: a 12-character name in an 8-byte buffer gives 7
            // characters and a null, and returns 8.
            const size_t n = std::min(size ? size - 1 : 0, p->rawName.size());
            std::memcpy(arg, p->rawName.data(), n);
            static_cast<char*>(arg)[n] = 0;
            return static_cast<int>(n + 1);
        }
        if (_IOC_TYPE(request) == 'H' && nr == _IOC_NR(HIDIOCGFEATURE(0))) {
            // Taken before the call is recorded, so the first call has index 0. With
            // featureResults {-EIO} the first call fails and the second returns the buffer size.
            // The buffer itself stays as the caller filled it.
            const size_t call = p->featureCalls.size();
            p->featureCalls.emplace_back(static_cast<uint8_t*>(arg)[0], size);
            const int result = call < p->featureResults.size() ? p->featureResults[call] : static_cast<int>(size);
            return result;
        }
        return -ENOTTY;
    }
    ssize_t read(int fd, void* buffer, size_t size) override {
        std::lock_guard<std::mutex> lock(m_);
        auto it = fds_.find(fd);
        if (it == fds_.end()) return -EBADF;
        Fd& f = it->second;
        if (!f.pad) {
            if (f.counter == 0) return -EAGAIN;
            // One read takes all pending wakes: after three writes the counter is 3, and a single
            // read brings it back to 0.
            f.counter = 0;
            return 8;
        }
        FakePad* p = f.pad.get();
        // Unplugging wins over the scripted error, and both win over queued input, so reports
        // still waiting cannot be read once the pad is gone.
        if (p->unplugged) return -EIO;
        if (p->readError) return -p->readError;
        if (p->input.empty()) return -EAGAIN;
        std::vector<uint8_t> report = std::move(p->input.front());
        p->input.pop_front();
        // The report has already left the queue, so bytes beyond `size` are dropped, not kept for
        // the next read.
        const size_t n = std::min(size, report.size());
        std::memcpy(buffer, report.data(), n);
        return static_cast<ssize_t>(n);
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        std::lock_guard<std::mutex> lock(m_);
        auto it = fds_.find(fd);
        if (it == fds_.end()) return -EBADF;
        Fd& f = it->second;
        if (!f.pad) {
            f.counter += 1;
            cv_.notify_all();
            return 8;
        }
        FakePad* p = f.pad.get();
        if (!f.writable) return -EBADF;
        if (p->unplugged) return -ENODEV;
        int64_t delay = p->writeDelayMs;
        if (!p->writeDelays.empty()) {
            delay = p->writeDelays.front();
            p->writeDelays.pop_front();
        }
        // Time passes before the error check, so a failing write is slow too, though it is not
        // recorded. The refusals above cost no time and use up no queued delay.
        now_ += delay;
        cv_.notify_all();
        if (p->writeError) return -p->writeError;
        const auto* bytes = static_cast<const uint8_t*>(data);
        p->writes.push_back(FakeWrite{now_, std::vector<uint8_t>(bytes, bytes + size)});
        return static_cast<ssize_t>(size);
    }
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override {
        std::unique_lock<std::mutex> lock(m_);
        ++polls_;
        // Copied so that `settle`, on another thread, can judge readiness without touching the
        // caller's array.
        polled_.assign(fds, fds + count);
        // A negative timeout has no deadline. A timeout of 0 puts the deadline at the current
        // time, so the wait below ends at once.
        pollDeadline_ = timeoutMs < 0 ? INT64_MAX : now_ + timeoutMs;
        inPoll_ = true;
        cv_.notify_all();
        if (blocking_) cv_.wait(lock, [&] { return anyReadyLocked() || now_ >= pollDeadline_; });
        inPoll_ = false;
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            // Worked out afresh after the wait, so input that arrives together with the deadline
            // is still reported.
            fds[i].revents = reventsLocked(fds[i]);
            if (fds[i].revents) ++ready;
        }
        cv_.notify_all();
        return ready;
    }
    int openWakeEvent() override {
        std::lock_guard<std::mutex> lock(m_);
        const int fd = nextFd_++;
        // The null pad is what makes read, write and poll treat this descriptor as the wake event.
        fds_[fd] = Fd{nullptr, true, true, 0};
        return fd;
    }
    int openDescriptors() {
        std::lock_guard<std::mutex> lock(m_);
        return static_cast<int>(fds_.size());
    }

private:
    struct Fd {
        std::shared_ptr<FakePad> pad;  // null: the wake event
        bool writable = false;
        bool wake = false;
        uint64_t counter = 0;
    };

    FakePad* padOf(int fd) {
        auto it = fds_.find(fd);
        return it == fds_.end() ? nullptr : it->second.pad.get();
    }
    short reventsLocked(const pollfd& p) {
        auto it = fds_.find(p.fd);
        // Nonzero counts as ready, so polling a closed descriptor returns at once instead of
        // hanging.
        if (it == fds_.end()) return POLLNVAL;
        const Fd& f = it->second;
        if (!f.pad) return f.counter ? POLLIN : 0;
        // Stays set for as long as the descriptor is polled, so `settle` cannot succeed until the
        // reader drops an unplugged pad.
        if (f.pad->unplugged) return POLLERR | POLLHUP;
        return f.pad->input.empty() ? 0 : POLLIN;
    }
    bool anyReadyLocked() {
        for (const pollfd& p : polled_)
            if (reventsLocked(p)) return true;
        return false;
    }
    // All three parts are needed. Take a poll made at 1000000 with a 10 ms timeout: advance(10)
    // makes this false at once, although inPoll_ stays true until the reader wakes. `settle`
    // therefore waits for the reader's next poll and cannot return on the old one.
    bool idleLocked() { return inPoll_ && !anyReadyLocked() && now_ < pollDeadline_; }

    std::mutex m_;
    std::condition_variable cv_;
    int64_t now_ = 1000000;
    bool blocking_ = true;
    std::vector<std::shared_ptr<FakePad>> pads_;
    std::map<int, Fd> fds_;
    int nextFd_ = 100;
    bool inPoll_ = false;
    int64_t pollDeadline_ = 0;
    std::vector<pollfd> polled_;
    int polls_ = 0;
};

}  // namespace lqtest
