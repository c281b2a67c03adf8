#!/usr/bin/env bash
# Connection hoarding against pxserver's internal web server: many clients
# that send a header line every few seconds and never finish, while one
# normal client asks for a page now and then.
#
#   bench/hoard_bench.sh
#
# Reports how many of the normal client's requests were answered within a
# second (and their latencies) while the hoarders run, and pxserver's
# resident memory before, at the peak and after the hoarders are gone.
#
# Environment: PXSERVER (default <source>/build/pxserver), HOARD_CONNECTIONS
# (default 1000), HOARD_INTERVAL (seconds between header lines, default 3),
# HOARD_SECONDS (how long the hoarders run, default 40). Needs sqlite3 and
# python3; installs nothing itself.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
connections=${HOARD_CONNECTIONS:-1000}
interval=${HOARD_INTERVAL:-3}
seconds=${HOARD_SECONDS:-40}

bench_need python3
bench_need_pxserver

bench_workdir pxhoard

root=$work/px
port=$(free_port)
bench_install "$root"
bench_ini "$root" "$port"
# The hoarders need more descriptors than the usual soft limit of 1024.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
start_pxserver "$root"

python3 - "$port" "$px_pid" "$connections" "$interval" "$seconds" <<'PY'
import socket, sys, time, resource, selectors

port, pid, count, interval, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def rss_kb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

def fetch(path="/talker.tlk", timeout=5.0):
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: localhost\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
    except OSError:
        status = 0
    return status, time.monotonic() - start

for _ in range(100):
    if fetch(timeout=1)[0] == 200:
        break
    time.sleep(0.1)
else:
    sys.exit("pxserver did not come up")

for _ in range(20):
    fetch()
time.sleep(1)
before = rss_kb()

# The hoarders: connect, send the request line, then a header line every
# `interval` seconds; a connection the server closes is opened again at once.
hoard = {}
def open_one(i):
    try:
        s = socket.socket()
        # Sixteen hoarders per source address (any 127/8 address is
        # loopback), so the connection cap is what they run into.
        g = i // 16
        s.bind((f"127.1.{g // 250}.{g % 250 + 1}", 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        hoard[i] = [s, 0, time.monotonic()]
    except OSError:
        hoard.pop(i, None)

for i in range(count):
    open_one(i)
time.sleep(0.2)
for i, h in list(hoard.items()):
    try:
        h[0].send(b"GET /talker.tlk HTTP/1.0\r\n")
    except OSError:
        pass

latencies, statuses, peak, reopened = [], [], before, 0
end = time.monotonic() + seconds
next_probe = time.monotonic() + 1.0
while time.monotonic() < end:
    now = time.monotonic()
    for i, h in list(hoard.items()):
        s = h[0]
        # A closed (timed out, refused or dropped) hoarder comes back.
        try:
            s.recv(4096)   # an answer (408, 503) or the close
            s.close(); open_one(i); reopened += 1
            try:
                hoard[i][0].send(b"GET /talker.tlk HTTP/1.0\r\n")
            except (OSError, KeyError):
                pass
            continue
        except BlockingIOError:
            pass
        except OSError:
            s.close(); open_one(i); reopened += 1
            continue
        if now - h[2] >= interval:
            h[1] += 1
            h[2] = now
            try:
                s.send(f"X-Hold-{h[1]}: y\r\n".encode())
            except OSError:
                pass
    if now >= next_probe:
        status, took = fetch()
        statuses.append(status)
        latencies.append(took)
        peak = max(peak, rss_kb())
        next_probe = now + 1.0
    time.sleep(0.05)

for h in hoard.values():
    h[0].close()
time.sleep(3)
for _ in range(20):
    fetch()
time.sleep(2)
after = rss_kb()

lat = sorted(latencies)
ok = sum(1 for s, t in zip(statuses, latencies) if s == 200 and t < 1.0)
print(f"hoarders: {count} connections, a header line every {interval:g} s, {seconds:g} s; reconnects: {reopened}")
print(f"normal client: {ok}/{len(statuses)} requests answered 200 within 1 s; "
      f"latency p50 {lat[len(lat)//2]*1000:.1f} ms, max {lat[-1]*1000:.1f} ms; statuses {sorted(set(statuses))}")
print(f"pxserver RSS: before {before} kB, peak {peak} kB, after {after} kB")
PY
