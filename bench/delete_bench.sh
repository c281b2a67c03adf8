#!/usr/bin/env bash
# Time to delete a conference of 20,000 messages through pxserver, against a
# reference measured in the same run:
#
#   bench/delete_bench.sh
#
#   server     POST /~bench/deleteconfyes?N as the system administrator, from
#              the request until its body files are gone (the answer comes
#              when the rows are; a worker thread removes the files)
#   reference  `rm -r` of a copy of the conference's body folder, plus sqlite3
#              running the same DELETE statements in one transaction (WAL,
#              synchronous=FULL, as the server opens the file) on a copy of
#              the database as it was before the deletion
#
# The board holds BENCH_ROUNDS conferences of BENCH_MESSAGES messages (one
# body file each, 100 topics) and a conference of 2,000 messages that stays;
# each round deletes one conference both ways, the two measurements side by
# side so that they share the machine's noise. Prints the median of each and
# their ratio; target: server at most 1.5x the reference.
#
# Environment: PXSERVER (default <source>/build/pxserver), BENCH_ROUNDS
# (default 3), BENCH_MESSAGES (default 20000). Needs sqlite3 and python3;
# installs nothing itself.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
rounds=${BENCH_ROUNDS:-3}
messages=${BENCH_MESSAGES:-20000}

bench_need sqlite3 python3
bench_need_pxserver

bench_workdir pxdeletebench

root=$work/px
port=$(free_port)
mkdir -p "$work/ref"
bench_install "$root"

echo "Generating $rounds conferences of $messages messages ..." >&2
python3 - "$root" "$rounds" "$messages" <<'PY'
import os, random, sqlite3, sys, datetime
root, rounds, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
random.seed(5)
db = sqlite3.connect(os.path.join(root, 'bin', 'PARLORIX.DB'))
c = db.cursor()
c.execute("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff) VALUES (2, 'bench', 'Bench Board', 'm@example.org', '/')")
c.executemany("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, BoardID, Verified) "
              "VALUES (?, ?, 'First', 'Last', 'x', ?, 2, 1)",
              [(u, 'user%d' % u, 'user%d@example.org' % u) for u in range(100, 150)])
c.executemany("INSERT INTO Board_User (BoardID, UserID) VALUES (2, ?)", [(u,) for u in range(100, 150)])
start = datetime.datetime(2024, 1, 1)
msg_id = 0
for f, count in [(f, per) for f in range(1, rounds + 1)] + [(100, 2000)]:
    c.execute("INSERT INTO Forums (ForumID, BoardID, Name, Weight, CreatorID) VALUES (?, 2, ?, ?, 100)", (f, 'Conference %d' % f, f))
    c.executemany("INSERT INTO User_Forum (UserID, ForumID) VALUES (?, ?)", [(u, f) for u in range(100, 150)])
    c.executemany("INSERT INTO User_Lists (UserID, ForumId) VALUES (?, ?)", [(u, f) for u in range(100, 110)])
    c.execute("INSERT INTO Security (UserID, PermissionID, AccessID) VALUES (101, 3, ?)", (f,))
    folder = os.path.join(root, 'confs', str(f))
    os.makedirs(folder, exist_ok=True)
    rows, topics = [], []
    for i in range(count):
        msg_id += 1
        parent = 0 if i < 100 else random.choice(topics)
        if parent == 0:
            topics.append(msg_id)
        posted = start + datetime.timedelta(minutes=msg_id)
        rows.append((msg_id, f, random.randint(100, 149), parent, 'Subject %d' % msg_id, posted.strftime('%Y-%m-%d %H:%M:%S')))
        with open(os.path.join(folder, '%d.HTM' % msg_id), 'wb') as body:
            body.write(('<p>Message %d. ' % msg_id + 'Some words of the message, about the length of a short note. ' * 4
                        + '</p>\r\n').encode())
    c.executemany("INSERT INTO Messages (MsgID, ForumID, UserID, ParentMsgId, Subject, PostDate, Verified) "
                  "VALUES (?, ?, ?, ?, ?, ?, 1)", rows)
db.commit()
PY

# The reference's copies, taken before the server touches anything.
for f in $(seq 1 "$rounds"); do
    cp -a "$root/confs/$f" "$work/ref/$f"
    cp "$root/bin/PARLORIX.DB" "$work/ref/$f.db"
done
sync

password=bench-$$-$RANDOM
bench_ini "$root" "$port" "TreeLen=25" "Logging=1"
bench_ini_admin "$root" "$password"
start_pxserver "$root"

python3 - "$port" "$rounds" "$password" "$root" "$work/ref" <<'PY'
import os, shutil, socket, statistics, subprocess, sys, time, urllib.parse
port, rounds, password, root, ref = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]

def http(method, path, cookie='', body=''):
    req = '%s %s HTTP/1.0\r\n' % (method, path)
    if cookie:
        req += 'Cookie: %s\r\n' % cookie
    if method == 'POST':
        req += 'Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n' % len(body)
    req += '\r\n' + body
    s = socket.create_connection(('127.0.0.1', port), timeout=300)
    s.sendall(req.encode())
    data = b''
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.decode('utf-8', 'replace')

answer = http('POST', '/~bench/login', body='Name=admin&Pass=' + urllib.parse.quote(password))
cookies = ['PX-BoardId=2']
for line in answer.split('\r\n'):
    if line.startswith('Set-Cookie: PX-User=') or line.startswith('Set-Cookie: PX-Pass='):
        cookies.append(line[len('Set-Cookie: '):].split(';')[0])
cookie = '; '.join(cookies)
if 'PX-Pass=' not in cookie:
    sys.exit('Login failed: ' + answer[:300])
# The conference list once, so that the catalogue is loaded before measuring.
http('GET', '/~bench/forums', cookie)

statements = ';'.join([
    'PRAGMA journal_mode=WAL', 'PRAGMA synchronous=FULL', 'BEGIN',
    'DELETE FROM MessageAttachment WHERE MsgID IN (SELECT MsgID FROM Messages WHERE ForumID = {f})',
    'DELETE FROM Messages WHERE ForumID = {f}', 'DELETE FROM User_Forum WHERE ForumID = {f}',
    'DELETE FROM User_Lists WHERE ForumId = {f}', 'DELETE FROM Security WHERE PermissionID IN (3, 4) AND AccessID = {f}',
    'DELETE FROM Forums WHERE ForumID = {f}', 'COMMIT']) + ';'

server, reference = [], []
for f in range(1, rounds + 1):
    t0 = time.perf_counter()
    subprocess.run(['rm', '-r', os.path.join(ref, str(f))], check=True)
    subprocess.run(['sqlite3', '-bail', os.path.join(ref, '%d.db' % f), statements.format(f=f)], check=True,
                   stdout=subprocess.DEVNULL)
    reference.append(time.perf_counter() - t0)

    # The answer comes once the rows are gone and the folder is set aside;
    # a worker thread then removes the files: measured until it is done.
    confs = os.path.join(root, 'confs')
    t0 = time.perf_counter()
    page = http('POST', '/~bench/deleteconfyes?%d' % f, cookie)
    answered = time.perf_counter() - t0
    if 'has been deleted' not in page:
        sys.exit('Deletion of conference %d failed: %s' % (f, page[:400]))
    while any(name == str(f) or name.startswith('%d.' % f) for name in os.listdir(confs)):
        if time.perf_counter() - t0 > 600:
            sys.exit('The folder of conference %d is still there' % f)
        time.sleep(0.01)
    server.append(time.perf_counter() - t0)
    print('round %d: answered after %.3f s' % (f, answered), file=sys.stderr)
    print('round %d: server %.3f s, reference %.3f s' % (f, server[-1], reference[-1]), file=sys.stderr)

s, r = statistics.median(server), statistics.median(reference)
print('delete conference of %s messages: server %.3f s, reference (rm -r + sqlite3) %.3f s, ratio %.2fx (target <= 1.5x)'
      % (os.environ.get('BENCH_MESSAGES', '20000'), s, r, s / r))
PY
