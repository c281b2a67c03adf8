#!/usr/bin/env bash
# How long the server's one event loop is held: a cheap probe request
# ("/talker.tlk", answered on the loop) every 10 ms, first with the server
# idle, then beside each part of a mixed load alone, then beside all of them
# at once.
#
#   bench/loop_stall.sh
#
# The board: 20 conferences of 2,500 messages (the last 500 of each from the
# last 24 hours), 2,000 users who all subscribe to the 20 mailing lists (half
# plain digests, half zipped), a board access log of BENCH_LOG_MB (default
# 20) MB. The parts of the load, each one client that sends its next request
# when the last is answered and a pause has passed:
#
#   reading   the reading page of a random message
#   tree      the topic tree of conference 1 (TreeLen 25)
#   posting   a new message of about 2 KB in conference 2
#   search    a body search of conference 1, posted as its form posts it
#   logins    form logins with a wrong password, each from a fresh loopback
#             address and for another login, so the failed-login limits
#             never answer in the password check's place
#   upload    a 16 MB attachment to message 1, one a second
#   logfile   the board log download (zipped), one every two seconds
#   mailbig   a mail of about 9 MB (under the 10 MB default) from a member
#             to a list, through pxSMTP, one every two seconds: the pickup
#             takes it apart and stores it as a post
#   mailburst a burst of 100 mails from members to the lists, on one
#             connection to pxSMTP, one burst every five seconds: the
#             pickup stores them one after the other
#   dailymail the daily mail run (40 digests to a local SMTP sink), started
#             by setting the mail hour to the current one
#
# The mixed phase runs after a restart of the server (a daily run happens
# once an hour), with its own idle reference measured just before; its daily
# run mails only what is new since the first one (the posts of the load), and
# the phase does not wait for it. Reported:
# the probe's p50, p99 and maximum in each phase, the mixed phase's p99 and
# maximum against the idle p99 of the same server start (goals: p99 at most
# 3x, maximum at most 10x), and the part whose probes waited longest when it
# ran alone: the next thing to move off the loop.
#
# pxserver is pinned to BENCH_CPU (default core 1; a list such as 1,2 gives
# it more cores, so that its work threads need not share the loop's) and the
# probe to the first core left, which nothing else of the bench uses; the
# load parts and the SMTP sink run on the remaining cores at nice 5. On a core of its own the
# probe's waits are the server's: beside the parts (the sink alone takes most
# of a core during the daily run) the probe's own wake-ups added waits of
# 3-6 ms that a capture of the loopback traffic did not show. Environment: PXSERVER (default <source>/build/pxserver),
# BENCH_CPU, BENCH_IDLE (seconds of the idle phases, default 10),
# BENCH_PART_SECONDS (each part alone, default 5), BENCH_DURATION (the
# mixed phase, default 20), BENCH_PAUSE_MS (the pause of the light parts,
# default 20), BENCH_PARTS (default all of the above, in that order),
# BENCH_LOG_MB. Needs python3 with aiosmtpd, taskset and libsodium; installs
# nothing itself.
#
# The server's cores and the probe's are kept from idling (BENCH_AWAKE=1,
# the default): a busy loop in the system's idle class on each, which any
# other thread displaces at once. On a virtual machine a core left idle
# halts, and waking it again takes the host's time: without them the idle
# phases' p99 here swung from 0.6 to 3.4 ms (0.55-0.92 ms with them), while
# the mixed phase, whose cores hardly idle, paid little of it. The ratios
# would then compare the server's waits with the host's. BENCH_AWAKE=0
# measures without them.
#
# BENCH_TRACE=1 also records the kernel's scheduling events during the mixed
# phase (perf, with the right to trace the whole system) and reports how long
# the server's loop thread waited for a core: once woken, and once another
# thread took its core while it ran (switched out still runnable), with the
# threads that held the core meanwhile: the part of the probe's wait that is
# the scheduler's, measured without the probe's own noise.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cpu=${BENCH_CPU:-1}
idle_seconds=${BENCH_IDLE:-10}
part_seconds=${BENCH_PART_SECONDS:-5}
mixed_seconds=${BENCH_DURATION:-20}
pause_ms=${BENCH_PAUSE_MS:-20}
parts=${BENCH_PARTS:-reading tree posting search logins upload logfile mailbig mailburst dailymail}
log_mb=${BENCH_LOG_MB:-20}
trace=${BENCH_TRACE:-0}
awake=${BENCH_AWAKE:-1}

bench_need python3 taskset
[ "$trace" = 1 ] && bench_need perf
/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null || { echo "python3-aiosmtpd is not installed" >&2; exit 2; }
bench_need_pxserver
pxsmtp=$(dirname "$pxserver")/pxSMTP
[ -x "$pxsmtp" ] || { echo "No pxSMTP beside $pxserver: build it" >&2; exit 2; }

bench_workdir pxstallbench
sink_pid=""
receiver_pid=""
bench_at_exit 'exec 3>&- 2>/dev/null || true; [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null'
bench_at_exit '[ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null'

root=$work/px
trace_file=""
[ "$trace" = 1 ] && trace_file=$work/sched.data
port=$(free_port)
smtp_port=$(free_port)
receiver_port=$(free_port)
bench_install "$root"
cp "$pxsmtp" "$root/bin/pxSMTP"
cp "$bench_src"/HTML/*.txt "$root/HTML/"

echo "Generating the board ..." >&2
python3 - "$root" "$log_mb" <<'PY'
import ctypes, datetime, os, random, sqlite3, sys
root, log_mb = sys.argv[1], int(sys.argv[2])
random.seed(7)
sodium = ctypes.CDLL('libsodium.so.23')
assert sodium.sodium_init() >= 0
out = ctypes.create_string_buffer(128)
# The server's cost (two passes over 19 MiB) of the upper-cased password;
# every user has it, so that every wrong password costs one full check.
assert sodium.crypto_pwhash_str(out, b'BENCHPW', ctypes.c_ulonglong(7), ctypes.c_ulonglong(2),
                                ctypes.c_size_t(19 << 20)) == 0
hash_ = out.value.decode()
db = sqlite3.connect(os.path.join(root, 'bin', 'PARLORIX.DB'))
c = db.cursor()
c.execute("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff) VALUES (2, 'bench', 'Bench Board', 'm@example.org', '/')")
c.executemany("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, FullView, BoardID, Digest) "
              "VALUES (?, ?, ?, ?, ?, ?, 0, 0, 2, ?)",
              [(u, 'user%d' % u, 'First%d' % u, 'Last%d' % u, hash_, 'user%d@example.org' % u, 1 + u % 2)
               for u in range(1, 2001)])
c.executemany("INSERT INTO Board_User (BoardID, UserID) VALUES (2, ?)", [(u,) for u in range(1, 2001)])
now = datetime.datetime.now()
per_conf = 2500
msg_id = 0
rows = []
for f in range(1, 21):
    c.execute("INSERT INTO Forums (ForumID, BoardID, Name, Description, Weight, CreatorID, ListName, Subscribe) "
              "VALUES (?, 2, ?, ?, ?, 1, ?, 1)", (f, 'Conference %d' % f, 'About topic %d' % f, f, 'list%d' % f))
    folder = os.path.join(root, 'confs', str(f))
    os.makedirs(folder, exist_ok=True)
    for t in range(per_conf // 5):
        thread = []
        for r in range(5):
            msg_id += 1
            n = t * 5 + r   # the last 500 of the conference are from the last 24 hours
            parent = 0 if r == 0 else random.choice(thread)
            thread.append(msg_id)
            posted = now - datetime.timedelta(minutes=(per_conf - n) * 2 + (10 if n >= per_conf - 500 else 24 * 60))
            subject = ('Topic %d of conference %d' % (t, f)) if r == 0 else ('Re: reply %d' % msg_id)
            rows.append((msg_id, f, random.randint(1, 2000), parent, subject, posted.strftime('%Y-%m-%d %H:%M:%S'), 1))
            with open(os.path.join(folder, '%d.HTM' % msg_id), 'wb') as body:
                body.write(('<p>Message %d. ' % msg_id + 'Some words of the message, about the length of a short note. ' * 4
                            + '</p>\r\n').encode())
c.executemany("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, PostDate, Verified) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
c.executemany("INSERT INTO User_Lists (UserID, ForumId) VALUES (?, ?)", [(u, f) for u in range(1, 2001) for f in range(1, 21)])
c.executemany("INSERT INTO User_Forum (UserID, ForumID, Flag, LastAccessDate) VALUES (1, ?, 1, '2024-06-01 00:00:00')",
              [(f,) for f in range(1, 21)])
db.commit()

agents = ['Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0',
          'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36']
with open(os.path.join(root, 'logs', 'bench.log'), 'w', newline='') as log:
    written = 0
    while written < log_mb << 20:
        line = '10.%d.%d.%d localhost user%d [%02d/Jan/2026:%02d:%02d:%02d +0000] "GET /~bench/read?%d,%d HTTP/1.0" 200 %d "-" "%s"\r\n' % (
            random.randint(0, 255), random.randint(0, 255), random.randint(1, 254), random.randint(1, 2000),
            random.randint(1, 28), random.randint(0, 23), random.randint(0, 59), random.randint(0, 59),
            random.randint(1, 50000), random.randint(1, 20), random.randint(200, 40000), random.choice(agents))
        log.write(line)
        written += len(line)
PY

# The sink stops when its input closes: the script holds the other end. It
# stands for a mail server on another machine: off pxserver's core and the
# probe's, at nice 5 on the clients' cores.
others=$(other_cpus "$cpu")
probe_cpu=${others%%,*}
clients=${others#*,}   # with one other core (no comma) the probe shares it
mkfifo "$work/sink.in"
taskset -c "$clients" nice -n 5 /usr/bin/python3 "$bench_src/tests/mail/smtp_sink.py" "$smtp_port" "$work/sink.jsonl" > "$work/sink.out" < "$work/sink.in" &
sink_pid=$!
exec 3>"$work/sink.in"
for _ in $(seq 1 100); do grep -q READY "$work/sink.out" 2>/dev/null && break; sleep 0.1; done
: > "$work/sink.jsonl"

# The mail hour twelve hours away and the last run yesterday: the run starts
# when the load sets the hour to the current one.
mail_settings() {
    python3 - "$root/parlorix.ini" <<'PY'
import datetime, re, sys
path = sys.argv[1]
text = open(path).read()
now = datetime.datetime.now()
values = {'hour': str((now.hour + 12) % 24),
          'lastnotify': (now - datetime.timedelta(days=1)).strftime('%Y-%m-%d %H:%M:%S')}
out, section = [], ''
for line in text.splitlines():
    m = re.match(r'\s*\[(.*)\]\s*$', line)
    if m:
        section = m.group(1).lower()
    elif section == 'email' and '=' in line and line.split('=', 1)[0].strip().lower() in values:
        continue
    out.append(line)
    if m and section == 'email':
        out += ['Hour=' + values['hour'], 'LastNotify=' + values['lastnotify']]
open(path, 'w').write('\n'.join(out) + '\n')
PY
}

bench_ini "$root" "$port" "TreeLen=25" "Logging=1"
printf '\n[Email]\nServer=127.0.0.1:%s\nAdminEmail=admin@localhost\n' "$smtp_port" >> "$root/parlorix.ini"
printf '\n[SMTPServer]\nPort=%s\n' "$receiver_port" >> "$root/parlorix.ini"
mail_settings
bench_ini_admin "$root" benchpw
export PARLORIX_TICK_MS=1000
started=$(date +%s.%N)
start_pxserver "$root" "$cpu"
# The mail parts' receiver, which spools for the server's pickup: a mail
# server of this machine, beside the clients.
taskset -c "$clients" nice -n 5 "$root/bin/pxSMTP" > "$work/pxsmtp.out" 2>&1 &
receiver_pid=$!
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/"$receiver_port") 2>/dev/null && break; sleep 0.1; done

member=$(bench_login bench 2 user1 benchpw)
admin=$(bench_login bench 2 admin benchpw)

# The first read of each conference loads its tree; conference 1 open.
warm_up() {
    for f in $(seq 1 20); do http GET "/~bench/read?$(( (f - 1) * 2500 + 1 )),$f" "$member" >/dev/null; done
    http GET /~bench/expand?1 "$member" | grep -q 'Topic 24 of conference 1' || { echo "Topic tree not as expected" >&2; exit 1; }
}
warm_up
http GET /~bench/read?1,1 "$member" | grep -q 'Message 1\.' || { echo "Reading page not as expected" >&2; exit 1; }

# The bodies of the generated board are not in the search index yet: the
# server adds them in slices after its start. The phases begin once that is
# done, so that the idle phase is idle.
for _ in $(seq 1 6000); do
    event_logged "$root" 'Built the body search index' && break
    sleep 0.1
done
event_logged "$root" 'Built the body search index' || { echo "The body search index was not built in 10 minutes" >&2; exit 1; }
# A body search answers with what it found (a search link that the page
# does not take answers with the form instead, cheaply).
http POST /~bench/search "$member" 'text=Message+2500.&confs=1&action=TOPICMSG&terse=STANDARD' | grep -q 'message(s) found' \
    || { echo "Search page not as expected" >&2; exit 1; }
index_seconds=$(python3 -c "import sys, time; print('%.1f' % (time.time() - float(sys.argv[1])))" "$started")

cat > "$work/load.py" <<'PY'
import json, multiprocessing as mp, os, random, socket, statistics, subprocess, sys, time, urllib.parse

cfg = json.loads(sys.argv[1])
port, pid = cfg['port'], cfg['pid']
pause = cfg['pause_ms'] / 1000.0


def exchange(raw, source=None, timeout=300):
    s = socket.socket()
    s.settimeout(timeout)
    if source:
        s.bind((source, 0))
    s.connect(('127.0.0.1', port))
    s.sendall(raw)
    data = bytearray()
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    s.close()
    return bytes(data)


def get(path, cookie=''):
    return exchange(('GET %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n%s\r\n'
                     % (path, port, 'Cookie: %s\r\n' % cookie if cookie else '')).encode())


def post(path, fields, cookie='', source=None):
    body = urllib.parse.urlencode(fields).encode()
    return exchange(('POST %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n%sContent-Type: application/x-www-form-urlencoded\r\n'
                     'Content-Length: %d\r\n\r\n' % (path, port, 'Cookie: %s\r\n' % cookie if cookie else '', len(body))).encode()
                    + body, source)


def upload(path, payload, cookie):
    boundary = '----loopstall%d' % random.randint(0, 1 << 30)
    head = ('--%s\r\nContent-Disposition: form-data; name="DESC"\r\n\r\nbench\r\n'
            '--%s\r\nContent-Disposition: form-data; name="TYPE"\r\n\r\n0\r\n'
            '--%s\r\nContent-Disposition: form-data; name="upl-file"; filename="big.bin"\r\n'
            'Content-Type: application/octet-stream\r\n\r\n' % (boundary, boundary, boundary)).encode()
    tail = ('\r\n--%s--\r\n' % boundary).encode()
    return exchange(('POST %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\nContent-Type: multipart/form-data; boundary=%s\r\n'
                     'Content-Length: %d\r\n\r\n' % (path, port, cookie, boundary, len(head) + len(payload) + len(tail))).encode()
                    + head + payload + tail)


def status(answer):
    return answer[9:12].decode('latin-1') if answer.startswith(b'HTTP/') else 'none'


# ---- the parts: each returns the status of one request --------------------

def reading(i, rnd):
    m = rnd.randint(1, 50000)
    return status(get('/~bench/read?%d,%d' % (m, (m - 1) // 2500 + 1), cfg['member']))


def tree(i, rnd):
    return status(get('/~bench/list', cfg['member']))


text = 'A new message of a couple of kilobytes, to be saved with its body file. ' * 28


def posting(i, rnd):
    return status(post('/~bench/msgdone', {'forumid': '2', 'SUBJECT': 'stall %d-%d' % (os.getpid(), i),
                                           'BODY': text, 'BREAKS': 'on'}, cfg['member']))


# The search form as the page posts it: the bodies too, in conference 1.
search_form = {'text': 'Message 2500.', 'confs': '1', 'action': 'TOPICMSG', 'terse': 'STANDARD'}


def search(i, rnd):
    return status(post('/~bench/search', search_form, cfg['member']))


def logins(i, rnd):
    # A fresh address and another login for every attempt: no failed-login
    # limit holds, so every attempt costs one password check.
    n = cfg['login_base'] + i
    source = '127.5.%d.%d' % (n // 250 % 250, n % 250 + 1)
    return status(post('/~bench/login', {'Name': 'user%d' % (2 + n % 1999), 'Pass': 'wrong%d' % n}, source=source))


payload = None


def uploading(i, rnd):
    global payload
    if payload is None:
        payload = os.urandom(16 << 20)
    return status(upload('/~bench/upfile?1,1', payload, cfg['admin']))


def logfile(i, rnd):
    return status(get('/~bench/admin?logfile', cfg['admin']))


def mail(sender, list_name, subject, text):
    return ('From: %s\r\nTo: %s@localhost\r\nSubject: %s\r\nMIME-Version: 1.0\r\n'
            'Content-Type: text/plain; charset=utf-8\r\n\r\n%s' % (sender, list_name, subject, text)).encode()


def send_mails(mails):
    import smtplib
    with smtplib.SMTP('127.0.0.1', cfg['receiver_port'], timeout=120) as s:
        for sender, to, raw in mails:
            s.sendmail(sender, [to], raw)
    return '250'


big_text = None


def mailbig(i, rnd):
    # About 9 MB of text, lines of words with an address and a link now
    # and then: what the stored body's conversion works through.
    global big_text
    if big_text is None:
        line = 'Some words of a long mailed report, with a link http://example.org/page%d and mail@example.org.\r\n'
        big_text = ''.join(line % n for n in range(9 * 1024 * 1024 // len(line % 0)))
    sender = 'user%d@example.org' % (1 + i % 2000)
    return send_mails([(sender, 'list3@localhost', mail(sender, 'list3', 'big %d-%d' % (os.getpid(), i), big_text))])


def mailburst(i, rnd):
    batch = []
    for k in range(100):
        sender = 'user%d@example.org' % rnd.randint(1, 2000)
        name = 'list%d' % rnd.randint(4, 20)
        batch.append((sender, name + '@localhost', mail(sender, name, 'burst %d-%d-%d' % (os.getpid(), i, k),
                                                          'A short mailed post, one of a burst.\r\n' * 20)))
    return send_mails(batch)


PARTS = {'reading': (reading, pause), 'tree': (tree, pause), 'posting': (posting, pause), 'search': (search, pause),
         'logins': (logins, pause), 'upload': (uploading, 1.0), 'logfile': (logfile, 2.0), 'mailbig': (mailbig, 2.0),
         'mailburst': (mailburst, 5.0)}


def run_part(name, stop, results):
    # Below whatever else of the bench shares the clients' cores.
    os.nice(5)
    fn, gap = PARTS[name]
    rnd = random.Random(name)
    times, statuses, i = [], {}, 0
    while not stop.is_set():
        t = time.perf_counter()
        try:
            st = fn(i, rnd)
        except OSError as e:
            st = type(e).__name__
        times.append(time.perf_counter() - t)
        statuses[st] = statuses.get(st, 0) + 1
        i += 1
        stop.wait(gap)
    results.put((name, times, statuses))


def run_probe(stop, results):
    os.sched_setaffinity(0, {cfg['probe_cpu']})
    raw = ('GET /talker.tlk HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n' % port).encode()
    waits, bad = [], 0
    due = time.perf_counter()
    while not stop.is_set():
        t = time.perf_counter()
        try:
            if not exchange(raw, timeout=60).startswith(b'HTTP/1.0 200'):
                bad += 1
        except OSError:
            bad += 1
        waits.append(time.perf_counter() - t)
        due += 0.010
        now = time.perf_counter()
        if due > now:
            time.sleep(due - now)
        else:
            due = now   # a late probe: the next one goes at once, the ones missed are not made up
    results.put(('probe', waits, {'failed': bad}))


def cpu_seconds():
    f = open('/proc/%d/stat' % pid).read().rsplit(')', 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf('SC_CLK_TCK')


def mails():
    try:
        with open(cfg['sink']) as f:
            return sum(1 for line in f if line.strip())
    except OSError:
        return 0


def start_daily_run():
    hour = time.localtime().tm_hour
    answer = post('/~bench/admin?EMAIL', {'SMTP': '127.0.0.1:%d' % cfg['smtp_port'], 'MAILHOUR': str(hour)}, cfg['admin'])
    if status(answer) != '200':
        sys.exit('Setting the mail hour failed: %r' % answer[:300])


def phase(label, names, seconds, daily=False, wait_digests=False):
    """The probe beside the parts `names` for `seconds`; with the daily run
    started and, when `wait_digests`, until its digests are all in the sink."""
    stop, results = mp.Event(), mp.Queue()
    procs = [mp.Process(target=run_probe, args=(stop, results), daemon=True)]
    procs += [mp.Process(target=run_part, args=(n, stop, results), daemon=True) for n in names]
    before = cpu_seconds()
    start = time.perf_counter()
    for p in procs:
        p.start()
    trace = None
    if cfg['trace'] and label == 'mixed':
        # Every CPU's switches and wake-ups: the loop is often woken from
        # another core (the probe's packet), and the event is recorded there.
        trace = subprocess.Popen(['perf', 'record', '-q', '-a', '-e', 'sched:sched_switch', '-e', 'sched:sched_waking',
                                  '-o', cfg['trace'], '--', 'sleep', str(seconds)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mails_before, run_took = mails(), None
    if daily:
        time.sleep(0.5)
        started = time.perf_counter()
        start_daily_run()
        deadline = started + (600 if wait_digests else seconds)
        while time.perf_counter() < deadline and mails() - mails_before < cfg['digests']:
            time.sleep(0.05)
        run_took = time.perf_counter() - started
    remaining = seconds - (time.perf_counter() - start)
    if remaining > 0:
        time.sleep(remaining)
    stop.set()
    if trace:
        trace.wait()
    got = {}
    for _ in procs:
        name, times, statuses = results.get()
        got[name] = (times, statuses)
    for p in procs:
        p.join()
    elapsed = time.perf_counter() - start
    busy = (cpu_seconds() - before) / elapsed
    waits = got.pop('probe')[0]
    row = {'label': label, 'probe': waits, 'busy': busy, 'parts': {}}
    for name, (times, statuses) in got.items():
        row['parts'][name] = {'n': len(times), 'p50': statistics.median(times) if times else 0,
                              'max': max(times) if times else 0, 'statuses': statuses}
    if daily:
        row['parts']['dailymail'] = {'n': mails() - mails_before, 'p50': run_took, 'max': run_took,
                                     'statuses': {'digests': mails() - mails_before}}
    return row


def summary(row):
    w = sorted(row['probe'])
    p99 = statistics.quantiles(w, n=100, method='inclusive')[98] if len(w) >= 2 else w[0]
    return {'label': row['label'], 'n': len(w), 'p50': statistics.median(w) * 1000, 'p99': p99 * 1000,
            'max': w[-1] * 1000, 'busy': row['busy'],
            'parts': {k: {'n': v['n'], 'p50': v['p50'] * 1000, 'max': v['max'] * 1000, 'statuses': v['statuses']}
                      for k, v in row['parts'].items()}}


if __name__ == '__main__':
    mp.set_start_method('fork')
    rows = []
    if cfg['mode'] == 'alone':
        rows.append(summary(phase('idle', [], cfg['idle'])))
        for name in cfg['parts']:
            print('  %s alone ...' % name, file=sys.stderr)
            if name == 'dailymail':
                rows.append(summary(phase(name, [], cfg['part_seconds'], daily=True, wait_digests=True)))
            else:
                rows.append(summary(phase(name, [name], cfg['part_seconds'])))
    else:
        rows.append(summary(phase('idle again', [], cfg['idle'])))
        light = [n for n in cfg['parts'] if n != 'dailymail']
        rows.append(summary(phase('mixed', light, cfg['seconds'], daily='dailymail' in cfg['parts'])))
    json.dump(rows, open(cfg['out'], 'w'))
PY

config() {   # mode out
    python3 -c 'import json, sys; a = sys.argv
print(json.dumps({"mode": a[1], "out": a[2], "port": int(a[3]), "pid": int(a[4]), "member": a[5], "admin": a[6],
                  "smtp_port": int(a[7]), "sink": a[8], "idle": float(a[9]), "part_seconds": float(a[10]),
                  "seconds": float(a[11]), "pause_ms": float(a[12]), "parts": a[13].split(), "digests": 40,
                  "login_base": int(a[14]), "trace": a[15], "probe_cpu": int(a[16]), "receiver_port": int(a[17])}))' \
        "$1" "$2" "$port" "$px_pid" "$member" "$admin" "$smtp_port" "$work/sink.jsonl" "$idle_seconds" "$part_seconds" \
        "$mixed_seconds" "$pause_ms" "$parts" "$3" "$trace_file" "$probe_cpu" "$receiver_port"
}

# The idle-class busy loops, in this script's session: beside the server
# they count as its lowest-priority threads, which a woken thread displaces
# at once.
if [ "$awake" = 1 ]; then
    bench_need chrt
    for c in $(echo "$cpu,$probe_cpu" | tr ',' ' '); do
        chrt -i 0 taskset -c "$c" sh -c 'while :; do :; done' &
        bench_at_exit "kill $! 2>/dev/null"
    done
fi

echo "Idle, then each part alone ..." >&2
taskset -c "$clients" python3 "$work/load.py" "$(config alone "$work/alone.json" 0)"

# A daily run happens once an hour: the mixed phase gets a new server start.
stop_pxserver
mail_settings
start_pxserver "$root" "$cpu"
warm_up
echo "Idle again, then all parts at once ..." >&2
taskset -c "$clients" python3 "$work/load.py" "$(config mixed "$work/mixed.json" 100000)"

python3 - "$work/alone.json" "$work/mixed.json" "$cpu" "$pause_ms" "$index_seconds" "$trace_file" "$probe_cpu" "$awake" <<'PY'
import collections, json, os, re, subprocess, sys
alone, mixed = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
cpu, pause = sys.argv[3], sys.argv[4]
print('probe: GET /talker.tlk every 10 ms from core %s; pxserver on core %s; light parts pause %s ms between requests; '
      'these cores %s' % (sys.argv[7], cpu, pause, 'kept from idling' if sys.argv[8] == '1' else 'left to idle (BENCH_AWAKE=0)'))
print('body search index of the board (50,000 messages) built %s s after the first start, before the first phase' % sys.argv[5])
print('%-12s %7s %9s %9s %9s %6s   %s' % ('phase', 'probes', 'p50 ms', 'p99 ms', 'max ms', 'busy', 'the load part: requests, p50 and max ms, answers'))
def line(r):
    parts = '; '.join('%s %d, %.1f / %.1f, %s' % (k, v['n'], v['p50'], v['max'],
                                                   ' '.join('%s:%s' % kv for kv in sorted(v['statuses'].items())))
                      for k, v in sorted(r['parts'].items()))
    print('%-12s %7d %9.2f %9.2f %9.1f %5.0f%%   %s' % (r['label'], r['n'], r['p50'], r['p99'], r['max'], r['busy'] * 100, parts))
for r in alone + mixed:
    line(r)
idle, again, mix = alone[0], mixed[0], mixed[1]
print()
print('idle p99 %.2f ms (first start), %.2f ms (second start, the reference of the mixed phase)' % (idle['p99'], again['p99']))
print('mixed: p99 %.2f ms = %.1fx idle p99 (goal <= 3); max %.1f ms = %.1fx idle p99 (goal <= 10)'
      % (mix['p99'], mix['p99'] / again['p99'], mix['max'], mix['max'] / again['p99']))
worst = max(alone[1:], key=lambda r: (r['max'], r['p99']), default=None)
if worst:
    print('longest hold of the loop, alone: %s (probe max %.1f ms, p99 %.2f ms)' % (worst['label'], worst['max'], worst['p99']))
    ranked = sorted(alone[1:], key=lambda r: -r['max'])
    print('parts by the probe\'s longest wait: ' + ', '.join('%s %.1f ms' % (r['label'], r['max']) for r in ranked))


def scheduler_waits(path, cpus):
    """The loop thread's waits for a core in a trace of switches and
    wake-ups: from its wake-up to its next start, and from the moment another
    thread took its core while it ran (switched out still runnable) to its
    next start; with what ran on that core meanwhile."""
    text = subprocess.run(['perf', 'script', '-i', path, '-F', 'comm,pid,tid,cpu,time,event,trace'],
                          capture_output=True, text=True).stdout
    event = re.compile(r'\s*(.+?)\s+(\d+)/(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+sched:(\w+):\s+(.*)')
    loop = None
    for m in event.finditer(text):
        if m.group(1) == 'pxserver' and m.group(2) == m.group(3):
            loop = m.group(2)   # the main thread runs the loop
            break
    if loop is None:
        return None
    woken, preempted, on_cpu = None, None, None
    waits, taken, held = [], [], collections.Counter()
    running = {}   # core -> (thread id, name, since)
    during = collections.Counter()
    for m in event.finditer(text):
        t, kind, fields, on = float(m.group(5)), m.group(6), m.group(7), int(m.group(4))
        if kind == 'sched_waking':
            if re.search(r' pid=%s ' % loop, fields) and woken is None and preempted is None \
                    and all(r[0] != loop for r in running.values()):
                woken, during = t, collections.Counter()
        elif kind == 'sched_switch':
            prev = re.search(r'prev_pid=(\d+) prev_prio=\d+ prev_state=(\S+)', fields)
            nxt = re.search(r'next_comm=(.+?) next_pid=(\d+)', fields)
            was = running.get(on)
            if was is not None and was[0] != loop and on in cpus \
                    and (woken is not None or (preempted is not None and on == on_cpu)):
                during[was[1]] += t - was[2]
            if prev.group(1) == loop and prev.group(2).startswith('R'):
                preempted, on_cpu, during = t, on, collections.Counter()
            running[on] = (nxt.group(2), nxt.group(1), t)
            if nxt.group(2) == loop:
                if woken is not None:
                    waits.append(t - woken)
                if preempted is not None:
                    taken.append(t - preempted)
                if (woken is not None and t - woken > 0.001) or (preempted is not None and t - preempted > 0.001):
                    held.update(during)
                woken = preempted = None
    return sorted(waits), sorted(taken), held


if sys.argv[6] and os.path.exists(sys.argv[6]):
    got = scheduler_waits(sys.argv[6], {int(c) for c in cpu.split(',')})
    if not got or not got[0]:
        print('scheduler trace: no wake-up of the loop thread recorded (is perf allowed to trace the system?)')
    else:
        waits, taken, held = got
        for label, w in (('woken and waiting for a core', waits), ('running, its core taken by another thread', taken)):
            if not w:
                continue
            q = lambda p: w[min(len(w) - 1, int(len(w) * p))] * 1000
            print('mixed, the loop thread %s: p50 %.3f ms, p99 %.2f ms, max %.2f ms; %d of %d waits over 1 ms, %.0f ms in all'
                  % (label, q(.5), q(.99), w[-1] * 1000, sum(1 for x in w if x > .001), len(w), sum(w) * 1000))
        total = sum(held.values())
        if total:
            print('  the core meanwhile (waits over 1 ms): ' + ', '.join(
                '%s %.0f%%' % (k, 100 * v / total) for k, v in held.most_common(5)))
elif sys.argv[6]:
    print('scheduler trace: perf recorded nothing (is perf allowed to trace the system?)')
PY
grep -A3 ERROR "$root/logs/error.log" 2>/dev/null | head -20 || true
