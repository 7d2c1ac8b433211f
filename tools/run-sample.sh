#!/usr/bin/env bash
# Sets up the machine, builds the program and runs the sample guest (headless when
# there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build lumbrel-quorvelle-recomp
# The sample disc (made when Debian's mipsel cross tools and genisoimage are there):
# game/sample holds the boot ELF, the disc's files and the image sample.iso.
if ninja -C build -t targets all | grep -q '^sample_disc:'; then ninja -C build sample_disc; fi
if [ -z "${DISPLAY:-}" ]; then
  export LUMBREL_HEADLESS=1
  # The sample guest's program ends after a few frames; stop the headless run after
  # two seconds of guest time unless told otherwise.
  export LUMBREL_MAX_VSYNCS="${LUMBREL_MAX_VSYNCS:-120}"
fi
cd build
if [ -f game/sample/PLIM.01E ]; then
  exec ./lumbrel-quorvelle-recomp game/sample/PLIM.01E "$@"
fi
exec ./lumbrel-quorvelle-recomp "$@"
