#pragma once
// Raw HID device access over Linux hidraw, behind a small interface so the pad backend's
// reader thread can run unchanged against fake devices in tests.
//
// Every call returns its result the way the kernel does, except that a failure is the
// negative errno value instead of -1 with errno set (so a fake device needs no errno
// and a caller can hand the code on without reading a thread-local).

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

class HidRawIo {
public:
    virtual ~HidRawIo() = default;

    // True when the kernel offers the hidraw class at all (its sysfs class folder
    // exists), whether or not a device is plugged in yet.
    virtual bool hidrawClassPresent() = 0;
    // The device nodes present now ("/dev/hidraw0", ...), in ascending number order.
    virtual std::vector<std::string> listDeviceNodes() = 0;
    // The `product` attribute of the USB device behind a hidraw node, as the device
    // reports it (up to 255 bytes, line end included); empty when the node is not on
    // USB or the attribute cannot be read.
    virtual std::string usbProductString(const std::string& node) = 0;

    // open(2) with the given flags (O_CLOEXEC is always added): a descriptor or -errno.
    virtual int open(const std::string& path, int flags) = 0;
    virtual int close(int fd) = 0;
    // ioctl(2): the request's result or -errno.
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual ssize_t read(int fd, void* buffer, size_t size) = 0;
    virtual ssize_t write(int fd, const void* data, size_t size) = 0;
    // poll(2): the number of ready entries, 0 on timeout, or -errno. A negative
    // timeout waits without limit.
    virtual int poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
    // A non-blocking eventfd with counter 0, used as a wake-up that resets when read.
    virtual int openWakeEvent() = 0;
};

// The process's real hidraw access (sysfs, /dev and the system calls).
HidRawIo& systemHidRawIo();

}  // namespace platform
