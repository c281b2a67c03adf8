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
# pxserver's talker answer has no Content-Length and ends with the close, so
# wrk counts each such answer and also reports a "read" socket error for it;
# the request rate still counts every answer.
#
# Environment: PXSERVER (the pxserver binary, default <source>/build/pxserver),
# BENCH_THREADS (default 2), BENCH_CONNECTIONS (default 32), BENCH_DURATION
# (default 10s). Needs wrk, nginx and python3; installs nothing itself.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
threads=${BENCH_THREADS:-2}
connections=${BENCH_CONNECTIONS:-32}
duration=${BENCH_DURATION:-10s}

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
bench_ini_admin "$px_root"
start_pxserver "$px_root"

# --- nginx serving the same bytes ------------------------------------------
ng_root=$work/nginx
ng_port=$(free_port)
mkdir -p "$ng_root"/{www/images,logs,tmp}
cp "$px_root/images/bench.gif" "$ng_root/www/images/bench.gif"
# The body of pxserver's talker answer, taken from pxserver itself.
http GET /talker.tlk | body_of > "$ng_root/www/talker.tlk"
cat > "$ng_root/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $ng_root/nginx.pid;
error_log $ng_root/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log $ng_root/logs/access.log;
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
# A worker of a root master runs as "nobody": let it read the files.
chmod -R a+rX "$work"
"$nginx_bin" -p "$ng_root" -c "$ng_root/nginx.conf" >"$work/nginx.out" 2>&1 &
nginx_pid=$!
if ! wait_http "$ng_port"; then
    echo "nginx did not come up on port $ng_port" >&2
    cat "$work/nginx.out" "$ng_root/logs/error.log" >&2 2>/dev/null || true
    exit 1
fi

# Same bytes on both sides.
for path in /talker.tlk /images/bench.gif; do
    a=$(http GET "$path" | body_of | sha1sum)
    b=$(http_to "$ng_port" GET "$path" | body_of | sha1sum)
    if [ "$a" != "$b" ]; then
        echo "Bodies of $path differ between pxserver and nginx" >&2
        exit 1
    fi
done

# --- runs -------------------------------------------------------------------
results=()
run() {
    local label=$1 port=$2 path=$3
    shift 3
    wrk_run "$label $path" -t"$threads" -c"$connections" -d"$duration" "$@" "http://127.0.0.1:$port$path"
    local rps=$wrk_rps p50=$wrk_p50 p99=$wrk_p99 errs=$wrk_errors non2xx=$wrk_non2xx
    results+=("$(printf '%-24s %-18s %12s %10s %10s  %s%s' "$label" "$path" "$rps" "$p50" "$p99" \
        "${errs:+errors: $errs}" "${non2xx:+ non-2xx: $non2xx}")")
    eval "rps_${label//[^a-zA-Z0-9]/_}_${path//[^a-zA-Z0-9]/_}=$rps"
}

close_hdr=(-H "Connection: close")
for path in /talker.tlk /images/bench.gif; do
    run pxserver "$port" "$path" "${close_hdr[@]}"
    run nginx-1worker "$ng_port" "$path" "${close_hdr[@]}"
    if [ "${BENCH_NGINX_KEEPALIVE:-0}" = 1 ]; then
        run nginx-1worker-keepalive "$ng_port" "$path"
    fi
done

echo
echo "wrk -t$threads -c$connections -d$duration on 127.0.0.1 ($(nproc) CPUs)"
printf '%-24s %-18s %12s %10s %10s\n' server path "req/s" p50 p99
printf '%s\n' "${results[@]}"
echo
for path in /talker.tlk /images/bench.gif; do
    key=${path//[^a-zA-Z0-9]/_}
    eval "px=\$rps_pxserver_$key ng=\$rps_nginx_1worker_$key"
    python3 -c "import sys; px, ng = float('$px'), float('$ng'); r = px / ng if ng else 0; print('%-18s pxserver/nginx = %.2f (%s half of nginx single worker)' % ('$path', r, 'reaches' if r >= 0.5 else 'below'))"
done
