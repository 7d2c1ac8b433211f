// Display state and the readback image the host presents. The frame itself is
// composed by the backend (captureDisplay); this file only gathers the registers and
// keeps the result.

#include <cstring>

#include "gs/gs_core.h"

namespace {

// Produces the picture for the host in two halves. refreshDisplayReadback copies the registers
// under stateMutex_, captures under backendMutex_ and stores the result under readbackMutex_,
// releasing each lock before the next on its normal path so that drawing can continue during the
// capture. copyDisplayReadback and withDisplayReadback then serve the stored image with its rows
// packed, without going back to the backend.
constexpr uint32_t kComposerPitch = 640 * 4;

// The core whose readback callback runs on this thread. readbackMutex is not
// recursive, so a callback that calls back into the readback would deadlock; such
// calls are refused instead.
thread_local const GSCore* readbackCallbackCore = nullptr;

// Restores the previous core rather than null, so a callback of one core may read another core's
// image and still be recognised as running inside the first. The destructor also does this when
// the callback throws.
struct CallbackScope {
    const GSCore* saved;
    explicit CallbackScope(const GSCore* core) : saved(readbackCallbackCore) { readbackCallbackCore = core; }
    ~CallbackScope() { readbackCallbackCore = saved; }
};

// Copies rows of a readback into out as a tight image; false when a row would run past
// either buffer.
bool packRows(const std::vector<uint8_t>& src, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
    const size_t row = size_t(width) * 4;
    // Resized before the bounds are checked, so a false return leaves out partly filled;
    // copyDisplayReadback clears it in that case.
    out.resize(row * height);
    for (uint32_t i = 0; i < height; ++i) {
        // Source rows start 2560 bytes apart whatever the width: row 2 of a 512-pixel image is
        // read at 5120 and written at 4096.
        const size_t from = size_t(i) * kComposerPitch;
        if (from + row > src.size() || size_t(i) * row + row > out.size()) return false;
        std::memcpy(out.data() + size_t(i) * row, src.data() + from, row);
    }
    return true;
}

}  // namespace

bool GSCore::getDisplayState(GSDisplayState& out) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (!backend_ || !privRegs_) return false;
    out = buildDisplayState();
    return true;
}

// Reads regs_, so the caller holds stateMutex_. Without privileged registers it returns a default
// state.
GSDisplayState GSCore::buildDisplayState() const {
    GSDisplayState s;
    if (!privRegs_) return s;
    const GSPrivRegs& p = *privRegs_;
    s.pmode = p[GSPrivRegs::PMODE];
    s.smode2 = p[GSPrivRegs::SMODE2];
    s.dispfb1 = p[GSPrivRegs::DISPFB1];
    s.display1 = p[GSPrivRegs::DISPLAY1];
    s.dispfb2 = p[GSPrivRegs::DISPFB2];
    s.display2 = p[GSPrivRegs::DISPLAY2];
    s.bgcolor = p[GSPrivRegs::BGCOLOR];
    s.vsyncCount = p[GSPrivRegs::VBLANK_COUNT];
    for (int i = 0; i < 2; ++i) {
        const GSDrawContext& c = regs_.contexts[i];
        (i == 0 ? s.frame1 : s.frame2) = GSDisplayFrame{c.fbp, c.fbw, c.psm, c.fbmsk};
    }
    s.preferredSource = regs_.preferredSource;
    s.preferredDestFbp = regs_.preferredDestFbp;
    s.hasPreferredSource = regs_.hasPreferredSource ? 1 : 0;
    return s;
}

void GSCore::refreshDisplayReadback() {
    if (readbackCallbackCore == this) return;
    GSDisplayState state;
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        if (!backend_ || !privRegs_) {
            // Taken inside stateMutex_, which is the permitted order. The stored picture is
            // dropped so that readers fail instead of showing an old frame.
            std::lock_guard<std::mutex> rb(readbackMutex_);
            readback_.pixels.clear();
            readback_.width = 0;
            readback_.height = 0;
            readback_.valid = false;
            return;
        }
        state = buildDisplayState();
    }
    // The capture works from the copied state, so register writes made from here on do not affect
    // this picture's display settings.
    GSDisplayImage image;
    {
        // The backend pointer changes only under both stateMutex and backendMutex, so
        // holding backendMutex alone keeps it alive here.
        std::lock_guard<std::mutex> lock(backendMutex_);
        // Tested again because stateMutex_ was released in between and the backend may have been
        // swapped.
        if (!backend_) return;
        backend_->flush();
        backend_->sync(GS_SYNC_DISPLAY);
        image = backend_->captureDisplay(state);
    }
    bool valid;
    {
        std::lock_guard<std::mutex> rb(readbackMutex_);
        readback_.pixels = std::move(image.pixels);
        readback_.width = image.width;
        readback_.height = image.height;
        readback_.displayFbp = image.displayFbp;
        readback_.sourceFbp = image.sourceFbp;
        readback_.preferred = image.preferred != 0;
        // Tests the stored vector because image.pixels has just been moved from; the plain fields
        // of image stay usable for the history entry below.
        readback_.valid = !readback_.pixels.empty() && image.width != 0 && image.height != 0;
        valid = readback_.valid;
    }
    // The result is carried out in a local so that stateMutex_ is taken only after readbackMutex_
    // is released; nesting them this way round would invert the lock order and could deadlock.
    if (valid) {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        if (historyCapturing()) {
            GSHistoryEntry e = makeHistoryEntry(GS_HISTORY_PRESENT);
            e.displayFbp = image.displayFbp;
            e.sourceFbp = image.sourceFbp;
            e.width = image.width;
            e.height = image.height;
            e.preferred = image.preferred ? 1 : 0;
            pushHistory(e);
        }
    }
}

bool GSCore::copyDisplayReadback(std::vector<uint8_t>& out, uint32_t& width, uint32_t& height,
                                 uint32_t* displayFbp, uint32_t* sourceFbp, bool* preferred) {
    // Clears every output the caller passed, so no failure leaves old sizes or pixels behind.
    auto fail = [&] {
        out.clear();
        width = height = 0;
        if (displayFbp) *displayFbp = 0;
        if (sourceFbp) *sourceFbp = 0;
        if (preferred) *preferred = false;
        return false;
    };
    if (readbackCallbackCore == this) return fail();
    std::lock_guard<std::mutex> rb(readbackMutex_);
    const Readback& r = readback_;
    if (!r.valid || r.pixels.empty()) return fail();
    width = r.width;
    height = r.height;
    if (displayFbp) *displayFbp = r.displayFbp;
    if (sourceFbp) *sourceFbp = r.sourceFbp;
    if (preferred) *preferred = r.preferred;
    const size_t tight = size_t(width) * height * 4;
    if (width == 0 || height == 0) {
        out.clear();
        return true;
    }
    // An exact size match means the rows are already packed. A 512x448 image needs 917504 bytes;
    // stored with 2560-byte rows it has 1146880 and goes through packRows.
    if (r.pixels.size() == tight) {
        out = r.pixels;
        return true;
    }
    if (!packRows(r.pixels, width, height, out)) return fail();
    return true;
}

// Lends the pixels instead of copying them. The pointer is good only during the callback, because
// readbackMutex_ is held just that long, and a slow callback delays the next refresh from storing
// its image. scratch is touched only when rows need packing.
bool GSCore::withDisplayReadback(std::vector<uint8_t>& scratch, const ReadbackCallback& callback) {
    if (readbackCallbackCore == this) return false;
    std::lock_guard<std::mutex> rb(readbackMutex_);
    const Readback& r = readback_;
    if (!r.valid || r.pixels.empty() || r.width == 0 || r.height == 0) return false;
    const uint8_t* pixels = r.pixels.data();
    if (r.pixels.size() != size_t(r.width) * r.height * 4) {
        if (!packRows(r.pixels, r.width, r.height, scratch)) return false;
        pixels = scratch.data();
    }
    if (callback) {
        CallbackScope scope(this);
        callback(pixels, r.width, r.height, r.displayFbp, r.sourceFbp, r.preferred);
    }
    return true;
}
