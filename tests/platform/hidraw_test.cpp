// The real hidraw layer's calling convention (results or -errno), checked on what every
// machine has: missing files, an eventfd wake-up and poll.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>

#include "platform/hidraw.h"

namespace {

TEST(SystemHidRaw, FailuresAreNegativeErrno) {
    platform::HidRawIo& io = platform::systemHidRawIo();
    EXPECT_EQ(io.open("/nonexistent/hidraw0", O_RDONLY), -ENOENT);
    // Descriptor -1 is never open, so each call fails in the kernel and its errno must come back
    // negated, not as a bare -1.
    EXPECT_EQ(io.close(-1), -EBADF);
    uint8_t byte = 0;
    EXPECT_EQ(io.read(-1, &byte, 1), -EBADF);
    EXPECT_EQ(io.write(-1, &byte, 1), -EBADF);
    EXPECT_EQ(io.ioctl(-1, 0, nullptr), -EBADF);
    EXPECT_TRUE(io.usbProductString("/dev/not-a-hidraw").empty());
}

TEST(SystemHidRaw, WakeEventSignalsOnceUntilRead) {
    platform::HidRawIo& io = platform::systemHidRawIo();
    const int fd = io.openWakeEvent();
    ASSERT_GE(fd, 0);
    uint64_t counter = 0;
    // The event does not block: reading a zero counter gives -EAGAIN at once.
    EXPECT_EQ(io.read(fd, &counter, sizeof(counter)), -EAGAIN);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(io.poll(&p, 1, 0), 0);
    const uint64_t one = 1;
    // Writes add to the counter, so two wake-ups before a read merge into one: the read returns 2
    // and sets the counter back to zero.
    ASSERT_EQ(io.write(fd, &one, sizeof(one)), 8);
    ASSERT_EQ(io.write(fd, &one, sizeof(one)), 8);
    EXPECT_EQ(io.poll(&p, 1, 0), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    EXPECT_EQ(io.read(fd, &counter, sizeof(counter)), 8);
    EXPECT_EQ(counter, 2u);
    EXPECT_EQ(io.poll(&p, 1, 0), 0);
    EXPECT_EQ(io.close(fd), 0);
}

TEST(SystemHidRaw, NodesAreHidrawDevicesInNumberOrder) {
    // Starts below zero so that hidraw0 passes. A machine without devices skips the loop and
    // passes too.
    long last = -1;
    for (const std::string& node : platform::systemHidRawIo().listDeviceNodes()) {
        ASSERT_EQ(node.rfind("/dev/hidraw", 0), 0u) << node;
        // The prefix has 11 characters. Comparing numbers puts hidraw10 after hidraw9, which a
        // text sort would not.
        const long number = std::stol(node.substr(11));
        EXPECT_GT(number, last);
        last = number;
    }
}

}  // namespace
