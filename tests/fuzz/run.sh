#!/usr/bin/env bash
# Builds the libFuzzer harnesses and runs each on its seed corpus for a
# bounded time, as many at once as there are cores. The harnesses are part of
# the sanitized build (clang, address and undefined-behaviour checks, every
# library instrumented for libFuzzer), the same build that the sanitizer suite
# runs, so they test the libraries that the suite tests. Fails when a harness
# finds a crash, a hang, a leak or a broken property, and when the harnesses
# cannot be built or run at all: it never passes without fuzzing.
#   tests/fuzz/run.sh [harness...]     default: every tests/fuzz/fuzz_*.cpp
# Environment: PARLORIX_FUZZ_SECONDS (per harness, default 30),
# PARLORIX_ASAN_BUILD (the sanitized build folder, default build-asan at the
# top; scripts/px.sh configures it).
# A failing input is left in the build folder's fuzz-out/<harness>/ and the
# command that replays it is printed.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${PARLORIX_ASAN_BUILD:-$src/build-asan}
seconds=${PARLORIX_FUZZ_SECONDS:-30}

for tool in clang-14 clang++-14; do
    if ! command -v "$tool" >/dev/null; then
        echo "fuzz: $tool is missing (scripts/debian-packages.txt lists clang and libclang-rt-14-dev)" >&2
        exit 1
    fi
done

if [ $# -gt 0 ]; then
    harnesses=("$@")
else
    harnesses=()
    for f in "$src"/tests/fuzz/fuzz_*.cpp; do
        harnesses+=("$(basename "$f" .cpp)")
    done
fi

PARLORIX_ASAN_BUILD=$build_dir "$src/scripts/px.sh" configure-sanitized
cmake --build "$build_dir" -j"$(nproc)" --target "${harnesses[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen

# One harness: its log, its verdict in <out>/status ("passed N" or "failed").
fuzz_one() {
    local h=$1 seeds=$src/tests/fuzz/corpus/${1#fuzz_} out=$build_dir/fuzz-out/$1
    mkdir -p "$out/corpus"
    rm -f "$out/status"
    if [ ! -d "$seeds" ]; then
        echo "fuzz: $h has no seed corpus in $seeds" >"$out/log.txt"
        echo failed >"$out/status"
        return
    fi
    # New inputs go to a corpus of the build folder; the repository's seeds
    # are only read.
    local options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -max_len=65536
                   -print_final_stats=1 -artifact_prefix="$out/")
    # Words of the format (tag names, header names) that mutation alone
    # would seldom put together.
    local dict=$src/tests/fuzz/${h#fuzz_}.dict
    [ -f "$dict" ] && options+=(-dict="$dict")
    local status=0 runs
    "$build_dir/tests/fuzz/$h" "${options[@]}" "$out/corpus" "$seeds" >"$out/log.txt" 2>&1 || status=$?
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$out/log.txt" | tail -1)
    if [ "$status" -ne 0 ] || [ -z "$runs" ] || [ "$runs" -eq 0 ]; then
        echo failed >"$out/status"
    else
        echo "passed $runs" >"$out/status"
    fi
}

jobs=$(nproc)
echo "fuzz: ${#harnesses[@]} harnesses for ${seconds}s each, $jobs at a time"
running=0
for h in "${harnesses[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    fuzz_one "$h" &
    running=$((running + 1))
done
wait

failed=()
for h in "${harnesses[@]}"; do
    out=$build_dir/fuzz-out/$h
    verdict=$(cat "$out/status" 2>/dev/null || echo failed)
    if [ "${verdict%% *}" = passed ]; then
        echo "fuzz: $h passed (${verdict#passed } runs)"
    else
        tail -n 60 "$out/log.txt" >&2 || true
        for a in "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-*; do
            [ -e "$a" ] && echo "fuzz: replay with: $build_dir/tests/fuzz/$h $a" >&2
        done
        failed+=("$h")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "fuzz: all ${#harnesses[@]} harnesses passed"
