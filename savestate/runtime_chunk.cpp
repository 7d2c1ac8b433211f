// RT00: the runtime's own bookkeeping in a save state.
//
//   u32 version 1, u32 context size 1648, the boot context's bytes
//   u32 E, E x (u32 thread id, u32 n, n x (u32 function, u32 argument))
//   u32 S, S x (u32 number, u32 handler)        u32 M, M x u32 mirror address
//   u32 heap start, high water, end, configured base, u8 set-up flag
//   u32 B, B x (u32 address, u32 size, u8 used)  -- 1 = in use
//   u32 top-down floor, u32 top-down top
//   u32 L, L bytes active overlay name
//   u32 K, K x (u32 name length, name, u32 base, u64 size, u8 loaded)
// The maps go out in their own iteration order; nothing reads them in order.

#include <cstring>
#include <mutex>

#include "platform/byte_stream.h"
#include "savestate/machine_state.h"

namespace {

constexpr uint32_t kRuntimeChunkVersion = 1;
// The context is stored as raw memory, so its layout is part of the file format. The assert stops
// the build when the size changes; the field order matters just as much, since the bytes are
// copied straight back into the struct.
constexpr uint32_t kContextSize = sizeof(R5900Context);
static_assert(kContextSize == 1648);

// Returns false so that a caller can set the message and leave in one statement. A null `error`
// drops the message.
bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// 5000 syscall overrides, for example, give "save state refused: syscall overrides (5000) above
// the limit of 4096".
bool overLimit(std::string* error, const char* what, size_t count, uint32_t limit) {
    return fail(error, std::string("save state refused: ") + what + " (" + std::to_string(count) +
                           ") above the limit of " + std::to_string(limit));
}

}  // namespace

// Makes full copies, so the chunk can be built later with no lock held. The locks are taken one
// after another and not nested, so the groups agree with each other only while nothing else
// changes the runtime; saveState calls this with the other threads held.
RuntimeChunkData captureRuntimeChunk(PS2Runtime& runtime) {
    RuntimeChunkData d;
    std::memcpy(&d.context, &runtime.bootContext(), kContextSize);
    {
        std::lock_guard<std::mutex> lock(runtime.registryLock());
        d.exitHandlers = runtime.exitHandlersLocked();
        d.syscallOverrides = runtime.syscallOverridesLocked();
        d.syscallMirrors = runtime.syscallMirrorsLocked();
    }
    // The heap has two mutexes: one for the block list and its bounds, one for the top-down area.
    GuestHeapState& heap = runtime.heap();
    {
        std::lock_guard<std::mutex> lock(heap.heapMutex);
        d.heapStart = heap.heapStart;
        d.heapHighWater = heap.highWater;
        d.heapEnd = heap.heapEnd;
        d.heapConfiguredBase = heap.configuredBase;
        d.heapSetUp = heap.setUp;
        d.heapBlocks = heap.blocks;
    }
    {
        std::lock_guard<std::mutex> lock(heap.topMutex);
        d.topFloor = heap.topFloor;
        d.top = heap.top;
    }
    // The overlay name and the module list are read here without taking a lock in this function.
    d.overlayName = runtime.currentOverlayName();
    d.modules = runtime.loadedModules;
    return d;
}

// All limits are checked before the first byte is written, so a refusal leaves `out` as it was.
// The checks compare the full size_t counts, which also makes the later casts to uint32_t
// lossless.
bool buildRuntimeChunk(const RuntimeChunkData& d, std::vector<uint8_t>& out, std::string* error) {
    if (d.exitHandlers.size() > kRuntimeChunkMaxEntries)
        return overLimit(error, "threads with exit handlers", d.exitHandlers.size(), kRuntimeChunkMaxEntries);
    // The limit applies to each thread's list by itself, not to the sum over all threads.
    for (const auto& [thread, list] : d.exitHandlers)
        if (list.size() > kRuntimeChunkMaxEntries)
            return overLimit(error, "exit handlers of one thread", list.size(), kRuntimeChunkMaxEntries);
    if (d.syscallOverrides.size() > kRuntimeChunkMaxEntries)
        return overLimit(error, "syscall overrides", d.syscallOverrides.size(), kRuntimeChunkMaxEntries);
    if (d.syscallMirrors.size() > kRuntimeChunkMaxEntries)
        return overLimit(error, "syscall mirror addresses", d.syscallMirrors.size(), kRuntimeChunkMaxEntries);
    if (d.heapBlocks.size() > kRuntimeChunkMaxHeapBlocks)
        return overLimit(error, "guest heap blocks", d.heapBlocks.size(), kRuntimeChunkMaxHeapBlocks);
    if (d.overlayName.size() > kRuntimeChunkMaxOverlayName)
        return overLimit(error, "overlay name bytes", d.overlayName.size(), kRuntimeChunkMaxOverlayName);
    if (d.modules.size() > kRuntimeChunkMaxModules)
        return overLimit(error, "loaded modules", d.modules.size(), kRuntimeChunkMaxModules);
    for (const LoadedModuleRecord& m : d.modules)
        if (m.name.size() > kRuntimeChunkMaxModuleName)
            return overLimit(error, "module name bytes", m.name.size(), kRuntimeChunkMaxModuleName);

    // The fields carry no tags, so this order and these widths must match parseRuntimeChunk step
    // for step; a change on one side shifts everything read after it.
    ByteWriter w(out);
    w.u32(kRuntimeChunkVersion);
    w.u32(kContextSize);
    w.bytes(&d.context, kContextSize);
    w.u32(static_cast<uint32_t>(d.exitHandlers.size()));
    for (const auto& [thread, list] : d.exitHandlers) {
        w.i32(thread);
        w.u32(static_cast<uint32_t>(list.size()));
        for (const ThreadExitHandler& h : list) {
            w.u32(h.function);
            w.u32(h.argument);
        }
    }
    w.u32(static_cast<uint32_t>(d.syscallOverrides.size()));
    for (const auto& [number, handler] : d.syscallOverrides) {
        w.i32(number);
        w.u32(handler);
    }
    w.u32(static_cast<uint32_t>(d.syscallMirrors.size()));
    for (uint32_t address : d.syscallMirrors) w.u32(address);
    w.u32(d.heapStart);
    w.u32(d.heapHighWater);
    w.u32(d.heapEnd);
    w.u32(d.heapConfiguredBase);
    w.u8(d.heapSetUp ? 1 : 0);
    w.u32(static_cast<uint32_t>(d.heapBlocks.size()));
    for (const GuestHeapBlock& b : d.heapBlocks) {
        w.u32(b.address);
        w.u32(b.size);
        // The sense is turned round: the heap keeps `free`, the file keeps "in use", so a free
        // block is written as 0. The parser turns it back.
        w.u8(b.free ? 0 : 1);
    }
    w.u32(d.topFloor);
    w.u32(d.top);
    putLengthText(w, d.overlayName);
    w.u32(static_cast<uint32_t>(d.modules.size()));
    for (const LoadedModuleRecord& m : d.modules) {
        putLengthText(w, m.name);
        w.u32(m.baseAddress);
        w.u64(m.size);
        w.u8(m.flag ? 1 : 0);
    }
    return true;
}

// Works on a local copy that replaces `out` only at the end, so a failure leaves `out` untouched.
// It needs nothing from the runtime, which lets the restore run it before the machine is changed.
bool parseRuntimeChunk(const uint8_t* bytes, size_t length, RuntimeChunkData& out, std::string* error) {
    ByteReader r(bytes, length);
    RuntimeChunkData d;
    uint32_t version = 0, contextSize = 0;
    // The order matters: the version and the size are compared before the context bytes are
    // copied, so a context of another size never reaches the struct.
    if (!r.u32(version) || !r.u32(contextSize) || version != kRuntimeChunkVersion || contextSize != kContextSize ||
        !r.bytes(&d.context, kContextSize))
        return fail(error, "corrupt RT00 header in save state");

    uint32_t threads = 0;
    if (!r.u32(threads) || threads > kRuntimeChunkMaxEntries)
        return fail(error, "corrupt RT00 exit handlers in save state");
    for (uint32_t i = 0; i < threads; ++i) {
        int32_t thread = 0;
        uint32_t n = 0;
        if (!r.i32(thread) || !r.u32(n) || n > kRuntimeChunkMaxEntries)
            return fail(error, "corrupt RT00 exit handler vector");
        // `n` was limited just above, so a damaged count can allocate no more than 4096 entries
        // before the missing bytes are noticed.
        std::vector<ThreadExitHandler> list(n);
        for (ThreadExitHandler& h : list)
            if (!r.u32(h.function) || !r.u32(h.argument)) return fail(error, "corrupt RT00 exit handler entry");
        // A thread id that appears twice keeps its last list. Overrides with a repeated number
        // behave the same way, and repeated mirror addresses collapse into one.
        d.exitHandlers[thread] = std::move(list);
    }

    uint32_t overrides = 0;
    if (!r.u32(overrides) || overrides > kRuntimeChunkMaxEntries) return fail(error, "corrupt RT00 syscall overrides");
    for (uint32_t i = 0; i < overrides; ++i) {
        int32_t number = 0;
        uint32_t handler = 0;
        if (!r.i32(number) || !r.u32(handler)) return fail(error, "corrupt RT00 syscall override entry");
        d.syscallOverrides[number] = handler;
    }

    uint32_t mirrors = 0;
    if (!r.u32(mirrors) || mirrors > kRuntimeChunkMaxEntries) return fail(error, "corrupt RT00 syscall mirrors");
    for (uint32_t i = 0; i < mirrors; ++i) {
        uint32_t address = 0;
        if (!r.u32(address)) return fail(error, "corrupt RT00 syscall mirror address");
        d.syscallMirrors.insert(address);
    }

    uint32_t blocks = 0;
    // A block takes 9 bytes (4 + 4 + 1), and the whole table must be present before the list is
    // resized. The largest accepted count, 65536, therefore needs 589824 bytes left in the chunk.
    if (!r.u32(d.heapStart) || !r.u32(d.heapHighWater) || !r.u32(d.heapEnd) || !r.u32(d.heapConfiguredBase) ||
        !getFlagByte(r, d.heapSetUp) || !r.u32(blocks) || blocks > kRuntimeChunkMaxHeapBlocks ||
        !r.has(size_t(blocks) * 9))
        return fail(error, "corrupt RT00 guest heap header");
    d.heapBlocks.resize(blocks);
    for (GuestHeapBlock& b : d.heapBlocks) {
        bool used = false;
        if (!r.u32(b.address) || !r.u32(b.size) || !getFlagByte(r, used))
            return fail(error, "corrupt RT00 guest heap block");
        // Back to the heap's sense: a stored 1 gives free = 0.
        b.free = used ? 0 : 1;
    }

    uint32_t modules = 0;
    // An empty overlay name is accepted here; the restore then runs with no active overlay.
    if (!r.u32(d.topFloor) || !r.u32(d.top) || !getLengthText(r, d.overlayName, kRuntimeChunkMaxOverlayName) ||
        !r.u32(modules) || modules > kRuntimeChunkMaxModules)
        return fail(error, "corrupt RT00 overlay/module table");
    d.modules.resize(modules);
    for (LoadedModuleRecord& m : d.modules) {
        bool loaded = false;
        if (!getLengthText(r, m.name, kRuntimeChunkMaxModuleName) || !r.u32(m.baseAddress) || !r.u64(m.size) ||
            !getFlagByte(r, loaded))
            return fail(error, "corrupt RT00 module entry");
        m.flag = loaded ? 1 : 0;
    }
    // Bytes after the module table are left for later versions.
    out = std::move(d);
    return true;
}

// Uses up `d`, and leaves the overlay name alone: the restore copies the name out before this call
// and activates the overlay afterwards. Nothing here can refuse the data, so it must come from a
// successful parse.
void applyRuntimeChunk(PS2Runtime& runtime, RuntimeChunkData&& d) {
    std::memcpy(&runtime.bootContext(), &d.context, kContextSize);
    {
        std::lock_guard<std::mutex> lock(runtime.registryLock());
        // The size is taken before the map is replaced, under the same lock as the replacement, so
        // no other holder of the lock can change it in between. Signed values are used because the
        // difference may be negative.
        const auto before = static_cast<int32_t>(runtime.syscallOverridesLocked().size());
        // Each assignment replaces the whole container, so handlers, overrides and mirrors
        // registered since the save disappear instead of being merged.
        runtime.exitHandlersLocked() = std::move(d.exitHandlers);
        runtime.syscallOverridesLocked() = std::move(d.syscallOverrides);
        runtime.syscallMirrorsLocked() = std::move(d.syscallMirrors);
        const auto after = static_cast<int32_t>(runtime.syscallOverridesLocked().size());
        // The count covers the process and not just this runtime, so it is moved by the difference
        // instead of being set: going from 5 overrides to 3 adds -2.
        processSyscallOverrideCount().fetch_add(after - before);
    }
    GuestHeapState& heap = runtime.heap();
    {
        // The bounds and the block list change under one lock, so a thread that takes it never
        // sees new bounds with old blocks.
        std::lock_guard<std::mutex> lock(heap.heapMutex);
        heap.heapStart = d.heapStart;
        heap.highWater = d.heapHighWater;
        heap.heapEnd = d.heapEnd;
        heap.configuredBase = d.heapConfiguredBase;
        heap.setUp = d.heapSetUp;
        heap.blocks = std::move(d.heapBlocks);
    }
    {
        std::lock_guard<std::mutex> lock(heap.topMutex);
        heap.topFloor = d.topFloor;
        heap.top = d.top;
    }
    // The first module's name is also the game key, so a later save takes its key from this
    // restored list.
    runtime.loadedModules = std::move(d.modules);
}
