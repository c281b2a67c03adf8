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
# (default 10s). Needs wrk, nginx and sqlite3; installs nothing itself.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pxserver=${PXSERVER:-$src/build/pxserver}
threads=${BENCH_THREADS:-2}
connections=${BENCH_CONNECTIONS:-32}
duration=${BENCH_DURATION:-10s}

missing=()
command -v wrk >/dev/null 2>&1 || missing+=(wrk)
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || missing+=(nginx)
command -v sqlite3 >/dev/null 2>&1 || missing+=(sqlite3)
if [ ${#missing[@]} -gt 0 ]; then
    echo "Missing: ${missing[*]}" >&2
    echo "Install them with:  sudo apt-get install -y ${missing[*]}" >&2
    exit 2
fi
nginx_bin=$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)
if [ ! -x "$pxserver" ]; then
    echo "No pxserver at $pxserver: build it (cmake --build build) or set PXSERVER" >&2
    exit 2
fi

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# One HTTP/1.0 GET over bash's /dev/tcp; prints the raw answer.
http_get() {
    local port=$1 path=$2
    (
        exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
        printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$path" >&3
        timeout 5 cat <&3
    ) 2>/dev/null
}

wait_ready() {
    local port=$1 path=$2 i
    for i in $(seq 1 100); do
        if http_get "$port" "$path" | head -c 12 | grep -q '^HTTP/1\.[01] 200'; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

work=$(mktemp -d /tmp/pxbench.XXXXXX)
px_pid=""
nginx_pid=""
cleanup() {
    if [ -n "$px_pid" ] && kill -0 "$px_pid" 2>/dev/null; then
        kill -TERM "$px_pid" 2>/dev/null || true
        for _ in $(seq 1 50); do kill -0 "$px_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$px_pid" 2>/dev/null || true
    fi
    if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
        kill -QUIT "$nginx_pid" 2>/dev/null || true
        for _ in $(seq 1 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$nginx_pid" 2>/dev/null || true
    fi
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- pxserver installation -------------------------------------------------
px_root=$work/px
px_port=$(free_port)
mkdir -p "$px_root"/{bin/work,HTML,images,upload,logs,in,confs}
cp "$pxserver" "$px_root/bin/pxserver"
cp "$src"/HTML/*.HTML "$px_root/HTML/" 2>/dev/null || true
sqlite3 -bail "$px_root/bin/PARLORIX.DB" < "$src/server/data/schema/sqlite.sql"
head -c 10240 /dev/urandom > "$px_root/images/bench.gif"
cat > "$px_root/parlorix.ini" <<INI
[General]
Run Mode=0
Image Path=/images/
TreeLen=50
Logging=1
Message Path=$px_root/confs/

[WebServer]
Active=1
Port=$px_port
Server Name=localhost
Image Path=$px_root/images
Attachment Path=$px_root/upload

[Temp]
Login=admin
First=Bench
Last=Admin
Password=bench-$$-$RANDOM
Email=admin@localhost
INI
"$px_root/bin/pxserver" >"$work/pxserver.out" 2>&1 &
px_pid=$!
if ! wait_ready "$px_port" /talker.tlk; then
    echo "pxserver did not come up on port $px_port" >&2
    cat "$work/pxserver.out" "$px_root"/logs/*.log >&2 2>/dev/null || true
    exit 1
fi

# --- nginx serving the same bytes ------------------------------------------
ng_root=$work/nginx
ng_port=$(free_port)
mkdir -p "$ng_root"/{www/images,logs,tmp}
cp "$px_root/images/bench.gif" "$ng_root/www/images/bench.gif"
# The body of pxserver's talker answer, taken from pxserver itself.
http_get "$px_port" /talker.tlk | python3 -c 'import sys; d=sys.stdin.buffer.read(); sys.stdout.buffer.write(d[d.index(b"\r\n\r\n")+4:])' \
    > "$ng_root/www/talker.tlk"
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
if ! wait_ready "$ng_port" /talker.tlk; then
    echo "nginx did not come up on port $ng_port" >&2
    cat "$work/nginx.out" "$ng_root/logs/error.log" >&2 2>/dev/null || true
    exit 1
fi

# Same bytes on both sides.
for path in /talker.tlk /images/bench.gif; do
    a=$(http_get "$px_port" "$path" | python3 -c 'import sys,hashlib; d=sys.stdin.buffer.read(); print(hashlib.sha1(d[d.index(b"\r\n\r\n")+4:]).hexdigest())')
    b=$(http_get "$ng_port" "$path" | python3 -c 'import sys,hashlib; d=sys.stdin.buffer.read(); print(hashlib.sha1(d[d.index(b"\r\n\r\n")+4:]).hexdigest())')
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
    local out
    out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@" "http://127.0.0.1:$port$path")
    echo "== $label $path" >&2
    echo "$out" >&2
    local rps p50 p99 errs non2xx
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    errs=$(awk '/Socket errors:/ {sub(/.*Socket errors: /, ""); print}' <<<"$out")
    non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
    results+=("$(printf '%-24s %-18s %12s %10s %10s  %s%s' "$label" "$path" "$rps" "$p50" "$p99" \
        "${errs:+errors: $errs}" "${non2xx:+ non-2xx: $non2xx}")")
    eval "rps_${label//[^a-zA-Z0-9]/_}_${path//[^a-zA-Z0-9]/_}=$rps"
}

close_hdr=(-H "Connection: close")
for path in /talker.tlk /images/bench.gif; do
    run pxserver "$px_port" "$path" "${close_hdr[@]}"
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
