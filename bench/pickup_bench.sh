#!/usr/bin/env bash
# The pickup of spooled list mail: a burst of 1,000 mails from a member to
# an open list, spooled by pxSMTP (sent to it by build/bench/smtp_load, into
# a folder of its own), is moved at once into the "in" folder of a running
# pxserver, and timed until every message is stored (its row written, its
# spool file gone). Against it, in the same run and the same database, a
# bare loop (build/bench/pickup_reference) stores the same rows and body
# files once more, one transaction and one flushed body file a message.
# Reports both rates and their ratio (goal: the pickup at >= 0.5x the loop).
#
#   bench/pickup_bench.sh
#
# Environment: PXSERVER (default <source>/build/pxserver), BENCH_CPU (the
# core of pxserver and of the reference loop, default 1), BENCH_MAILS
# (1000), BENCH_MAIL_SIZE (bytes of a mail, default 2048). pxSMTP, the load
# client and the watch run on the first other core. Needs python3 and
# taskset; installs nothing.
set -euo pipefail

. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cpu=${BENCH_CPU:-1}
mails=${BENCH_MAILS:-1000}
size=${BENCH_MAIL_SIZE:-2048}
build=$bench_src/build
bench_need python3 taskset
bench_need_pxserver
for t in bench/smtp_load bench/pickup_reference pxSMTP; do
    [ -x "$build/$t" ] || { echo "$build/$t is not built (cmake --build build --target ${t#bench/})" >&2; exit 2; }
done
other=$(other_cpus "$cpu" | cut -d, -f1)

bench_workdir pxpickup
smtp_pid=""
bench_at_exit '[ -n "$smtp_pid" ] && kill "$smtp_pid" 2>/dev/null'

root=$work/px
port=$(free_port)
bench_install "$root"
cp "$bench_src"/HTML/*.txt "$root/HTML/"

# Board 2 with the open list "list" and its member bench@example.net, the
# sender of the load client's mail.
python3 - "$root" <<'PY'
import os, sqlite3, sys
root = sys.argv[1]
db = sqlite3.connect(os.path.join(root, 'bin', 'PARLORIX.DB'))
c = db.cursor()
c.execute("INSERT INTO Boards (BoardID, Alias, Name, Manager, Logoff) VALUES (2, 'bench', 'Bench Board', 'm@example.org', '/')")
c.execute("INSERT INTO Users (UserID, Name, FirstName, LastName, Password, Email, BoardID, Verified) "
          "VALUES (1, 'bench', 'Bench', 'Sender', 'x', 'bench@example.net', 2, 1)")
c.execute("INSERT INTO Board_User (BoardID, UserID) VALUES (2, 1)")
c.execute("INSERT INTO Forums (ForumID, BoardID, Name, Description, Weight, CreatorID, ListName, Subscribe) "
          "VALUES (1, 2, 'Conference 1', 'About it', 1, 1, 'list', 1)")
db.commit()
PY
mkdir -p "$root/confs/1"

# The burst, spooled by pxSMTP in a folder of its own on the same file
# system, so that moving it in is a rename a file.
stage=$work/stage
mkdir -p "$stage"/{bin,logs,in}
cp "$build/pxSMTP" "$stage/bin/"
smtp_port=$(free_port)
printf '[Email]\nLogging=0\n[WebServer]\nServer Name=localhost\n[SMTPServer]\nPort=%s\n' "$smtp_port" > "$stage/parlorix.ini"
taskset -c "$other" "$stage/bin/pxSMTP" > "$work/pxsmtp.out" 2>&1 &
smtp_pid=$!
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/"$smtp_port") 2>/dev/null && break; sleep 0.1; done
taskset -c "$other" "$build/bench/smtp_load" "$smtp_port" 4 "$mails" "$size" list@localhost >&2
kill "$smtp_pid"; wait "$smtp_pid" 2>/dev/null || true; smtp_pid=""
spooled=$(find "$stage/in" -name '*.txt' | wc -l)
[ "$spooled" = "$mails" ] || { echo "pxSMTP spooled $spooled of $mails mails" >&2; exit 1; }

bench_ini "$root" "$port"
printf '\n[Email]\nAdminEmail=admin@localhost\n' >> "$root/parlorix.ini"
bench_ini_admin "$root"
start_pxserver "$root" "$cpu"
first=$(python3 -c "import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute('SELECT COALESCE(MAX(MsgID), 0) + 1 FROM Messages').fetchone()[0])" \
    "$root/bin/PARLORIX.DB")

# In at once, oldest first as pxSMTP wrote them; then watched every 5 ms
# until the folder holds no spool file nor one being taken.
pickup=$(taskset -c "$other" python3 - "$stage/in" "$root/in" <<'PY'
import os, sys, time
src, dst = sys.argv[1], sys.argv[2]
names = sorted(os.listdir(src), key=lambda n: (os.stat(os.path.join(src, n)).st_mtime_ns, n))
start = time.monotonic()
for n in names:
    os.rename(os.path.join(src, n), os.path.join(dst, n))
deadline = start + 1200
while time.monotonic() < deadline:
    if not any(n.endswith(('.txt', '.taken')) for n in os.listdir(dst)):
        break
    time.sleep(0.005)
print('%.3f' % (time.monotonic() - start))
PY
)
stop_pxserver
stored=$(python3 -c "import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute('SELECT count(*) FROM Messages WHERE MsgID >= ?', (int(sys.argv[2]),)).fetchone()[0])" \
    "$root/bin/PARLORIX.DB" "$first")
[ "$stored" = "$mails" ] || {
    echo "The pickup stored $stored of $mails mails" >&2
    grep -h 'Bounced\|Dropped' "$root"/logs/*.log 2>/dev/null | head -5 >&2
    exit 1
}
read -r ref_n ref_seconds < <(taskset -c "$cpu" "$build/bench/pickup_reference" "$root/bin/PARLORIX.DB" "$root/confs/1" "$first")

python3 - "$mails" "$size" "$pickup" "$ref_n" "$ref_seconds" "$cpu" "$other" <<'PY'
import sys
n, size, pickup, ref_n, ref_s = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
print('pxserver and the reference loop on core %s; pxSMTP, the load and the watch on core %s; %d mails of %s bytes'
      % (sys.argv[6], sys.argv[7], n, size))
print('pickup:         %8.1f mails/s (%.2f s)' % (n / pickup, pickup))
print('bare loop:      %8.1f mails/s (%.2f s)' % (ref_n / ref_s, ref_s))
print('ratio pickup/loop: %.2f (goal >= 0.5)' % ((n / pickup) / (ref_n / ref_s)))
PY
grep -A3 ERROR "$root/logs/error.log" 2>/dev/null | head -20 || true
