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

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
queries=${MEMBER_QUERIES:-$bench_src/build/bench/member_queries}
cpu=${BENCH_CPU:-1}
duration=${BENCH_DURATION:-5s}

bench_need wrk sqlite3 python3 taskset
bench_need_pxserver
[ -x "$queries" ] || { echo "No member_queries at $queries: build it or set MEMBER_QUERIES" >&2; exit 2; }

bench_workdir pxmemberbench

root=$work/px
port=$(free_port)
bench_install "$root"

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

bench_ini "$root" "$port" "Logging=1"
bench_ini_admin "$root"
start_pxserver "$root" "$cpu"

cookie=$(bench_login bench 2 user1 benchpw)
http GET /~bench/top10 "$cookie" | grep -q 'userpeek?' || { echo "Top-ten page not as expected" >&2; exit 1; }
http GET /~bench/notify "$cookie" | grep -q 'value="`20"' || { echo "Notice page not as expected" >&2; exit 1; }

declare -A cost
measure() {   # label path
    wrk_run "$1" -t2 -c8 -d"$duration" -H "Cookie: $cookie" -H "Connection: close" "http://127.0.0.1:$port$2"
    cost[$1]=$wrk_cpu_ms
    printf '%-22s %10s requests  %8s CPU ms/page\n' "$1" "$wrk_total" "${cost[$1]}"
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
