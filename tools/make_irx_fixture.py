#!/usr/bin/env python3
"""Builds an IRX test module from C / assembly with Debian's mipsel cross tools.

The module is linked once at address 0 with --emit-relocs; its relocations are rewritten
against symbol 0 (the IRX rule: the load base is added once) with every HI16 moved right
before the LO16 that ld paired it with, and laid out as an IRX: e_type 0xFF80, a
0x70000080 program header for the .iopmod block, one PT_LOAD. The same objects linked at
each requested base are written beside it as raw images: the loader's output must match
them byte for byte.

With "linux" in place of the bases, the same sources built with the same flags are linked
as a static Linux executable (ld's own script, entry _start) for qemu-mipsel instead.

usage: make_irx_fixture.py CC LD OUT_DIR NAME BASE[,BASE...] SOURCES...
       make_irx_fixture.py CC LD OUT_DIR NAME linux SOURCES...
"""
import os
import struct
import subprocess
import sys

CFLAGS = ["-march=r3000", "-mfp32", "-mno-abicalls", "-fno-pic", "-G0", "-nostdlib", "-no-pie", "-O2",
          "-ffreestanding", "-fno-builtin", "-mno-gpopt", "-fno-toplevel-reorder",
          # The import-table macros every module's assembly includes.
          "-I" + os.path.dirname(os.path.abspath(__file__))]
SCRIPT = """ENTRY(_start)
SECTIONS {
  . = %s;
  .text : { *(.text.start) *(.text*) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) }
  _gp = ALIGN(16) + 0x7ff0;
  .bss : { *(.bss*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.note*) *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes) *(.mdebug*) }
}
"""
R_MIPS_32, R_MIPS_26, R_MIPS_HI16, R_MIPS_LO16 = 2, 4, 5, 6
SHN_ABS = 0xFFF1


def run(cmd):
    subprocess.run(cmd, check=True)


def sections(elf):
    shoff, = struct.unpack_from("<I", elf, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 46)
    out = []
    for i in range(shnum):
        f = struct.unpack_from("<10I", elf, shoff + i * shentsize)
        out.append(dict(name=f[0], type=f[1], flags=f[2], addr=f[3], offset=f[4], size=f[5], link=f[6],
                        info=f[7], align=f[8], entsize=f[9]))
    strtab = out[shstrndx]
    for s in out:
        raw = elf[strtab["offset"] + s["name"]:]
        s["sname"] = raw[:raw.index(b"\0")].decode()
    return out


def image(elf, base):
    """Memory image from base: (bytes up to the last PROGBITS byte, total size with .bss)."""
    secs = [s for s in sections(elf) if s["flags"] & 2 and s["size"]]
    end = max(s["addr"] + s["size"] for s in secs)
    filled = max(s["addr"] + s["size"] for s in secs if s["type"] != 8)
    mem = bytearray(end - base)
    for s in secs:
        if s["type"] != 8:
            mem[s["addr"] - base:s["addr"] - base + s["size"]] = elf[s["offset"]:s["offset"] + s["size"]]
    return bytes(mem[:filled - base]), end - base


def symbol(elf, name):
    for s in sections(elf):
        if s["type"] != 2:
            continue
        strs = sections(elf)[s["link"]]
        for i in range(s["size"] // 16):
            st_name, value, _, _, _, shndx = struct.unpack_from("<IIIBBH", elf, s["offset"] + i * 16)
            raw = elf[strs["offset"] + st_name:]
            if raw[:raw.index(b"\0")].decode() == name:
                return value
    return None


def named_symbols(elf):
    """(name, value) of every defined function, object or untyped symbol (locals too)."""
    secs = sections(elf)
    out = []
    for s in secs:
        if s["type"] != 2:
            continue
        strs = secs[s["link"]]
        for i in range(s["size"] // 16):
            st_name, value, _, info, _, shndx = struct.unpack_from("<IIIBBH", elf, s["offset"] + i * 16)
            if info & 0xF not in (0, 1, 2) or shndx == 0 or st_name == 0:
                continue
            raw = elf[strs["offset"] + st_name:]
            out.append((raw[:raw.index(b"\0")].decode(), value))
    return out


def relocations(elf):
    """The link's relocations against symbol 0, each HI16 just before its LO16."""
    secs = sections(elf)
    symtab = next(s for s in secs if s["type"] == 2)
    out = []
    for rs in secs:
        if rs["type"] != 9 or not secs[rs["info"]]["flags"] & 2:
            continue
        entries = []
        for i in range(rs["size"] // 8):
            off, info = struct.unpack_from("<II", elf, rs["offset"] + i * 8)
            sym, typ = info >> 8, info & 0xFF
            shndx, = struct.unpack_from("<H", elf, symtab["offset"] + sym * 16 + 14)
            if sym == 0 or shndx == SHN_ABS or typ not in (R_MIPS_32, R_MIPS_26, R_MIPS_HI16, R_MIPS_LO16):
                continue  # absolute or PC-relative: nothing moves with the base
            entries.append([off, typ, sym])
        pending = []
        for off, typ, sym in entries:
            if typ == R_MIPS_HI16:
                pending.append((off, sym))
                continue
            if typ == R_MIPS_LO16:
                mine = [p for p in pending if p[1] == sym]
                pending = [p for p in pending if p[1] != sym]
                out += [(p[0], R_MIPS_HI16) for p in mine]
            out.append((off, typ))
        if pending:
            sys.exit("HI16 without a LO16")
    return out


def main():
    cc, ld, out_dir, name, bases = sys.argv[1:6]
    sources = sys.argv[6:]
    os.makedirs(out_dir, exist_ok=True)
    objs = []
    for src in sources:
        obj = os.path.join(out_dir, "%s.%s.o" % (name, os.path.basename(src)))
        run([cc] + CFLAGS + ["-c", src, "-o", obj])
        objs.append(obj)
    if bases == "linux":
        run([ld, "-static", "-e", "_start", "-o", os.path.join(out_dir, name + ".elf")] + objs)
        return

    def link(base, extra):
        script = os.path.join(out_dir, "%s.%x.ld" % (name, base))
        with open(script, "w") as f:
            f.write(SCRIPT % hex(base))
        elf_path = os.path.join(out_dir, "%s.%x.elf" % (name, base))
        run([ld, "-T", script, "-o", elf_path] + extra + objs)
        return open(elf_path, "rb").read()

    elf0 = link(0, ["--emit-relocs"])
    data, memsz = image(elf0, 0)
    entry = symbol(elf0, "_start")
    gp = symbol(elf0, "_gp") or 0
    relocs = relocations(elf0)
    for b in bases.split(","):
        base = int(b, 0)
        linked, _ = image(link(base, []), base)
        open(os.path.join(out_dir, "%s.at-%x.bin" % (name, base)), "wb").write(linked)

    iopmod = struct.pack("<III", 0xFFFFFFFF, entry, gp) + struct.pack("<II", 0, 0) + struct.pack("<H", 0x0101) + \
        name.encode()[:8] + b"\0"
    rel = b"".join(struct.pack("<II", off, typ) for off, typ in relocs)
    symtab = b"\0" * 16
    shstr = b"\0.text\0.bss\0.rel.text\0.symtab\0.iopmod\0.shstrtab\0"
    names = {n: shstr.index(n.encode() + b"\0") for n in (".text", ".bss", ".rel.text", ".symtab", ".iopmod",
                                                          ".shstrtab")}
    out = bytearray(52 + 2 * 32)
    def put(blob, align=16):
        while len(out) % align:
            out.append(0)
        at = len(out)
        out.extend(blob)
        return at
    mod_at = put(iopmod)
    img_at = put(data)
    rel_at = put(rel)
    sym_at = put(symtab)
    str_at = put(shstr)
    sh = [(0,) * 10,
          (names[".text"], 1, 6, 0, img_at, len(data), 0, 0, 16, 0),
          (names[".bss"], 8, 3, len(data), img_at + len(data), memsz - len(data), 0, 0, 16, 0),
          (names[".rel.text"], 9, 0, 0, rel_at, len(rel), 4, 1, 4, 8),
          (names[".symtab"], 2, 0, 0, sym_at, 16, 6, 1, 4, 16),
          (names[".iopmod"], 0x70000080, 0, 0, mod_at, len(iopmod), 0, 0, 4, 0),
          (names[".shstrtab"], 3, 0, 0, str_at, len(shstr), 0, 0, 1, 0)]
    while len(out) % 4:
        out.append(0)
    shoff = len(out)
    for s in sh:
        out += struct.pack("<10I", *s)
    struct.pack_into("<4sBBBB8xHHIIIIIHHHHHH", out, 0, b"\x7fELF", 1, 1, 1, 0, 0xFF80, 8, 1, entry, 52, shoff,
                     0x1001, 52, 32, 2, 40, len(sh), 6)
    struct.pack_into("<8I", out, 52, 0x70000080, mod_at, 0, 0, len(iopmod), len(iopmod), 4, 4)
    struct.pack_into("<8I", out, 84, 1, img_at, 0, 0, len(data), memsz, 7, 16)
    open(os.path.join(out_dir, name + ".irx"), "wb").write(out)
    with open(os.path.join(out_dir, name + ".txt"), "w") as f:
        f.write("entry %x\ngp %x\nmemsz %x\nrelocs %d\n" % (entry, gp, memsz, len(relocs)))
        for sym, value in named_symbols(elf0):
            f.write("%s %x\n" % (sym, value))


if __name__ == "__main__":
    main()
