/*
 * Implements the container's file services with POSIX descriptors and std::filesystem. The host
 * object holds no data of its own; it hands out streams that each own one descriptor and release
 * it in their destructor at the latest. File-system failures come back as false, null or a short
 * count, which the caller must check.
 */
#include "savestate/save_state_io.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <system_error>
#include <unistd.h>

#include "platform/platform.h"

bool SaveStateIo::allocate(std::vector<uint8_t>& buffer, size_t n) {
    try {
        // The order matters: reserve obtains the memory, the advice is given while it is still
        // unfilled, and resize then writes zeros through it. A size beyond what a vector can hold
        // throws length_error and also ends as false.
        buffer.reserve(n);
        platform::adviseHugePages(buffer.data(), n);
        buffer.resize(n);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

namespace {

class FdReadStream final : public SaveStateReadStream {
public:
    explicit FdReadStream(int fd) : fd_(fd) {}
    ~FdReadStream() override { ::close(fd_); }

    size_t read(void* buffer, size_t n) override {
        auto* p = static_cast<uint8_t*>(buffer);
        size_t done = 0;
        // A single ::read may deliver less than asked, so the loop continues until n bytes, the
        // end of the file or an error.
        while (done < n) {
            ssize_t got = ::read(fd_, p + done, n - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        return done;
    }

    bool skip(uint64_t n) override {
        // A larger value would turn negative as an off_t and move the position backwards.
        if (n > static_cast<uint64_t>(INT64_MAX)) return false;
        // Seeking past the end of the file succeeds; only the next read shows it, by returning
        // nothing.
        return ::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) >= 0;
    }

private:
    int fd_;
};

class FdWriteStream final : public SaveStateWriteStream {
public:
    explicit FdWriteStream(int fd) : fd_(fd) {}
    ~FdWriteStream() override { close(); }

    bool write(const void* data, size_t n) override {
        const auto* p = static_cast<const uint8_t*>(data);
        // A failure sticks: later writes do nothing, and close() still reports false.
        while (ok_ && n > 0) {
            ssize_t put = ::write(fd_, p, n);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                ok_ = false;
                break;
            }
            p += put;
            n -= static_cast<size_t>(put);
        }
        return ok_;
    }

    bool close() override {
        if (fd_ >= 0) {
            if (::close(fd_) != 0) ok_ = false;
            // Cleared even when ::close fails, so a second call, such as the destructor's, cannot
            // close a descriptor number that has since been reused.
            fd_ = -1;
        }
        return ok_;
    }

private:
    int fd_;
    bool ok_ = true;
};

class HostSaveStateIo final : public SaveStateIo {
public:
    bool isRegularFile(const std::filesystem::path& path) override {
        std::error_code ec;
        return std::filesystem::is_regular_file(path, ec);
    }

    bool fileSize(const std::filesystem::path& path, uint64_t& size, std::string& systemText) override {
        std::error_code ec;
        uintmax_t n = std::filesystem::file_size(path, ec);
        if (ec) {
            systemText = ec.message();
            return false;
        }
        size = n;
        return true;
    }

    std::unique_ptr<SaveStateReadStream> openRead(const std::filesystem::path& path) override {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::make_unique<FdReadStream>(fd);
    }

    bool createDirectories(const std::filesystem::path& folder, std::string& systemText) override {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            systemText = ec.message();
            return false;
        }
        return true;
    }

    std::unique_ptr<SaveStateWriteStream> openWrite(const std::filesystem::path& path) override {
        // Truncation lets a temporary file left by an interrupted write be overwritten.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return nullptr;
        return std::make_unique<FdWriteStream>(fd);
    }

    bool replaceFile(const std::filesystem::path& temporary, const std::filesystem::path& target) override {
        return platform::atomicReplaceFile(temporary, target);
    }

    void removeFile(const std::filesystem::path& path) override {
        std::error_code ec;
        // The error is dropped, so removing a file that does not exist is harmless.
        std::filesystem::remove(path, ec);
    }
};

}  // namespace

SaveStateIo& hostSaveStateIo() {
    static HostSaveStateIo io;
    return io;
}
