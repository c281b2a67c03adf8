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
# idle server is watched afterwards, default 60), BENCH_CPU (when set,
# pxserver is pinned to it and the writers run on the other cores). Needs
# python3; installs nothing itself.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
writers=${BURST_WRITERS:-6}
seconds=${BURST_SECONDS:-45}
idle=${BURST_IDLE_SECONDS:-60}
cpu=${BENCH_CPU:-}

bench_need python3
bench_need_pxserver

bench_workdir pxburst

root=$work/px
port=$(free_port)
password=burst-$$-$RANDOM
bench_install "$root"
bench_ini "$root" "$port"
bench_ini_admin "$root" "$password"
start_pxserver "$root" "$cpu"

writers_pin=()
[ -n "$cpu" ] && writers_pin=(taskset -c "$(other_cpus "$cpu")")

"${writers_pin[@]}" python3 - "$port" "$root/bin/PARLORIX.DB-wal" "$password" "$writers" "$seconds" "$idle" <<'PY'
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
