/*
 * Implements the host services with POSIX and Linux calls: environment, known paths, thread names,
 * durable file writes, checked opens and memory advice. For a durable replacement, data is synced
 * first, then renamed, then the folders are synced, so a crash cannot expose the new name with
 * unwritten contents. The checked opens test the type on the open descriptor, not on the path, so
 * the file tested is the file used. Failures come back as return values, with a reason where the
 * caller passes an error string.
 */
#include "platform/platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace platform {

void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void unsetEnv(const char* name) { ::unsetenv(name); }

const char* nonEmptyEnv(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

std::filesystem::path localAppDataFolder() {
    if (const char* v = nonEmptyEnv("LOCALAPPDATA")) return std::filesystem::path(v);
    if (const char* v = nonEmptyEnv("XDG_DATA_HOME")) return std::filesystem::path(v);
    if (const char* home = nonEmptyEnv("HOME")) return std::filesystem::path(home) / ".local" / "share";
    return {};
}

std::filesystem::path executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p;
}

void setCurrentThreadName(const char* name) {
    // Linux allows 16 bytes including the terminator and rejects a longer name outright, so the
    // name is cut to 15. The zeroed buffer supplies the terminator that strncpy omits when it
    // fills its limit.
    char buf[16] = {};
    std::strncpy(buf, name ? name : "", sizeof(buf) - 1);
    pthread_setname_np(pthread_self(), buf);
}

void beginTimerResolution() {}
void disablePowerThrottling() {}

static bool fsyncPath(const std::filesystem::path& p, int flags, std::string* error) {
    int fd = ::open(p.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = "open " + p.string() + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ::fsync(fd) == 0;
    // The message is built before close, which could change errno.
    if (!ok && error) *error = "fsync " + p.string() + ": " + std::strerror(errno);
    ::close(fd);
    return ok;
}

bool atomicReplaceFile(const std::filesystem::path& temporary, const std::filesystem::path& target,
                       std::string* error) {
    // The contents must reach the disk before the rename makes them visible under the target name.
    // If this sync fails, the rename is not tried.
    if (!fsyncPath(temporary, O_RDONLY, error)) return false;
    return renameDurably(temporary, target, error);
}

bool renameDurably(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        if (error) *error = "rename " + from.string() + " -> " + to.string() + ": " + std::strerror(errno);
        return false;
    }
    auto folderOf = [](const std::filesystem::path& p) {
        // A bare file name has an empty parent, which cannot be opened; "." stands for the current
        // folder instead.
        std::filesystem::path folder = p.parent_path();
        return folder.empty() ? std::filesystem::path(".") : folder;
    };
    // The rename is done; a folder that cannot be synced does not undo it.
    const std::filesystem::path toFolder = folderOf(to);
    fsyncPath(toFolder, O_RDONLY | O_DIRECTORY, nullptr);
    const std::filesystem::path fromFolder = folderOf(from);
    // Compared after normalising, so "a/./b" and "a/b" count as one folder and are synced once.
    // The comparison is textual: two spellings joined by a symbolic link merely cost a second
    // sync.
    if (fromFolder.lexically_normal() != toFolder.lexically_normal())
        fsyncPath(fromFolder, O_RDONLY | O_DIRECTORY, nullptr);
    return true;
}

// Truncates and writes in place, so a failure partway leaves a partial file. To keep the old
// contents until the new ones are complete, write to a temporary path and pass it to
// atomicReplaceFile.
bool writeFileDurably(const std::filesystem::path& path, const void* data, size_t size, std::string* error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = "open " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    // write may accept fewer bytes than asked, so the loop advances by what was taken. A signal
    // arriving before any byte was written gives EINTR and the same piece is tried again.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = "write " + path.string() + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    bool ok = ::fsync(fd) == 0;
    if (!ok && error) *error = "fsync " + path.string() + ": " + std::strerror(errno);
    // Some file systems report a write error only at close. It counts as failure, but an earlier
    // fsync error keeps its own message.
    if (::close(fd) != 0 && ok) {
        ok = false;
        if (error) *error = "close " + path.string() + ": " + std::strerror(errno);
    }
    return ok;
}

int openRegularFileForReading(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before the type test
    // could refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    // Regular files never block; clearing the flag keeps later reads plain.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::FILE* openRegularFileForWriting(const std::filesystem::path& path) {
    // O_TRUNC leaves a FIFO or a device as it is; the type test below then refuses it.
    // Without a reader a FIFO does not open at all for a non-blocking writer.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // On success the stream owns the descriptor and fclose closes it; on failure it is still ours
    // to close. The "wb" mode does not truncate here, as the open above already did.
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) ::close(fd);
    return file;
}

bool isRegularFileNoFollow(const std::filesystem::path& p) {
    // statx tells a mount point apart (a file bind-mounted over the path), which the
    // plain stat family cannot; like a symbolic link it is not the file itself.
    struct statx stx {};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &stx) != 0) return false;
    if (!(stx.stx_mask & STATX_TYPE) || !S_ISREG(stx.stx_mode)) return false;
    // The mask says whether the kernel reports the mount-root attribute at all. Where it does not,
    // the file type alone decides.
    return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 || (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0;
}

void adviseHugePages(void* data, size_t size) {
#if defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t(1) << 21;
    if (!data || size < 2 * kHuge) return;
    // The start is rounded up and the end down, so only whole 2 MiB blocks inside the buffer are
    // advised. A 6 MiB buffer at 0x500000 ends at 0xB00000, giving 0x600000 to 0xA00000, or 4 MiB.
    // The minimum size ensures at least one whole block wherever the buffer starts.
    const uintptr_t first = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace platform
