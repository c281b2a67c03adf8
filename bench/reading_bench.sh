#!/usr/bin/env bash
# Throughput and latency of the topic tree page and the reading page of a
# generated board, measured with wrk on loopback.
#
#   bench/reading_bench.sh
#
# The board: 20 conferences of 5,000 messages each (100,000 messages: 1,000
# topics a conference with four replies each, one in a hundred waiting for a
# moderator), 2,000 users, a body file per message. BENCH_MESSAGES (a
# multiple of 100) sets another size: the same 20 conferences, each with as
# many more topics. pxserver is pinned to one
# core (BENCH_CPU, default 1) and wrk runs on the others. The reader is an
# ordinary member of the board with conference 1 open in the topic tree; the
# reading page picks a random message of the board for every request.
#
# Environment: PXSERVER (default <source>/build/pxserver), BENCH_CPU,
# BENCH_THREADS (default 2), BENCH_CONNECTIONS (default 16), BENCH_DURATION
# (default 10s, a run), BENCH_ROUNDS (default 3: each page and its nginx
# reference are run in turns this many times, and the ratios end with their
# median), BENCH_TREELEN (default "25 50": the tree page is measured at
# each of these topic counts, the server restarted for each), BENCH_PAGES
# (default "tree reading", in that order; either may be left out; "subject"
# and "body" add the search pages; "full" adds the whole-thread page of a
# random topic, read by a second member who has the full view set;
# "firstload" measures how long the loop is held while the first login
# after the start loads every conference's tree; "instructions" counts the
# server's own instructions per reading page under callgrind, which needs
# valgrind, and "treeinstructions" the same for the tree page at the last
# of BENCH_TREELEN, "subjectinstructions" for the subject search;
# BENCH_CALLGRIND_KEEP=PREFIX keeps their profiles as PREFIX-reading.out,
# PREFIX-tree.out and PREFIX-subject.out). Needs wrk, python3, taskset, nginx and libsodium (all in
# scripts/debian-packages.txt); installs nothing itself.
#
# BENCH_CLIENT=http_load measures with build/bench/http_load instead of wrk:
# a client that, as a browser does, reads each answer to its end, one
# connection a request. Build it with
# cmake --build build --target http_load.
#
# The reference: a single-process nginx pinned to the same core serves, for
# each of the tree and reading pages, a static file of that page's bytes to
# the same wrk load ("Connection: close" on both sides). The ratio lines
# compare pxserver's CPU per page and p99 with nginx's for that file.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cpu=${BENCH_CPU:-1}
threads=${BENCH_THREADS:-2}
connections=${BENCH_CONNECTIONS:-16}
duration=${BENCH_DURATION:-10s}
rounds=${BENCH_ROUNDS:-3}
treelens=${BENCH_TREELEN:-25 50}
treelen=${treelens%% *}
client=${BENCH_CLIENT:-wrk}
case $client in wrk|http_load) ;; *) echo "BENCH_CLIENT is wrk or http_load" >&2; exit 2 ;; esac

bench_need wrk python3 taskset
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || bench_need nginx
bench_need_pxserver

# BENCH_PERF=1 records a profile of pxserver (see start_pxserver in lib.sh).
bench_workdir pxreadbench

messages=${BENCH_MESSAGES:-100000}
[ $((messages % 100)) = 0 ] && [ "$messages" -ge 100 ] || { echo "BENCH_MESSAGES is a multiple of 100" >&2; exit 2; }
per_conf=$((messages / 20))
# The subject search's form: all 20 conferences, for the text of each
# conference's last topic (20 subjects).
subject_form="text=Topic+$((per_conf / 5 - 1))$(printf '&confs=%d' $(seq 1 20))&action=TOPIC&terse=STANDARD"
# A message of conference 11, the nginx reference's reading page.
mid=$((10 * per_conf + 1))

root=$work/px
port=$(free_port)
bench_install "$root"

echo "Generating the board ..." >&2
python3 - "$root" "$per_conf" <<'PY'
import ctypes, os, random, sqlite3, sys, datetime
root = sys.argv[1]
topics = int(sys.argv[2]) // 5
random.seed(7)
sodium = ctypes.CDLL('libsodium.so.23')
assert sodium.sodium_init() >= 0
out = ctypes.create_string_buffer(128)
# Passwords are stored as Argon2id hashes of the upper-cased password.
assert sodium.crypto_pwhash_str(out, b'BENCHPW', ctypes.c_ulonglong(7), ctypes.c_ulonglong(2), ctypes.c_size_t(64 << 20)) == 0
hash_ = out.value.decode()
db = sqlite3.connect(os.path.join(root, 'bin', 'PARLORIX.DB'))
c = db.cursor()
c.execute("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff) VALUES (2, 'bench', 'Bench Board', 'm@example.org', '/')")
users = []
for u in range(1, 2001):
    users.append((u, 'user%d' % u, 'First%d' % u, 'Last%d' % u, hash_ if u <= 2 else 'x', 'user%d@example.org' % u,
                  -1 if u == 2 else 0))
c.executemany("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, FullView, BoardID) "
              "VALUES (?, ?, ?, ?, ?, ?, 0, ?, 2)", users)
c.executemany("INSERT INTO Board_User (BoardID, UserID) VALUES (2, ?)", [(u,) for u in range(1, 2001)])
start = datetime.datetime(2024, 1, 1)
msg_id = 0
rows = []
for f in range(1, 21):
    c.execute("INSERT INTO Forums (ForumID, BoardID, Name, Description, Weight, CreatorID) VALUES (?, 2, ?, ?, ?, 1)",
              (f, 'Conference %d' % f, 'About topic %d' % f, f))
    folder = os.path.join(root, 'confs', str(f))
    os.makedirs(folder, exist_ok=True)
    for t in range(topics):
        thread = []
        for r in range(5):
            msg_id += 1
            parent = 0 if r == 0 else random.choice(thread)
            thread.append(msg_id)
            posted = start + datetime.timedelta(minutes=msg_id * 5)
            verified = 0 if random.random() < 0.01 else 1
            subject = ('Topic %d of conference %d' % (t, f)) if r == 0 else ('Re: reply %d' % msg_id)
            rows.append((msg_id, f, random.randint(1, 2000), parent, subject, posted.strftime('%Y-%m-%d %H:%M:%S'), verified,
                         random.randint(0, 50)))
            with open(os.path.join(folder, '%d.HTM' % msg_id), 'wb') as body:
                body.write(('<p>Message %d. ' % msg_id + 'Some words of the message, about the length of a short note. ' * 4
                            + '</p>\r\n').encode())
c.executemany("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, PostDate, Verified, TimesRead) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
c.executemany("INSERT INTO User_Forum (UserID, ForumID, Flag, LastAccessDate) VALUES (1, ?, 1, '2024-06-01 00:00:00')",
              [(f,) for f in range(1, 21)])
db.commit()
PY

bench_ini "$root" "$port" "TreeLen=$treelen" "Logging=1"
bench_ini_admin "$root"
start_pxserver "$root" "$cpu"

# "firstload" in BENCH_PAGES: the login lands on the conference list, which
# needs the tree of every conference (100,000 messages), none loaded yet
# after the start. A probe request ("/talker.tlk") every 5 ms measures how
# long the loop is held meanwhile, against its wait before the login.
first_load=
if [[ " ${BENCH_PAGES:-} " == *" firstload "* ]]; then
    first_load=$(python3 - "$port" <<'PY'
import socket, sys, threading, time
port = int(sys.argv[1])
def exchange(data):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(data)
    out = b''
    while True:
        b = s.recv(65536)
        if not b:
            break
        out += b
    s.close()
    return out
waits, stop = [], False
def probe():
    while not stop:
        t = time.perf_counter()
        exchange(b'GET /talker.tlk HTTP/1.0\r\n\r\n')
        waits.append((t, (time.perf_counter() - t) * 1000))
        time.sleep(0.005)
prober = threading.Thread(target=probe)
prober.start()
time.sleep(1.0)
body = b'Name=user1&Pass=benchpw'
t0 = time.perf_counter()
answer = exchange(b'POST /~bench/login HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n'
                  b'Content-Length: %d\r\n\r\n' % len(body) + body)
t1 = time.perf_counter()
time.sleep(0.3)
stop = True
prober.join()
before = sorted(w for t, w in waits if t < t0)
during = [w for t, w in waits if t0 <= t <= t1]
ok = b'PX-Pass=' in answer and b'Conference 20' in answer
print('first load   login onto the conference list %.0f ms (%s); probe before it: p99 %.2f ms, max %.2f ms; '
      'during it: %d probes, max %.2f ms' % ((t1 - t0) * 1000, 'as expected' if ok else 'NOT AS EXPECTED',
      before[int(len(before) * 0.99)], before[-1], len(during), max(during) if during else 0))
PY
)
fi
cookie=$(bench_login bench 2 user1 benchpw)
# Conference 1 open; the first read of each conference loads its tree.
warm_up() {
    http GET /~bench/expand?1 "$cookie" | grep -q 'Topic 24 of conference 1' || { echo "Topic tree not as expected" >&2; exit 1; }
    for f in $(seq 1 20); do http GET "/~bench/read?$(( (f - 1) * per_conf + 1 )),$f" "$cookie" >/dev/null; done
    http GET /~bench/read?1,1 "$cookie" | grep -q 'Message 1\.' || { echo "Reading page not as expected" >&2; exit 1; }
}
warm_up

# A server with a body search index adds the bodies of an existing board
# after its start, while it serves; searches are measured once that is done.
if event_logged "$root" 'Building the body search index'; then
    for _ in $(seq 1 1200); do
        event_logged "$root" 'Built the body search index' && break
        sleep 0.5
    done
    event_logged "$root" 'Built the body search index' || echo "The body search index was not built in time" >&2
fi
# Measured once the server's own background work is over: on a large board
# it merges its search indexes for minutes after the build.
wait_quiet

cat > "$work/read.lua" <<LUA
wrk.headers["Cookie"] = "$cookie"
wrk.headers["Connection"] = "close"
math.randomseed(11)
request = function()
    local id = math.random(1, $messages)
    local forum = math.floor((id - 1) / $per_conf) + 1
    return wrk.format("GET", "/~bench/read?" .. id .. "," .. forum)
end
LUA

# search_form NAME FORM: $work/NAME.lua posts FORM (urlencoded) to the search
# page; the answer must list at least one message.
search_form() {
    http POST /~bench/search "$cookie" "$2" | grep -q 'message(s) found' || { echo "Search page not as expected" >&2; exit 1; }
    cat > "$work/$1.lua" <<LUA
wrk.method = "POST"
wrk.path = "/~bench/search"
wrk.headers["Cookie"] = "$cookie"
wrk.headers["Connection"] = "close"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "$2"
LUA
}

# The whole-thread page: a random topic (its first message) for every request.
case " ${BENCH_PAGES:-} " in
    *" full "*)
        full_cookie=$(bench_login bench 2 user2 benchpw)
        http GET "/~bench/read?$mid,11" "$full_cookie" | grep -q "name=\"$((mid + 1))\"" || { echo "Whole-thread page not as expected" >&2; exit 1; }
        cat > "$work/full.lua" <<LUA
wrk.headers["Cookie"] = "$full_cookie"
wrk.headers["Connection"] = "close"
math.randomseed(13)
request = function()
    local topic = math.random(0, $((messages / 5 - 1)))
    local forum = math.floor(topic / $((per_conf / 5))) + 1
    return wrk.format("GET", "/~bench/read?" .. (topic * 5 + 1) .. "," .. forum)
end
LUA
        ;;
esac

# nginx serving each page's bytes as a static file, on the same core.
body_of() {
    python3 -c 'import sys; d=sys.stdin.buffer.read(); sys.stdout.buffer.write(d[d.index(b"\r\n\r\n")+4:])'
}
start_nginx "$work/nginx" "$cpu"
http GET "/~bench/read?$mid,11" "$cookie" | body_of > "$work/nginx/www/read.html"
[ -z "${full_cookie:-}" ] || http GET "/~bench/read?$mid,11" "$full_cookie" | body_of > "$work/nginx/www/full.html"
chmod a+r "$work/nginx/www/"*.html

# use_treelen N: the server lists N topics a window from now on (a restart
# with the setting changed; the login stays valid), and nginx has the tree
# page of that length as tree-N.html.
use_treelen() {
    if [ "$1" != "$treelen" ]; then
        stop_pxserver
        sed -i "s/^TreeLen=.*/TreeLen=$1/" "$root/parlorix.ini"
        treelen=$1
        start_pxserver "$root" "$cpu"
        warm_up
    fi
    http GET /~bench/list "$cookie" | body_of > "$work/nginx/www/tree-$1.html"
    chmod a+r "$work/nginx/www/tree-$1.html"
}

# The request targets of the Lua scripts, for http_load: each request picks
# one of them at random.
python3 - "$work" "$messages" <<'PY'
import sys
work, messages = sys.argv[1], int(sys.argv[2])
per_conf = messages // 20
with open(work + '/read.paths', 'w') as f:
    for m in range(1, messages + 1):
        f.write('/~bench/read?%d,%d\n' % (m, (m - 1) // per_conf + 1))
with open(work + '/full.paths', 'w') as f:
    for topic in range(messages // 5):
        f.write('/~bench/read?%d,%d\n' % (topic * 5 + 1, topic // (per_conf // 5) + 1))
PY

# http_load's arguments for run's wrk arguments (-H, -s and the URL): sets
# load_port and load_args.
to_load_args() {
    load_args=()
    load_port=
    local paths=0 rest
    while [ $# -gt 0 ]; do
        case $1 in
            -H) load_args+=(--header "$2"); shift 2 ;;
            -s)
                case $(basename "$2") in
                    read.lua) load_args+=(--header "Connection: close" --header "Cookie: $cookie" --paths "$work/read.paths") ;;
                    full.lua) load_args+=(--header "Connection: close" --header "Cookie: $full_cookie" --paths "$work/full.paths") ;;
                    *) echo "No http_load targets for $2" >&2; exit 2 ;;
                esac
                paths=1
                shift 2 ;;
            http://*)
                rest=${1#http://*:}
                load_port=${rest%%/*}
                [ "$paths" = 1 ] || load_args+=(--path "/${rest#*/}")
                shift ;;
            *) echo "Unknown wrk argument for http_load: $1" >&2; exit 2 ;;
        esac
    done
}

results=()
ratios=()
run() {
    local label=$1
    shift
    if [ "$client" = http_load ]; then
        to_load_args "$@"
        load_run "$label" "$load_port" --threads "$threads" --connections "$connections" --duration "${duration%s}" "${load_args[@]}"
    else
        wrk_run "$label" -t"$threads" -c"$connections" -d"$duration" "$@"
    fi
    results+=("$(printf '%-12s %12s %10s %10s %12s %14s  %s' "$label" "$wrk_rps" "$wrk_p50" "$wrk_p99" "$wrk_cpu_ms" \
        "$(python3 -c "print(int(1000 / $wrk_cpu_ms))")" "${wrk_non2xx:+non-2xx: $wrk_non2xx}")")
}
# reference LABEL FILE: nginx serving FILE to the same load, right after the
# pxserver run of LABEL; adds the ratio line of the two.
reference() {
    local label=$1 file=$2 px_cpu=$wrk_cpu_ms px_p99=$wrk_p99
    wrk_pid=$nginx_pid run "nginx $label" -H "Connection: close" "http://127.0.0.1:$nginx_port/$file"
    ratios+=("$(python3 -c "
import sys
sys.path.insert(0, '')
def ms(v):
    for unit, f in (('us', 0.001), ('ms', 1), ('s', 1000)):
        if v.endswith(unit):
            return float(v[:-len(unit)]) * f
    return float(v)
px, ng = float('$px_cpu'), float('$wrk_cpu_ms')
cpu_ratio = px / ng if ng else 0
p99_ratio = ms('$px_p99') / ms('$wrk_p99') if ms('$wrk_p99') else 0
with open('$work/ratios.tsv', 'a') as f:
    f.write('%s\t%f\t%f\n' % ('$label', cpu_ratio, p99_ratio))
print('%-12s CPU/page %.3f ms = %.1fx nginx (%.3f ms for %d bytes); p99 %s = %.1fx nginx (%s)' % ('$label', px, cpu_ratio, ng,
      $(stat -c %s "$work/nginx/www/$file"), '$px_p99', p99_ratio, '$wrk_p99'))")")
}
# measure LABEL FILE RUN-ARGUMENT...: the pxserver run and its nginx
# reference, taken in turns BENCH_ROUNDS times, so that a slow spell of a
# shared machine falls on both sides of a ratio.
measure() {
    local label=$1 file=$2 round
    shift 2
    for round in $(seq 1 "$rounds"); do
        run "$label" "$@"
        reference "$label" "$file"
    done
}

pages=${BENCH_PAGES:-tree reading}
for page in $pages; do
    case $page in
        tree)
            for n in $treelens; do
                use_treelen "$n"
                measure "tree $n" "tree-$n.html" -H "Cookie: $cookie" -H "Connection: close" "http://127.0.0.1:$port/~bench/list"
            done ;;
        reading) measure "reading" read.html -s "$work/read.lua" "http://127.0.0.1:$port/" ;;
        full) measure "full" full.html -s "$work/full.lua" "http://127.0.0.1:$port/" ;;
        # A subject search over all 20 conferences for the text of each
        # conference's last topic ("Topic 999" at 100,000 messages: 20
        # subjects), and a body search of conference 1 for a text only its
        # last message holds, each posted as the search form posts it (a
        # first page is always a form's answer).
        subject)
            search_form subject "$subject_form"
            run "subject" -s "$work/subject.lua" "http://127.0.0.1:$port/" ;;
        body)
            search_form body "text=Message+$per_conf.&confs=1&action=TOPICMSG&terse=STANDARD"
            run "body" -s "$work/body.lua" "http://127.0.0.1:$port/" ;;
        firstload) ;;   # measured at the login, above
        instructions|treeinstructions|subjectinstructions) ;;   # measured last, below
        *) echo "Unknown page in BENCH_PAGES: $page" >&2; exit 2 ;;
    esac
done

echo
echo "pxserver on core $cpu; $client: $threads threads, $connections connections, $duration; tree pages at TreeLen $treelens"
printf '%-12s %12s %10s %10s %12s %14s\n' page requests/s p50 p99 "CPU ms/page" "pages/s/core"
printf '%s\n' "${results[@]}"
echo
printf '%s\n' "${ratios[@]}"
if [ -s "$work/ratios.tsv" ] && [ "$rounds" -gt 1 ]; then
    echo
    python3 - "$work/ratios.tsv" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, cpu, p99 = line.rstrip('\n').split('\t')
    rows.setdefault(label, []).append((float(cpu), float(p99)))
for label, r in rows.items():
    cpus, p99s = [c for c, _ in r], [p for _, p in r]
    print('%-12s median of %d rounds: CPU/page %.1fx nginx (%.1f-%.1fx); p99 %.1fx nginx (%.1f-%.1fx)' % (
        label, len(r), statistics.median(cpus), min(cpus), max(cpus), statistics.median(p99s), min(p99s), max(p99s)))
PY
fi
[ -z "$first_load" ] || echo "$first_load"
grep -c ERROR "$root/logs/error.log" 2>/dev/null | sed 's/^/error.log ERROR lines: /' || true
# The server's resident memory once the runs are over (every conference the
# reading page touched has its message tree loaded).
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$px_pid/status" 2>/dev/null || true)
if [ -n "$rss_kb" ]; then
    echo "pxserver resident after the runs: $((rss_kb / 1024)) MB"
fi

# "instructions" in BENCH_PAGES: the server's own instructions per reading
# page, counted by callgrind over the same 400 random pages after a warm-up
# ("treeinstructions": 400 tree pages at the last of BENCH_TREELEN).
# A busy machine changes times, not this count: it compares two builds where
# the timed runs cannot (the kernel's part of a page is not counted).
count_instructions() {   # label: reading or tree
    bench_need valgrind callgrind_control callgrind_annotate
    stop_pxserver
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/callgrind-$1.out" "$root/bin/pxserver" \
        >"$work/callgrind.log" 2>&1 &
    px_pid=$!
    wait_http "$port" 1200 "$px_pid" || { echo "pxserver did not come up under valgrind" >&2; exit 1; }
    warm_up
    # A first search asks the index how common the text's trigrams are,
    # once a process: not part of a search's own count.
    [ "$1" != subject ] || http POST /~bench/search "$cookie" "$subject_form" >/dev/null
    callgrind_control -i on "$px_pid" >/dev/null 2>&1
    python3 - "$port" "$cookie" "$1" "$messages" "$subject_form" <<'PY'
import random, socket, sys
port, cookie, kind, messages, subject_form = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
random.seed(5)
for _ in range(400):
    m = random.randint(1, messages)
    s = socket.create_connection(('127.0.0.1', port))
    if kind == 'subject':
        form = subject_form.encode()
        s.sendall(('POST /~bench/search HTTP/1.0\r\nCookie: %s\r\nConnection: close\r\n'
                   'Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n'
                   % (cookie, len(form))).encode() + form)
    else:
        target = '/~bench/read?%d,%d' % (m, (m - 1) // (messages // 20) + 1) if kind == 'reading' else '/~bench/list'
        s.sendall(('GET %s HTTP/1.0\r\nCookie: %s\r\nConnection: close\r\n\r\n' % (target, cookie)).encode())
    while s.recv(65536):
        pass
    s.close()
PY
    callgrind_control -i off "$px_pid" >/dev/null 2>&1
    callgrind_control -d "$px_pid" >/dev/null 2>&1
    ir=$(callgrind_annotate "$work/callgrind-$1.out.1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
    [ -z "${BENCH_CALLGRIND_KEEP:-}" ] || cp "$work/callgrind-$1.out.1" "$BENCH_CALLGRIND_KEEP-$1.out"
    stop_pxserver
    [ -n "$ir" ] || { echo "callgrind counted nothing" >&2; exit 1; }
    if [ "$1" = reading ]; then
        echo "reading page: $((ir / 400)) instructions of the server's own a page (callgrind, 400 pages)"
    elif [ "$1" = subject ]; then
        echo "subject search: $((ir / 400)) instructions of the server's own a search (callgrind, 400 searches)"
    else
        echo "tree page at TreeLen $treelen: $((ir / 400)) instructions of the server's own a page (callgrind, 400 pages)"
    fi
}
if [[ " $pages " == *" instructions "* ]]; then
    count_instructions reading
fi
if [[ " $pages " == *" subjectinstructions "* ]]; then
    count_instructions subject
fi
if [[ " $pages " == *" treeinstructions "* ]]; then
    last_treelen=${treelens##* }
    if [ "$last_treelen" != "$treelen" ]; then
        stop_pxserver
        sed -i "s/^TreeLen=.*/TreeLen=$last_treelen/" "$root/parlorix.ini"
        treelen=$last_treelen
    fi
    count_instructions tree
fi
