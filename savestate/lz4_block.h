#pragma once
// LZ4 block codec for save-state payloads: the plain block format (token, literals,
// 16-bit offset, match length) that any standard LZ4 block decoder reads.
//
// The compressor is a single pass whose decisions are fixed, so the same input always
// gives the same bytes: a 16384-entry table of input positions hashed by
// (x * 0x9E3779B1) >> 18, one probe per position, skip acceleration over misses,
// backward extension of a found match, and no match within the last five bytes.
//
// Neither decoder ever writes past the destination it was given, reads before the
// start of the output or reads past the block.

#include <cstddef>
#include <cstdint>
#include <vector>

// The largest input the compressor accepts (and the largest save-state payload).
inline constexpr size_t kLz4MaxInputSize = 0x10000000;

// Appends an LZ4 length extension: 255 while more than 254 remains, then the rest
// (so 255 is written as 255, 0).
void appendLz4LengthBytes(std::vector<uint8_t>& out, size_t n);

// Clears `output` and writes one block for input[0, n). n = 0 succeeds with an empty
// block; a null input or n above kLz4MaxInputSize fails.
bool compressLz4Block(const uint8_t* input, size_t n, std::vector<uint8_t>& output);

// Decodes the whole block into exactly destinationLength bytes. Fails on any
// malformed sequence, an offset of 0 or before the output, lengths past the block or
// the destination, and a result shorter than destinationLength. A block may end after
// a match as well as after literals. An empty destination needs an empty block.
bool decompressLz4Block(const uint8_t* block, size_t blockLength, uint8_t* destination,
                        size_t destinationLength);

enum Lz4PrefixResult : int {
    kLz4PrefixDone = 0,        // `wanted` bytes were produced
    kLz4PrefixNeedMore = 1,    // the block bytes given ran out first
    kLz4PrefixCorrupt = 2,     // the block is malformed (or ran out although final)
};

// Decodes from the start of a block until `wanted` bytes are produced, writing only
// destination[0, wanted). destinationCapacity is the decoded size of the whole block:
// lengths are checked against it exactly as the strict decoder checks them against its
// destination, so a long run that straddles `wanted` is accepted. `final` says the bytes
// given are the whole block, so running out is corruption rather than a short prefix.
int decompressLz4BlockPrefix(const uint8_t* block, size_t blockLength, bool final, uint8_t* destination,
                             size_t wanted, size_t destinationCapacity);
