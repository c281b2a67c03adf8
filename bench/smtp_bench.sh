#!/usr/bin/env bash
# pxSMTP against a reference receiver (python3-aiosmtpd doing the same spool
# work: temporary file, fsync, rename, folder fsync), in the same run, with
# the spool on tmpfs and then on disk. The load client keeps 32 connections
# busy with 10,000 messages of 4 KiB, then 200 of 1 MiB, and reports
# messages/s, MB/s and the 99th percentile of the end-of-data reply.
#   bench/smtp_bench.sh [build folder]   (default: build)
# Environment: SMTP_BENCH_DISK (a folder on disk, default /var/tmp),
# SMTP_BENCH_TMPFS (a folder on tmpfs, default /dev/shm), BENCH_CPU (when
# set, pxSMTP and the reference run pinned to it, one after the other, and
# the load client on the other cores).
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
src=$bench_src
build=$(realpath "${1:-$src/build}")
load=$build/bench/smtp_load
[ -x "$load" ] || { echo "build first: $load is missing" >&2; exit 2; }
[ -x "$build/pxSMTP" ] || { echo "build first: $build/pxSMTP is missing" >&2; exit 2; }
/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null || { echo "python3-aiosmtpd is not installed" >&2; exit 2; }

conns=32
cpu=${BENCH_CPU:-}
server_pin=()
load_pin=()
if [ -n "$cpu" ]; then
    bench_need taskset
    server_pin=(taskset -c "$cpu")
    load_pin=(taskset -c "$(other_cpus "$cpu")")
fi
wait_port() {
    for _ in $(seq 100); do
        (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "${work[@]:-}"; }
work=()
trap cleanup EXIT

# run_load <name> <medium> <port> <spool> <messages> <size>
run_load() {
    local name=$1 medium=$2 port=$3 spool=$4 n=$5 size=$6
    rm -f "$spool"/*.txt
    local out
    out=$("${load_pin[@]}" "$load" "$port" "$conns" "$n" "$size" list@localhost) || true
    local files
    files=$(find "$spool" -name '*.txt' | wc -l)
    printf '%-10s %-6s %8s  %s files=%s\n' "$name" "$medium" "$size" "$out" "$files"
}

for medium in tmpfs disk; do
    if [ "$medium" = tmpfs ]; then base=${SMTP_BENCH_TMPFS:-/dev/shm}; else base=${SMTP_BENCH_DISK:-/var/tmp}; fi
    root=$(mktemp -d "$base/pxsmtp-bench.XXXXXX")
    work+=("$root")
    mkdir -p "$root"/{bin,logs,in,ref}
    cp "$build/pxSMTP" "$root/bin/"
    port=$(free_port)
    cat > "$root/parlorix.ini" <<INI
[Email]
Logging=0
[WebServer]
Server Name=localhost
[SMTPServer]
Port=$port
INI
    "${server_pin[@]}" "$root/bin/pxSMTP" & pids+=($!)
    wait_port "$port"
    refport=$(free_port)
    "${server_pin[@]}" /usr/bin/python3 "$src/bench/smtp_reference.py" "$refport" "$root/ref" >/dev/null & pids+=($!)
    wait_port "$refport"

    run_load pxSMTP "$medium" "$port" "$root/in" 10000 4096
    run_load reference "$medium" "$refport" "$root/ref" 10000 4096
    run_load pxSMTP "$medium" "$port" "$root/in" 200 1048576
    run_load reference "$medium" "$refport" "$root/ref" 200 1048576

    kill "${pids[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    pids=()
done
