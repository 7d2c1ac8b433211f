// libFuzzer target for the LZ4 block decoders. The first two bytes give the destination
// length, the third how much of it the prefix decoder wants, the rest is the block.
// Neither decoder may touch memory outside its buffers (each is allocated to its exact
// size, so AddressSanitizer sees one byte too far); where liblz4 decodes the block to
// the full length and ours accepts it, both give the same bytes; the prefix decoder must agree
// with the strict one; and the input itself must survive our compressor both ways.
#include <lz4.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "savestate/lz4_block.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const size_t length = size_t(data[0]) | size_t(data[1]) << 8;
    const size_t wanted = length ? data[2] % (length + 1) : 0;
    const size_t blockLength = size - 3;
    // The block in a buffer of its own exact size, so over-reads are caught too.
    std::unique_ptr<uint8_t[]> block(new uint8_t[blockLength ? blockLength : 1]);
    if (blockLength) std::memcpy(block.get(), data + 3, blockLength);

    std::unique_ptr<uint8_t[]> ours(new uint8_t[length ? length : 1]);
    const bool accepted = decompressLz4Block(block.get(), blockLength, ours.get(), length);

    if (blockLength > 0 && length > 0) {
        std::vector<char> theirs(length);
        const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(block.get()), theirs.data(),
                                            static_cast<int>(blockLength), static_cast<int>(length));
        // liblz4 is the looser of the two (it takes an offset of 0, for one), so only
        // blocks both accept are compared.
        if (accepted && got == static_cast<int>(length)) require(std::memcmp(theirs.data(), ours.get(), length) == 0);
    }

    std::unique_ptr<uint8_t[]> front(new uint8_t[wanted ? wanted : 1]);
    const int whole = decompressLz4BlockPrefix(block.get(), blockLength, true, front.get(), wanted, length);
    if (accepted) {
        require(whole == kLz4PrefixDone);
        require(std::memcmp(front.get(), ours.get(), wanted) == 0);
    }
    // A cut block is never worse than "more needed" when the whole block is fine, and
    // what it does produce is the true front.
    const size_t cut = blockLength / 2;
    const int part = decompressLz4BlockPrefix(block.get(), cut, false, front.get(), wanted, length);
    if (accepted) {
        require(part != kLz4PrefixCorrupt);
        if (part == kLz4PrefixDone) require(std::memcmp(front.get(), ours.get(), wanted) == 0);
    }

    std::vector<uint8_t> packed;
    require(compressLz4Block(data, size, packed));
    std::vector<uint8_t> back(size);
    require(decompressLz4Block(packed.data(), packed.size(), back.data(), back.size()));
    require(std::memcmp(back.data(), data, size) == 0);
    require(LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()), reinterpret_cast<char*>(back.data()),
                                static_cast<int>(packed.size()), static_cast<int>(size)) == static_cast<int>(size));
    return 0;
}
