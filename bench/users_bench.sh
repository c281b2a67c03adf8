#!/usr/bin/env bash
# Cost of the member directory on a board of 20,000 members: the letter
# list "USERS?S" and its 30th next page, each against its own two statements
# (count and page rows) through the data layer alone (bench/users_queries),
# and the 30th page against the first, all in one run.
#
#   bench/users_bench.sh
#
# pxserver is pinned to one core (BENCH_CPU, default 1) and wrk runs on the
# others; a page's cost is pxserver's CPU time per request. The reader is an
# ordinary member.
#
# Environment: PXSERVER (default <source>/build/pxserver), USERS_QUERIES
# (default <source>/build/bench/users_queries), BENCH_CPU, BENCH_DURATION
# (default 5s). Needs wrk, sqlite3, python3, taskset and libsodium.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pxserver=${PXSERVER:-$src/build/pxserver}
queries=${USERS_QUERIES:-$src/build/bench/users_queries}
cpu=${BENCH_CPU:-1}
duration=${BENCH_DURATION:-5s}

for tool in wrk sqlite3 python3 taskset; do
    command -v "$tool" >/dev/null 2>&1 || { echo "Missing: $tool" >&2; exit 2; }
done
[ -x "$pxserver" ] || { echo "No pxserver at $pxserver: build it or set PXSERVER" >&2; exit 2; }
[ -x "$queries" ] || { echo "No users_queries at $queries: build it or set USERS_QUERIES" >&2; exit 2; }

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

work=$(mktemp -d /tmp/pxusersbench.XXXXXX)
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
cp -r "$src/HTML/." "$root/HTML/"
cp "$src"/images/*.gif "$root/images/"
sqlite3 -bail "$root/bin/PARLORIX.DB" < "$src/server/data/schema/sqlite.sql"

echo "Generating the board ..." >&2
python3 - "$root" <<'PY'
import ctypes, os, random, sqlite3, string, sys
root = sys.argv[1]
random.seed(5)
sodium = ctypes.CDLL('libsodium.so.23')
assert sodium.sodium_init() >= 0
out = ctypes.create_string_buffer(128)
assert sodium.crypto_pwhash_str(out, b'BENCHPW', ctypes.c_ulonglong(7), ctypes.c_ulonglong(2), ctypes.c_size_t(19 << 20)) == 0
hash_ = out.value.decode()
# Initials about as often as in English surnames.
weights = {'A': 3, 'B': 9, 'C': 7, 'D': 5, 'E': 2, 'F': 4, 'G': 5, 'H': 7, 'I': 1, 'J': 2, 'K': 3, 'L': 5, 'M': 8,
           'N': 2, 'O': 1, 'P': 5, 'Q': 1, 'R': 5, 'S': 10, 'T': 4, 'U': 1, 'V': 2, 'W': 6, 'X': 1, 'Y': 1, 'Z': 1}
letters = list(weights)
def word(initial):
    return initial + ''.join(random.choice(string.ascii_lowercase) for _ in range(random.randint(4, 8)))
db = sqlite3.connect(os.path.join(root, 'bin', 'PARLORIX.DB'))
c = db.cursor()
c.execute("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff, ShowRealNames) VALUES (2, 'bench', 'Bench Board', 'm@example.org', '/', -1)")
users = []
for u in range(1, 20001):
    last = word(random.choices(letters, weights=[weights[l] for l in letters])[0])
    users.append((u, 'user%d' % u, word(random.choice(letters)), last, hash_ if u == 1 else 'x', 'user%d@example.org' % u,
                  word('C'), word('S')[:2].upper(), 'Country', 0 if random.random() < 0.02 else 1))
c.executemany("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, City, State, Country, Verified,"
              " Layout, FullView, BoardID, FirstLogin) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, 2, '2024-01-01 00:00:00')", users)
c.executemany("INSERT INTO Board_User (BoardID, UserID) VALUES (2, ?)", [(u,) for u in range(1, 20001)])
db.commit()
n = c.execute("SELECT COUNT(*) FROM Users WHERE UPPER(SUBSTR(LastName, 1, 1)) = 'S' AND Verified <> 0").fetchone()[0]
print("members under S: %d" % n, file=sys.stderr)
assert n > 31 * 25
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
first_path="/~bench/users?S"
page30_path="/~bench/users/Last?S&f=30&w=30"
http GET "$first_path" "$cookie" | grep -q 'Last?S&amp;f=1&amp;w=1' || { echo "First page not as expected" >&2; exit 1; }
http GET "$page30_path" "$cookie" | grep -q 'showing 751 to 775' || { echo "30th page not as expected" >&2; exit 1; }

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
measure "first page" "$first_path"
measure "30th page" "$page30_path"

# The statements alone, on a copy of the file (the server keeps its own open).
mkdir -p "$work/q"
sqlite3 "$root/bin/PARLORIX.DB" ".backup '$work/q/PARLORIX.DB'"
refs=$(taskset -c "$cpu" "$queries" "$work/q" 2 S 400)
first_ms=$(awk '$1 == "first" {print $2}' <<<"$refs")
page30_ms=$(awk '$1 == "page30" {print $2}' <<<"$refs")

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
echo
printf 'USERS?S:        statements alone %s ms; page %s ms: %s x (at most 1.5)\n' "$first_ms" "${cost[first page]}" \
    "$(ratio "${cost[first page]}" "$first_ms")"
printf '30th next page: statements alone %s ms; page %s ms: %s x (at most 1.5)\n' "$page30_ms" "${cost[30th page]}" \
    "$(ratio "${cost[30th page]}" "$page30_ms")"
printf '30th page against the first: %s x (at most 1.3)\n' "$(ratio "${cost[30th page]}" "${cost[first page]}")"
grep -c ERROR "$root/logs/error.log" 2>/dev/null | sed 's/^/error.log ERROR lines: /' || true
