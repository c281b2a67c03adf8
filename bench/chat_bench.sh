#!/usr/bin/env bash
# Throughput and server CPU of the built-in chat's message frame, measured
# with wrk on loopback against two references of the same run:
#
#   bench/chat_bench.sh
#
#   talker    /talker.tlk, the cheapest answer of the internal web server
#   chat-204  an incremental reload of an unchanged room ("204 No Response")
#   chat-full a full reload of a room of 1,000 lines, as many as a room
#             keeps (20 authors, links and smileys among them)
#   reading   the reading page of a random message of the board
#
# The board: 4 conferences of 2,500 messages (100 topics of 25), 50 users,
# chat mode 2. pxserver is pinned to one core (BENCH_CPU, default 1) and wrk
# runs on the others. Targets: chat-204 at 0.5x talker's requests per
# second or more; chat-full at most 3x reading's CPU per page.
#
# Environment: PXSERVER (default <source>/build/pxserver), BENCH_CPU,
# BENCH_THREADS (default 2), BENCH_CONNECTIONS (default 16), BENCH_DURATION
# (default 10s), BENCH_LINES (default 1000). A user may post a burst of lines,
# then one a second: the authors take turns and wait for their pace, so
# filling the room takes about a minute. Needs wrk, python3, taskset and
# libsodium (all in scripts/debian-packages.txt); installs nothing itself.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cpu=${BENCH_CPU:-1}
threads=${BENCH_THREADS:-2}
connections=${BENCH_CONNECTIONS:-16}
duration=${BENCH_DURATION:-10s}
lines=${BENCH_LINES:-1000}
authors=20

bench_need wrk python3 taskset
bench_need_pxserver

# BENCH_PERF=1 records a profile of pxserver (see start_pxserver in lib.sh).
bench_workdir pxchatbench

root=$work/px
port=$(free_port)
bench_install "$root"
mkdir -p "$root"/{HTML/Chat,images/chat}
cp "$bench_src"/HTML/Chat/*.HTML "$root/HTML/Chat/"
cp "$bench_src"/images/chat/*.gif "$root/images/chat/"

echo "Generating the board ..." >&2
python3 - "$root" <<'PY'
import ctypes, os, random, sqlite3, sys, datetime
root = sys.argv[1]
random.seed(7)
sodium = ctypes.CDLL('libsodium.so.23')
assert sodium.sodium_init() >= 0
out = ctypes.create_string_buffer(128)
# Passwords are stored as Argon2id hashes of the upper-cased password.
assert sodium.crypto_pwhash_str(out, b'BENCHPW', ctypes.c_ulonglong(7), ctypes.c_ulonglong(2), ctypes.c_size_t(64 << 20)) == 0
hash_ = out.value.decode()
db = sqlite3.connect(os.path.join(root, 'bin', 'PARLORIX.DB'))
c = db.cursor()
c.execute("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff, ChatMode) VALUES (2, 'bench', 'Bench Board', 'm@example.org', '/', 2)")
users = []
for u in range(1, 51):
    users.append((u, 'user%d' % u, 'First%d' % u, 'Last%d' % u, hash_ if u <= 20 else 'x', 'user%d@example.org' % u))
c.executemany("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, FullView, BoardID, ChatRefresh) "
              "VALUES (?, ?, ?, ?, ?, ?, 0, 0, 2, 30)", users)
c.executemany("INSERT INTO Board_User (BoardID, UserID) VALUES (2, ?)", [(u,) for u in range(1, 51)])
start = datetime.datetime(2024, 1, 1)
msg_id = 0
rows = []
for f in range(1, 5):
    c.execute("INSERT INTO Forums (ForumID, BoardID, Name, Description, Weight, CreatorID, Chat, ChatLogging, ChatActiveLinks) "
              "VALUES (?, 2, ?, ?, ?, 1, 1, 0, 1)", (f, 'Conference %d' % f, 'About topic %d' % f, f))
    folder = os.path.join(root, 'confs', str(f))
    os.makedirs(folder, exist_ok=True)
    for t in range(100):
        thread = []
        for r in range(25):
            msg_id += 1
            parent = 0 if r == 0 else random.choice(thread)
            thread.append(msg_id)
            posted = start + datetime.timedelta(minutes=msg_id * 5)
            subject = ('Topic %d of conference %d' % (t, f)) if r == 0 else ('Re: reply %d' % msg_id)
            rows.append((msg_id, f, random.randint(1, 50), parent, subject, posted.strftime('%Y-%m-%d %H:%M:%S'), 1,
                         random.randint(0, 50)))
            with open(os.path.join(folder, '%d.HTM' % msg_id), 'wb') as body:
                body.write(('<p>Message %d. ' % msg_id + 'Some words of the message, about the length of a short note. ' * 4
                            + '</p>\r\n').encode())
c.executemany("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, PostDate, Verified, TimesRead) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
db.commit()
PY

bench_ini "$root" "$port" "TreeLen=25" "Logging=1"
bench_ini_admin "$root"
start_pxserver "$root" "$cpu"

cookie=$(bench_login bench 2 user1 benchpw)
cookies=("$cookie")
for u in $(seq 2 "$authors"); do cookies+=("$(bench_login bench 2 "user$u" benchpw)"); done
for f in $(seq 1 4); do http GET "/~bench/read?$(( (f - 1) * 2500 + 1 )),$f" "$cookie" >/dev/null; done
http GET /~bench/read?1,1 "$cookie" | grep -q 'Message 1\.' || { echo "Reading page not as expected" >&2; exit 1; }

# The authors enter room 1; the room gets its lines from them in turns, one
# request each, on one connection after another. An author past his pace
# gets "204 No Response" and posts his line again a little later.
for c in "${cookies[@]}"; do http GET /~bench/chat?1 "$c" >/dev/null; done
echo "Posting $lines chat lines ..." >&2
python3 - "$port" "$lines" "${cookies[@]}" <<'PY'
import socket, sys, time, urllib.parse
port, count, cookies = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
texts = ['Hello everyone, how are things today? :)', 'See https://example.org/page for the notes :o',
         'Short one.', 'A somewhat longer line of chat that goes on for a while, as people do type :(']
def post(i):
    body = 'message=' + urllib.parse.quote(texts[i % len(texts)] + ' #%d' % i)
    req = ('POST /~bench/chat?BARMESSAGE HTTP/1.0\r\nCookie: %s\r\nContent-Type: application/x-www-form-urlencoded\r\n'
           'Content-Length: %d\r\n\r\n%s' % (cookies[i % len(cookies)], len(body), body))
    s = socket.create_connection(('127.0.0.1', port), timeout=30)
    s.sendall(req.encode())
    data = b''
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data
for i in range(count):
    for attempt in range(40):
        data = post(i)
        if not data.startswith(b'HTTP/1.0 204'):
            break
        time.sleep(0.1)
    if not data.startswith(b'HTTP/1.0 200'):
        sys.exit('post %d failed: %r' % (i, data[:200]))
PY
full=$(http GET "/~bench/chat?refresh" "$cookie")
version=$(grep -o 'var entries = "[0-9]*"' <<<"$full" | grep -o '[0-9][0-9]*')
[ -n "$version" ] || { echo "Message frame not as expected" >&2; echo "$full" | head -20 >&2; exit 1; }
shown=$(( $(grep -c '<hr size=0>' <<<"$full" || true) + 1 ))   # a rule between two lines
[ "$shown" -ge "$lines" ] || { echo "Expected $lines lines in the room, saw $shown" >&2; exit 1; }
http GET "/~bench/chat?ENTRIES=$version.1" "$cookie" | head -c 12 | grep -q 204 || { echo "Unchanged reload did not get 204" >&2; exit 1; }
echo "Room of $shown lines shown, $(wc -c <<<"$full") bytes a full reload" >&2

cat > "$work/read.lua" <<LUA
wrk.headers["Cookie"] = "$cookie"
wrk.headers["Connection"] = "close"
math.randomseed(11)
request = function()
    local id = math.random(1, 10000)
    local forum = math.floor((id - 1) / 2500) + 1
    return wrk.format("GET", "/~bench/read?" .. id .. "," .. forum)
end
LUA

results=()
declare -A RPS CPU
run() {
    local label=$1
    shift
    wrk_run "$label" -t"$threads" -c"$connections" -d"$duration" "$@"
    RPS[$label]=$wrk_rps
    CPU[$label]=$wrk_cpu_ms
    results+=("$(printf '%-12s %12s %10s %10s %12s %14s  %s' "$label" "$wrk_rps" "$wrk_p50" "$wrk_p99" "$wrk_cpu_ms" \
        "$(python3 -c "print(int(1000 / max($wrk_cpu_ms, 0.001)))")" "${wrk_non2xx:+non-2xx: $wrk_non2xx}")")
}

run "talker" -H "Connection: close" "http://127.0.0.1:$port/talker.tlk"
run "chat-204" -H "Cookie: $cookie" -H "Connection: close" "http://127.0.0.1:$port/~bench/chat?ENTRIES=$version.1"
run "chat-full" -H "Cookie: $cookie" -H "Connection: close" "http://127.0.0.1:$port/~bench/chat?refresh"
run "reading" -s "$work/read.lua" "http://127.0.0.1:$port/"

echo
echo "pxserver on core $cpu; wrk: $threads threads, $connections connections, $duration; chat room of $lines lines"
printf '%-12s %12s %10s %10s %12s %14s\n' page requests/s p50 p99 "CPU ms/page" "pages/s/core"
printf '%s\n' "${results[@]}"
python3 - "${RPS[chat-204]}" "${RPS[talker]}" "${CPU[chat-full]}" "${CPU[reading]}" <<'PY'
import sys
r204, rtalker, cfull, cread = map(float, sys.argv[1:5])
print('chat-204 / talker requests per second: %.2f (target 0.5 or more)' % (r204 / rtalker))
print('chat-full / reading CPU per page:      %.2f (target 3 or less)' % (cfull / max(cread, 0.001)))
PY
grep -c ERROR "$root/logs/error.log" 2>/dev/null | sed 's/^/error.log ERROR lines: /' || true
