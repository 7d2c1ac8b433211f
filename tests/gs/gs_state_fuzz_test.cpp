// The GSFS reader against a generated corpus: blobs from every kind of backend and
// moment of a frame, damaged in many small ways by a fixed-seed generator. Under the
// sanitizer build this is the reader's fuzz run. Every input must either be refused
// with the core and backend exactly as they were, or be accepted into a state whose
// own blob reads back to itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/gs/gs_state_rig.h"

namespace {

using namespace gsstate_test;

class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(next() % n) : 0; }

private:
    uint64_t s_;
};

std::vector<std::vector<uint8_t>> seedBlobs() {
    std::vector<std::vector<uint8_t>> seeds;
    {
        StateRig rig(BackendKind::Cpu);
        seeds.push_back(rig.save()); // just after reset
        sceneFirstHalf(rig);
        seeds.push_back(rig.save()); // mid-frame, upload carrying two bytes
    }
    {
        // A local-to-host transfer half read: the chunk carries readback bytes.
        StateRig rig(BackendKind::Cpu);
        GifPacketBuilder b;
        upload(b, 0x400, 1, GSPsm::PSMCT32, 8, 8, pattern(8 * 8 * 4, 5));
        b.packed(4, {GSDesc::AD});
        b.ad(BITBLTBUF, 0x400 | uint64_t(1) << 16);
        b.ad(TRXPOS, 0);
        b.ad(TRXREG, 8 | uint64_t(8) << 32);
        b.ad(TRXDIR, 1);
        rig.send(b);
        uint8_t part[40];
        rig.cpu->readTransferData(part, sizeof(part));
        seeds.push_back(rig.save());
    }
    {
        StateRig rig(BackendKind::Recording);
        sceneFirstHalf(rig);
        seeds.push_back(rig.save()); // no backend chunk
    }
    return seeds;
}

constexpr uint32_t kInteresting32[] = {0,          1,          2,          5,          6,          7,
                                       8,          0x7F,       0x80,       0xFF,       0x100,      0xFFFF,
                                       0x10000,    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 4u << 20,
                                       64u << 20,  0x3F800000, 0x7FC00000, 0x45800000};

void mutate(std::vector<uint8_t>& b, Rng& rng) {
    const uint32_t rounds = 1 + rng.below(4);
    for (uint32_t i = 0; i < rounds; ++i) {
        const size_t size = b.size();
        switch (rng.below(8)) {
        case 0: // flip a bit
            if (size) b[rng.below(static_cast<uint32_t>(size))] ^= static_cast<uint8_t>(1u << rng.below(8));
            break;
        case 1: // a byte to a boundary value
            if (size) b[rng.below(static_cast<uint32_t>(size))] = static_cast<uint8_t>(kInteresting32[rng.below(11)]);
            break;
        case 2: { // a 32-bit field to a boundary value, often on a length
            if (size < 4) break;
            const size_t at = rng.below(3) == 0 ? 592 : rng.below(static_cast<uint32_t>(size - 3));
            if (at + 4 > size) break;
            const uint32_t v = kInteresting32[rng.below(sizeof(kInteresting32) / 4)] + rng.below(3) - 1;
            for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
            break;
        }
        case 3: // cut
            b.resize(rng.below(static_cast<uint32_t>(size + 1)));
            break;
        case 4: { // append
            const uint32_t n = 1 + rng.below(64);
            for (uint32_t k = 0; k < n; ++k) b.push_back(static_cast<uint8_t>(rng.next()));
            break;
        }
        case 5: { // insert or delete a few bytes inside
            if (!size) break;
            const size_t at = rng.below(static_cast<uint32_t>(size));
            if (rng.below(2)) b.insert(b.begin() + at, 1 + rng.below(8), static_cast<uint8_t>(rng.next()));
            else b.erase(b.begin() + at, b.begin() + std::min(size, at + 1 + rng.below(8)));
            break;
        }
        case 6: // a random byte inside the nested chunk
            if (size > 596) b[596 + rng.below(static_cast<uint32_t>(size - 596))] = static_cast<uint8_t>(rng.next());
            break;
        default: { // make the length field agree with what follows
            if (size < 596) break;
            const uint32_t l = static_cast<uint32_t>(size - 596);
            for (int k = 0; k < 4; ++k) b[592 + k] = static_cast<uint8_t>(l >> (8 * k));
            if (rng.below(2)) b[591] = static_cast<uint8_t>(rng.next());
            break;
        }
        }
    }
}

TEST(GSStateFuzz, GeneratedCorpusIsRefusedCleanlyOrReadsBackToItself) {
    const std::vector<std::vector<uint8_t>> seeds = seedBlobs();
    for (BackendKind kind : {BackendKind::Cpu, BackendKind::Vulkan, BackendKind::Recording}) {
        StateRig target(kind);
        std::vector<uint8_t> current = target.save();
        Rng rng(0x9E3779B97F4A7C15ull + static_cast<uint64_t>(kind));
        uint32_t accepted = 0;
        for (uint32_t i = 0; i < 6000; ++i) {
            std::vector<uint8_t> blob = seeds[i % seeds.size()];
            mutate(blob, rng);
            size_t offset = 0;
            if (!target.core->loadState(blob.data(), blob.size(), offset)) {
                ASSERT_EQ(offset, 0u) << i;
                ASSERT_EQ(target.save(), current) << i;
                continue;
            }
            ++accepted;
            ASSERT_LE(offset, blob.size()) << i;
            current = target.save();
            size_t again = 0;
            ASSERT_TRUE(target.core->loadState(current.data(), current.size(), again)) << i;
            ASSERT_EQ(again, current.size()) << i;
            ASSERT_EQ(target.save(), current) << i;
        }
        // The generator must reach the paths past the checks, not only the refusals.
        EXPECT_GT(accepted, 100u);
    }
}

TEST(GSStateFuzz, SeedsLoadUnchanged) {
    for (const std::vector<uint8_t>& seed : seedBlobs()) {
        const bool hasChunk = seed[591] != 0;
        StateRig target(hasChunk ? BackendKind::Cpu : BackendKind::Recording);
        ASSERT_TRUE(target.load(seed));
        EXPECT_EQ(target.save(), seed);
    }
}

}  // namespace
