#!/usr/bin/env bash
# The reading page while the daily mail runs. The board of
# bench/reading_bench.sh (20 conferences of 5,000 messages, 2,000 users),
# where the last 500 messages of each conference were posted in the last 24
# hours, every conference is an open mailing list and every user subscribes
# to all 20 (half plain digests, half zipped). wrk measures the reading page
# with the server idle, then, after a restart in the mail hour, while the
# daily run prepares and sends its 40 digests to a local SMTP sink. Reports
# both p99 latencies, their ratio and how long the run took.
#
#   bench/daily_mail_bench.sh
#
# Environment: PXSERVER (default <source>/build/pxserver), BENCH_CPU
# (default 1), BENCH_THREADS (2), BENCH_CONNECTIONS (16), BENCH_DURATION
# (10s). Needs wrk, python3 with aiosmtpd, taskset and libsodium; installs
# nothing.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cpu=${BENCH_CPU:-1}
threads=${BENCH_THREADS:-2}
connections=${BENCH_CONNECTIONS:-16}
duration=${BENCH_DURATION:-10s}

bench_need wrk python3 taskset
/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null || { echo "python3-aiosmtpd is not installed" >&2; exit 2; }
bench_need_pxserver

bench_workdir pxmailbench
sink_pid=""
bench_at_exit 'exec 3>&- 2>/dev/null || true; [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null'

root=$work/px
port=$(free_port)
smtp_port=$(free_port)
bench_install "$root"
cp "$bench_src"/HTML/*.txt "$root/HTML/"

echo "Generating the board ..." >&2
python3 - "$root" <<'PY'
import ctypes, os, random, sqlite3, sys, datetime
root = sys.argv[1]
random.seed(7)
sodium = ctypes.CDLL('libsodium.so.23')
assert sodium.sodium_init() >= 0
out = ctypes.create_string_buffer(128)
assert sodium.crypto_pwhash_str(out, b'BENCHPW', ctypes.c_ulonglong(7), ctypes.c_ulonglong(2), ctypes.c_size_t(64 << 20)) == 0
hash_ = out.value.decode()
db = sqlite3.connect(os.path.join(root, 'bin', 'PARLORIX.DB'))
c = db.cursor()
c.execute("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff) VALUES (2, 'bench', 'Bench Board', 'm@example.org', '/')")
c.executemany("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, FullView, BoardID, Digest) "
              "VALUES (?, ?, ?, ?, ?, ?, 0, 0, 2, ?)",
              [(u, 'user%d' % u, 'First%d' % u, 'Last%d' % u, hash_ if u == 1 else 'x', 'user%d@example.org' % u, 1 + u % 2)
               for u in range(1, 2001)])
c.executemany("INSERT INTO Board_User (BoardID, UserID) VALUES (2, ?)", [(u,) for u in range(1, 2001)])
now = datetime.datetime.now()
msg_id = 0
rows = []
for f in range(1, 21):
    c.execute("INSERT INTO Forums (ForumID, BoardID, Name, Description, Weight, CreatorID, ListName, Subscribe) "
              "VALUES (?, 2, ?, ?, ?, 1, ?, 1)", (f, 'Conference %d' % f, 'About topic %d' % f, f, 'list%d' % f))
    folder = os.path.join(root, 'confs', str(f))
    os.makedirs(folder, exist_ok=True)
    for t in range(1000):
        thread = []
        for r in range(5):
            msg_id += 1
            n = t * 5 + r   # 0..4999 within the conference; the last 500 are from the last 24 hours
            parent = 0 if r == 0 else random.choice(thread)
            thread.append(msg_id)
            posted = now - datetime.timedelta(minutes=(5000 - n) * 2 + (10 if n >= 4500 else 24 * 60))
            subject = ('Topic %d of conference %d' % (t, f)) if r == 0 else ('Re: reply %d' % msg_id)
            rows.append((msg_id, f, random.randint(1, 2000), parent, subject, posted.strftime('%Y-%m-%d %H:%M:%S'), 1))
            with open(os.path.join(folder, '%d.HTM' % msg_id), 'wb') as body:
                body.write(('<p>Message %d. ' % msg_id + 'Some words of the message, about the length of a short note. ' * 4
                            + '</p>\r\n').encode())
c.executemany("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, PostDate, Verified) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
c.executemany("INSERT INTO User_Lists (UserID, ForumId) VALUES (?, ?)", [(u, f) for u in range(1, 2001) for f in range(1, 21)])
db.commit()
PY

# The sink stops when its input closes: the script holds the other end.
mkfifo "$work/sink.in"
/usr/bin/python3 "$bench_src/tests/mail/smtp_sink.py" "$smtp_port" "$work/sink.jsonl" > "$work/sink.out" < "$work/sink.in" &
sink_pid=$!
exec 3>"$work/sink.in"
for _ in $(seq 1 100); do grep -q READY "$work/sink.out" 2>/dev/null && break; sleep 0.1; done

start_server() {   # mail hour
    bench_ini "$root" "$port" "Logging=1"
    cat >> "$root/parlorix.ini" <<INI

[Email]
Server=127.0.0.1:$smtp_port
AdminEmail=admin@localhost
Hour=$1
LastNotify=$(date -d yesterday '+%Y-%m-%d %H:%M:%S')
INI
    # The first start makes the administrator; later ones find it.
    if [ ! -e "$work/seeded" ]; then
        bench_ini_admin "$root"
        touch "$work/seeded"
    fi
    PARLORIX_TICK_MS=1000 start_pxserver "$root" "$cpu"
}

measure() {   # label
    local cookie
    cookie=$(bench_login bench 2 user1 benchpw)
    cat > "$work/read.lua" <<LUA
wrk.headers["Cookie"] = "$cookie"
wrk.headers["Connection"] = "close"
math.randomseed(11)
request = function()
    local id = math.random(1, 100000)
    local forum = math.floor((id - 1) / 5000) + 1
    return wrk.format("GET", "/~bench/read?" .. id .. "," .. forum)
end
LUA
    # The first read of each conference loads its tree: done before measuring.
    for f in $(seq 1 20); do
        http GET "/~bench/read?$(( (f - 1) * 5000 + 1 )),$f" "$cookie" >/dev/null
    done
    wrk_run "$1" -t"$threads" -c"$connections" -d"$duration" -s "$work/read.lua" "http://127.0.0.1:$port/"
}

# Idle: the mail hour is twelve hours away.
start_server $(( ($(date +%-H) + 12) % 24 ))
measure "reading, idle"
idle_p99=$wrk_p99
stop_pxserver

# In the mail hour: the run starts at the first housekeeping tick.
minute=$(date +%-M); second=$(date +%-S)
if [ "$minute" = 59 ] && [ "$second" -ge 20 ]; then sleep $(( 61 - second )); fi
: > "$work/sink.jsonl"
started=$(date +%s.%N)
start_server "$(date +%-H)"
measure "reading, during the daily run"
run_p99=$wrk_p99
for _ in $(seq 1 1200); do
    [ "$(grep -c . "$work/sink.jsonl" 2>/dev/null || echo 0)" -ge 40 ] && break
    sleep 0.1
done
ended=$(date +%s.%N)
mails=$(grep -c . "$work/sink.jsonl" || true)
stop_pxserver

idle_ms=$(to_ms "$idle_p99")
run_ms=$(to_ms "$run_p99")
echo
echo "pxserver on core $cpu; wrk: $threads threads, $connections connections, $duration"
printf 'reading p99 idle:            %s\n' "$idle_p99"
printf 'reading p99 during the run:  %s (%.2fx idle)\n' "$run_p99" "$(python3 -c "print($run_ms / $idle_ms)")"
printf 'daily run: %s digests in %.1f s from the start of the server\n' "$mails" "$(python3 -c "print($ended - $started)")"
grep -A3 ERROR "$root/logs/error.log" 2>/dev/null | head -20 || true
