/*
 * Takes the place of a renderer beneath the GS core and draws nothing: most calls add their name
 * to one ordered list and copy their arguments into a list for that kind of call. Answers to
 * captures, clears, memory copies and status queries come from log fields that a test sets
 * beforehand. Triangles from both draw entries are also merged into one sequence, so a test need
 * not care how the core grouped them. The helpers at the end compare recorded vertices and state.
 */
#pragma once
// A GSRasterBackend that records every call, for tests of the GS core. The log is
// shared so a test can read it after the core has taken ownership of the backend.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gs/gs_raster_backend.h"

struct RecordedTriangle {
    GSDrawState state;
    GSVertex v[3];
};

struct BackendLog {
    std::vector<std::string> ops; // operation names in call order
    std::vector<GSDrawRecord> primitives;
    struct Batch {
        GSDrawState state;
        // Three for each triangle, so the size is count * 3.
        std::vector<GSVertex> vertices;
        uint32_t count = 0;
    };
    std::vector<Batch> batches;
    std::vector<std::pair<GSTex0, GSTexClut>> cluts;
    std::vector<GSTransferRegs> transfers;
    std::vector<std::vector<uint8_t>> uploads;
    std::vector<uint8_t> syncs;
    std::vector<GSDrawContext> clears;
    // Kept only for comparison: the backend neither owns this memory nor reads or writes it.
    uint8_t* attachedVram = nullptr;
    uint32_t attachedSize = 0;
    // Set by the backend's destructor, and still readable then because the test holds its own
    // reference to the log.
    bool destroyed = false;

    // Answers the backend gives.
    GSTransferStatus status;
    // Set to false to see how the core goes on when a clear is refused.
    bool clearResult = true;
    std::vector<uint8_t> memory; // what copyMemory returns
    GSDisplayImage image;        // what captureDisplay returns

    // Matches the whole name; each comparison adds 0 or 1, and a name that was not logged gives 0.
    size_t count(const std::string& op) const {
        size_t n = 0;
        for (const auto& o : ops) n += o == op;
        return n;
    }
    // Every triangle drawn, by drawPrimitive or by drawTriangleBatch, in order.
    std::vector<RecordedTriangle> triangles() const { return trianglesInOrder; }
    std::vector<RecordedTriangle> trianglesInOrder;
};

class RecordingBackend : public GSRasterBackend {
public:
    // The log must not be null, as the methods use it without a check.
    explicit RecordingBackend(std::shared_ptr<BackendLog> log) : log_(std::move(log)) {}
    ~RecordingBackend() override { log_->destroyed = true; }

    void attachMemory(uint8_t* vram, uint32_t size) override {
        log_->ops.push_back("attachMemory");
        log_->attachedVram = vram;
        log_->attachedSize = size;
    }
    void reset() override { log_->ops.push_back("reset"); }
    void drawPrimitive(const GSDrawRecord& record) override {
        log_->ops.push_back("drawPrimitive");
        log_->primitives.push_back(record);
        // Points, lines and other primitives without exactly three vertices go into primitives
        // alone.
        if (record.vertexCount == 3) {
            RecordedTriangle t{record.state, {record.vertices[0], record.vertices[1], record.vertices[2]}};
            log_->trianglesInOrder.push_back(t);
        }
    }
    void drawTriangleBatch(const GSDrawState& state, const GSVertex* vertices, uint32_t count) override {
        log_->ops.push_back("drawTriangleBatch");
        // Copies the vertices, so the log does not depend on the caller's buffer after the call.
        // The buffer must hold count * 3 entries; widening to size_t keeps that product from
        // wrapping at 32 bits.
        BackendLog::Batch b{state, std::vector<GSVertex>(vertices, vertices + size_t(count) * 3), count};
        log_->batches.push_back(b);
        // Splits the batch in threes: with a count of 2, vertices 0 to 2 and 3 to 5 become two
        // triangles with the same state.
        for (uint32_t i = 0; i < count; ++i)
            log_->trianglesInOrder.push_back(RecordedTriangle{state, {vertices[3 * i], vertices[3 * i + 1], vertices[3 * i + 2]}});
    }
    void loadClut(const GSTex0& tex0, const GSTexClut& texclut) override {
        log_->ops.push_back("loadClut");
        log_->cluts.emplace_back(tex0, texclut);
    }
    void beginTransfer(const GSTransferRegs& regs) override {
        log_->ops.push_back("beginTransfer");
        log_->transfers.push_back(regs);
    }
    void writeTransferData(const void* data, uint32_t bytes) override {
        log_->ops.push_back("writeTransferData");
        const auto* p = static_cast<const uint8_t*>(data);
        // One entry per call, so a test can see how the core cut up its data as well as the bytes.
        log_->uploads.emplace_back(p, p + bytes);
    }
    void flush() override { log_->ops.push_back("flush"); }
    void textureFlush() override { log_->ops.push_back("textureFlush"); }
    void sync(uint8_t reason) override {
        log_->ops.push_back("sync");
        log_->syncs.push_back(reason);
    }
    GSDisplayImage captureDisplay(const GSDisplayState&) override {
        log_->ops.push_back("captureDisplay");
        return log_->image;
    }
    // Only the context is kept; the second argument is not logged.
    bool clearRect(const GSDrawContext& context, uint32_t) override {
        log_->ops.push_back("clearRect");
        log_->clears.push_back(context);
        return log_->clearResult;
    }
    // This and the two pixel calls leave no trace in ops, and the caller's buffer stays as it was.
    uint32_t readTransferData(void*, uint32_t) override { return 0; }
    uint32_t readPixel(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
    void writePixel(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void copyMemory(std::vector<uint8_t>& out) override {
        log_->ops.push_back("copyMemory");
        out = log_->memory;
    }
    // Not entered in ops either, so polling the status does not disturb the recorded order.
    GSTransferStatus transferStatus() override { return log_->status; }

private:
    std::shared_ptr<BackendLog> log_;
};

// Field-by-field comparisons (the records have padding, so no memcmp).
inline bool sameVertex(const GSVertex& a, const GSVertex& b) {
    // Position and colour compare by value, but q, s and t by their bits: a NaN there equals the
    // same NaN, while 0 and -0 differ.
    return a.x == b.x && a.y == b.y && a.z == b.z && a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a &&
           std::memcmp(&a.q, &b.q, 4) == 0 && std::memcmp(&a.s, &b.s, 4) == 0 && std::memcmp(&a.t, &b.t, 4) == 0 &&
           a.u == b.u && a.v == b.v && a.fog == b.fog;
}

inline bool sameContext(const GSDrawContext& a, const GSDrawContext& b) {
    // Here x and y are the two texture registers, not coordinates.
    const GSTex0 &x = a.tex0, &y = b.tex0;
    return a.fbp == b.fbp && a.fbw == b.fbw && a.psm == b.psm && a.fbmsk == b.fbmsk && a.scax0 == b.scax0 &&
           a.scax1 == b.scax1 && a.scay0 == b.scay0 && a.scay1 == b.scay1 && x.tbp0 == y.tbp0 && x.tbw == y.tbw &&
           x.psm == y.psm && x.tw == y.tw && x.th == y.th && x.tcc == y.tcc && x.tfx == y.tfx && x.cbp == y.cbp &&
           x.cpsm == y.cpsm && x.csm == y.csm && x.csa == y.csa && x.cld == y.cld && a.ofx == b.ofx &&
           a.ofy == b.ofy && a.zbp == b.zbp && a.zpsm == b.zpsm && a.zmsk == b.zmsk && a.tex1 == b.tex1 &&
           a.miptbp1 == b.miptbp1 && a.miptbp2 == b.miptbp2 && a.clamp == b.clamp && a.alpha == b.alpha &&
           a.test == b.test && a.fba == b.fba;
}

inline bool samePrim(const GSPrim& a, const GSPrim& b) { return std::memcmp(&a, &b, sizeof(GSPrim)) == 0; }

// A field added to GSDrawState has to be added here as well, or tests will treat states that
// differ in it as equal.
inline bool sameState(const GSDrawState& a, const GSDrawState& b) {
    return sameContext(a.context, b.context) && samePrim(a.prim, b.prim) && a.ta0 == b.ta0 && a.aem == b.aem &&
           a.ta1 == b.ta1 && a.texclut.cbw == b.texclut.cbw && a.texclut.cou == b.texclut.cou &&
           a.texclut.cov == b.texclut.cov && a.pabe == b.pabe && a.scanmsk == b.scanmsk && a.dimx == b.dimx &&
           a.dthe == b.dthe && a.colclamp == b.colclamp && std::memcmp(a.fogcol, b.fogcol, 3) == 0 &&
           a.texWidth == b.texWidth && a.texHeight == b.texHeight && a.bilinear == b.bilinear;
}
