#!/usr/bin/env python3
"""Lays out the sample guest's disc as a folder tree, the files a disc image is mastered
from (genisoimage does that next), and copies the tree beside a copy of the boot ELF as
its loose disc files.

  TREE/SYSTEM.CNF          the boot line, as on a game disc
  TREE/PLIM.01E            the boot ELF
  TREE/IOP/SAMPLE.IRX      the sample IOP module
  TREE/DATA/SAMPLE.BIN     5000 bytes (three sectors, the last one partly filled) whose
                           CRC-32 the guest knows (kIopDataCrc in sample_elf_iop_layout.h)
  TREE/SOUND/<name>        the sound scene's modules, when given
  TREE/MOVIE/SAMPLE.PSS    the movie scene's movie, when given (make_sample_movie.py)

usage: make_sample_disc.py [--movie PSS] TREE ELF IRX GAME_DIR [SOUND_MODULE ...]
"""
import os
import shutil
import sys

DATA_SIZE = 5000


def data_bytes():
    return bytes(((i * 131) ^ (i >> 3)) & 0xFF for i in range(DATA_SIZE))


def main():
    args = sys.argv[1:]
    movie = None
    if args[:1] == ["--movie"]:
        movie, args = args[1], args[2:]
    tree, elf, irx, game = args[0:4]
    sound_modules = args[4:]
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(os.path.join(tree, "IOP"))
    os.makedirs(os.path.join(tree, "DATA"))
    # MOVIE is always cleared from the game folder: a build without the movie leaves none.
    folders = ["SYSTEM.CNF", "PLIM.01E", "IOP", "DATA", "MOVIE"]
    if movie:
        os.makedirs(os.path.join(tree, "MOVIE"))
        shutil.copyfile(movie, os.path.join(tree, "MOVIE", "SAMPLE.PSS"))
    if sound_modules:
        os.makedirs(os.path.join(tree, "SOUND"))
        folders.append("SOUND")
    for module in sound_modules:
        shutil.copyfile(module, os.path.join(tree, "SOUND", os.path.basename(module)))
    with open(os.path.join(tree, "SYSTEM.CNF"), "w", newline="\r\n") as f:
        f.write("BOOT2 = cdrom0:\\PLIM.01E;1\nVER = 1.00\nVMODE = NTSC\n")
    shutil.copyfile(elf, os.path.join(tree, "PLIM.01E"))
    shutil.copyfile(irx, os.path.join(tree, "IOP", "SAMPLE.IRX"))
    with open(os.path.join(tree, "DATA", "SAMPLE.BIN"), "wb") as f:
        f.write(data_bytes())
    # The game folder: the loose disc files (the boot ELF among them); the image is
    # written next to them, where the runtime's ".iso" search finds it.
    for name in folders:
        target = os.path.join(game, name)
        if os.path.isdir(target):
            shutil.rmtree(target)
    os.makedirs(game, exist_ok=True)
    shutil.copytree(tree, game, dirs_exist_ok=True)


if __name__ == "__main__":
    main()
