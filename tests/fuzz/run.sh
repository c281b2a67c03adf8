#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (address and undefined-behaviour
# checks) and runs each on its seed corpus for a bounded time. Fails when a
# harness finds a crash, a hang, a leak or a broken property, and when the
# harnesses cannot be built or run at all: it never passes without fuzzing.
#   tests/fuzz/run.sh [harness...]     default: every tests/fuzz/fuzz_*.cpp
# Environment: PARLORIX_FUZZ_SECONDS (per harness, default 30),
# PARLORIX_FUZZ_BUILD (build folder, default build-fuzz at the top).
# A failing input is left in the build folder's fuzz-out/<harness>/ and the
# command that replays it is printed.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${PARLORIX_FUZZ_BUILD:-$src/build-fuzz}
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

CC=clang-14 CXX=clang++-14 cmake -S "$src" -B "$build_dir" -DPARLORIX_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target "${harnesses[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen

failed=()
for h in "${harnesses[@]}"; do
    seeds=$src/tests/fuzz/corpus/${h#fuzz_}
    out=$build_dir/fuzz-out/$h
    if [ ! -d "$seeds" ]; then
        echo "fuzz: $h has no seed corpus in $seeds" >&2
        failed+=("$h")
        continue
    fi
    # New inputs go to a corpus of the build folder; the repository's seeds
    # are only read.
    mkdir -p "$out/corpus"
    log=$out/log.txt
    echo "fuzz: $h for ${seconds}s"
    options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -max_len=65536
             -print_final_stats=1 -artifact_prefix="$out/")
    # Words of the format (tag names, header names) that mutation alone
    # would seldom put together.
    dict=$src/tests/fuzz/${h#fuzz_}.dict
    [ -f "$dict" ] && options+=(-dict="$dict")
    status=0
    "$build_dir/tests/fuzz/$h" "${options[@]}" "$out/corpus" "$seeds" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
    if [ "$status" -ne 0 ] || [ -z "$runs" ] || [ "$runs" -eq 0 ]; then
        tail -n 60 "$log" >&2
        for a in "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-*; do
            [ -e "$a" ] && echo "fuzz: replay with: $build_dir/tests/fuzz/$h $a" >&2
        done
        failed+=("$h")
    else
        echo "fuzz: $h passed ($runs runs)"
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "fuzz: all ${#harnesses[@]} harnesses passed"
