#!/usr/bin/env bash
# Masters the ISO seeds with genisoimage: one tree with the sample disc's paths, a deep
# folder chain and a folder whose records fill more than one sector, written plain and
# with Rock Ridge and Joliet. No padding, so each image stays a few dozen sectors.
# usage: make_seed_discs.sh GENISOIMAGE WORK_DIR OUT_DIR
set -euo pipefail
geniso="$1" work="$2" out="$3"
rm -rf "$work"
mkdir -p "$work/DATA" "$work/IOP" "$work/D1/D2/D3/D4" "$work/MANY" "$out"
printf 'BOOT2 = cdrom0:\\PLIM_01E;1\nVER = 1.00\nVMODE = PAL\n' > "$work/SYSTEM.CNF"
head -c 5000 /dev/zero | tr '\0' 'S' > "$work/DATA/SAMPLE.BIN"
printf 'not a module' > "$work/IOP/SAMPLE.IRX"
printf 'deep' > "$work/D1/D2/D3/D4/DEEP.DAT"
for i in $(seq 1 40); do printf '%s' "$i" > "$work/MANY/F$i.DAT"; done
"$geniso" -quiet -no-pad -V SEED -o "$out/plain.iso" "$work"
"$geniso" -quiet -no-pad -R -J -V SEED -o "$out/rock-joliet.iso" "$work"
