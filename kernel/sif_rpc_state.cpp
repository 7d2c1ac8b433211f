/*
 * Turns the SIF RPC maps, two reserved blocks, the OSD configuration, the kernel paths and the
 * module registry into one versioned byte piece and back. Saving walks these blocks in a fixed
 * order, each under its own mutex, and appends the piece to the output only when it is complete.
 * Restoring reads the same order into a private ParsedPiece and hands over a commit that moves it
 * into the live state, so bad data changes nothing. The sizes refused on saving are the ones
 * refused on loading, so what was saved can be read again.
 */
#include "kernel/sif_rpc_state.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "platform/byte_stream.h"
#include "iop/sif/sif_module_registry.h"
#include "iop/sif/sif_rpc.h"
#include "iop/sif/sif_shared.h"
#include "kernel/osd_config.h"

namespace ps2_stubs {

namespace {

// The stream carries no field names, so sifRpcStateSave and parse must list the same fields in the
// same order. A change of layout needs a new number here, since parse accepts no other.
constexpr uint32_t kVersion = 1;

// The result is false in every case, so that a caller can report and leave in one return
// statement.
bool refuseSave(const char* what, uint64_t count, uint64_t limit) {
    std::fprintf(stderr, "[SifRpcState] save refused: %s has %llu entries or bytes, at most %llu load again\n", what,
                 static_cast<unsigned long long>(count), static_cast<unsigned long long>(limit));
    return false;
}

// Holds a complete piece apart from the live state, and needs no lock while it is being filled.
struct ParsedPiece {
    bool initialised = false;
    uint32_t nextClientId = 0, scratch64 = 0, scratch128 = 0, queueHead = 0;
    std::unordered_map<uint32_t, SifRpcServerEntry> servers;
    std::unordered_map<uint32_t, SifRpcClientEntry> clients;
    bool aFlag = false;
    uint32_t aWord = 0;
    std::vector<std::pair<uint8_t, uint32_t>> aEntries;
    uint32_t bWord = 0;
    bool osdSet = false;
    uint32_t osd1 = 0, osd2 = 0;
    bool pathFlag = false;
    std::array<std::string, 4> paths;
    std::string deviceName;
    int32_t nextModuleId = 1;
    std::unordered_map<int32_t, SifModuleRecord> byId;
    std::unordered_map<std::string, int32_t> idByPath;
};

// Stops at the first read that fails or count that is too large, leaving p partly filled; the
// caller then discards it. Bytes after the piece are not an error, because other data may follow.
bool parse(ByteReader& r, ParsedPiece& p) {
    uint32_t version = 0, n = 0;
    if (!r.u32(version) || version != kVersion) return false;
    // The order of the tests is the order of the bytes. The count is checked before the loop uses
    // it, so a damaged one cannot ask for billions of entries.
    if (!getFlagByte(r, p.initialised) || !r.u32(p.nextClientId) || !r.u32(p.scratch64) || !r.u32(p.scratch128) ||
        !r.u32(p.queueHead) || !r.u32(n) || n > kSifRpcStateMaxEntries)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t key = 0;
        SifRpcServerEntry e;
        if (!r.u32(key) || !r.u32(e.sid) || !r.u32(e.serverAddr)) return false;
        // If a key occurs twice, the later entry wins.
        p.servers[key] = e;
    }
    if (!r.u32(n) || n > kSifRpcStateMaxEntries) return false;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t key = 0;
        SifRpcClientEntry e;
        if (!r.u32(key) || !getFlagByte(r, e.busy) || !r.u32(e.lastFunction) || !r.u32(e.sid)) return false;
        p.clients[key] = e;
    }
    if (!getFlagByte(r, p.aFlag) || !r.u32(p.aWord) || !r.u32(n) || n > kSifRpcStateMaxReservedEntries) return false;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t key = 0;
        uint32_t value = 0;
        if (!r.u8(key) || !r.u32(value)) return false;
        // These are kept as a list, so order and repeated keys survive, unlike in the maps.
        p.aEntries.emplace_back(key, value);
    }
    if (!r.u32(p.bWord)) return false;
    if (!getFlagByte(r, p.osdSet) || !r.u32(p.osd1) || !r.u32(p.osd2)) return false;
    if (!getFlagByte(r, p.pathFlag)) return false;
    // The number of paths is fixed at four and is not in the stream.
    for (std::string& s : p.paths)
        if (!getLengthText(r, s, kSifRpcStateMaxString)) return false;
    if (!getLengthText(r, p.deviceName, kSifRpcStateMaxDeviceName)) return false;
    uint32_t nextId = 0;
    if (!r.u32(nextId) || !r.u32(n) || n > kSifRpcStateMaxEntries) return false;
    // Signed values travel as their 32-bit pattern: -1 is written as 0xFFFFFFFF and the cast turns
    // it back into -1.
    p.nextModuleId = static_cast<int32_t>(nextId);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t key = 0, id = 0, refs = 0;
        SifModuleRecord rec;
        if (!r.u32(key) || !r.u32(id) || !getLengthText(r, rec.path, kSifRpcStateMaxString) ||
            !getLengthText(r, rec.normalizedPath, kSifRpcStateMaxString) || !r.u32(refs) || !getFlagByte(r, rec.loaded))
            return false;
        rec.id = static_cast<int32_t>(id);
        rec.refCount = static_cast<int32_t>(refs);
        // The map key and the record's own id are stored separately, and both come back as they
        // were written.
        p.byId[static_cast<int32_t>(key)] = std::move(rec);
    }
    if (!r.u32(n) || n > kSifRpcStateMaxEntries) return false;
    for (uint32_t i = 0; i < n; ++i) {
        std::string key;
        uint32_t id = 0;
        if (!getLengthText(r, key, kSifRpcStateMaxString) || !r.u32(id)) return false;
        p.idByPath[std::move(key)] = static_cast<int32_t>(id);
    }
    return true;
}

}  // namespace

// This and the two accessors below each return a single process-wide object, built on first use.
// The caller takes the object's mutex.
SifReservedBlockA& sifReservedBlockA() {
    static SifReservedBlockA block;
    return block;
}
SifReservedBlockB& sifReservedBlockB() {
    static SifReservedBlockB block;
    return block;
}
KernelPathState& kernelPathState() {
    static KernelPathState state;
    return state;
}

// Everything goes into a local piece first, so a refusal at any point leaves out as it was. The
// mutexes are taken one after another and never together, which avoids lock order problems. The
// values of one block therefore belong to one moment, but different blocks can differ if other
// threads change them during the save.
bool sifRpcStateSave(std::vector<uint8_t>& out) {
    std::vector<uint8_t> piece;
    ByteWriter w(piece);
    w.u32(kVersion);
    {
        std::lock_guard<std::mutex> lock(sifRpcMapMutex());
        const SifRpcState& s = sifRpcStateLocked();
        if (s.servers.size() > kSifRpcStateMaxEntries)
            return refuseSave("the RPC server map", s.servers.size(), kSifRpcStateMaxEntries);
        if (s.clients.size() > kSifRpcStateMaxEntries)
            return refuseSave("the RPC client map", s.clients.size(), kSifRpcStateMaxEntries);
        w.u8(s.initialised ? 1 : 0);
        w.u32(s.nextClientId);
        // The two scratch counters lie outside SifRpcState but are read and written here under the
        // same mutex.
        w.u32(sifRpcScratch64Counter);
        w.u32(sifRpcScratch128Counter);
        w.u32(s.queueHead);
        w.u32(static_cast<uint32_t>(s.servers.size()));
        // The map has no fixed order, so two saves of equal contents may differ in their bytes.
        for (const auto& [sid, e] : s.servers) {
            w.u32(sid);
            w.u32(e.sid);
            w.u32(e.serverAddr);
        }
        w.u32(static_cast<uint32_t>(s.clients.size()));
        for (const auto& [addr, e] : s.clients) {
            w.u32(addr);
            w.u8(e.busy ? 1 : 0);
            w.u32(e.lastFunction);
            w.u32(e.sid);
        }
    }
    {
        SifReservedBlockA& a = sifReservedBlockA();
        std::lock_guard<std::mutex> lock(a.mutex);
        if (a.entries.size() > kSifRpcStateMaxReservedEntries)
            return refuseSave("reserved block A", a.entries.size(), kSifRpcStateMaxReservedEntries);
        w.u8(a.flag ? 1 : 0);
        w.u32(a.word);
        w.u32(static_cast<uint32_t>(a.entries.size()));
        for (const auto& [k, v] : a.entries) {
            w.u8(k);
            w.u32(v);
        }
    }
    {
        SifReservedBlockB& b = sifReservedBlockB();
        std::lock_guard<std::mutex> lock(b.mutex);
        w.u32(b.word);
    }
    {
        ps2_syscalls::OsdConfigRecord& osd = ps2_syscalls::osdConfigRecord();
        std::lock_guard<std::mutex> lock(osd.mutex);
        // Any non-zero value is written as 1, so the flag comes back as 0 or 1.
        w.u8(osd.initialised ? 1 : 0);
        w.u32(osd.config);
        w.u32(osd.config2);
    }
    {
        KernelPathState& k = kernelPathState();
        std::lock_guard<std::mutex> lock(k.mutex);
        // All lengths are checked before the first string is written.
        for (const std::string& s : k.paths)
            if (s.size() > kSifRpcStateMaxString) return refuseSave("a kernel path", s.size(), kSifRpcStateMaxString);
        if (k.deviceName.size() > kSifRpcStateMaxDeviceName)
            return refuseSave("the device name", k.deviceName.size(), kSifRpcStateMaxDeviceName);
        w.u8(k.flag ? 1 : 0);
        for (const std::string& s : k.paths) putLengthText(w, s);
        putLengthText(w, k.deviceName);
    }
    {
        SifModuleRegistry& m = sifModuleRegistry();
        std::lock_guard<std::mutex> lock(m.mutex);
        if (m.byId.size() > kSifRpcStateMaxEntries)
            return refuseSave("the module registry", m.byId.size(), kSifRpcStateMaxEntries);
        if (m.idByPath.size() > kSifRpcStateMaxEntries)
            return refuseSave("the module path index", m.idByPath.size(), kSifRpcStateMaxEntries);
        // A record has two strings under the same limit; the message gives the longer, which is
        // certain to be over it.
        for (const auto& [id, rec] : m.byId)
            if (rec.path.size() > kSifRpcStateMaxString || rec.normalizedPath.size() > kSifRpcStateMaxString)
                return refuseSave("a module path", std::max(rec.path.size(), rec.normalizedPath.size()),
                                  kSifRpcStateMaxString);
        for (const auto& [key, id] : m.idByPath)
            if (key.size() > kSifRpcStateMaxString) return refuseSave("a module path key", key.size(), kSifRpcStateMaxString);
        w.u32(static_cast<uint32_t>(m.nextId));
        w.u32(static_cast<uint32_t>(m.byId.size()));
        for (const auto& [id, rec] : m.byId) {
            w.u32(static_cast<uint32_t>(id));
            w.u32(static_cast<uint32_t>(rec.id));
            putLengthText(w, rec.path);
            putLengthText(w, rec.normalizedPath);
            w.u32(static_cast<uint32_t>(rec.refCount));
            w.u8(rec.loaded ? 1 : 0);
        }
        w.u32(static_cast<uint32_t>(m.idByPath.size()));
        for (const auto& [key, id] : m.idByPath) {
            putLengthText(w, key);
            w.u32(static_cast<uint32_t>(id));
        }
    }
    // Appended after whatever the caller has already collected.
    out.insert(out.end(), piece.begin(), piece.end());
    return true;
}

namespace {

// Nothing here can refuse, since parse has done all the checking. The containers are moved out of
// p, so a piece can be applied only once.
void apply(ParsedPiece& p) {
    {
        std::lock_guard<std::mutex> lock(sifRpcMapMutex());
        SifRpcState& s = sifRpcStateLocked();
        s.initialised = p.initialised;
        s.nextClientId = p.nextClientId;
        sifRpcScratch64Counter = p.scratch64;
        sifRpcScratch128Counter = p.scratch128;
        s.queueHead = p.queueHead;
        s.servers = std::move(p.servers);
        s.clients = std::move(p.clients);
        // The history is not part of the piece, and entries from before the load would not match
        // the restored maps. It is cleared before the mutex is released.
        sifRpcHistoryClearLocked(s);
    }
    {
        SifReservedBlockA& a = sifReservedBlockA();
        std::lock_guard<std::mutex> lock(a.mutex);
        a.flag = p.aFlag ? 1 : 0;
        a.word = p.aWord;
        a.entries = std::move(p.aEntries);
    }
    {
        SifReservedBlockB& b = sifReservedBlockB();
        std::lock_guard<std::mutex> lock(b.mutex);
        b.word = p.bWord;
    }
    {
        ps2_syscalls::OsdConfigRecord& osd = ps2_syscalls::osdConfigRecord();
        std::lock_guard<std::mutex> lock(osd.mutex);
        osd.initialised = p.osdSet ? 1 : 0;
        osd.config = p.osd1;
        osd.config2 = p.osd2;
    }
    {
        KernelPathState& k = kernelPathState();
        std::lock_guard<std::mutex> lock(k.mutex);
        k.flag = p.pathFlag ? 1 : 0;
        k.paths = std::move(p.paths);
        k.deviceName = std::move(p.deviceName);
    }
    {
        SifModuleRegistry& m = sifModuleRegistry();
        std::lock_guard<std::mutex> lock(m.mutex);
        m.nextId = p.nextModuleId;
        m.byId = std::move(p.byId);
        m.idByPath = std::move(p.idByPath);
        // Not saved either, so it starts again from zero.
        m.moduleLogs = 0;
    }
}

}  // namespace

// The position moves only on success, so after a failure the caller still has the start of the
// piece. A position equal to size gets past the first test and fails on reading the version.
bool sifRpcStateRestore(const uint8_t* data, size_t size, size_t& position, StateCommits* later) {
    if (!data || position > size) return false;
    ByteReader r(data, size, position);
    // Shared ownership keeps the parsed data alive for as long as the commit is held, even after
    // this function has returned. Copies of the commit refer to the same piece.
    auto p = std::make_shared<ParsedPiece>();
    if (!parse(r, *p)) return false;
    commitStatePiece(later, [p] { apply(*p); });
    position = r.position();
    return true;
}

}  // namespace ps2_stubs
