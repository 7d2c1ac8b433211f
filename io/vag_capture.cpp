/*
 * Collects the bytes the guest reads through a file descriptor, from the first read that begins
 * with a VAG header on, and passes the finished image to the installed sink when the descriptor
 * closes. A read starts or extends an entry keyed by fd, a close takes it out, and the save-state
 * pair writes the same entries out and puts them back. Entries and sink pointer share one mutex,
 * which is released before the sink is called.
 */
#include "io/vag_capture.h"

#include <memory>
#include <mutex>
#include <utility>

#include "platform/byte_stream.h"

namespace {

struct Capture {
    std::vector<uint8_t> bytes;
    uint32_t guestAddress = 0;
};

struct CaptureTable {
    std::mutex mutex;
    std::unordered_map<int32_t, Capture> captures;
    GuestVagSink* sink = nullptr;
};

// A function-local static is built on first use, so the table and its mutex exist even when
// another static initialiser calls in early.
CaptureTable& table() {
    static CaptureTable t;
    return t;
}

constexpr uint32_t kPieceVersion = 1;

}  // namespace

bool isVagHeader(const uint8_t* data, size_t size) {
    if (!data || size < 4) return false;
    // Assembled byte by byte, so neither host byte order nor alignment matters: 56 41 47 70 gives
    // 0x56414770.
    const uint32_t be = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
    return be == 0x56414770u || be == 0x70474156u;
}

void setGuestVagSink(GuestVagSink* sink) {
    std::lock_guard<std::mutex> lock(table().mutex);
    table().sink = sink;
}

void clearGuestVagSink(GuestVagSink* sink) {
    std::lock_guard<std::mutex> lock(table().mutex);
    if (table().sink == sink) table().sink = nullptr;
}

void vagCaptureOnRead(int32_t fd, const uint8_t* data, size_t n, uint32_t guestAddress) {
    CaptureTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (auto it = t.captures.find(fd); it != t.captures.end()) {
        std::vector<uint8_t>& bytes = it->second.bytes;
        // Written as a subtraction so that a huge n cannot overflow a sum. It cannot go below
        // zero, because stored sizes are kept within the limit here, at the start of a capture and
        // on restore. A read that does not fit is left out whole.
        if (n <= kVagCaptureMaxBytes - bytes.size()) bytes.insert(bytes.end(), data, data + n);
        return;
    }
    if (n < 4 || !isVagHeader(data, n)) return;
    // No game holds that many sound files open at once; a table at the save state's
    // limit starts no more captures, so every table saves and loads again.
    if (t.captures.size() >= kVagCaptureMaxCount) return;
    Capture c;
    c.guestAddress = guestAddress;
    if (n <= kVagCaptureMaxBytes) c.bytes.assign(data, data + n);
    t.captures.emplace(fd, std::move(c));
}

void vagCaptureOnClose(int32_t fd) {
    CaptureTable& t = table();
    Capture c;
    GuestVagSink* sink = nullptr;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        const auto it = t.captures.find(fd);
        if (it == t.captures.end()) return;
        // Moved out and erased under the lock, so the sink later works on a local image that no
        // other thread can reach.
        c = std::move(it->second);
        t.captures.erase(it);
        sink = t.sink;
    }
    // Outside the capture mutex: the sink takes the host audio's own lock.
    if (sink && c.bytes.size() >= kVagMinimumBytes && isVagHeader(c.bytes.data(), c.bytes.size()))
        sink->registerGuestVag(c.bytes.data(), c.bytes.size(), c.guestAddress);
}

std::unordered_map<int32_t, size_t> vagCaptureSizes() {
    std::lock_guard<std::mutex> lock(table().mutex);
    std::unordered_map<int32_t, size_t> out;
    for (const auto& [fd, c] : table().captures) out.emplace(fd, c.bytes.size());
    return out;
}

void vagCaptureReset() {
    std::lock_guard<std::mutex> lock(table().mutex);
    table().captures.clear();
}

void fioVagCaptureStateSave(std::vector<uint8_t>& out) {
    ByteWriter w(out);
    w.u32(kPieceVersion);
    std::lock_guard<std::mutex> lock(table().mutex);
    w.u32(static_cast<uint32_t>(table().captures.size()));
    for (const auto& [fd, c] : table().captures) {
        w.u32(static_cast<uint32_t>(fd));
        w.u32(c.guestAddress);
        w.u32(static_cast<uint32_t>(c.bytes.size()));
        w.bytes(c.bytes.data(), c.bytes.size());
    }
}

bool fioVagCaptureStateRestore(const uint8_t* data, size_t size, size_t& offset, StateCommits* later) {
    if (offset > size) return false;
    ByteReader r(data, size, offset);
    uint32_t version = 0, count = 0;
    if (!r.u32(version) || version != kPieceVersion || !r.u32(count) || count > kVagCaptureMaxCount) return false;
    std::unordered_map<int32_t, Capture> fresh;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t fd = 0, address = 0, bytes = 0;
        // The remaining length is tested before the resize below, so a cut-off piece cannot make
        // it allocate up to 16 MiB for bytes that are not there.
        if (!r.u32(fd) || !r.u32(address) || !r.u32(bytes) || bytes > kVagCaptureMaxBytes || !r.has(bytes))
            return false;
        Capture c;
        c.guestAddress = address;
        c.bytes.resize(bytes);
        r.bytes(c.bytes.data(), bytes);
        fresh.emplace(static_cast<int32_t>(fd), std::move(c));  // a repeated fd keeps its first
    }
    // Holding the parsed table by shared_ptr keeps the lambda copyable. The swap leaves the old
    // captures in this object, so they are freed after the mutex is released.
    auto parsed = std::make_shared<std::unordered_map<int32_t, Capture>>(std::move(fresh));
    commitStatePiece(later, [parsed] {
        std::lock_guard<std::mutex> lock(table().mutex);
        table().captures.swap(*parsed);
    });
    offset = r.position();
    return true;
}
