/*
 * Answers the guest's request to list a memory card folder that is kept as a folder on the host.
 * sceMcGetDir takes the store's lock, checks the card, lets listFolder collect the records, and
 * copies as many as the guest has room for into its table. listFolder splits the card path into a
 * folder and a name pattern, then gives the dot entries followed by the sorted host entries. The
 * count or error goes to memcardRecord, while the call itself returns 0 even when the listing
 * fails.
 */
#include "io/memcard_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "io/memcard_guest.h"
#include "io/memcard_stubs.h"
#include "runtime/guest_strings.h"
#include "runtime/guest_stub.h"
#include "runtime/stub_address.h"

namespace fs = std::filesystem;
using namespace memcard_result;

namespace {

constexpr uint32_t kGetDirFunction = 13;
// Size of the name field; makeRecord copies at most 31 bytes so that a zero byte ends the name.
constexpr size_t kNameField = 32;

struct DirRecord {
    std::array<uint8_t, kMemcardDirEntryBytes> bytes{};
};

// Layout: created time at 0, modified time at 8, size at 16 and attributes at 20, both low byte
// first, name at 32. A size of 0x1234 is stored as 34 12 00 00. Bytes not written here stay zero
// from the initialiser.
DirRecord makeRecord(std::string_view name, std::time_t created, std::time_t modified, uint32_t size, bool folder) {
    DirRecord r;
    const auto c = memcardDateTimeFromTime(created);
    const auto m = memcardDateTimeFromTime(modified);
    std::memcpy(r.bytes.data(), c.data(), 8);
    std::memcpy(r.bytes.data() + 8, m.data(), 8);
    for (int i = 0; i < 4; ++i) r.bytes[16 + i] = static_cast<uint8_t>(size >> (8 * i));
    const uint16_t attributes = folder ? kMemcardFolderAttributes : kMemcardFileAttributes;
    r.bytes[20] = static_cast<uint8_t>(attributes);
    r.bytes[21] = static_cast<uint8_t>(attributes >> 8);
    std::memcpy(r.bytes.data() + 32, name.data(), std::min(name.size(), kNameField - 1));
    return r;
}

// The components of a card path without its leading "/".
std::vector<std::string> components(const std::string& relative) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < relative.size()) {
        // find gives npos for the last component, which min turns into the end of the string.
        // Empty pieces are dropped, so "A//B/" gives A and B.
        const size_t end = std::min(relative.find('/', i), relative.size());
        if (end > i) parts.push_back(relative.substr(i, end - i));
        i = end + 1;
    }
    return parts;
}

// Joins the first `count` parts: A, B, C with 2 gives "A/B", and 0 gives an empty string, which
// listFolder takes as the card's root.
std::string join(const std::vector<std::string>& parts, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

struct HostEntry {
    std::string name;
    fs::path path;
};

// The records of a listing, or a negative result (lock held).
int32_t listFolder(int port, const std::string& nameIn, std::vector<DirRecord>& records) {
    memoryCardEnsureRoot(port);
    const std::string name = nameIn.empty() ? "." : nameIn;
    const std::string cardPath = memoryCardResolvePath(port, name);
    const bool wildcard = cardPath.find_first_of("*?") != std::string::npos;
    // substr(1) drops the leading "/", and would throw on an empty string, so the resolved path
    // must have at least one character.
    const std::vector<std::string> parts = components(cardPath.substr(1));
    for (const std::string& part : parts)
        if (memoryCardIsReservedName(part)) return kNoEntry;

    std::string folder, pattern;
    std::error_code ec;
    if (!wildcard && fs::is_directory(memoryCardHostPath(port, cardPath), ec)) {
        folder = join(parts, parts.size());
        pattern = "*";
    } else if (!parts.empty()) {
        folder = join(parts, parts.size() - 1);
        pattern = parts.back();
    }
    if (pattern.empty()) pattern = "*";

    fs::path hostFolder = memoryCardRootDir(port);
    if (!folder.empty()) hostFolder = (hostFolder / folder).lexically_normal();
    // A missing folder is an error, while an existing one without a match gives 0 and no records.
    if (!fs::is_directory(hostFolder, ec)) return kNoEntry;

    const std::time_t now = std::time(nullptr);
    for (const char* dot : {".", ".."})
        if (memcardWildcardMatch(pattern, dot)) records.push_back(makeRecord(dot, now, now, 0, true));

    std::vector<HostEntry> entries;
    fs::directory_iterator it(hostFolder, fs::directory_options::skip_permission_denied, ec);
    // A folder that fails part-way through lists what was read before the failure.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back({it->path().filename().string(), it->path()});
    // The host returns entries in no set order. Sorting also decides which ones remain when the
    // guest's table is too small for all.
    std::sort(entries.begin(), entries.end(),
              [](const HostEntry& a, const HostEntry& b) { return memcardDirEntryLess(a.name, b.name); });
    for (const HostEntry& e : entries) {
        if (memoryCardIsReservedName(e.name) || !memcardWildcardMatch(pattern, e.name)) continue;
        struct stat st {};
        // An entry whose stat fails, such as a link without a target, is still listed: with the
        // current time and, unless it is a folder, size 0xFFFFFFFF.
        const bool known = ::stat(e.path.c_str(), &st) == 0;
        std::error_code typeEc;
        const bool isFolder = known ? S_ISDIR(st.st_mode) : fs::is_directory(e.path, typeEc);
        const uint32_t size = isFolder ? 0 : known ? static_cast<uint32_t>(st.st_size) : 0xFFFFFFFFu;
        const std::time_t time = known ? st.st_mtime : now;
        records.push_back(makeRecord(e.name, time, time, size, isFolder));
    }
    return 0;
}

}  // namespace

// Ignores ASCII case and puts a prefix first: "ab" comes before "ABC", while "a" and "A" are
// equal. The unsigned comparison sorts bytes above 127 after ASCII.
bool memcardDirEntryLess(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(asciiLower(a[i]));
        const auto cb = static_cast<unsigned char>(asciiLower(b[i]));
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

// On a mismatch the latest star takes one more character and matching resumes after it. For "*AB"
// and "AAB" the star first takes nothing, B fails against the second A, then the star takes one A
// and the rest fits. Case matters here, unlike in the sort.
bool memcardWildcardMatch(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0;
    size_t star = std::string_view::npos, starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            starName = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Uses the host's local time. Byte 0 stays 0 and the year is stored low byte first, so 2024
// (0x07E8) ends as E8 07. A time that cannot be converted gives eight zeros.
std::array<uint8_t, 8> memcardDateTimeFromTime(std::time_t seconds) {
    std::array<uint8_t, 8> out{};
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return out;
    const int year = local.tm_year + 1900;
    out[1] = static_cast<uint8_t>(local.tm_sec);
    out[2] = static_cast<uint8_t>(local.tm_min);
    out[3] = static_cast<uint8_t>(local.tm_hour);
    out[4] = static_cast<uint8_t>(local.tm_mday);
    out[5] = static_cast<uint8_t>(local.tm_mon + 1);
    out[6] = static_cast<uint8_t>(year);
    out[7] = static_cast<uint8_t>(year >> 8);
    return out;
}

namespace ps2_stubs {

void sceMcGetDir(uint8_t* rdram, R5900Context& ctx, PS2Runtime& runtime) {
    const uint32_t port = argU32(ctx, 0), slot = argU32(ctx, 1), table = argU32(ctx, 5);
    const int32_t maxEntries = argS32(ctx, 4);
    const std::string name = memcardGuestName(rdram, runtime, argU32(ctx, 2));
    MemcardStore& store = memcardStore();
    {
        std::lock_guard<std::mutex> lock(store.lock);
        int32_t result = memcardCheckCard(store, port, slot);
        std::vector<DirRecord> records;
        if (result == 0) result = listFolder(static_cast<int>(port), name, records);
        if (result == 0) {
            // The result is the capped count, not the total: 10 records with a limit of 4 report
            // 4, and a limit of 0 or less reports 0. A null table still gets the count, with
            // nothing copied.
            const size_t count = maxEntries > 0 ? std::min(records.size(), static_cast<size_t>(maxEntries)) : 0;
            result = static_cast<int32_t>(count);
            if (count > 0 && table != 0) {
                // The whole table inside one guest region, or nothing written.
                const uint64_t bytes = uint64_t{count} * kMemcardDirEntryBytes;
                uint32_t length = 0;
                uint8_t* p = bytes <= UINT32_MAX
                                 ? memcardGuestRange(rdram, table, static_cast<uint32_t>(bytes), length)
                                 : nullptr;
                if (!p || length != bytes) {
                    result = kDenied;
                } else {
                    for (size_t i = 0; i < count; ++i)
                        std::memcpy(p + i * kMemcardDirEntryBytes, records[i].bytes.data(), kMemcardDirEntryBytes);
                }
            }
        }
        // Recorded for failures too, and under the same lock as the listing.
        memcardRecord(store, kGetDirFunction, result);
    }
    setResultS32(ctx, 0);
}

}  // namespace ps2_stubs
