#!/usr/bin/env bash
# Cost of the member pages on a board of 20,000 users and 20 conferences:
# the two top-ten pages against their query alone through the data layer
# (bench/member_queries), and the notice settings page against the
# conference list page, all in one run.
#
#   bench/member_bench.sh
#
# pxserver is pinned to one core (BENCH_CPU, default 1) and wrk runs on the
# others; a page's cost is pxserver's CPU time per request. The reader is an
# ordinary member who has opened every conference (one User_Forum row each).
#
# Environment: PXSERVER (default <source>/build/pxserver), MEMBER_QUERIES
# (default <source>/build/bench/member_queries), BENCH_CPU, BENCH_DURATION
# (default 5s). Needs wrk, sqlite3, python3, taskset and libsodium.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pxserver=${PXSERVER:-$src/build/pxserver}
queries=${MEMBER_QUERIES:-$src/build/bench/member_queries}
cpu=${BENCH_CPU:-1}
duration=${BENCH_DURATION:-5s}

for tool in wrk sqlite3 python3 taskset; do
    command -v "$tool" >/dev/null 2>&1 || { echo "Missing: $tool" >&2; exit 2; }
done
[ -x "$pxserver" ] || { echo "No pxserver at $pxserver: build it or set PXSERVER" >&2; exit 2; }
[ -x "$queries" ] || { echo "No member_queries at $queries: build it or set MEMBER_QUERIES" >&2; exit 2; }

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

work=$(mktemp -d /tmp/pxmemberbench.XXXXXX)
px_pid=""
cleanup() {
    if [ -n "$px_pid" ] && kill -0 "$px_pid" 2>/dev/null; then
        kill -TERM "$px_pid" 2>/dev/null || true
        for _ in $(seq 1 50); do kill -0 "$px_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$px_pid" 2>/dev/null || true
    fi
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

root=$work/px
port=$(free_port)
mkdir -p "$root"/{bin/work,HTML,images,upload,logs,in,confs}
cp "$pxserver" "$root/bin/pxserver"
cp "$src"/HTML/*.HTML "$root/HTML/"
cp "$src"/images/*.gif "$root/images/"
sqlite3 -bail "$root/bin/PARLORIX.DB" < "$src/server/data/schema/sqlite.sql"

echo "Generating the board ..." >&2
python3 - "$root" <<'PY'
import ctypes, os, random, sqlite3, sys
root = sys.argv[1]
random.seed(5)
sodium = ctypes.CDLL('libsodium.so.23')
assert sodium.sodium_init() >= 0
out = ctypes.create_string_buffer(128)
assert sodium.crypto_pwhash_str(out, b'BENCHPW', ctypes.c_ulonglong(7), ctypes.c_ulonglong(2), ctypes.c_size_t(19 << 20)) == 0
hash_ = out.value.decode()
db = sqlite3.connect(os.path.join(root, 'bin', 'PARLORIX.DB'))
c = db.cursor()
c.execute("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff) VALUES (2, 'bench', 'Bench Board', 'm@example.org', '/')")
users = []
for u in range(1, 20001):
    users.append((u, 'user%d' % u, 'First%d' % u, 'Last%d' % u, hash_ if u == 1 else 'x', 'user%d@example.org' % u,
                  random.randint(0, 5000), random.randint(0, 100000), 0 if random.random() < 0.02 else 1))
c.executemany("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, MsgsPosted, TotalConnects, Verified,"
              " Layout, FullView, BoardID) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, 2)", users)
c.executemany("INSERT INTO Board_User (BoardID, UserID) VALUES (2, ?)", [(u,) for u in range(1, 20001)])
for f in range(1, 21):
    c.execute("INSERT INTO Forums (ForumID, BoardID, Name, Description, Weight, CreatorID, Subscribe, ListName)"
              " VALUES (?, 2, ?, ?, ?, 1, ?, ?)", (f, 'Conference %d' % f, 'About topic %d' % f, f, f % 2, 'list%d' % f))
    os.makedirs(os.path.join(root, 'confs', str(f)), exist_ok=True)
c.executemany("INSERT INTO User_Forum (UserID, ForumID, Notify, Flag, LastAccessDate) VALUES (1, ?, ?, 1, '2024-06-01 00:00:00')",
              [(f, f % 3 == 0) for f in range(1, 21)])
db.commit()
PY

cat > "$root/parlorix.ini" <<INI
[General]
Run Mode=0
Image Path=/images/
Logging=1
Message Path=$root/confs/

[WebServer]
Active=1
Port=$port
Server Name=localhost
Image Path=$root/images
Attachment Path=$root/upload

[Temp]
Login=admin
First=Bench
Last=Admin
Password=bench-$$-$RANDOM
Email=admin@localhost
INI
taskset -c "$cpu" "$root/bin/pxserver" >"$work/pxserver.out" 2>&1 &
px_pid=$!

http() {   # method path [cookie] [body]
    python3 - "$port" "$@" <<'PY'
import socket, sys
port, method, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
cookie = sys.argv[4] if len(sys.argv) > 4 else ''
body = sys.argv[5] if len(sys.argv) > 5 else ''
req = '%s %s HTTP/1.0\r\n' % (method, path)
if cookie:
    req += 'Cookie: %s\r\n' % cookie
if body:
    req += 'Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n' % len(body)
req += '\r\n' + body
s = socket.create_connection(('127.0.0.1', port), timeout=30)
s.sendall(req.encode())
data = b''
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.write(data.decode('utf-8', 'replace'))
PY
}
for _ in $(seq 1 100); do
    http GET /talker.tlk 2>/dev/null | head -c 12 | grep -q 200 && break
    sleep 0.1
done

login=$(http POST /~bench/login "" "Name=user1&Pass=benchpw")
cookie="PX-BoardId=2; $(grep -o 'PX-User=[^;]*' <<<"$login"); $(grep -o 'PX-Pass=[^;]*' <<<"$login")"
grep -q 'PX-Pass=' <<<"$cookie" || { echo "Login failed:" >&2; echo "$login" | head -20 >&2; exit 1; }
http GET /~bench/top10 "$cookie" | grep -q 'userpeek?' || { echo "Top-ten page not as expected" >&2; exit 1; }
http GET /~bench/notify "$cookie" | grep -q 'value="`20"' || { echo "Notice page not as expected" >&2; exit 1; }

cpu_seconds() {
    python3 -c "import os,sys; f=open('/proc/$px_pid/stat').read().rsplit(')',1)[1].split(); print((int(f[11])+int(f[12]))/os.sysconf('SC_CLK_TCK'))"
}
others=$(python3 -c "import os; print(','.join(str(c) for c in sorted(os.sched_getaffinity(0)) if c != $cpu))")
declare -A cost
measure() {   # label path
    local before after out total
    before=$(cpu_seconds)
    out=$(taskset -c "$others" wrk -t2 -c8 -d"$duration" -H "Cookie: $cookie" -H "Connection: close" \
          "http://127.0.0.1:$port$2")
    after=$(cpu_seconds)
    total=$(awk '/requests in/ {print $1}' <<<"$out")
    cost[$1]=$(python3 -c "print('%.3f' % (($after - $before) * 1000 / max(1, $total)))")
    printf '%-22s %10s requests  %8s CPU ms/page\n' "$1" "$total" "${cost[$1]}"
}
measure "conference list" "/~bench/list?all"
measure "notice settings" "/~bench/notify"
measure "top ten posters" "/~bench/top10"
measure "top ten logins" "/~bench/top10users"

# The queries alone, on a copy of the file (the server keeps its own open).
mkdir -p "$work/q"
sqlite3 "$root/bin/PARLORIX.DB" ".backup '$work/q/PARLORIX.DB'"
read -r _ posters_ms _ < <(taskset -c "$cpu" "$queries" "$work/q" 2 200 | grep '^Top10Posters')
read -r _ logins_ms _ < <(taskset -c "$cpu" "$queries" "$work/q" 2 200 | grep '^Top10Users')

echo
printf 'Top10Posters query alone: %s ms; page %s ms: %s x\n' "$posters_ms" "${cost[top ten posters]}" \
    "$(python3 -c "print('%.2f' % (${cost[top ten posters]} / $posters_ms))")"
printf 'Top10Users query alone:   %s ms; page %s ms: %s x\n' "$logins_ms" "${cost[top ten logins]}" \
    "$(python3 -c "print('%.2f' % (${cost[top ten logins]} / $logins_ms))")"
printf 'Notice settings page vs conference list: %s x\n' \
    "$(python3 -c "print('%.2f' % (${cost[notice settings]} / ${cost[conference list]}))")"
grep -c ERROR "$root/logs/error.log" 2>/dev/null | sed 's/^/error.log ERROR lines: /' || true
