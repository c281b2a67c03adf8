#!/usr/bin/env bash
# The board log download ("admin?logfile") of a 100 MB access log next to
# `gzip -3 -c` of the same file, and the longest wait of small requests made
# while the download runs.
#
#   bench/logzip_bench.sh
#
# The log: combined-format lines of varied addresses, users, paths and agents
# (BENCH_LOG_MB, default 100). The reference is `gzip -3 -c log > /dev/null`
# on the same machine in the same run. While the download runs a second
# client asks for "/talker.tlk" (answered on the server's event loop) over
# and over; its longest wait shows whether the zipping held the loop.
#
# Environment: PXSERVER (default <source>/build/pxserver), BENCH_LOG_MB,
# BENCH_RUNS (default 3; the best of the runs is reported for both),
# BENCH_PROBE (default 1; 0 leaves the second client out).
# Needs python3, gzip and sqlite3; installs nothing itself.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
log_mb=${BENCH_LOG_MB:-100}
runs=${BENCH_RUNS:-3}

bench_need python3 gzip sqlite3
bench_need_pxserver

bench_workdir pxzipbench

root=$work/px
port=$(free_port)
bench_install "$root"
sqlite3 -bail "$root/bin/PARLORIX.DB" \
    "INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff) VALUES (2, 'bench', 'Bench Board', 'm@example.org', '/')"

echo "Writing a ${log_mb} MB access log ..." >&2
python3 - "$root/logs/bench.log" "$log_mb" <<'PY'
import random, sys
path, mb = sys.argv[1], int(sys.argv[2])
random.seed(5)
agents = ['Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0',
          'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36',
          'Mozilla/5.0 (Macintosh; Intel Mac OS X 13_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.6 Safari/605.1.15']
words = ['read', 'expand', 'collapse', 'post', 'list', 'toolbar', 'markread', 'confinfo']
target = mb * 1024 * 1024
written = 0
with open(path, 'w', newline='') as f:
    while written < target:
        line = '10.%d.%d.%d localhost user%d [%02d/Jan/2026:%02d:%02d:%02d +0000] "GET /~bench/%s?%d,%d HTTP/1.0" 200 %d "http://localhost/~bench/list" "%s"\r\n' % (
            random.randint(0, 255), random.randint(0, 255), random.randint(1, 254), random.randint(1, 5000),
            random.randint(1, 28), random.randint(0, 23), random.randint(0, 59), random.randint(0, 59),
            random.choice(words), random.randint(1, 100000), random.randint(1, 20), random.randint(200, 40000),
            random.choice(agents))
        f.write(line)
        written += len(line)
PY

bench_ini "$root" "$port" "TreeLen=25" "Logging=0"
bench_ini_admin "$root" benchpw
start_pxserver "$root"

python3 - "$port" "$root/logs/bench.log" "$runs" "${BENCH_PROBE:-1}" <<'PY'
import socket, subprocess, sys, threading, time, zipfile, io
port, log, runs, probing = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4] == '1'

def http(method, path, cookie='', body='', first_byte=None):
    req = '%s %s HTTP/1.0\r\n' % (method, path)
    if cookie:
        req += 'Cookie: %s\r\n' % cookie
    if body:
        req += 'Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n' % len(body)
    s = socket.create_connection(('127.0.0.1', port), timeout=120)
    sent = time.perf_counter()
    s.sendall((req + '\r\n' + body).encode())
    data = bytearray()
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        if not data and first_byte is not None:
            first_byte.append(time.perf_counter() - sent)
        data += chunk
    s.close()
    return bytes(data)

for _ in range(100):
    try:
        if http('GET', '/talker.tlk').startswith(b'HTTP/1.0 200'):
            break
    except OSError:
        pass
    time.sleep(0.1)

login = http('POST', '/~bench/login', body='Name=admin&Pass=benchpw').decode('latin-1')
pairs = [l.split(':', 1)[1].split(';')[0].strip() for l in login.split('\r\n')
         if l.startswith('Set-Cookie: PX-User=') or l.startswith('Set-Cookie: PX-Pass=')]
if len(pairs) != 2:
    sys.exit('Login failed:\n' + login[:500])
cookie = 'PX-BoardId=2; ' + '; '.join(pairs)

best_zip = best_gzip = None
longest_wait = 0.0
for _ in range(runs):
    t = time.perf_counter()
    subprocess.run(['gzip', '-3', '-c', log], stdout=subprocess.DEVNULL, check=True)
    gz = time.perf_counter() - t
    best_gzip = gz if best_gzip is None else min(best_gzip, gz)

    waits = []
    done = threading.Event()
    def probe():
        while not done.is_set():
            t0 = time.perf_counter()
            http('GET', '/talker.tlk')
            waits.append(time.perf_counter() - t0)
            time.sleep(0.005)
    prober = threading.Thread(target=probe)
    t = time.perf_counter()
    if probing:
        prober.start()
    first = []
    answer = http('GET', '/~bench/admin?logfile', cookie, first_byte=first)
    took = time.perf_counter() - t
    ttfb = first[0]
    done.set()
    if probing:
        prober.join()
    head, _, body = answer.partition(b'\r\n\r\n')
    if not head.startswith(b'HTTP/1.0 200') or b'Content-length: %d' % len(body) not in head:
        sys.exit('Unexpected download answer:\n' + head.decode('latin-1'))
    names = zipfile.ZipFile(io.BytesIO(body)).namelist()
    if names != ['bench.log']:
        sys.exit('Unexpected archive entries: %r' % names)
    best_zip = took if best_zip is None else min(best_zip, took)
    longest_wait = max([longest_wait] + waits)
    print('run: logfile %.3f s (first byte after %.3f s), gzip -3 %.3f s, archive %d bytes, %d probes, longest probe wait %.1f ms'
          % (took, ttfb, gz, len(body), len(waits), max(waits) * 1000 if waits else 0), file=sys.stderr)

print('logfile download (best of %d): %.3f s' % (runs, best_zip))
print('gzip -3 -c (best of %d):       %.3f s' % (runs, best_gzip))
print('ratio:                          %.2f (target <= 1.5)' % (best_zip / best_gzip))
print('longest wait of /talker.tlk during the downloads: %.1f ms' % (longest_wait * 1000))
PY
