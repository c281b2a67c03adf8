#!/usr/bin/env bash
# What password checks cost the one request thread of pxserver.
#
#   bench/login_bench.sh
#
# Two boards of one installation: "basic" (browser authentication: every
# request carries the login and password) and "cookie" (a form login, then
# the login cookies). Users' passwords are Argon2id hashes at the server's
# cost (19 MiB, two passes).
#
# 1. BENCH_PAGES (default 200) pages of the conference list with the same
#    credentials on the browser-authentication board, one after the other,
#    next to the same number on the cookie board in the same run: mean and
#    p99 time per page, and how many password hashes the server ran.
# 2. The 99th percentile of other users' pages (the cookie board, one after
#    the other, BENCH_SAMPLES of them, default 400), first alone and then
#    while BENCH_GUESSERS (default 4) clients try passwords for a login as
#    fast as the server answers them (the server's failed-login limits in
#    force): the ratio of the two, same run, and next to the same number of
#    clients loading ordinary pages.
# 3. The password reminder's time and page for logins that exist and logins
#    that do not.
#
# pxserver is pinned to one core (BENCH_CPU, default 1). Environment:
# PXSERVER (default <source>/build/pxserver). Needs python3, taskset and
# libsodium; installs nothing itself.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cpu=${BENCH_CPU:-1}
pages=${BENCH_PAGES:-200}
samples=${BENCH_SAMPLES:-400}
guessers=${BENCH_GUESSERS:-4}

bench_need python3 taskset
bench_need_pxserver

bench_workdir pxloginbench

root=$work/px
port=$(free_port)
bench_install "$root"

python3 - "$root" <<'PY'
import ctypes, os, sqlite3, sys
root = sys.argv[1]
sodium = ctypes.CDLL('libsodium.so.23')
assert sodium.sodium_init() >= 0
out = ctypes.create_string_buffer(128)
# The server's cost: two passes over 19 MiB, of the upper-cased password.
assert sodium.crypto_pwhash_str(out, b'BENCHPW', ctypes.c_ulonglong(7), ctypes.c_ulonglong(2),
                                ctypes.c_size_t(19 << 20)) == 0
hash_ = out.value.decode()
db = sqlite3.connect(os.path.join(root, 'bin', 'PARLORIX.DB'))
c = db.cursor()
c.execute("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff, AuthMode) VALUES (2, 'basic', 'Basic', 'm@example.org', '/', 1)")
c.execute("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff, AuthMode) VALUES (3, 'cookie', 'Cookie', 'm@example.org', '/', 0)")
for u in range(1, 21):
    c.execute("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, Layout, FullView, BoardID) "
              "VALUES (?, ?, 'First', 'Last', ?, ?, 0, 0, 2)", (u, 'user%d' % u, hash_, 'user%d@example.org' % u))
    for b in (2, 3):
        c.execute("INSERT INTO Board_User (BoardID, UserID) VALUES (?, ?)", (b, u))
for f, b in ((1, 2), (2, 3)):
    c.execute("INSERT INTO Forums (ForumID, BoardID, Name, Description, Weight, CreatorID) VALUES (?, ?, ?, 'x', 1, 1)",
              (f, b, 'Conference %d' % f))
    os.makedirs(os.path.join(root, 'confs', str(f)), exist_ok=True)
db.commit()
PY

bench_ini "$root" "$port" "Logging=1"
bench_ini_admin "$root"
start_pxserver "$root" "$cpu"

python3 - "$port" "$root" "$pages" "$samples" "$guessers" <<'PY'
import base64, os, socket, statistics, sys, threading, time
port, root, pages, samples, guessers = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])

def http(method, path, headers=(), body=''):
    req = '%s %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n' % (method, path, port)
    for h in headers:
        req += h + '\r\n'
    if body:
        req += 'Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n' % len(body)
    req += '\r\n' + body
    s = socket.create_connection(('127.0.0.1', port), timeout=60)
    s.sendall(req.encode())
    data = b''
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.decode('utf-8', 'replace')

for _ in range(100):
    try:
        if http('GET', '/talker.tlk').startswith('HTTP/1.0 200'):
            break
    except OSError:
        pass
    time.sleep(0.1)

def login_cookie(user):
    a = http('POST', '/~cookie/login', body='Name=%s&Pass=benchpw' % user)
    parts = [l.split(': ', 1)[1].split(';')[0] for l in a.split('\r\n') if l.startswith('Set-Cookie: PX-')]
    cookie = '; '.join(parts)
    assert 'PX-Pass=' in cookie, a[:400]
    return cookie

def timed(fn, n):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        a = fn()
        times.append((time.perf_counter() - t) * 1000)
        assert a.startswith('HTTP/1.0 200'), a[:300]
        assert 'Conference' in a, a[:300]
    return times

def p99(times):
    return statistics.quantiles(times, n=100)[98]

basic = 'Authorization: Basic ' + base64.b64encode(b'user1:benchpw').decode()
cookie = ['Cookie: ' + login_cookie('user2')]
# Warm both boards (the first page of a user loads the user).
http('GET', '/~basic/forums', [basic]); http('GET', '/~cookie/forums', cookie)

t_basic = timed(lambda: http('GET', '/~basic/forums', [basic]), pages)
t_cookie = timed(lambda: http('GET', '/~cookie/forums', cookie), pages)
print('1. %d pages, same credentials, one after the other (ms per page)' % pages)
print('   %-28s mean %7.2f  p50 %7.2f  p99 %7.2f' % ('browser-authentication board', statistics.mean(t_basic),
                                                    statistics.median(t_basic), p99(t_basic)))
print('   %-28s mean %7.2f  p50 %7.2f  p99 %7.2f' % ('cookie board (reference)', statistics.mean(t_cookie),
                                                    statistics.median(t_cookie), p99(t_cookie)))

# 2. Other users' pages with and without a guessing loop beside them.
other = ['Cookie: ' + login_cookie('user3')]
http('GET', '/~cookie/forums', other)
alone = timed(lambda: http('GET', '/~cookie/forums', other), samples)

def beside(load):
    """Other users' pages while `guessers` clients send `load` requests as fast as they are answered."""
    stop = threading.Event()
    sent = [0]
    def client(k):
        i = 0
        while not stop.is_set():
            load(k, i)
            sent[0] += 1
            i += 1
    threads = [threading.Thread(target=client, args=(k,)) for k in range(guessers)]
    for t in threads:
        t.start()
    # Past the first seconds: the guesses that run a hash (at most 20 from
    # one address in ten minutes) are over, the limits answer the rest.
    time.sleep(2)
    times = timed(lambda: http('GET', '/~cookie/forums', other), samples)
    stop.set()
    for t in threads:
        t.join()
    return times, sent[0]

# The same number of clients loading ordinary pages: what any busy
# neighbour costs on one thread.
reader = ['Cookie: ' + login_cookie('user4')]
busy, pages_sent = beside(lambda k, i: http('GET', '/~cookie/forums', reader))
guessing, guesses = beside(lambda k, i: http('POST', '/~cookie/login', body='Name=user%d&Pass=guess%d' % (1 + (k % 2), i)))
print('2. other users\' pages (ms), %d samples each' % samples)
print('   %-28s p50 %7.2f  p99 %7.2f' % ('alone (reference)', statistics.median(alone), p99(alone)))
print('   %-28s p50 %7.2f  p99 %7.2f   (%d pages by %d clients)' % ('beside ordinary pages', statistics.median(busy),
                                                                     p99(busy), pages_sent, guessers))
print('   %-28s p50 %7.2f  p99 %7.2f   (%d guesses by %d clients)' % ('beside password guessing', statistics.median(guessing),
                                                                       p99(guessing), guesses, guessers))
print('   p99 ratio guessing/alone: %.2f; guessing/ordinary pages: %.2f' % (p99(guessing) / p99(alone),
                                                                          p99(guessing) / p99(busy)))

# 3. The password reminder: a login that exists and one that does not.
def remind(name):
    t = time.perf_counter()
    a = http('POST', '/~cookie', body='epass=1&Name=%s' % name)
    return (time.perf_counter() - t) * 1000, a.split('\r\n\r\n', 1)[-1]
known = [remind('user%d' % u) for u in range(5, 21)]
unknown = [remind('nobody%d' % u) for u in range(5, 21)]
same = len({page for _, page in known + unknown}) == 1
print('3. password reminder (ms), %d of each, first reminder of each login' % len(known))
print('   %-28s median %7.2f' % ('existing login', statistics.median(t for t, _ in known)))
print('   %-28s median %7.2f   (same page as for an existing login: %s)' % (
    'unknown login', statistics.median(t for t, _ in unknown), 'yes' if same else 'NO'))
PY
echo "Limit lines in the activity log: $(cat "$root"/logs/*.log 2>/dev/null | grep -c 'refused without a check' || true)"
echo "Failed password checks (hashes) in the activity log: $(cat "$root"/logs/*.log 2>/dev/null | grep -c 'Password failed' || true)"
