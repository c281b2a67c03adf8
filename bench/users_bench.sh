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

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
queries=${USERS_QUERIES:-$bench_src/build/bench/users_queries}
cpu=${BENCH_CPU:-1}
duration=${BENCH_DURATION:-5s}

bench_need wrk sqlite3 python3 taskset
bench_need_pxserver
[ -x "$queries" ] || { echo "No users_queries at $queries: build it or set USERS_QUERIES" >&2; exit 2; }

bench_workdir pxusersbench

root=$work/px
port=$(free_port)
bench_install "$root"
# The whole template tree, the lower-case files and subfolders too.
cp -r "$bench_src/HTML/." "$root/HTML/"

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

bench_ini "$root" "$port" "Logging=1"
bench_ini_admin "$root"
start_pxserver "$root" "$cpu"

cookie=$(bench_login bench 2 user1 benchpw)
first_path="/~bench/users?S"
page30_path="/~bench/users/Last?S&f=30&w=30"
http GET "$first_path" "$cookie" | grep -q 'Last?S&amp;f=1&amp;w=1' || { echo "First page not as expected" >&2; exit 1; }
http GET "$page30_path" "$cookie" | grep -q 'showing 751 to 775' || { echo "30th page not as expected" >&2; exit 1; }

declare -A cost
measure() {   # label path
    wrk_run "$1" -t2 -c8 -d"$duration" -H "Cookie: $cookie" -H "Connection: close" "http://127.0.0.1:$port$2"
    cost[$1]=$wrk_cpu_ms
    printf '%-22s %10s requests  %8s CPU ms/page\n' "$1" "$wrk_total" "${cost[$1]}"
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
