#pragma once
// Cores on full 4 MiB memories with a software or stand-in Vulkan backend, and a scene
// that leaves a frame half done (pending vertices, a loaded CLUT, a texture cached and
// then overwritten, an upload cut in the middle of a pixel), for the save-state tests.

#include <cstring>
#include <memory>
#include <vector>

#include "gs/cpu/gs_cpu_backend.h"
#include "gs/gs_core.h"
#include "gs/gs_state.h"
#include "tests/gs/gif_packet_builder.h"
#include "tests/gs/vulkan_backend_double.h"

namespace gsstate_test {

using namespace GSReg;

enum class BackendKind { Cpu, Vulkan, VulkanWithoutImpl, Recording };

struct StateRig {
    GSPrivRegs priv;
    std::vector<uint8_t> vram = std::vector<uint8_t>(kGSMemorySize);
    std::unique_ptr<GSCore> core = std::make_unique<GSCore>();
    GSCpuBackend* cpu = nullptr;            // the software backend doing the work, if any
    gstest::GSVulkanBackend* vulkan = nullptr;
    std::shared_ptr<BackendLog> log = std::make_shared<BackendLog>();

    explicit StateRig(BackendKind kind = BackendKind::Cpu) {
        switch (kind) {
        case BackendKind::Cpu: {
            auto b = std::make_unique<GSCpuBackend>();
            cpu = b.get();
            core->setBackend(std::move(b));
            break;
        }
        case BackendKind::Vulkan:
        case BackendKind::VulkanWithoutImpl: {
            auto b = std::make_unique<gstest::GSVulkanBackend>(kind == BackendKind::Vulkan);
            vulkan = b.get();
            cpu = b->inner();
            core->setBackend(std::move(b));
            break;
        }
        case BackendKind::Recording: core->setBackend(std::make_unique<RecordingBackend>(log)); break;
        }
        core->attachMemory(vram.data(), static_cast<uint32_t>(vram.size()), &priv);
    }

    void send(const GifPacketBuilder& b) {
        core->processGifPacket(b.bytes.data(), static_cast<uint32_t>(b.bytes.size()));
    }
    void reg(uint8_t address, uint64_t value) { core->writeRegisterLocked(address, value); }
    std::vector<uint8_t> save() {
        std::vector<uint8_t> out;
        core->saveState(out);
        return out;
    }
    bool load(const std::vector<uint8_t>& blob) {
        size_t offset = 0;
        return core->loadState(blob.data(), blob.size(), offset);
    }
};

inline uint64_t tex0Value(uint32_t tbp0, uint32_t tbw, uint32_t psm, uint32_t tw, uint32_t th, uint32_t tcc,
                          uint32_t tfx, uint32_t cbp, uint32_t cpsm, uint32_t csm, uint32_t csa, uint32_t cld) {
    return uint64_t(tbp0) | uint64_t(tbw) << 14 | uint64_t(psm) << 20 | uint64_t(tw) << 26 | uint64_t(th) << 30 |
           uint64_t(tcc) << 34 | uint64_t(tfx) << 35 | uint64_t(cbp) << 37 | uint64_t(cpsm) << 51 |
           uint64_t(csm) << 55 | uint64_t(csa) << 56 | uint64_t(cld) << 61;
}

// A host-to-local upload of w x h pixels of psm to block dbp (width dbw), with data.
inline void upload(GifPacketBuilder& b, uint32_t dbp, uint32_t dbw, uint32_t psm, uint32_t w, uint32_t h,
                   const std::vector<uint8_t>& data) {
    b.packed(4, {GSDesc::AD});
    b.ad(BITBLTBUF, uint64_t(dbp) << 32 | uint64_t(dbw) << 48 | uint64_t(psm) << 56);
    b.ad(TRXPOS, 0);
    b.ad(TRXREG, uint64_t(w) | uint64_t(h) << 32);
    b.ad(TRXDIR, 0);
    GifTagFields image;
    image.flg = 2;
    image.nloop = static_cast<uint32_t>((data.size() + 15) / 16);
    b.tag(image);
    std::vector<uint8_t> padded = data;
    padded.resize(size_t(image.nloop) * 16);
    b.bytes.insert(b.bytes.end(), padded.begin(), padded.end());
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 17 + (i >> 5)) & 0xFF);
    return v;
}

// Constants of the scene.
inline constexpr uint32_t kClutBlock = 0x3000;  // 256 colours, PSMCT32, width 1 (64 px)
inline constexpr uint32_t kTextureBlock = 0x2000; // 64 x 64 PSMT8, width 1

// A textured triangle (FST) at pixel (x0, y0) of context 1 covering the whole texture.
inline void texturedTriangle(GifPacketBuilder& b, uint32_t x0, uint32_t y0) {
    b.packed(7, {GSDesc::AD});
    b.ad(PRIM, GS_PRIM_TRIANGLE | 1 << 4 | 1 << 8);
    b.ad(UV, 0);
    b.ad(XYZ2, xyz2Value(0x100 + 16 * x0, 0x200 + 16 * y0, 0));
    b.ad(UV, 64 << 4);
    b.ad(XYZ2, xyz2Value(0x100 + 16 * (x0 + 64), 0x200 + 16 * y0, 0));
    b.ad(UV, uint64_t(64 << 4) << 16);
    b.ad(XYZ2, xyz2Value(0x100 + 16 * x0, 0x200 + 16 * (y0 + 64), 0));
}

// The first half of a frame: everything a state must carry mid-frame.
inline void sceneFirstHalf(StateRig& rig) {
    GifPacketBuilder b;
    b.packed(22, {GSDesc::AD});
    b.ad(FRAME_1, 0 | uint64_t(10) << 16 | uint64_t(0) << 24 | uint64_t(0x00FF0000) << 32);
    b.ad(FRAME_2, 0x40 | uint64_t(4) << 16 | uint64_t(2) << 24);
    b.ad(ZBUF_1, 0x96 | uint64_t(1) << 24 | uint64_t(1) << 32);
    b.ad(ZBUF_2, 0x70 | uint64_t(2) << 24);
    b.ad(SCISSOR_1, 0 | uint64_t(639) << 16 | uint64_t(0) << 32 | uint64_t(447) << 48);
    b.ad(SCISSOR_2, 5 | uint64_t(300) << 16 | uint64_t(7) << 32 | uint64_t(200) << 48);
    b.ad(XYOFFSET_1, 0x100 | uint64_t(0x200) << 32);
    b.ad(XYOFFSET_2, 0x8000 | uint64_t(0x8010) << 32);
    b.ad(TEST_1, 0x5000D);
    b.ad(TEST_2, 0x3);
    b.ad(ALPHA_1, 0x44 | uint64_t(0x80) << 32);
    b.ad(ALPHA_2, 0x64 | uint64_t(0x60) << 32);
    b.ad(TEX1_2, 0x60);
    b.ad(CLAMP_2, 0x1234567);
    b.ad(MIPTBP1_2, 0xABCDEF);
    b.ad(FBA_2, 1);
    b.ad(TEXA, 0x10 | uint64_t(1) << 15 | uint64_t(0x70) << 32);
    b.ad(TEXCLUT, 3 | uint64_t(5) << 6 | uint64_t(9) << 12);
    b.ad(FOGCOL, 0x102030);
    b.ad(SCANMSK, 2);
    b.ad(DIMX, 0x1234);
    b.ad(COLCLAMP, 1);
    rig.send(b);

    // A palette and a paletted texture, then the CLUT load and a textured sprite that
    // fills the texture cache.
    GifPacketBuilder t;
    upload(t, kClutBlock, 1, GSPsm::PSMCT32, 16, 16, pattern(16 * 16 * 4, 1));
    upload(t, kTextureBlock, 1, GSPsm::PSMT8, 64, 64, pattern(64 * 64, 2));
    t.packed(6, {GSDesc::AD});
    t.ad(TEXFLUSH, 0);
    t.ad(TEX0_1, tex0Value(kTextureBlock, 1, GSPsm::PSMT8, 6, 6, 1, 1, kClutBlock, 0, 0, 0, 1));
    t.ad(PRIM, GS_PRIM_SPRITE | 1 << 4 | 1 << 8); // TME, FST
    t.ad(UV, 0);
    t.ad(XYZ2, xyz2Value(0x100 + 16 * 8, 0x200 + 16 * 8, 0));
    t.ad(UV, (64 << 4) | uint64_t(64 << 4) << 16);
    t.packed(1, {GSDesc::AD});
    t.ad(XYZ2, xyz2Value(0x100 + 16 * 72, 0x200 + 16 * 72, 0));
    texturedTriangle(t, 100, 0);
    rig.send(t);

    // New texels over the cached texture, with no TEXFLUSH yet.
    GifPacketBuilder o;
    upload(o, kTextureBlock, 1, GSPsm::PSMT8, 64, 64, pattern(64 * 64, 3));
    // An upload cut in the middle of a pixel: 8 bytes of a 4 x 4 PSMCT24 rectangle.
    o.packed(5, {GSDesc::AD});
    o.ad(BITBLTBUF, uint64_t(0x1000) << 32 | uint64_t(1) << 48 | uint64_t(GSPsm::PSMCT24) << 56);
    o.ad(TRXPOS, uint64_t(3) << 32 | uint64_t(2) << 48);
    o.ad(TRXREG, 4 | uint64_t(4) << 32);
    o.ad(TRXDIR, 0);
    o.ad(HWREG, 0x8877665544332211ull);
    // Two vertices of a Gouraud triangle, waiting for the third.
    o.packed(6, {GSDesc::AD});
    o.ad(PRIM, GS_PRIM_TRIANGLE | 1 << 3);
    o.ad(RGBAQ, 0x80402010 | uint64_t(0x3F800000) << 32);
    o.ad(XYZ2, xyz2Value(0x100 + 16 * 10, 0x200 + 16 * 100, 0x1234));
    o.ad(RGBAQ, 0x10FF2080 | uint64_t(0x3F000000) << 32);
    o.ad(ST, 0x3F000000 | uint64_t(0x3E800000) << 32);
    o.ad(XYZ2, xyz2Value(0x100 + 16 * 200, 0x200 + 16 * 120, 0x5678));
    rig.send(o);
}

// The rest of the frame: the upload completes, TEXFLUSH, the triangle and another
// textured sprite.
inline void sceneSecondHalf(StateRig& rig, bool textureFlush = true) {
    GifPacketBuilder b;
    b.packed(5, {GSDesc::AD});
    b.ad(HWREG, 0x1111111111111111ull * 0xA);
    b.ad(HWREG, 0x0123456789ABCDEFull);
    b.ad(HWREG, 0xFEDCBA9876543210ull);
    b.ad(HWREG, 0x5555AAAA5555AAAAull);
    b.ad(HWREG, 0x0F0F0F0F0F0F0F0Full);
    if (textureFlush) {
        b.packed(1, {GSDesc::AD});
        b.ad(TEXFLUSH, 0);
    }
    b.packed(2, {GSDesc::AD});
    b.ad(RGBAQ, 0xFF00FF00 | uint64_t(0x3F800000) << 32);
    b.ad(XYZ2, xyz2Value(0x100 + 16 * 50, 0x200 + 16 * 300, 0x9ABC));
    b.packed(5, {GSDesc::AD});
    b.ad(PRIM, GS_PRIM_SPRITE | 1 << 4 | 1 << 8);
    b.ad(UV, 0);
    b.ad(XYZ2, xyz2Value(0x100 + 16 * 300, 0x200 + 16 * 8, 0));
    b.ad(UV, (64 << 4) | uint64_t(64 << 4) << 16);
    b.ad(XYZ2, xyz2Value(0x100 + 16 * 364, 0x200 + 16 * 72, 0));
    texturedTriangle(b, 400, 0);
    rig.send(b);
}

}  // namespace gsstate_test
