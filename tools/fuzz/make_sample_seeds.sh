#!/usr/bin/env bash
# Runs the sample guest on its disc image until it saves a state, then cuts the state
# into seeds (make_fuzz_seeds). Card 0 and the host root are the folders the fuzz
# targets reopen files in, so the paths the pieces name are there.
# usage: make_sample_seeds.sh PROGRAM GAME_DIR SEED_MAKER OUT_DIR FILES_DIR
set -euo pipefail
program="$1" game_src="$2" seed_maker="$3" out="$4" files="$5"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/game" "$files/mc0"
cp "$game_src/PLIM.01E" "$work/game/"
for name in SYSTEM.CNF IOP DATA; do cp -r "$game_src/$name" "$work/game/"; done
cp "$game_src/sample.iso" "$work/game/game.iso"
state="$work/sample.ps2state"
# The state is taken once the IOP scene has loaded its modules and written its card file.
env LUMBREL_HEADLESS=1 LUMBREL_GS_BACKEND=cpu LUMBREL_MC0_DIR="$files/mc0" \
    LOCALAPPDATA="$work/appdata" XDG_DATA_HOME="$work/appdata" SDL_AUDIODRIVER=dummy \
    LUMBREL_MAX_VSYNCS=70 LUMBREL_AUTOTEST_SAVESTATE_VSYNC=60 LUMBREL_SAVESTATE_TEST_PATH="$state" \
    "$program" "$work/game/PLIM.01E" > "$work/run.log" 2>&1 || { cat "$work/run.log"; exit 1; }
[ -f "$state" ] || { echo "the sample guest saved no state"; cat "$work/run.log"; exit 1; }
"$seed_maker" "$state" "$out" "$files/mc0"
# The disc image and its module are seeds as they are.
mkdir -p "$out/cdvd_search" "$out/irx_loader"
cp "$game_src/sample.iso" "$out/cdvd_search/sample.iso"
find "$game_src" -iname '*.irx' -exec cp {} "$out/irx_loader/" \;
