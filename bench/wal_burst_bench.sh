#!/usr/bin/env bash
# Write burst against pxserver: several writers post messages over HTTP as
# fast as the server takes them, while the size of the database's
# write-ahead log (PARLORIX.DB-wal) is sampled.
#
#   bench/wal_burst_bench.sh
#
# Reports posts per second, the log's peak size during the burst, its size
# when the burst ends and after the server has been idle for a while, and how
# long it took to fall under 4 MB.
#
# Environment: PXSERVER (default <source>/build/pxserver), BURST_WRITERS
# (default 6), BURST_SECONDS (default 45), BURST_IDLE_SECONDS (how long the
# idle server is watched afterwards, default 60). Needs sqlite3 and python3;
# installs nothing itself.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pxserver=${PXSERVER:-$src/build/pxserver}
writers=${BURST_WRITERS:-6}
seconds=${BURST_SECONDS:-45}
idle=${BURST_IDLE_SECONDS:-60}

command -v sqlite3 >/dev/null 2>&1 || { echo "Missing: sqlite3 (sudo apt-get install -y sqlite3)" >&2; exit 2; }
[ -x "$pxserver" ] || { echo "No pxserver at $pxserver: build it or set PXSERVER" >&2; exit 2; }

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

work=$(mktemp -d /tmp/pxburst.XXXXXX)
px_pid=""
cleanup() {
    if [ -n "$px_pid" ] && kill -0 "$px_pid" 2>/dev/null; then
        kill -TERM "$px_pid" 2>/dev/null || true
        for _ in $(seq 1 100); do kill -0 "$px_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$px_pid" 2>/dev/null || true
    fi
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

px_root=$work/px
px_port=$(free_port)
password=burst-$$-$RANDOM
mkdir -p "$px_root"/{bin/work,HTML,images,upload,logs,in,confs}
cp "$pxserver" "$px_root/bin/pxserver"
cp "$src"/HTML/*.HTML "$px_root/HTML/" 2>/dev/null || true
sqlite3 -bail "$px_root/bin/PARLORIX.DB" < "$src/server/data/schema/sqlite.sql"
cat > "$px_root/parlorix.ini" <<INI
[General]
Run Mode=0
Message Path=$px_root/confs/

[WebServer]
Active=1
Port=$px_port
Server Name=localhost
Image Path=$px_root/images
Attachment Path=$px_root/upload

[Temp]
Login=admin
First=Burst
Last=Admin
Password=$password
Email=admin@localhost
INI
"$px_root/bin/pxserver" >"$work/pxserver.out" 2>&1 &
px_pid=$!

python3 - "$px_port" "$px_root/bin/PARLORIX.DB-wal" "$password" "$writers" "$seconds" "$idle" <<'PY'
import os, socket, sys, threading, time, urllib.parse

port, wal, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
writers, seconds, idle = int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])

def exchange(raw, timeout=30):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(raw)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data

def post(target, fields, cookie=b""):
    body = urllib.parse.urlencode(fields).encode()
    return exchange(b"POST " + target + b" HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    + (b"Cookie: " + cookie + b"\r\n" if cookie else b"")
                    + b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)

for _ in range(100):
    try:
        if exchange(b"GET /talker.tlk HTTP/1.0\r\n\r\n", 1).startswith(b"HTTP/1.0 200"):
            break
    except OSError:
        pass
    time.sleep(0.1)
else:
    sys.exit("pxserver did not come up")

answer = post(b"/~admin/login", {"Name": "admin", "Pass": password})
pairs = [l[12:].split(b";")[0].strip() for l in answer.split(b"\r\n") if l.startswith((b"Set-Cookie: PX-User=", b"Set-Cookie: PX-Pass="))]
if len(pairs) != 2:
    sys.exit("login failed: " + answer[:300].decode(errors="replace"))
cookie = b"; ".join(pairs) + b"; PX-BoardId=1"

def wal_size():
    try:
        return os.path.getsize(wal)
    except OSError:
        return 0

stop = threading.Event()
posted = [0] * writers
failed = [0] * writers
text = ("A burst of posts, each with a body of a couple of kilobytes. " * 35)

def writer(n):
    i = 0
    while not stop.is_set():
        i += 1
        try:
            a = post(b"/msgdone", {"forumid": "1", "SUBJECT": f"burst {n}-{i}", "BODY": text, "BREAKS": "on"}, cookie)
            if a.startswith(b"HTTP/1.0 200"):
                posted[n] += 1
            else:
                failed[n] += 1
        except OSError:
            failed[n] += 1

peak = 0
threads = [threading.Thread(target=writer, args=(n,)) for n in range(writers)]
start = time.monotonic()
for t in threads:
    t.start()
while time.monotonic() - start < seconds:
    peak = max(peak, wal_size())
    time.sleep(0.1)
stop.set()
for t in threads:
    t.join()
elapsed = time.monotonic() - start
at_end = wal_size()
peak = max(peak, at_end)

under4 = None
idle_start = time.monotonic()
while time.monotonic() - idle_start < idle:
    size = wal_size()
    if under4 is None and size < 4 * 1024 * 1024:
        under4 = time.monotonic() - idle_start
    time.sleep(0.25)
final = wal_size()

mb = lambda b: f"{b / 1048576:.1f} MB"
print(f"writers: {writers}, {elapsed:.1f} s; posts saved: {sum(posted)} ({sum(posted) / elapsed:.1f}/s), failed: {sum(failed)}")
print(f"PARLORIX.DB-wal: peak {mb(peak)}, at the end of the burst {mb(at_end)}, "
      f"after {idle:g} s idle {mb(final)}; under 4 MB {'after %.1f s' % under4 if under4 is not None else 'never'}")
PY
