#!/usr/bin/env bash
# The list mail going out: the server's mail worker delivers 1,000 queued
# list copies (rows of MailQueue, as posts to an open list leave them) to a
# local SMTP sink (build/bench/smtp_sink), against a bare libcurl loop
# (build/bench/list_send_reference) that sends the very messages the sink
# got, on one connection, to the same sink, in the same run. Both rates are
# taken at the sink, from the end of the first message to the end of the
# last; reported with their ratio (goal: the worker at >= 0.5x the loop).
#
#   bench/list_mail_bench.sh
#
# Environment: PXSERVER (default <source>/build/pxserver), BENCH_CPU (the
# core of pxserver and of the reference loop, default 1; a list such as 2,3
# gives both more, the sink then sharing one), BENCH_SINK_CPU
# (the sink's core, default the first other one), BENCH_COPIES (1000),
# BENCH_SUBSCRIBERS (the list's subscribers, each copy's recipients;
# default 5). Needs python3 and taskset; installs nothing.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cpu=${BENCH_CPU:-1}
copies=${BENCH_COPIES:-1000}
subscribers=${BENCH_SUBSCRIBERS:-5}
tools=$bench_src/build/bench
bench_need python3 taskset
bench_need_pxserver
for t in smtp_sink list_send_reference; do
    [ -x "$tools/$t" ] || { echo "$tools/$t is not built (cmake --build build --target $t)" >&2; exit 2; }
done
sink_cpu=${BENCH_SINK_CPU:-$(other_cpus "$cpu" | cut -d, -f1)}

bench_workdir pxlistmail
sink_pid=""
bench_at_exit '[ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null'

root=$work/px
port=$(free_port)
smtp_port=$(free_port)
bench_install "$root"
cp "$bench_src"/HTML/*.txt "$root/HTML/"

# Board 2 with one open list and its subscribers; the queue holds one list
# copy for each of the list's last posts, as AddMail writes them.
python3 - "$root" "$copies" "$subscribers" <<'PY'
import json, os, sqlite3, sys
root, copies, subscribers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
db = sqlite3.connect(os.path.join(root, 'bin', 'PARLORIX.DB'))
c = db.cursor()
c.execute("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff) VALUES (2, 'bench', 'Bench Board', 'm@example.org', '/')")
c.executemany("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, FullView, BoardID, Verified) "
              "VALUES (?, ?, ?, ?, 'x', ?, 0, 0, 2, 1)",
              [(u, 'user%d' % u, 'First%d' % u, 'Last%d' % u, 'user%d@example.org' % u) for u in range(1, subscribers + 1)])
c.executemany("INSERT INTO Board_User (BoardID, UserID) VALUES (2, ?)", [(u,) for u in range(1, subscribers + 1)])
c.execute("INSERT INTO Forums (ForumID, BoardID, Name, Description, Weight, CreatorID, ListName, Subscribe) "
          "VALUES (1, 2, 'Conference 1', 'About it', 1, 1, 'list1', 1)")
c.executemany("INSERT INTO User_Lists (UserID, ForumId) VALUES (?, 1)", [(u,) for u in range(1, subscribers + 1)])
os.makedirs(os.path.join(root, 'confs', '1'), exist_ok=True)
body = ('A post of an ordinary length, as members write them to a list: a few lines of text about the topic, '
        'a question and an answer. ' * 12)
for m in range(1, copies + 1):
    c.execute("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, Verified) VALUES (?, 1, ?, 0, ?, 1)",
              (m, 1 + m % subscribers, 'Topic %d' % m))
    data = {'subject': 'Topic %d' % m, 'from': 'First%d Last%d <user%d@example.org>' % ((1 + m % subscribers,) * 3),
            'body': 'Message %d. %s' % (m, body), 'replyTo': 'list1@localhost', 'forumId': 1, 'boardId': 2,
            'msgId': m, 'listName': 'list1', 'readOnly': False}
    c.execute("INSERT INTO MailQueue (Kind, Data) VALUES (1, ?)", (json.dumps(data, separators=(',', ':')),))
db.commit()
PY

taskset -c "$sink_cpu" "$tools/smtp_sink" "$smtp_port" "$work/stamps" "$work/record" > "$work/sink.out" &
sink_pid=$!
for _ in $(seq 1 100); do grep -q READY "$work/sink.out" 2>/dev/null && break; sleep 0.1; done

# sink_count: messages the sink has taken so far.
sink_count() { wc -l < "$work/stamps"; }
wait_sink() {   # count seconds
    local i
    for i in $(seq 1 $(( $2 * 10 ))); do
        [ "$(sink_count)" -ge "$1" ] && return 0
        sleep 0.1
    done
    echo "The sink got $(sink_count) of $1 messages in $2 s" >&2
    return 1
}

bench_ini "$root" "$port"
printf '\n[Email]\nServer=127.0.0.1:%s\nAdminEmail=admin@localhost\n' "$smtp_port" >> "$root/parlorix.ini"
bench_ini_admin "$root"
start_pxserver "$root" "$cpu"
wait_sink "$copies" 600
stop_pxserver
left=$(python3 -c "import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute('SELECT count(*) FROM MailQueue').fetchone()[0])" \
    "$root/bin/PARLORIX.DB")

cp "$work/record" "$work/sent"
taskset -c "$cpu" "$tools/list_send_reference" "$smtp_port" "$work/sent" > "$work/reference.out"
wait_sink $(( copies * 2 )) 60

python3 - "$work/stamps" "$copies" "$subscribers" "$left" "$cpu" "$sink_cpu" <<'PY'
import sys
stamps = [float(l.split()[1]) for l in open(sys.argv[1]) if l.strip()]
n, subscribers, left = int(sys.argv[2]), sys.argv[3], sys.argv[4]
def rate(t):
    return (len(t) - 1) / (t[-1] - t[0])
worker, bare = rate(stamps[:n]), rate(stamps[n:2 * n])
print('pxserver and the reference loop on core %s, the sink on core %s; %d list copies to %s subscribers each'
      % (sys.argv[5], sys.argv[6], n, subscribers))
print('worker:         %8.1f copies/s (%.2f s)' % (worker, stamps[n - 1] - stamps[0]))
print('libcurl loop:   %8.1f copies/s (%.2f s)' % (bare, stamps[2 * n - 1] - stamps[n]))
print('ratio worker/loop: %.2f (goal >= 0.5); rows left in MailQueue: %s' % (worker / bare, left))
PY
grep -A3 ERROR "$root/logs/error.log" 2>/dev/null | head -20 || true
