/*
 * Finds hidraw nodes by scanning /dev, looks up a node's USB product text through sysfs, and
 * passes device input and output straight to the system calls. The folder queries use error codes
 * instead of exceptions, so a missing folder gives false or an empty result. The system-call
 * wrappers turn -1 into -errno at once, before another call can overwrite errno. The object keeps
 * no state between calls, so descriptors belong to the caller.
 */
#include "platform/hidraw.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

// "hidraw12" -> 12; -1 for any other name.
long hidrawNumber(const std::string& name) {
    static const std::string prefix = "hidraw";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
    long value = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        // The size test runs before the multiplication, so value never exceeds 100000 * 10 + 9 and
        // cannot overflow. For "hidraw12" it goes 0, 1, 12.
        if (name[i] < '0' || name[i] > '9' || value > 100000) return -1;
        value = value * 10 + (name[i] - '0');
    }
    return value;
}

class SystemHidRawIo final : public HidRawIo {
public:
    bool hidrawClassPresent() override {
        std::error_code ec;
        return fs::is_directory("/sys/class/hidraw", ec);
    }

    std::vector<std::string> listDeviceNodes() override {
        std::vector<std::pair<long, std::string>> found;
        std::error_code ec;
        for (fs::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const long number = hidrawNumber(name);
            if (number >= 0) found.emplace_back(number, it->path().string());
        }
        // Sorting on the number first puts hidraw2 before hidraw10, which a plain sort by name
        // would reverse.
        std::sort(found.begin(), found.end());
        std::vector<std::string> nodes;
        nodes.reserve(found.size());
        for (auto& entry : found) nodes.push_back(std::move(entry.second));
        return nodes;
    }

    std::string usbProductString(const std::string& node) override {
        const std::string name = fs::path(node).filename().string();
        if (hidrawNumber(name) < 0) return {};
        std::error_code ec;
        // hidrawN/device is the HID device; above it lie the USB interface and then the
        // USB device, the first folder with both idVendor and product.
        fs::path dir = fs::canonical(fs::path("/sys/class/hidraw") / name / "device", ec);
        // The HID device folder is named "<bus>:<vendor>:<product>.<n>"; bus 0003 is USB.
        if (ec || dir.filename().string().rfind("0003:", 0) != 0) return {};
        // Looks at the HID folder itself and at most three parents. In the usual layout the
        // interface comes at up = 1 and the USB device at up = 2. The limit keeps the search from
        // wandering up to an unrelated device such as a distant hub.
        for (int up = 0; up < 4 && !dir.empty() && dir != dir.root_path(); ++up, dir = dir.parent_path()) {
            if (!fs::exists(dir / "idVendor", ec) || !fs::exists(dir / "product", ec)) continue;
            std::ifstream in(dir / "product", std::ios::binary);
            char buffer[256];
            in.read(buffer, sizeof(buffer) - 1);
            // The length comes from gcount, because the buffer is neither cleared nor terminated.
            // A file that fails to open gives 0 and so an empty string.
            return std::string(buffer, static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
        }
        return {};
    }

    int open(const std::string& path, int flags) override {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
    }
    int close(int fd) override { return ::close(fd) < 0 ? -errno : 0; }
    int ioctl(int fd, unsigned long request, void* arg) override {
        const int r = ::ioctl(fd, request, arg);
        return r < 0 ? -errno : r;
    }
    ssize_t read(int fd, void* buffer, size_t size) override {
        const ssize_t r = ::read(fd, buffer, size);
        return r < 0 ? -errno : r;
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        const ssize_t r = ::write(fd, data, size);
        return r < 0 ? -errno : r;
    }
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override {
        const int r = ::poll(fds, count, timeoutMs);
        return r < 0 ? -errno : r;
    }
    int openWakeEvent() override {
        // Non-blocking, so reading an event that nobody has signalled returns -EAGAIN instead of
        // stalling the reader.
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return fd < 0 ? -errno : fd;
    }
};

}  // namespace

HidRawIo& systemHidRawIo() {
    // Built on the first call, which C++ makes thread-safe, and shared by every later caller.
    static SystemHidRawIo io;
    return io;
}

}  // namespace platform
