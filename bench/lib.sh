# Shared pieces of the benchmark scripts, sourced by each of them:
#
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#
# It sets bench_src (the source tree) and pxserver (PXSERVER, default
# <source>/build/pxserver). A script then usually runs
#
#   bench_need wrk python3 ...      tools it needs (exit 2 when missing)
#   bench_need_pxserver             the built server (exit 2 when missing)
#   bench_workdir pxname            $work, removed with the server at exit
#   port=$(free_port)
#   bench_install "$root"           a fresh installation tree
#   bench_ini "$root" "$port" ...   its settings file
#   start_pxserver "$root" "$cpu"   $px_pid, answering on $port
#
# and measures with http, bench_login, wrk_run and cpu_seconds.

bench_src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pxserver=${PXSERVER:-$bench_src/build/pxserver}
px_pid=""
work=""
bench_exit_hooks=()

# bench_need TOOL...: exits 2 naming the tools that are not installed.
bench_need() {
    local missing=() tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Missing: ${missing[*]}" >&2
        echo "Install them with:  sudo apt-get install -y ${missing[*]}" >&2
        exit 2
    fi
}

bench_need_pxserver() {
    [ -x "$pxserver" ] || { echo "No pxserver at $pxserver: build it (cmake --build build) or set PXSERVER" >&2; exit 2; }
}

# event_logged ROOT TEXT: whether ROOT's event log holds TEXT, or one of the
# files it was moved aside to at its size (parlorix.log.1, ...).
event_logged() {
    grep -qsF "$2" "$1/logs/parlorix.log" "$1"/logs/parlorix.log.[0-9]*
}

# A free TCP port on loopback.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# The CPUs this script may use other than CPU (for the load generators when
# the server is pinned to CPU), comma-separated.
other_cpus() {
    python3 -c "import os; print(','.join(str(c) for c in sorted(os.sched_getaffinity(0)) if c not in ($1,)))"
}

# stop_pxserver: SIGTERM to the running pxserver, SIGKILL after ten seconds.
stop_pxserver() {
    if [ -n "$px_pid" ] && kill -0 "$px_pid" 2>/dev/null; then
        kill -TERM "$px_pid" 2>/dev/null || true
        for _ in $(seq 1 100); do kill -0 "$px_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$px_pid" 2>/dev/null || true
    fi
    px_pid=""
}

# bench_at_exit COMMAND: run COMMAND (a shell line) at exit, after the server
# has stopped and before the work folder goes.
bench_at_exit() {
    bench_exit_hooks+=("$1")
}

bench_cleanup() {
    stop_pxserver
    local hook
    for hook in "${bench_exit_hooks[@]}"; do
        eval "$hook" || true
    done
    wait 2>/dev/null || true
    [ -n "$work" ] && rm -rf "$work"
}

# bench_workdir NAME: a fresh folder /tmp/NAME.XXXXXX in $work; the server
# and the folder go when the script ends, however it ends.
bench_workdir() {
    work=$(mktemp -d "/tmp/$1.XXXXXX")
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}

# bench_install ROOT: an installation tree with the built pxserver, the
# default templates and images and an empty database.
bench_install() {
    local root=$1
    mkdir -p "$root"/{bin/work,HTML,images,upload,logs,in,confs}
    cp "$pxserver" "$root/bin/pxserver"
    cp "$bench_src"/HTML/*.HTML "$root/HTML/"
    cp "$bench_src"/images/*.gif "$root/images/"
    python3 - "$root/bin/PARLORIX.DB" "$bench_src/server/data/schema/sqlite.sql" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript(open(sys.argv[2]).read())
db.commit()
PY
}

# bench_ini ROOT PORT [LINE...]: writes ROOT's settings file for the
# internal web server on PORT; each LINE ("TreeLen=25") goes into [General].
# Scripts append further sections (bench_ini_admin, [Email], ...).
bench_ini() {
    local root=$1 port=$2
    shift 2
    {
        printf '[General]\nRun Mode=0\nImage Path=/images/\n'
        [ $# -gt 0 ] && printf '%s\n' "$@"
        printf 'Message Path=%s/confs/\n\n' "$root"
        printf '[WebServer]\nActive=1\nPort=%s\nServer Name=localhost\nImage Path=%s/images\nAttachment Path=%s/upload\n' \
            "$port" "$root" "$root"
    } > "$root/parlorix.ini"
}

# bench_ini_admin ROOT [PASSWORD]: the administrator "admin" that the first
# start creates (a random password unless given).
bench_ini_admin() {
    printf '\n[Temp]\nLogin=admin\nFirst=Bench\nLast=Admin\nPassword=%s\nEmail=admin@localhost\n' \
        "${2:-bench-$$-$RANDOM}" >> "$1/parlorix.ini"
}

# start_pxserver ROOT [CPU]: starts ROOT's pxserver in the background (pinned
# to CPU when given), sets px_pid and waits until it answers /talker.tlk on
# $port. BENCH_PERF=1 records a profile with perf (perf.data in the current
# folder); BENCH_PERF_ARGS replaces perf record's default "-g" (for example
# "--call-graph dwarf -F 999" for stacks through libraries built without
# frame pointers).
start_pxserver() {
    local root=$1 cpu=${2:-} run=()
    [ -n "$cpu" ] && run+=(taskset -c "$cpu")
    # shellcheck disable=SC2206
    [ "${BENCH_PERF:-0}" = 1 ] && run+=(perf record ${BENCH_PERF_ARGS:--g} -o "$PWD/perf.data")
    "${run[@]}" "$root/bin/pxserver" >"$work/pxserver.out" 2>&1 &
    px_pid=$!
    wait_http "$port" 300 "$px_pid" && return 0
    echo "pxserver did not come up on port $port" >&2
    cat "$work/pxserver.out" "$root"/logs/*.log >&2 2>/dev/null || true
    exit 1
}

# wait_http PORT [TENTHS] [PID]: waits until PORT answers /talker.tlk with
# 200, at most TENTHS tenths of a second (default 100) or until PID ends;
# fails when it never answers.
wait_http() {
    local i
    for i in $(seq 1 "${2:-100}"); do
        http_to "$1" GET /talker.tlk 2>/dev/null | head -c 12 | grep -q '^HTTP/1\.[01] 200' && return 0
        [ -n "${3:-}" ] && ! kill -0 "$3" 2>/dev/null && return 1
        sleep 0.1
    done
    return 1
}

# http METHOD PATH [COOKIE] [BODY]: one HTTP/1.0 request to the server on
# $port (a urlencoded form when BODY is given); prints the raw answer.
http() {
    http_to "$port" "$@"
}

# http_to PORT METHOD PATH [COOKIE] [BODY]: the same to any port.
http_to() {
    python3 - "$@" <<'PY'
import socket, sys
port, method, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
cookie = sys.argv[4] if len(sys.argv) > 4 else ''
body = sys.argv[5] if len(sys.argv) > 5 else ''
req = '%s %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n' % (method, path, port)
if cookie:
    req += 'Cookie: %s\r\n' % cookie
if body:
    req += 'Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n' % len(body.encode())
req += '\r\n' + body
s = socket.create_connection(('127.0.0.1', port), timeout=60)
s.sendall(req.encode())
data = b''
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.buffer.write(data)
PY
}

# bench_login ALIAS BOARDID LOGIN PASSWORD: the cookie header value of a
# form login on board ALIAS ("PX-BoardId=…; PX-User=…; PX-Pass=…"); exits
# when the login fails.
bench_login() {
    local answer cookie
    answer=$(http POST "/~$1/login" "" "Name=$3&Pass=$4")
    cookie="PX-BoardId=$2; $(grep -o 'PX-User=[^;]*' <<<"$answer"); $(grep -o 'PX-Pass=[^;]*' <<<"$answer")"
    if ! grep -q 'PX-Pass=' <<<"$cookie"; then
        echo "Login of $3 failed:" >&2
        head -20 <<<"$answer" >&2
        exit 1
    fi
    echo "$cookie"
}

# CPU seconds the process PID (default: pxserver) has used, user and
# system, from /proc.
cpu_seconds() {
    python3 -c "import os; f=open('/proc/${1:-$px_pid}/stat').read().rsplit(')',1)[1].split(); print((int(f[11])+int(f[12]))/os.sysconf('SC_CLK_TCK'))"
}

# wait_quiet [SECONDS]: waits until pxserver has used less than 2% of a
# core over two seconds (its background work after a start, such as merging
# the search indexes of a large board, is over), at most SECONDS (default
# 1200); says on stderr how long it waited.
wait_quiet() {
    local most=${1:-1200} waited=0 before after
    while [ "$waited" -lt "$most" ]; do
        before=$(cpu_seconds)
        sleep 2
        after=$(cpu_seconds)
        waited=$((waited + 2))
        python3 -c "import sys; sys.exit(0 if $after - $before < 0.04 else 1)" && break
    done
    echo "pxserver quiet after ${waited} s" >&2
}

# A wrk latency ("512.00us", "3.21ms", "1.02s") in milliseconds.
to_ms() {
    python3 -c "
v='$1'
for unit, f in (('us', 0.001), ('ms', 1), ('m', 60000), ('s', 1000)):
    if v.endswith(unit) and not (unit == 's' and v.endswith(('us', 'ms'))):
        print(float(v[:-len(unit)]) * f); break"
}

# wrk_run LABEL WRK-ARGUMENT...: one wrk run with --latency, on the CPUs
# other than $cpu when the script pins the server ($cpu set), else anywhere.
# wrk's own report goes to stderr under "== LABEL"; the figures are left in
# wrk_rps, wrk_total (requests), wrk_p50, wrk_p99, wrk_errors (socket
# errors), wrk_non2xx and wrk_cpu_ms (the server's CPU milliseconds per
# request during the run: pxserver's, or that of the process wrk_pid names).
wrk_run() {
    local label=$1
    shift
    local pin=() before after
    [ -n "${cpu:-}" ] && pin=(taskset -c "$(other_cpus "$cpu")")
    before=$(cpu_seconds "${wrk_pid:-$px_pid}")
    wrk_out=$("${pin[@]}" wrk --latency "$@")
    after=$(cpu_seconds "${wrk_pid:-$px_pid}")
    echo "== $label" >&2
    echo "$wrk_out" >&2
    wrk_rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$wrk_out")
    wrk_total=$(awk '/requests in/ {print $1}' <<<"$wrk_out")
    wrk_p50=$(awk '$1 == "50%" {print $2}' <<<"$wrk_out")
    wrk_p99=$(awk '$1 == "99%" {print $2}' <<<"$wrk_out")
    wrk_errors=$(awk '/Socket errors:/ {sub(/.*Socket errors: /, ""); print}' <<<"$wrk_out")
    wrk_non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$wrk_out")
    # The server's own CPU time per request: what one free core could
    # serve, whatever else the machine is doing.
    wrk_cpu_ms=$(python3 -c "print('%.3f' % (($after - $before) * 1000 / max(1, ${wrk_total:-0})))")
}

# load_run LABEL PORT [http_load options]: as wrk_run, with the browser-like
# client build/bench/http_load (one request a connection, read to its end,
# no second connection; see bench/http_load.cpp). Sets the same variables;
# wrk_p50/wrk_p99 in milliseconds ("1.234ms").
load_run() {
    local label=$1 port=$2 pin=() before after client=${HTTP_LOAD:-$bench_src/build/bench/http_load}
    shift 2
    [ -x "$client" ] || { echo "$client is not built (cmake --build build --target http_load)" >&2; exit 1; }
    [ -n "${cpu:-}" ] && pin=(taskset -c "$(other_cpus "$cpu")")
    before=$(cpu_seconds "${wrk_pid:-$px_pid}")
    wrk_out=$("${pin[@]}" "$client" "$@" "$port")
    after=$(cpu_seconds "${wrk_pid:-$px_pid}")
    echo "== $label (http_load)" >&2
    echo "$wrk_out" >&2
    wrk_total=$(awk '{print $2}' <<<"$wrk_out")
    wrk_rps=$(awk '{print $4}' <<<"$wrk_out")
    wrk_p50=$(awk '{print $6 "ms"}' <<<"$wrk_out")
    wrk_p99=$(awk '{print $10 "ms"}' <<<"$wrk_out")
    wrk_non2xx=$(awk '$16 != "0" {print $16}' <<<"$wrk_out")
    wrk_errors=$(awk '{print "failed " $18}' <<<"$wrk_out")
    wrk_cpu_ms=$(python3 -c "print('%.3f' % (($after - $before) * 1000 / max(1, ${wrk_total:-0})))")
}

# start_nginx ROOT [CPU]: a single-process nginx (no master, one worker,
# pinned to CPU when given) serving the folder ROOT/www on a free loopback
# port with sendfile, as a static server's reference. Sets nginx_port and
# nginx_pid (the process that serves, for cpu_seconds); it stops when the
# script ends. Needs nginx (bench_need it first).
start_nginx() {
    local root=$1 cpu=${2:-} run=() bin
    bin=$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)
    [ -n "$cpu" ] && run+=(taskset -c "$cpu")
    nginx_port=$(free_port)
    mkdir -p "$root"/{www,logs,tmp}
    cat > "$root/nginx.conf" <<CONF
master_process off;
daemon off;
pid $root/nginx.pid;
error_log $root/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log $root/logs/access.log;
    client_body_temp_path $root/tmp/body;
    proxy_temp_path $root/tmp/proxy;
    fastcgi_temp_path $root/tmp/fastcgi;
    uwsgi_temp_path $root/tmp/uwsgi;
    scgi_temp_path $root/tmp/scgi;
    sendfile on;
    default_type text/html;
    server {
        listen 127.0.0.1:$nginx_port;
        root $root/www;
    }
}
CONF
    chmod -R a+rX "$root"
    "${run[@]}" "$bin" -p "$root" -c "$root/nginx.conf" >"$root/nginx.out" 2>&1 &
    nginx_pid=$!
    bench_at_exit 'stop_started_nginx'
    local i
    for i in $(seq 1 100); do
        python3 -c "import socket; socket.create_connection(('127.0.0.1', $nginx_port), timeout=1).close()" 2>/dev/null && return 0
        kill -0 "$nginx_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "nginx did not come up on port $nginx_port" >&2
    cat "$root/nginx.out" "$root/logs/error.log" >&2 2>/dev/null || true
    exit 1
}

stop_started_nginx() {
    if [ -n "${nginx_pid:-}" ] && kill -0 "$nginx_pid" 2>/dev/null; then
        kill -QUIT "$nginx_pid" 2>/dev/null || true
        for _ in $(seq 1 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$nginx_pid" 2>/dev/null || true
    fi
    nginx_pid=""
}
