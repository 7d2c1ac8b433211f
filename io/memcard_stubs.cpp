/*
 * Carries out guest memory-card calls on the host folders of the two cards, finishing the work
 * before the call returns. A typical stub reads its guest arguments and strings, then hands a
 * lambda to recordedCall, which runs it under the store's lock and records its result; sceMcSync
 * later passes that result to the guest once. Open files sit in the store's descriptor table:
 * seek, read, write and flush look them up there, and close commits the temporary and drops the
 * entry. The helpers that take the store expect its lock to be held, and they return a count,
 * position or descriptor on success and a negative libmc code on failure.
 */
#include "io/memcard_stubs.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>

#include "io/memcard_guest.h"
#include "io/memcard_state_piece.h"
#include "io/memcard_store.h"
#include "runtime/guest_strings.h"
#include "runtime/guest_stub.h"
#include "runtime/ps2_runtime.h"
#include "runtime/stub_address.h"

namespace fs = std::filesystem;
using namespace memcard_result;

namespace {

constexpr uint32_t kNewNameLimit = 32;
constexpr uint32_t kNewNameOffset = 32;  // the name field of a directory-entry record
constexpr int kDescriptorTries = 65536;

// These numbers reach the guest through sceMcSync, so they must not be renumbered. kRead and
// kWrite here are function numbers 5 and 6, not the open-mode bits of the same names in
// memcard_mode. Number 13 belongs to sceMcGetDir.
enum McFunction : uint32_t {
    kGetInfo = 1, kOpen = 2, kClose = 3, kSeek = 4, kRead = 5, kWrite = 6, kFlush = 10, kMkdir = 11,
    kChdir = 12, kSetFileInfo = 14, kDelete = 15, kFormat = 16, kUnformat = 17, kGetEntSpace = 18, kRename = 19,
};

// Follows symbolic links, so a link to a folder counts as a folder. A missing path or a host error
// gives false instead of an exception.
bool isDirectory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Looks at a link itself, not its target, so a dangling link still exists here and can be deleted
// or renamed. A host error counts as absent.
bool existsNoFollow(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The record of a descriptor, or null.
CardOpenFile* findRecord(MemcardStore& store, int32_t fd) {
    // Elements of an unordered_map stay in place when it grows, so the pointer is good until this
    // entry is erased, as long as the lock is held.
    auto it = store.openFiles.find(fd);
    return it == store.openFiles.end() ? nullptr : &it->second;
}

// Runs one recording call under the store's lock: `work` returns the result that
// sceMcSync will report; v0 only says the call was accepted.
template <typename Work>
void recordedCall(R5900Context& ctx, uint32_t function, Work&& work) {
    MemcardStore& store = memcardStore();
    {
        // The work and its recording share one hold of the lock, so another thread's result cannot
        // come between them. The mutex is not recursive: work must not call anything that takes it
        // again, such as memcardWriteActive.
        std::lock_guard<std::mutex> lock(store.lock);
        const int32_t result = work(store);
        memcardRecord(store, function, result);
    }
    ps2_stubs::setResultS32(ctx, 0);
}

// Lock held. Saves still open are dropped and their old targets stay. The formatted flags are left
// to mcResetCards, and lastBackupStampMs keeps its value because backup stamps must go on rising
// for the life of the process.
void resetStore(MemcardStore& store) {
    memoryCardCloseAll();
    store.nextFd = 1;
    store.lastCmd = 0;
    store.lastResult = 0;
    store.pending = false;
    for (CardPortState& port : store.ports) port.currentDir = "/";
}

// Returns a descriptor of 1 or more, or a negative code. The path checks come before any stream is
// opened, so a refused name leaves no temporary behind.
int32_t openCardFile(MemcardStore& store, int port, const std::string& name, uint32_t mode) {
    const std::string cardPath = memoryCardResolvePath(port, name);
    if (cardPath == "/") return kDenied;
    const fs::path host = memoryCardHostPath(port, cardPath);
    std::error_code ec;
    const bool existed = fs::exists(host, ec);
    if (existed && isDirectory(host)) return kDenied;
    if (!existed && !(mode & memcard_mode::kCreate)) return kNoEntry;
    if (!existed) memoryCardEnsureRoot(port);  // a file created in the root needs the card's folder
    // Folders are not created on the way: opening "save/a" with no folder "save" gives -4 even
    // with the create bit. This also catches a card root that could not be made.
    if (!isDirectory(host.parent_path())) return kNoEntry;

    const uint32_t access = mode & 3u;
    // Any bit that could change the file makes this a write-open, whatever the access bits say.
    // Mode 0x1 opens the target itself for reading, while 0x201 (read plus create) goes through a
    // temporary.
    const bool writeOpen = access == 2u || access == 3u ||
                           (mode & (memcard_mode::kAppend | memcard_mode::kCreate | memcard_mode::kTruncate));
    CardOpenFile record;
    record.port = port;
    record.mode = mode;
    record.targetPath = host;
    if (writeOpen) {
        record.file = memoryCardOpenForWrite(host, mode, record.tempPath, record.dirty);
        record.usesTemp = static_cast<bool>(record.file);
    } else {
        record.file = memoryCardOpenHostFile(host, "rb");
    }
    if (!record.file) return existed ? kDenied : kNoEntry;

    // Closing the stream alone would leave the temporary on the card, so it is removed here as
    // well. The target has not been touched at this point.
    auto giveUp = [&record] {
        record.file.reset();
        if (record.usesTemp) {
            std::error_code rm;
            fs::remove(record.tempPath, rm);
        }
        return kNoDescriptor;
    };
    // The limit is tested after the open, so a missing file reports -4 even when the table is
    // full; only an open that would have worked gets -7.
    if (store.openFiles.size() >= kMemcardMaxOpenFiles) return giveUp();
    // At most 31 descriptors are taken here and the numbers tried are distinct, so a free one
    // turns up within 32 tries. If nextFd is 7 and 7 is still open, 7 is skipped, 8 is returned
    // and nextFd becomes 9. After INT32_MAX the count restarts at 1, which keeps 0 and negative
    // values out of the descriptor range.
    for (int tries = 0; tries < kDescriptorTries; ++tries) {
        int32_t fd = store.nextFd < 1 ? 1 : store.nextFd;
        store.nextFd = fd < INT32_MAX ? fd + 1 : 1;
        if (store.openFiles.count(fd)) continue;
        store.openFiles.emplace(fd, std::move(record));
        return fd;
    }
    return giveUp();
}

int32_t seekCardFile(MemcardStore& store, int32_t fd, int32_t offset, int32_t origin) {
    CardOpenFile* r = findRecord(store, fd);
    if (!r || !r->file) return kNoEntry;
    // Origin 1 is relative to the current position and 2 to the end; other values count from the
    // start.
    const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    if (fseeko(r->file.get(), static_cast<off_t>(offset), whence) != 0) return kDenied;
    const off_t pos = ftello(r->file.get());
    if (pos < 0) return kDenied;
    // The guest gets a signed 32-bit result, so a larger position is capped instead of wrapping
    // into a negative value that would read as an error code.
    return pos > INT32_MAX ? INT32_MAX : static_cast<int32_t>(pos);
}

int32_t readCardFile(MemcardStore& store, uint8_t* rdram, int32_t fd, uint32_t buffer, int32_t size) {
    // An empty or negative size succeeds with 0 before the descriptor is looked at, so even a bad
    // descriptor gives 0 here.
    if (size < 1) return 0;
    CardOpenFile* r = findRecord(store, fd);
    if (!r || !r->file) return kNoEntry;
    uint32_t length = 0;
    uint8_t* p = memcardGuestRange(rdram, buffer, static_cast<uint32_t>(size), length);
    if (!p) return kDenied;
    std::FILE* f = r->file.get();
    const size_t n = std::fread(p, 1, length, f);
    // A short count at the end of the file is a success: with 100 bytes left, a read of 256
    // returns 100. Only a stream error gives -5, and its flag is cleared because it would
    // otherwise stay set and make a later short read look failed.
    if (n < length && std::ferror(f)) {
        std::clearerr(f);
        return kDenied;
    }
    return static_cast<int32_t>(n);
}

int32_t writeCardFile(MemcardStore& store, const uint8_t* rdram, int32_t fd, uint32_t buffer, int32_t size) {
    if (size < 1) return 0;
    CardOpenFile* r = findRecord(store, fd);
    if (!r || !r->file) return kNoEntry;
    uint32_t length = 0;
    const uint8_t* p = memcardGuestRange(const_cast<uint8_t*>(rdram), buffer, static_cast<uint32_t>(size), length);
    if (!p) return kDenied;
    std::FILE* f = r->file.get();
    std::fseek(f, 0, SEEK_CUR);  // an update stream must be repositioned after a read
    const size_t n = std::fwrite(p, 1, length, f);
    // Flushing after each write brings out host errors such as a full disk now, while the guest
    // can still be told which write failed.
    const bool flushed = n == length && std::fflush(f) == 0;
    // A write to a file opened for reading also ends here, because its stream rejects it. That
    // record has no temporary, so nothing is marked and reading can go on.
    if (!flushed) {
        std::clearerr(f);
        // Whatever reached the temporary, the save is incomplete: never commit it.
        if (r->usesTemp) r->writeFailed = true;
        return kDenied;
    }
    if (n > 0) r->dirty = true;
    return static_cast<int32_t>(n);
}

// For a write-open this pushes the bytes to the temporary only; the target keeps its old content
// until sceMcClose.
int32_t flushCardFile(MemcardStore& store, int32_t fd) {
    CardOpenFile* r = findRecord(store, fd);
    if (!r || !r->file) return kNoEntry;
    if (std::fflush(r->file.get()) != 0) return kDenied;
    ::fsync(::fileno(r->file.get()));
    return 0;
}

int32_t makeFolder(int port, const std::string& name) {
    memoryCardEnsureRoot(port);
    const fs::path host = memoryCardHostPath(port, memoryCardResolvePath(port, name));
    std::error_code ec;
    // Making a folder that is already there succeeds, while a file of that name gives -5.
    if (fs::exists(host, ec)) return isDirectory(host) ? 0 : kDenied;
    // Creates one level only: "a/b" without "a" fails here, and the missing parent then turns the
    // result into -4 instead of -5.
    if (fs::create_directory(host, ec) && !ec) return 0;
    return isDirectory(host.parent_path()) ? kDenied : kNoEntry;
}

int32_t deleteEntry(int port, const std::string& name) {
    const std::string cardPath = memoryCardResolvePath(port, name);
    if (cardPath == "/") return kNoEntry;
    const fs::path host = memoryCardHostPath(port, cardPath);
    if (!existsNoFollow(host)) return kNoEntry;
    std::error_code ec;
    // A link is removed itself, never what it points at.
    if (fs::symlink_status(host, ec).type() != fs::file_type::directory)
        return fs::remove(host, ec) && !ec ? 0 : kDenied;
    // Only an empty folder is removed, never a tree. A folder that cannot be listed is reported as
    // not empty too.
    const bool empty = fs::is_empty(host, ec);
    if (ec || !empty) return kNotEmpty;
    return fs::remove(host, ec) && !ec ? 0 : kDenied;
}

int32_t formatCard(MemcardStore& store, int port, bool formatted) {
    // Open files go first, so that no stream or temporary of this port is in use while its content
    // is moved. They stay closed even if the move then fails, but the current directory and the
    // formatted flag change only after the last step has succeeded.
    memoryCardCloseAllOfPort(port);
    if (!memoryCardSetContentAside(port)) return kNoEntry;
    std::error_code ec;
    fs::create_directories(memoryCardRootDir(port), ec);
    if (ec) return kNoEntry;
    store.ports[static_cast<size_t>(port)].currentDir = "/";
    store.ports[static_cast<size_t>(port)].formatted = formatted;
    return 0;
}

int32_t renameEntry(int port, const std::string& oldName, const std::string& newName) {
    const std::string cardPath = memoryCardResolvePath(port, oldName);
    if (cardPath == "/") return kDenied;
    const fs::path from = memoryCardHostPath(port, cardPath);
    if (!existsNoFollow(from)) return kNoEntry;
    fs::path to;
    if (!memoryCardRenameTarget(port, from, newName, to)) return kDenied;
    return memoryCardRenameHost(port, from, to);
}

void formatStub(uint8_t*, R5900Context& ctx, uint32_t function, bool formatted) {
    const uint32_t port = ps2_stubs::argU32(ctx, 0), slot = ps2_stubs::argU32(ctx, 1);
    recordedCall(ctx, function, [&](MemcardStore& store) {
        // The formatted flag is not checked, since an unformatted card must be accepted for
        // formatting.
        if (!memcardGoodPortSlot(port, slot)) return kNoEntry;
        return formatCard(store, static_cast<int>(port), formatted);
    });
}

}  // namespace

namespace ps2_stubs {

void sceMcInit(uint8_t*, R5900Context&, PS2Runtime&) {
    MemcardStore& store = memcardStore();
    std::lock_guard<std::mutex> lock(store.lock);
    resetStore(store);
}

void mcResetCards(uint8_t*, R5900Context&, PS2Runtime&) {
    MemcardStore& store = memcardStore();
    {
        std::lock_guard<std::mutex> lock(store.lock);
        resetStore(store);
        for (CardPortState& port : store.ports) port.formatted = true;
    }
    // No folder here: a reset runs at every start, before the boot path has placed the
    // cards, and an empty folder made then would itself move where they are looked for.
    // The first call that writes or lists a card makes its root.
}

void sceMcGetInfo(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const uint32_t port = argU32(ctx, 0), slot = argU32(ctx, 1);
    // These values are written to the guest even when the call fails. A formatted card gives 2,
    // 0x2000, 1 and result 0; an unformatted one 2, 0, 0 and -2; port 2 gives three zeros and -4.
    // The free figure is fixed, not measured from the host disk.
    int32_t type = 0, free = 0, format = 0;
    recordedCall(ctx, kGetInfo, [&](MemcardStore& store) {
        if (!memcardGoodPortSlot(port, slot)) return kNoEntry;
        const bool formatted = store.ports[port].formatted;
        type = 2;  // a PS2 card
        free = formatted ? 0x2000 : 0;
        format = formatted ? 1 : 0;
        return formatted ? 0 : kUnformatted;
    });
    memcardWriteGuestS32(rdram, argU32(ctx, 2), type);
    memcardWriteGuestS32(rdram, argU32(ctx, 3), free);
    memcardWriteGuestS32(rdram, argU32(ctx, 4), format);
}

void sceMcOpen(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t port = argU32(ctx, 0), slot = argU32(ctx, 1), mode = argU32(ctx, 3);
    // Guest strings are read before recordedCall, so the store's lock is not held while guest
    // memory is walked.
    const std::string name = memcardGuestName(rdram, runtime, argU32(ctx, 2));
    recordedCall(ctx, kOpen, [&](MemcardStore& store) {
        if (const int32_t bad = memcardCheckCard(store, port, slot)) return bad;
        return openCardFile(store, static_cast<int>(port), name, mode);
    });
}

void sceMcClose(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    const int32_t fd = argS32(ctx, 0);
    recordedCall(ctx, kClose, [&](MemcardStore& store) {
        auto it = store.openFiles.find(fd);
        if (it == store.openFiles.end()) return kNoEntry;
        const int32_t result = memoryCardAtomicReplace(it->second);
        // The descriptor is freed whether or not the commit worked, so closing it again after a
        // failure gives -4 and does not retry. The commit has to come first because it uses the
        // record that this line destroys.
        store.openFiles.erase(it);
        return result;
    });
}

void sceMcSeek(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    const int32_t fd = argS32(ctx, 0), offset = argS32(ctx, 1), origin = argS32(ctx, 2);
    recordedCall(ctx, kSeek, [&](MemcardStore& store) { return seekCardFile(store, fd, offset, origin); });
}

void sceMcRead(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const int32_t fd = argS32(ctx, 0), size = argS32(ctx, 2);
    const uint32_t buffer = argU32(ctx, 1);
    recordedCall(ctx, kRead, [&](MemcardStore& store) { return readCardFile(store, rdram, fd, buffer, size); });
}

void sceMcWrite(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    const int32_t fd = argS32(ctx, 0), size = argS32(ctx, 2);
    const uint32_t buffer = argU32(ctx, 1);
    recordedCall(ctx, kWrite, [&](MemcardStore& store) { return writeCardFile(store, rdram, fd, buffer, size); });
}

void sceMcFlush(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    const int32_t fd = argS32(ctx, 0);
    recordedCall(ctx, kFlush, [&](MemcardStore& store) { return flushCardFile(store, fd); });
}

void sceMcMkdir(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t port = argU32(ctx, 0), slot = argU32(ctx, 1);
    const std::string name = memcardGuestName(rdram, runtime, argU32(ctx, 2));
    recordedCall(ctx, kMkdir, [&](MemcardStore& store) {
        if (const int32_t bad = memcardCheckCard(store, port, slot)) return bad;
        return makeFolder(static_cast<int>(port), name);
    });
}

void sceMcChdir(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t port = argU32(ctx, 0), slot = argU32(ctx, 1);
    const std::string name = memcardGuestName(rdram, runtime, argU32(ctx, 2));
    std::string reply = "/";
    recordedCall(ctx, kChdir, [&](MemcardStore& store) {
        if (!memcardGoodPortSlot(port, slot)) return kNoEntry;
        CardPortState& state = store.ports[port];
        // Set before the checks that can fail, so that a failed call tells the guest where it
        // still is. From "/A", a change to a missing "B" replies "/A" and records -4; a bad port
        // replies "/".
        reply = state.currentDir;
        if (!state.formatted) return kUnformatted;
        memoryCardEnsureRoot(static_cast<int>(port));
        // An empty name asks for the current directory without changing it, though that folder
        // must still exist.
        const std::string target = name.empty() ? state.currentDir : memoryCardResolvePath(static_cast<int>(port), name);
        // A folder nested past the longest current directory is out of reach, as a
        // missing one is.
        if (target.size() > kMemcardMaxDirText) return kNoEntry;
        if (!isDirectory(memoryCardHostPath(static_cast<int>(port), target))) return kNoEntry;
        state.currentDir = reply = target;
        return 0;
    });
    const uint32_t address = argU32(ctx, 3);
    if (address == 0) return;
    // The whole reply with its terminating zero, or nothing: a cut path would name
    // another folder.
    uint32_t length = 0;
    uint8_t* p = memcardGuestRange(rdram, address, static_cast<uint32_t>(reply.size() + 1), length);
    if (p && length == reply.size() + 1) std::memcpy(p, reply.c_str(), length);
}

void sceMcSetFileInfo(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t port = argU32(ctx, 0), slot = argU32(ctx, 1), info = argU32(ctx, 3), flags = argU32(ctx, 4);
    const std::string name = memcardGuestName(rdram, runtime, argU32(ctx, 2));
    const std::string newName =
        info ? cdvdReadGuestString(rdram, &runtime, info + kNewNameOffset, kNewNameLimit) : std::string();
    recordedCall(ctx, kSetFileInfo, [&](MemcardStore& store) {
        if (const int32_t bad = memcardCheckCard(store, port, slot)) return bad;
        const int p = static_cast<int>(port);
        const fs::path host = memoryCardHostPath(p, memoryCardResolvePath(p, name));
        if (!existsNoFollow(host)) return kNoEntry;
        // Bit 0x10 asks for the rename. Without it the call changes nothing and succeeds, but only
        // for an entry that exists.
        if (!(flags & 0x10u)) return 0;  // dates and attributes are not kept on a host folder
        if (info == 0) return kDenied;
        // The new name comes from a record field and must be a bare name: separators and colons
        // are refused, so it cannot carry a path or a device prefix.
        if (newName.find_first_of("/\\:") != std::string::npos) return kDenied;
        fs::path to;
        if (!memoryCardRenameTarget(p, host, newName, to)) return kDenied;
        return memoryCardRenameHost(p, host, to);
    });
}

void sceMcDelete(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t port = argU32(ctx, 0), slot = argU32(ctx, 1);
    const std::string name = memcardGuestName(rdram, runtime, argU32(ctx, 2));
    recordedCall(ctx, kDelete, [&](MemcardStore& store) {
        if (const int32_t bad = memcardCheckCard(store, port, slot)) return bad;
        return deleteEntry(static_cast<int>(port), name);
    });
}

void sceMcFormat(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) { formatStub(rdram, ctx, kFormat, true); }
void sceMcUnformat(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) { formatStub(rdram, ctx, kUnformat, false); }

void sceMcGetEntSpace(uint8_t*, R5900Context& ctx, PS2Runtime&) {
    recordedCall(ctx, kGetEntSpace, [](MemcardStore&) { return 1024; });
}

void sceMcRename(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t port = argU32(ctx, 0), slot = argU32(ctx, 1);
    const std::string oldName = memcardGuestName(rdram, runtime, argU32(ctx, 2));
    const std::string newName = memcardGuestName(rdram, runtime, argU32(ctx, 3));
    recordedCall(ctx, kRename, [&](MemcardStore& store) {
        if (const int32_t bad = memcardCheckCard(store, port, slot)) return bad;
        return renameEntry(static_cast<int>(port), oldName, newName);
    });
}

void sceMcSync(uint8_t* rdram, R5900Context& ctx, PS2Runtime&) {
    MemcardStore& store = memcardStore();
    bool pending = false;
    uint32_t function = 0;
    int32_t result = 0;
    {
        std::lock_guard<std::mutex> lock(store.lock);
        pending = store.pending;
        function = store.lastCmd;
        result = store.lastResult;
        // Cleared under the same lock that copied the result, so two callers cannot both receive
        // it. After an open that returned descriptor 3, the first sync writes 2 and 3 and returns
        // 1; the next returns -1 and writes nothing.
        store.pending = false;
    }
    if (!pending) return setResultS32(ctx, -1);
    memcardWriteGuestS32(rdram, argU32(ctx, 1), static_cast<int32_t>(function));
    memcardWriteGuestS32(rdram, argU32(ctx, 2), result);
    setResultS32(ctx, 1);
}

}  // namespace ps2_stubs

PS2IopHostAdapter::MemcardBackend memcardIopBackend() {
    PS2IopHostAdapter::MemcardBackend backend;
    // The position in this table is the service's operation number, so the order must stay. It
    // differs from the libmc numbers: sceMcFlush is operation 7 here but function 10 for
    // sceMcSync.
    backend.stubs = {&ps2_stubs::mcResetCards, &ps2_stubs::sceMcGetInfo, &ps2_stubs::sceMcOpen,
                     &ps2_stubs::sceMcClose,   &ps2_stubs::sceMcSeek,    &ps2_stubs::sceMcRead,
                     &ps2_stubs::sceMcWrite,   &ps2_stubs::sceMcFlush,   &ps2_stubs::sceMcChdir,
                     &ps2_stubs::sceMcGetDir,  &ps2_stubs::sceMcSetFileInfo, &ps2_stubs::sceMcDelete,
                     &ps2_stubs::sceMcFormat,  &ps2_stubs::sceMcUnformat, &ps2_stubs::sceMcMkdir};
    backend.lastResult = [](PS2Runtime&) { return memcardDebugSnapshot().lastResult; };
    return backend;
}
