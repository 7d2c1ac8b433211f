// OVLY: the save-state extensions' records.
//
//   u32 version 1, u32 X, X x (u32 name length, name, u32 data length, data)
// One record per registered extension in registration order; the data is what its save
// callback appended to an empty vector (empty without one).

#include "platform/byte_stream.h"
#include "runtime/save_state_extensions.h"
#include "savestate/machine_state.h"

namespace {

constexpr uint32_t kExtensionChunkVersion = 1;

// Returns false so that callers can report and leave in one statement; with a null error the
// message is dropped.
bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

}  // namespace

// One snapshot serves both the count and the loop, so the count written up front matches the
// records after it. A refusal inside the loop comes after the header is written, so out is usable
// only when this returns true.
bool buildExtensionChunk(std::vector<uint8_t>& out, std::string* error) {
    const std::vector<SaveStateExtension> extensions = snapshotSaveStateExtensions();
    if (extensions.size() > kExtensionChunkMaxRecords)
        return fail(error, "save state refused: save-state extensions (" + std::to_string(extensions.size()) +
                               ") above the limit of " + std::to_string(kExtensionChunkMaxRecords));
    ByteWriter w(out);
    w.u32(kExtensionChunkVersion);
    w.u32(static_cast<uint32_t>(extensions.size()));
    for (const SaveStateExtension& e : extensions) {
        // The parser holds names and data to the same limits, so a larger one written here could
        // not be loaded again.
        if (e.name.size() > kExtensionChunkMaxName)
            return fail(error, "save state refused: extension name bytes (" + std::to_string(e.name.size()) +
                                   ") above the limit of " + std::to_string(kExtensionChunkMaxName));
        std::vector<uint8_t> data;
        if (e.save) e.save(data);
        if (data.size() > kExtensionChunkMaxData)
            return fail(error, "save state refused: data of extension " + e.name + " (" +
                                   std::to_string(data.size()) + " bytes) above the limit of " +
                                   std::to_string(kExtensionChunkMaxData));
        putLengthText(w, e.name);
        w.u32(static_cast<uint32_t>(data.size()));
        w.bytes(data.data(), data.size());
    }
    return true;
}

// Records gather in a local vector and move to out only once all have parsed, so a corrupt chunk
// leaves out empty. Zero length succeeds with no records.
bool parseExtensionChunk(const uint8_t* bytes, size_t length, std::vector<ExtensionRecord>& out, std::string* error) {
    out.clear();
    if (length == 0) return true;
    ByteReader r(bytes, length);
    uint32_t version = 0, count = 0;
    // The count is bounded before the vector is sized from it, so a corrupt count cannot demand a
    // huge allocation.
    if (!r.u32(version) || !r.u32(count) || version != kExtensionChunkVersion || count > kExtensionChunkMaxRecords)
        return fail(error, "corrupt OVLY extension chunk");
    std::vector<ExtensionRecord> records(count);
    for (ExtensionRecord& rec : records) {
        uint32_t size = 0;
        // The order matters: size is read before it is compared, and the remaining bytes must
        // cover it before the resize and copy below.
        if (!getLengthText(r, rec.name, kExtensionChunkMaxName) || !r.u32(size) || size > kExtensionChunkMaxData ||
            !r.has(size))
            return fail(error, "corrupt OVLY extension entry");
        rec.data.resize(size);
        r.bytes(rec.data.data(), size);
    }
    out = std::move(records);
    return true;
}

namespace {

// The extension a record is handed to: the first of its name with a load callback.
const SaveStateExtension* receiverOf(const std::vector<SaveStateExtension>& extensions, const ExtensionRecord& rec) {
    // The result points into the caller's vector and is valid only while that snapshot lives.
    for (const SaveStateExtension& e : extensions)
        if (e.name == rec.name && e.load) return &e;
    return nullptr;
}

bool refused(std::string* error, const ExtensionRecord& rec) {
    return fail(error, "failed to restore extension state (" + rec.name + ")");
}

}  // namespace

// A record passes when it has no receiver or its receiver has no check callback, so state of an
// extension that is not registered does not block loading.
bool checkExtensionRecords(const std::vector<ExtensionRecord>& records, std::string* error) {
    if (records.empty()) return true;
    const std::vector<SaveStateExtension> extensions = snapshotSaveStateExtensions();
    for (const ExtensionRecord& rec : records) {
        const SaveStateExtension* e = receiverOf(extensions, rec);
        if (e && e->check && !e->check(rec.data.data(), rec.data.size())) return refused(error, rec);
    }
    return true;
}

// Loads in record order and stops at the first refusal, with earlier records already loaded.
// Running checkExtensionRecords beforehand catches what the check callbacks refuse while nothing
// has been loaded yet.
bool applyExtensionRecords(const std::vector<ExtensionRecord>& records, std::string* error) {
    if (records.empty()) return true;
    const std::vector<SaveStateExtension> extensions = snapshotSaveStateExtensions();
    for (const ExtensionRecord& rec : records) {
        const SaveStateExtension* e = receiverOf(extensions, rec);
        size_t position = 0;
        if (e && !e->load(rec.data.data(), rec.data.size(), &position)) return refused(error, rec);
    }
    return true;
}
