/*
 * Loads 32-bit little-endian MIPS ELF modules into IOP RAM. The image bytes come from a host file
 * or from EE memory; parseIrxElf then chooses an address, copies segments or sections there and
 * has applyIrxRelocations patch the copied words, so the copy must come before the relocation.
 * Placement depends on the ranges the caller reports as occupied, the arena cursor it passes in
 * and the blocks in the IOP heap. Nothing is remembered here between calls: the outcome is
 * returned in IrxLoadInfo, including the cursor after the placed image. The module's name and
 * argument block are built separately.
 */
#include "iop/machine/irx_loader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "iop/host/iop_host.h"
#include "iop/machine/iop_memory.h"

namespace qorv::iop::detail {

namespace {

constexpr uint32_t kRam = IopMemory::kRamSize;
constexpr uint16_t kEtExec = 2;
// Types from 0x70000000 up lie in ELF's processor-specific range.
constexpr uint32_t kPtLoad = 1, kPtMipsRegInfo = 0x70000000, kPtIrxInfo = 0x70000080;
constexpr uint32_t kShtSymtab = 2, kShtRela = 4, kShtNobits = 8, kShtRel = 9, kShtMipsRegInfo = 0x70000006;
constexpr uint32_t kShfAlloc = 2;

// Values are assembled byte by byte, so neither the alignment of the image nor the host's byte
// order matters.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

// [offset, offset + length) lies inside an image of `size` bytes.
bool inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// The members follow the order of the ELF32 program header, because parseIrxElf fills them by
// position.
struct ProgramHeader {
    uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

// The general write is used only when the RAM write refuses the address.
void writeWord(IopMemory& m, uint32_t p, uint32_t v) {
    if (!m.ramWrite32(p, v)) m.write32(p, v);
}

}  // namespace

// Patches words that are already in IOP RAM. A refused entry or section makes the result false,
// but the remaining ones are still applied, so false can mean a partly relocated module.
bool applyIrxRelocations(std::span<const IrxSection> sections, std::span<const uint8_t> image, uint32_t bias,
                         uint32_t base, bool isIrx, IopMemory& memory) {
    // HI16 entries wait for the next LO16 of their symbol, which completes all of them in
    // the order they came. They are chained per symbol so that a LO16 visits only its own,
    // and the chains live for the whole call: a LO16 may pair with a HI16 of an earlier
    // relocation section.
    constexpr uint32_t kEnd = UINT32_MAX;
    // `next` is an index into `pending`, not a pointer, because the vector may move its elements
    // as it grows.
    struct PendingHi16 {
        uint32_t place, symbolValue, next;
    };
    // `first` keeps the original order for the walk, and `last` lets a new entry be appended
    // without one.
    struct Chain {
        uint32_t first, last;
    };
    std::vector<PendingHi16> pending;
    std::unordered_map<uint32_t, Chain> chains;
    bool ok = true;
    const uint64_t size = image.size();
    // Sound relocation sections do not overlap, so they hold no more entries in all than
    // the image has room for; headers of a damaged image that name the same entries again
    // are refused past that, which keeps the work bounded by the image's size.
    uint64_t entriesLeft = size / 8;
    for (const IrxSection& rs : sections) {
        if (rs.type != kShtRel && rs.type != kShtRela) continue;
        // `info` names the section the entries apply to and `link` their symbol table. A bad
        // `info` skips the section, while a bad `link` only leaves symbolCount at 0.
        if (rs.info >= sections.size()) continue;
        const IrxSection& target = sections[rs.info];
        const uint8_t* symbols = nullptr;
        uint64_t symbolCount = 0, symbolSize = 0;
        if (rs.link < sections.size()) {
            const IrxSection& st = sections[rs.link];
            // An ELF32 symbol takes 16 bytes; a smaller entry size would let the reads below run
            // past the table.
            if (st.type == kShtSymtab && st.entsize >= 16 && inside(st.offset, st.size, size)) {
                symbols = image.data() + st.offset;
                symbolSize = st.entsize;
                symbolCount = st.size / st.entsize;
            }
        }
        const bool rela = rs.type == kShtRela;
        // Raising the entry size to the minimum avoids a division by zero when the header gives 0.
        // A larger size is kept as the stride.
        const uint64_t entrySize = std::max<uint64_t>(rs.entsize, rela ? 12 : 8);
        if (!inside(rs.offset, rs.size, size) || rs.size < entrySize) continue;
        const uint64_t count = rs.size / entrySize;
        // A section over the budget is skipped whole, not applied in part.
        if (count > entriesLeft) {
            ok = false;
            continue;
        }
        entriesLeft -= count;
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* e = image.data() + rs.offset + i * entrySize;
            const uint32_t offset = le32(e), info = le32(e + 4);
            const uint32_t addend = rela ? le32(e + 8) : 0;
            const uint32_t type = info & 0xFF, symbolIndex = info >> 8;
            // In an IRX, symbol 0 or an index outside the table means the module base itself;
            // otherwise such an entry has the value 0.
            uint32_t s = isIrx ? base : 0;
            if (symbolIndex < symbolCount && (!isIrx || symbolIndex != 0)) {
                const uint8_t* sym = symbols + symbolIndex * symbolSize;
                // Offset 4 holds the symbol's value and offset 14 its section index. Index 0 marks
                // an undefined symbol, which doesn't move with the module and gets no bias.
                s = le32(sym + 4) + (le16(sym + 14) != 0 ? bias : 0);
            }
            const uint64_t place = isIrx ? uint64_t{offset} + base : uint64_t{offset} + bias + target.addr;
            // The section address may have wrapped with the bias; fold to 32 bits first.
            const uint64_t p64 = isIrx ? place : static_cast<uint32_t>(place);
            // All four bytes must lie in RAM, so kRam - 4 is the last address accepted. The sum
            // for an IRX isn't folded, so an offset that runs past 32 bits is refused here instead
            // of wrapping to a low address.
            if (p64 > 0xFFFFFFFFull || p64 + 3 >= kRam) {
                ok = false;
                continue;
            }
            const uint32_t p = static_cast<uint32_t>(p64);
            const uint32_t o = readIopWord(memory, p);
            // REL entries keep the addend in the word being patched, RELA entries carry it
            // themselves.
            const uint32_t a = rela ? addend : o;
            switch (type) {
                case 0: break;
                case 1: writeWord(memory, p, (o & 0xFFFF0000u) | ((s + a) & 0xFFFF)); break;
                case 2:
                case 3: writeWord(memory, p, s + a); break;
                // The jump field counts words, so it is scaled to bytes for the sum and back, with
                // the opcode bits kept. For 0x0C000040 and a symbol at 0x10000, 0x100 + 0x10000 =
                // 0x10100, which gives 0x0C004040.
                case 4: writeWord(memory, p, (o & 0xFC000000u) | (((s + ((o & 0x3FFFFFFu) << 2)) >> 2) & 0x3FFFFFFu)); break;
                // Nothing is written yet, because the upper half depends on the carry from a low
                // half that comes later.
                case 5: {
                    // The entries are bounded by the image's size, so an index never reaches kEnd.
                    const auto index = static_cast<uint32_t>(pending.size());
                    pending.push_back({p, s, kEnd});
                    const auto [chain, fresh] = chains.try_emplace(symbolIndex, Chain{index, index});
                    if (!fresh) {
                        pending[chain->second.last].next = index;
                        chain->second.last = index;
                    }
                    break;
                }
                case 6: {
                    // Sign-extended, since the instruction using the low half adds it as a signed
                    // number.
                    const int64_t lo = static_cast<int16_t>(o & 0xFFFF);
                    if (const auto chain = chains.find(symbolIndex); chain != chains.end()) {
                        for (uint32_t i = chain->second.first; i != kEnd; i = pending[i].next) {
                            const PendingHi16& hi = pending[i];
                            const uint32_t w = readIopWord(memory, hi.place);
                            // Adding 0x8000 makes up for a negative low half. With an upper half
                            // of 1, a low half of 0x9000 (-0x7000) and a symbol at 0x20000, the
                            // sum is 0x31000 and the new upper half 3; 0x30000 - 0x7000 is the
                            // wanted 0x29000.
                            const int64_t full = int64_t{w & 0xFFFF} * 65536 + hi.symbolValue + 0x8000 + lo;
                            const auto high = static_cast<uint32_t>((full >> 16) & 0xFFFF);
                            writeWord(memory, hi.place, (w & 0xFFFF0000u) | high);
                        }
                        // A further LO16 of this symbol finds no chain and patches just its own
                        // word. `pending` can be emptied only when no chain is left, as the others
                        // still hold indices into it.
                        chains.erase(chain);
                        if (chains.empty()) pending.clear();
                    }
                    writeWord(memory, p, (o & 0xFFFF0000u) | ((s + (o & 0xFFFF)) & 0xFFFF));
                    break;
                }
                default: ok = false; break;
            }
        }
    }
    return ok;
}

// `status` becomes kIrxLoaded only at the very end; earlier returns set an error text or another
// status. Checks made before placement return the arena cursor unchanged, and so does an
// executable that keeps its linked address.
IrxLoadInfo parseIrxElf(std::span<const uint8_t> image, IopMemory& memory, uint32_t arenaCursor,
                        std::span<const IopRange> occupied) {
    IrxLoadInfo info;
    info.nextArenaCursor = arenaCursor;
    const uint64_t size = image.size();
    const uint8_t* d = image.data();
    // Every header field read below lies within these 52 bytes.
    if (size < 52) {
        info.error = "image shorter than an ELF header";
        return info;
    }
    // Requires the ELF magic, class 1 (32-bit), data encoding 1 (little-endian) and machine 8
    // (MIPS).
    if (d[0] != 0x7F || d[1] != 'E' || d[2] != 'L' || d[3] != 'F' || d[4] != 1 || d[5] != d[4] || le16(d + 18) != 8 ||
        le16(d + 40) < 52) {
        info.status = kIrxNotMips;
        return info;
    }
    const uint16_t type = le16(d + 16);
    const uint32_t entry = le32(d + 24), phoff = le32(d + 28), shoff = le32(d + 32);
    const uint16_t phentsize = le16(d + 42), phnum = le16(d + 44), shentsize = le16(d + 46), shnum = le16(d + 48);

    std::vector<ProgramHeader> phs;
    // A table that is absent or doesn't fit the image leaves its list empty and doesn't fail the
    // load. The file's entry size is the stride, so longer entries are read by their first 32
    // bytes.
    if (phnum > 0 && phentsize >= 32 && inside(phoff, uint64_t{phnum} * phentsize, size)) {
        for (uint32_t i = 0; i < phnum; ++i) {
            const uint8_t* p = d + phoff + uint64_t{i} * phentsize;
            phs.push_back({le32(p), le32(p + 4), le32(p + 8), le32(p + 12), le32(p + 16), le32(p + 20), le32(p + 24),
                           le32(p + 28)});
        }
    }
    std::vector<IrxSection> shs;
    if (shnum > 0 && shentsize >= 40 && inside(shoff, uint64_t{shnum} * shentsize, size)) {
        for (uint32_t i = 0; i < shnum; ++i) {
            const uint8_t* p = d + shoff + uint64_t{i} * shentsize;
            shs.push_back({le32(p), le32(p + 4), le32(p + 8), le32(p + 12), le32(p + 16), le32(p + 20), le32(p + 24),
                           le32(p + 28), le32(p + 32), le32(p + 36)});
        }
    }
    // Kept in 64 bits so that an address plus a size near 4 GiB can't wrap.
    uint64_t low = UINT64_MAX, high = 0;
    bool segmentBased = false;
    for (const auto& ph : phs) {
        if (ph.type != kPtLoad || ph.memsz == 0) continue;
        segmentBased = true;
        low = std::min<uint64_t>(low, ph.vaddr);
        high = std::max<uint64_t>(high, uint64_t{ph.vaddr} + ph.memsz);
    }
    // Section addresses count only when no loadable segment exists; the copy below makes the same
    // choice.
    if (!segmentBased) {
        for (const auto& sh : shs) {
            if (!(sh.flags & kShfAlloc) || sh.size == 0) continue;
            low = std::min<uint64_t>(low, sh.addr);
            high = std::max<uint64_t>(high, uint64_t{sh.addr} + sh.size);
        }
    }
    if (low == UINT64_MAX) low = 0;
    uint64_t extent = high > low ? high - low : 0x1000;
    // Rounded up to 256 bytes: a span of 0x1A34 takes 0x1B00.
    extent = (extent + 255) & ~uint64_t{255};
    if (extent > kRam) {
        info.error = "image larger than IOP RAM";
        return info;
    }

    uint32_t base, bias;
    // An executable linked elsewhere, between 0 and the arena start or past the end of RAM, is
    // placed in the arena like a relocatable module.
    const bool fixed = type == kEtExec && high <= kRam && (low == 0 || low >= kIrxArenaBegin);
    if (fixed) {
        base = static_cast<uint32_t>(low);
        bias = 0;
        const uint64_t end = base + extent;
        // An executable stays where it was linked, so it must not land on what is there:
        // the top of RAM past the heap holds the stacks of nested calls.
        if (end > IopMemory::kHeapEnd) {
            info.error = "executable overlaps the nested-call stacks";
            return info;
        }
        for (const auto& r : occupied)
            if (base < r.end && r.begin < end) {
                info.error = "executable overlaps a loaded module";
                return info;
            }
        for (const auto& b : memory.blocks())
            if (base < uint64_t{b.address} + b.size && b.address < end) {
                info.error = "executable overlaps IOP heap blocks";
                return info;
            }
        // Only the part of the range inside the heap is reserved, so that later heap allocations
        // don't land on the executable.
        const uint64_t heapLow = std::max<uint64_t>(base, IopMemory::kHeapBegin);
        const uint64_t heapHigh = std::min<uint64_t>(end, IopMemory::kHeapEnd);
        if (heapLow < heapHigh &&
            !memory.allocate(static_cast<uint32_t>(heapHigh - heapLow), 4, static_cast<uint32_t>(heapLow))) {
            info.error = "executable range cannot be reserved in the IOP heap";
            return info;
        }
    } else {
        uint64_t candidate = (uint64_t{arenaCursor} + 255) & ~uint64_t{255};
        // Skip past executables that sit in the arena where they were linked.
        for (bool moved = true; moved;) {
            // A move can land on a range tested earlier in the pass, so passes repeat until one
            // moves nothing. Each move goes upward, which ends the loop.
            moved = false;
            for (const auto& r : occupied)
                if (candidate < r.end && r.begin < candidate + extent) {
                    candidate = (uint64_t{r.end} + 255) & ~uint64_t{255};
                    moved = true;
                }
        }
        // An image that would end exactly at kIrxArenaEnd is refused too.
        if (candidate + extent >= kIrxArenaEnd) {
            info.status = kIrxArenaFull;
            return info;
        }
        base = static_cast<uint32_t>(candidate);
        info.nextArenaCursor = static_cast<uint32_t>(candidate + extent);
        // May wrap when the image was linked above its load address, which is intended: for base
        // 0x10000 and low 0x20000 the bias is 0xFFFF0000, and 0x20000 plus it folds to 0x10000 in
        // 32 bits.
        bias = base - static_cast<uint32_t>(low);
    }

    // The address is tested first, so kRam - dest can't go below zero.
    auto fits = [](uint64_t dest, uint64_t len) { return dest <= kRam - 1 && len <= kRam - dest; };
    if (segmentBased) {
        for (const auto& ph : phs) {
            if (ph.type != kPtLoad || ph.memsz == 0) continue;
            const uint64_t dest = static_cast<uint32_t>(ph.vaddr + bias);
            // A file size above the memory size is refused because the length of the zeroed tail
            // would wrap.
            if (!inside(ph.offset, ph.filesz, size) || ph.filesz > ph.memsz || !fits(dest, ph.memsz)) {
                info.error = "segment outside the image or outside IOP RAM";
                return info;
            }
            const auto dst = static_cast<uint32_t>(dest);
            if (!memory.writeBlock(dst, d + ph.offset, ph.filesz) ||
                !memory.zeroBlock(dst + ph.filesz, ph.memsz - ph.filesz)) {
                info.error = "segment write failed";
                return info;
            }
        }
    } else {
        // Sections without an address are laid out one after another from the base; those with one
        // don't move the cursor.
        uint64_t cursor = base;
        for (auto& sh : shs) {
            if (!(sh.flags & kShfAlloc) || sh.size == 0) continue;
            uint64_t dest;
            if (sh.addr != 0) {
                dest = static_cast<uint32_t>(sh.addr + bias);
            } else {
                // Alignments below 4 are treated as 4. With an alignment of 16, a cursor at 0x1005
                // moves to 0x1010.
                const uint64_t mask = sh.addralign < 4 ? 3 : uint64_t{sh.addralign} - 1;
                if (sh.addralign >= 4 && (sh.addralign & (sh.addralign - 1))) {
                    info.error = "section alignment is not a power of two";
                    return info;
                }
                dest = (cursor + mask) & ~mask;
                // Stored back without the bias, because applyIrxRelocations adds bias and section
                // address to find the words to patch.
                sh.addr = static_cast<uint32_t>(dest - bias);
                cursor = dest + sh.size;
            }
            if (!fits(dest, sh.size)) {
                info.error = "section outside IOP RAM";
                return info;
            }
            const auto dst = static_cast<uint32_t>(dest);
            const bool done = sh.type == kShtNobits
                                  ? memory.zeroBlock(dst, sh.size)
                                  : inside(sh.offset, sh.size, size) && memory.writeBlock(dst, d + sh.offset, sh.size);
            if (!done) {
                info.error = "section outside the image";
                return info;
            }
        }
    }
    // A failed relocation is only reported in relocationsOk; the module still counts as loaded.
    info.relocationsOk = applyIrxRelocations(shs, image, bias, base, type == 0xFF80 || type == 0xFF81, memory);
    info.base = base;
    info.size = static_cast<uint32_t>(extent);
    info.entry = bias + entry;

    bool found = false;
    // The first usable IRX info segment overrides the entry point from the ELF header. Its gp is
    // taken only if non-zero; otherwise the register info segment and then the register info
    // section are tried.
    for (const auto& ph : phs) {
        if (ph.type != kPtIrxInfo || ph.filesz < 12 || !inside(ph.offset, ph.filesz, size)) continue;
        info.entry = bias + le32(d + ph.offset + 4);
        const uint32_t gp = le32(d + ph.offset + 8);
        if (gp) {
            info.gp = bias + gp;
            found = true;
        }
        break;
    }
    if (!found) {
        for (const auto& ph : phs) {
            if (ph.type != kPtMipsRegInfo || ph.filesz < 24 || !inside(ph.offset, ph.filesz, size)) continue;
            // The gp value is the last word of the 24-byte register info.
            const uint32_t gp = le32(d + ph.offset + 20);
            if (gp) {
                info.gp = bias + gp;
                found = true;
            }
            break;
        }
    }
    if (!found) {
        for (const auto& sh : shs) {
            if (sh.type != kShtMipsRegInfo || sh.size < 24 || !inside(sh.offset, sh.size, size)) continue;
            const uint32_t gp = le32(d + sh.offset + 20);
            info.gp = gp ? bias + gp : 0;
            break;
        }
    }
    info.status = kIrxLoaded;
    return info;
}

// The size is checked before the buffer is allocated, and a short read counts as failure. Once
// opened, the file is closed whether or not the read succeeds; after a failure `out` may hold
// incomplete data.
bool readIrxFile(IopHost& host, std::string_view guestPath, std::vector<uint8_t>& out) {
    const std::string hostPath = host.resolveHostPath(guestPath);
    if (hostPath.empty()) return false;  // never open a guest path as a host path
    const uint64_t handle = host.openHostFile(hostPath);
    if (!handle) return false;
    uint64_t fileSize = 0;
    bool ok = host.hostFileSize(handle, fileSize) && fileSize >= 1 && fileSize <= kIrxMaxImage;
    if (ok) {
        out.resize(fileSize);
        uint64_t got = 0;
        ok = host.readHostFile(handle, 0, out.data(), fileSize, got) && got == fileSize;
    }
    host.closeHostFile(handle);
    return ok;
}

// No length is given, so it is worked out from the image: first the header, then the header
// tables, then everything they refer to. Each step reads again from the start of the image.
bool readIrxFromEeMemory(IopHost& host, uint32_t eeAddress, std::vector<uint8_t>& out) {
    uint8_t h[52];
    if (!host.readEeMemory(eeAddress, h, sizeof h)) return false;
    if (h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || h[4] != 1 || h[5] != 1 || le16(h + 18) != 8 ||
        le16(h + 40) < 52)
        return false;
    const uint64_t phoff = le32(h + 28), shoff = le32(h + 32);
    const uint64_t phentsize = le16(h + 42), phnum = le16(h + 44), shentsize = le16(h + 46), shnum = le16(h + 48);
    // The end of the furthest table: a program header table at 52 with two 32-byte entries needs
    // 116 bytes. 64-bit sums can't overflow here.
    uint64_t length = std::max<uint64_t>({52, phoff + phnum * phentsize, shoff + shnum * shentsize});
    if (length > kIrxMaxImage) return false;
    out.resize(length);
    if (!host.readEeMemory(eeAddress, out.data(), length)) return false;
    if (shnum > 0 && shentsize >= 40) {
        for (uint64_t i = 0; i < shnum; ++i) {
            const uint8_t* s = out.data() + shoff + i * shentsize;
            // NOBITS sections have a size but no bytes in the image, so counting them would make
            // the read too long.
            if (le32(s + 4) != kShtNobits) length = std::max<uint64_t>(length, uint64_t{le32(s + 16)} + le32(s + 20));
        }
    }
    if (phnum > 0 && phentsize >= 32) {
        for (uint64_t i = 0; i < phnum; ++i) {
            const uint8_t* p = out.data() + phoff + i * phentsize;
            length = std::max<uint64_t>(length, uint64_t{le32(p + 4)} + le32(p + 16));
        }
    }
    // Checked again because the offsets and sizes in the tables can push the length past the first
    // limit.
    if (length > kIrxMaxImage) return false;
    out.resize(length);
    return host.readEeMemory(eeAddress, out.data(), length);
}

// Keeps what follows the last slash, backslash or colon, so "host:mods/pad.irx" gives "pad.irx". A
// path without a separator is returned whole, and one that ends in a separator gives an empty
// name.
std::string irxModuleName(std::string_view path) {
    const size_t cut = path.find_last_of("/\\:");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Builds the block for guest address `at`: a table of argc + 1 pointers, then the strings. For at
// = 0x1000, the name "a.irx" and one argument "x", the table takes 12 bytes, the pointers are
// 0x100C and 0x1012, and the block is 20 bytes long.
std::vector<uint8_t> buildIrxArgv(uint32_t at, std::string_view moduleName, const uint8_t* args, uint32_t length,
                                  uint32_t& argc) {
    std::vector<std::string_view> strings{moduleName};
    if (args) {
        // The argument bytes are NUL-separated strings; a last one without its NUL still counts.
        uint32_t start = 0;
        // Runs one step past the last byte so that an unterminated string is closed as well. Empty
        // strings between consecutive NULs are dropped.
        for (uint32_t i = 0; i <= length; ++i) {
            if (i < length && args[i] != 0) continue;
            if (i > start) strings.emplace_back(reinterpret_cast<const char*>(args + start), i - start);
            start = i + 1;
        }
    }
    argc = static_cast<uint32_t>(strings.size());
    const uint32_t table = (argc + 1) * 4;
    // Zero-filled, which leaves the extra last pointer as the null that ends the table.
    std::vector<uint8_t> block(table);
    uint32_t cursor = table;
    for (uint32_t i = 0; i < argc; ++i) {
        const uint32_t address = at + cursor;
        // block.data() is fetched anew each time because appending a string may move the buffer.
        std::memcpy(block.data() + i * 4, &address, 4);
        block.insert(block.end(), strings[i].begin(), strings[i].end());
        block.push_back(0);
        cursor = static_cast<uint32_t>(block.size());
    }
    return block;
}

}  // namespace qorv::iop::detail
