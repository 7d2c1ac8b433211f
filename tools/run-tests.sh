#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-deps.sh
JOBS="$(nproc)"
# The libraries depend one way: no new include may run up the layers.
python3 -B tools/check_layers.py
# Tests and benchmarks name only variables an option table defines.
python3 -B tools/check_env_names.py

run_suite() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  ninja -C "$dir" -j "$JOBS"
  # Tests that open a window get a virtual display; Mesa's drivers leak at exit, which
  # is theirs, so the window tests set their own leak options.
  xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600
}

export SDL_AUDIODRIVER=dummy
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS="abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DLQ_SANITIZE=ON -DLQ_BUILD_BENCH=OFF

# The cross-thread hand-offs (worker pool, scheduler wake-ups) under ThreadSanitizer.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLQ_TSAN=ON -DLQ_BUILD_BENCH=OFF
# One line per test program and filter; the programs are built from this list.
TSAN_RUNS=(
  # Every GS test: banded draws, texture decodes, display capture and readback cross the
  # pool's lanes or a second thread. Mesa's rasteriser is not ours to check.
  "test_gs -*Mesa*"
  "test_kernel *SchedulerControl*:*Stop*:*Pause*"
  "test_input DualSenseHid*"
  "test_runtime *RefusesAFifo*"
  "test_host HostMainLoopHeadless*"
  "test_gs_vulkan *FailedSubmit*"
  "test_gs_vulkan TextureDumpQueue.*:TexturePack.*Dump*"
  "test_savestate *ConcurrentPeek*"
  "test_input PadReplyTest.GameAndMainThreadsShareThePadLayer"
  "test_iop *IopCoreThreads*"
  "test_host Spu2AudioDisk*"
  "test_iop SifRpcNestedTest.*"
  "test_io CdvdPieceTest.SnapshotFromAnotherThread:CdStreamSchedulerTest.*"
  "test_host HostAudioOnDisk.*"
  "test_io MemcardPieceTest.TheSnapshotIsSortedAndSafeFromAnotherThread:MemcardCrashTest.*"
  "test_spu2 Spu2MixerThreads.*:Spu2Dump.TheFilesAreOpenedOutsideTheModelsLock:Spu2Dump.AFifo*"
  "test_platform RuntimeLogTest.*"
  "test_host DebuggerSourcesThreadTest.*"
  # The program under TSan: VIF1 and VU1 profile counters written on GameThread, read and
  # cleared by the main thread's report.
  "test_guest SampleVuScene.*"
  # Save states taken and loaded by the program at moments all through the sample game:
  # the game thread's save and restore against the held host loop and audio thread.
  "test_guest *SampleSaveStateMoments.*/SoftwareRasteriser"
  "test_savestate StateRequestTest.ThreadsServeRequestsPostedByTheHostLoop"
  # The IPU stub's nested call runs on the scheduler's dispatch loop beside its hang guard.
  "test_stubs IpuStubsNested.*"
)
TSAN_TARGETS=()
for run in "${TSAN_RUNS[@]}"; do TSAN_TARGETS+=("${run%% *}"); done
ninja -C build-tsan -j "$JOBS" $(printf '%s\n' "${TSAN_TARGETS[@]}" | sort -u)
for run in "${TSAN_RUNS[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tools/tsan-suppressions.txt" "build-tsan/tests/${run%% *}" --gtest_filter="${run#* }"
done

# A bounded fuzz run of every reader of outside data (libFuzzer needs clang), and the IOP
# JIT and the interpreter's fast run against the plain step on a fixed seed and count of
# random programs (iop_jit_fuzz_bounded, iop_interp_fuzz_bounded). Each input has a few seconds (a stall fails as a crash does);
# the targets run side by side, seeded with what the real tools and the sample guest
# built above make, and leave their reproducers in build-fuzz.
cmake -S tools/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DLQ_FUZZ_SECONDS=45 \
  -DLQ_FUZZ_SAMPLE_PROGRAM="$PWD/build/lumbrel-quorvelle-recomp" -DLQ_FUZZ_SAMPLE_GAME_DIR="$PWD/build/game/sample" \
  -DLQ_FUZZ_SEED_MAKER="$PWD/build/tools/make_fuzz_seeds"
ninja -C build-fuzz -j "$JOBS"
ctest --test-dir build-fuzz --output-on-failure -j "$JOBS"
