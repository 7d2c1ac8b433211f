#pragma once
// The header's fields in file order, once for the writer and the reader: the visitor is
// a ByteWriter (over a const header) or a ByteReader (filling one). The CRC-32 at byte
// 188 is not visited; it covers exactly the bytes visited here.

#include "savestate/save_state_file.h"

template <typename Header, typename Stream>
void visitSaveStateHeaderFields(Header& h, Stream& s) {
    s.bytes(h.magic, sizeof(h.magic));
    s.u32(h.version);
    s.u32(h.flags);
    s.bytes(h.gameKey, sizeof(h.gameKey));
    s.u32(h.elfEntry);
    s.u32(h.reserved);
    s.bytes(h.overlayName, sizeof(h.overlayName));
    s.u64(h.created);
    s.u64(h.rawSize);
    s.u64(h.storedSize);
    s.u64(h.payloadHash);
    s.u32(h.chunkCount);
}
