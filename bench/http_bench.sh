#!/usr/bin/env bash
# HTTP throughput of pxserver's internal web server next to a single-worker
# nginx serving the same bytes, measured with wrk on loopback.
#
#   bench/http_bench.sh
#
# Both servers answer "/talker.tlk" (the fixed talker answer) and a 10 KB
# image under /images/. pxserver speaks HTTP/1.0 and closes every connection,
# so wrk sends "Connection: close" to both servers and each request costs one
# connection on either side. Set BENCH_NGINX_KEEPALIVE=1 to also measure nginx
# with keep-alive, for reference.
#
# Both sides do the same work:
# - Both send the talker answer with its Content-Length, and the connection
#   closes after it.
# - pxserver writes no access line for these answers here (never for the
#   talker answer; for images only once a board page has named the board),
#   so nginx's access log is off.
# - Only 2xx answers count: a refusal (a "503") is cheap and is not an answer.
#
# Each run measures pxserver and nginx back to back for each path; the ratio
# printed is the median of the runs' ratios (req/s of 2xx answers). The CPU
# time per answer of each server is printed too (it depends less on what
# else the machine runs).
#
# Environment: PXSERVER (the pxserver binary, default <source>/build/pxserver),
# BENCH_RUNS (default 3), BENCH_THREADS (default 2), BENCH_CONNECTIONS
# (default 32), BENCH_DURATION (default 10s), BENCH_CPU (when set, pxserver
# and nginx are pinned to it and wrk runs on the other cores). Needs wrk,
# nginx and python3; installs nothing itself.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
threads=${BENCH_THREADS:-2}
connections=${BENCH_CONNECTIONS:-32}
runs=${BENCH_RUNS:-3}
duration=${BENCH_DURATION:-10s}
cpu=${BENCH_CPU:-}

command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || bench_need wrk nginx
bench_need wrk
nginx_bin=$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)
bench_need_pxserver

# The answer's body: the bytes after the header.
body_of() {
    python3 -c 'import sys; d=sys.stdin.buffer.read(); sys.stdout.buffer.write(d[d.index(b"\r\n\r\n")+4:])'
}

bench_workdir pxbench
nginx_pid=""
bench_at_exit 'stop_nginx'
stop_nginx() {
    if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
        kill -QUIT "$nginx_pid" 2>/dev/null || true
        for _ in $(seq 1 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$nginx_pid" 2>/dev/null || true
    fi
}

# --- pxserver installation -------------------------------------------------
px_root=$work/px
port=$(free_port)
bench_install "$px_root"
head -c 10240 /dev/urandom > "$px_root/images/bench.gif"
bench_ini "$px_root" "$port" "TreeLen=50" "Logging=1"
# wrk's connections stand for many clients but share one address, and under
# load wrk connects well before it writes its request: counted per address,
# they pass the limit of connections waiting for their request and a fifth
# of them were refused with a 503. The bench's address is therefore not
# counted, as a reverse proxy's would not be.
printf 'Trusted Proxies=127.0.0.1\n' >> "$px_root/parlorix.ini"
bench_ini_admin "$px_root"
start_pxserver "$px_root" "$cpu"

# --- nginx serving the same bytes ------------------------------------------
ng_root=$work/nginx
ng_port=$(free_port)
mkdir -p "$ng_root"/{www/images,logs,tmp}
cp "$px_root/images/bench.gif" "$ng_root/www/images/bench.gif"
# The body of pxserver's talker answer, taken from pxserver itself.
http GET /talker.tlk | body_of > "$ng_root/www/talker.tlk"
# One process that serves (no master), so its CPU time is the worker's.
cat > "$ng_root/nginx.conf" <<CONF
master_process off;
daemon off;
pid $ng_root/nginx.pid;
error_log $ng_root/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $ng_root/tmp/body;
    proxy_temp_path $ng_root/tmp/proxy;
    fastcgi_temp_path $ng_root/tmp/fastcgi;
    uwsgi_temp_path $ng_root/tmp/uwsgi;
    scgi_temp_path $ng_root/tmp/scgi;
    sendfile on;
    server {
        listen 127.0.0.1:$ng_port;
        root $ng_root/www;
        location = /talker.tlk { default_type application/x-tlk; }
        location /images/ { types { image/gif gif; } }
    }
}
CONF
chmod -R a+rX "$work"
ng_run=()
[ -n "$cpu" ] && ng_run=(taskset -c "$cpu")
"${ng_run[@]}" "$nginx_bin" -p "$ng_root" -c "$ng_root/nginx.conf" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
if ! wait_http "$ng_port"; then
    echo "nginx did not come up on port $ng_port" >&2
    cat "$work/nginx.out" "$ng_root/logs/error.log" >&2 2>/dev/null || true
    exit 1
fi

# Same bytes on both sides, and the talker answer framed the same way.
for path in /talker.tlk /images/bench.gif; do
    a=$(http GET "$path" | body_of | sha1sum)
    b=$(http_to "$ng_port" GET "$path" | body_of | sha1sum)
    if [ "$a" != "$b" ]; then
        echo "Bodies of $path differ between pxserver and nginx" >&2
        exit 1
    fi
done
for side in "$port" "$ng_port"; do
    if ! http_to "$side" GET /talker.tlk | tr -d '\r' | sed '/^$/q' | grep -qi '^content-length:'; then
        echo "The talker answer on port $side carries no Content-Length" >&2
        exit 1
    fi
done

# --- runs -------------------------------------------------------------------
results=()
# run LABEL PORT PATH PID [WRK-ARGUMENT...]: one wrk run; sets ok_rps (2xx
# answers per second) and cpu_us (PID's CPU microseconds per 2xx answer).
run() {
    local label=$1 port=$2 path=$3 pid=$4
    shift 4
    wrk_pid=$pid wrk_run "$label $path" -t"$threads" -c"$connections" -d"$duration" "$@" "http://127.0.0.1:$port$path"
    read -r ok_rps cpu_us < <(python3 -c "
rps, total, bad, cpu_ms = float('$wrk_rps'), int('${wrk_total:-0}'), int('${wrk_non2xx:-0}'), float('$wrk_cpu_ms')
ok = total - bad
print('%.1f %.1f' % (rps * ok / total if total else 0, cpu_ms * 1000 * total / ok if ok else 0))")
    results+=("$(printf '%-4s %-16s %-18s %10s %9s %9s %9s  %s%s' "$run_no" "$label" "$path" "$ok_rps" "$cpu_us" \
        "$wrk_p50" "$wrk_p99" "${wrk_errors:+errors: $wrk_errors}" "${wrk_non2xx:+ non-2xx: $wrk_non2xx}")")
}

close_hdr=(-H "Connection: close")
ratios_talker=()
ratios_image=()
for run_no in $(seq 1 "$runs"); do
    for path in /talker.tlk /images/bench.gif; do
        run pxserver "$port" "$path" "$px_pid" "${close_hdr[@]}"
        px=$ok_rps
        run nginx-1worker "$ng_port" "$path" "$nginx_pid" "${close_hdr[@]}"
        ratio=$(python3 -c "print('%.2f' % ($px / $ok_rps if $ok_rps else 0))")
        if [ "$path" = /talker.tlk ]; then
            ratios_talker+=("$ratio")
        else
            ratios_image+=("$ratio")
        fi
        if [ "${BENCH_NGINX_KEEPALIVE:-0}" = 1 ]; then
            run nginx-keepalive "$ng_port" "$path" "$nginx_pid"
        fi
    done
done

median() {
    python3 -c "import statistics, sys; print('%.2f' % statistics.median(float(x) for x in sys.argv[1:]))" "$@"
}

echo
echo "wrk -t$threads -c$connections -d$duration on 127.0.0.1 ($(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-4s %-16s %-18s %10s %9s %9s %9s\n' run server path "2xx/s" "CPU us" p50 p99
printf '%s\n' "${results[@]}"
echo
printf '%-18s pxserver/nginx = %s (median of %s; goal >= 0.8)\n' /talker.tlk "$(median "${ratios_talker[@]}")" "${ratios_talker[*]}"
printf '%-18s pxserver/nginx = %s (median of %s; goal >= 1.0)\n' /images/bench.gif "$(median "${ratios_image[@]}")" "${ratios_image[*]}"
