#!/bin/bash
# Throw-away PostgreSQL 15 cluster for the ODBC tests.
#
#   pg-cluster.sh start DIR   fresh cluster in DIR/pgdata on a free loopback
#                             port, database "parlorix_test" owned by the login
#                             role "pxtest", a role "pxedge" whose password
#                             has blanks at its edges, ODBC files and DIR/env.sh
#   pg-cluster.sh stop DIR    stops the server and removes DIR
#
# DIR/env.sh is written last: its presence means the cluster is up. When
# PostgreSQL 15 is not installed, "start" says so and exits 0 without it, and
# the test programs skip their ODBC tests.
#
# Run as root, the server runs as the "postgres" system user (PostgreSQL
# refuses to run as root), and DIR's parent folders must be searchable by it.

set -u

PGBIN=${PARLORIX_PGBIN:-/usr/lib/postgresql/15/bin}
DB_NAME=parlorix_test
DB_ROLE=pxtest
EDGE_ROLE=pxedge
DSN_NAME=parlorix_test
DRIVER_NAME="PostgreSQL Unicode"
MARKER=.parlorix-pg-cluster

die() {
    echo "pg-cluster: $*" >&2
    exit 1
}

usage() {
    echo "usage: $0 start|stop DIR" >&2
    exit 2
}

# Single-quotes a value for a shell script.
shquote() {
    printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# Runs a command as the user who owns the cluster folder (root cannot run it).
as_owner() {
    if [ -n "$RUN_AS" ]; then
        (cd "$DIR" && runuser -u "$RUN_AS" -- "$@")
    else
        (cd "$DIR" && "$@")
    fi
}

# The user that runs the server of an existing cluster, from the owner of pgdata.
owner_of_existing() {
    RUN_AS=
    if [ "$(id -u)" = 0 ] && [ -d "$DIR/pgdata" ]; then
        local owner
        owner=$(stat -c %U "$DIR/pgdata")
        [ "$owner" != root ] && RUN_AS=$owner
    fi
}

# Stops a server left running in DIR and removes DIR, refusing to remove a
# non-empty folder that this script did not create.
wipe_dir() {
    [ -e "$DIR" ] || return 0
    [ -d "$DIR" ] || die "$DIR exists and is not a folder"
    if [ -n "$(ls -A "$DIR")" ] && [ ! -e "$DIR/$MARKER" ]; then
        die "refusing to remove $DIR: it was not created by pg-cluster.sh"
    fi
    if [ -f "$DIR/pgdata/postmaster.pid" ] && [ -x "$PGBIN/pg_ctl" ]; then
        owner_of_existing
        as_owner "$PGBIN/pg_ctl" -D "$DIR/pgdata" -m immediate -w -t 30 stop >/dev/null 2>&1
    fi
    rm -rf "$DIR" || die "cannot remove $DIR"
}

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
    if command -v python3 >/dev/null 2>&1; then
        python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()' 2>/dev/null && return 0
    fi
    local p _
    for _ in $(seq 1 200); do
        p=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
            echo "$p"
            return 0
        fi
    done
    return 1
}

find_driver() {
    local f
    if command -v dpkg >/dev/null 2>&1; then
        f=$(dpkg -L odbc-postgresql 2>/dev/null | grep '/psqlodbcw\.so$' | head -n 1)
        [ -n "$f" ] && [ -f "$f" ] && { echo "$f"; return 0; }
    fi
    for f in /usr/lib/*/odbc/psqlodbcw.so /usr/lib/odbc/psqlodbcw.so \
             /usr/lib64/psqlodbcw.so /usr/lib/psqlodbcw.so /usr/local/lib/psqlodbcw.so; do
        [ -f "$f" ] && { echo "$f"; return 0; }
    done
    return 1
}

random_password() {
    od -An -tx1 -N16 /dev/urandom | tr -d ' \n'
}

start() {
    if [ ! -x "$PGBIN/initdb" ] || [ ! -x "$PGBIN/pg_ctl" ] || [ ! -x "$PGBIN/psql" ]; then
        rm -f "$DIR/env.sh"
        echo "PostgreSQL is not installed: ODBC tests will be skipped"
        exit 0
    fi
    local driver
    driver=$(find_driver) ||
        die "the psqlODBC driver (psqlodbcw.so, package odbc-postgresql) is not installed"

    wipe_dir
    mkdir -p "$DIR" || die "cannot create $DIR"
    touch "$DIR/$MARKER"

    RUN_AS=
    if [ "$(id -u)" = 0 ]; then
        id postgres >/dev/null 2>&1 || die "running as root, but there is no 'postgres' system user to run the server"
        command -v runuser >/dev/null 2>&1 || die "running as root, but runuser is missing"
        RUN_AS=postgres
        chown postgres: "$DIR" || die "cannot give $DIR to the postgres user"
        runuser -u postgres -- test -w "$DIR" ||
            die "the postgres user cannot reach $DIR: make its parent folders searchable (chmod o+x)"
    fi

    # Superuser password, for setting up over TCP only; gone once set up.
    local admin_pass role_pass pwfile
    admin_pass=$(random_password)
    role_pass=$(random_password)
    # A second login role whose password has blanks at both ends.
    edge_pass="  $(random_password) "
    pwfile="$DIR/admin.pw"
    (umask 077 && printf '%s\n' "$admin_pass" >"$pwfile") || die "cannot write $pwfile"
    [ -n "$RUN_AS" ] && chown "$RUN_AS" "$pwfile"

    # C.UTF-8 character classes make UPPER() fold all of Unicode, not only ASCII.
    local locale=C.UTF-8
    locale -a 2>/dev/null | grep -qix 'c\.utf-\?8' || locale=C
    if ! as_owner "$PGBIN/initdb" -D "$DIR/pgdata" -U postgres --pwfile="$pwfile" \
            -A scram-sha-256 -E UTF8 --locale="$locale" --no-sync >"$DIR/initdb.log" 2>&1; then
        cat "$DIR/initdb.log" >&2
        die "initdb failed (log: $DIR/initdb.log)"
    fi
    rm -f "$pwfile"

    # The socket folder path must fit in a sockaddr_un (107 bytes); a deeper
    # folder gets TCP only.
    local sockdir="$DIR"
    [ ${#DIR} -gt 90 ] && sockdir=
    sockdir=${sockdir//\'/\'\'}
    echo "include 'parlorix.conf'" >>"$DIR/pgdata/postgresql.conf"

    local port='' started='' _
    for _ in 1 2 3 4 5; do
        port=$(free_port) || die "no free TCP port found on 127.0.0.1"
        cat >"$DIR/pgdata/parlorix.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$sockdir'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 40
shared_buffers = 16MB
log_min_messages = warning
EOF
        [ -n "$RUN_AS" ] && chown "$RUN_AS" "$DIR/pgdata/parlorix.conf"
        if as_owner "$PGBIN/pg_ctl" -D "$DIR/pgdata" -l "$DIR/postgres.log" -w -t 60 start >/dev/null 2>&1; then
            started=1
            break
        fi
        # Usually another process took the port between the check and the start.
        as_owner "$PGBIN/pg_ctl" -D "$DIR/pgdata" -m immediate -w -t 30 stop >/dev/null 2>&1
    done
    if [ -z "$started" ]; then
        tail -n 20 "$DIR/postgres.log" >&2
        die "the PostgreSQL server did not start (log: $DIR/postgres.log)"
    fi

    if ! PGPASSWORD=$admin_pass PGCONNECT_TIMEOUT=10 "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 \
            -h 127.0.0.1 -p "$port" -U postgres -d postgres >"$DIR/setup.log" 2>&1 <<EOF
CREATE ROLE $DB_ROLE LOGIN PASSWORD '$role_pass';
CREATE ROLE $EDGE_ROLE LOGIN PASSWORD '$edge_pass';
CREATE DATABASE $DB_NAME OWNER $DB_ROLE ENCODING 'UTF8' TEMPLATE template0;
EOF
    then
        cat "$DIR/setup.log" >&2
        as_owner "$PGBIN/pg_ctl" -D "$DIR/pgdata" -m immediate -w -t 30 stop >/dev/null 2>&1
        die "cannot create the test role and database"
    fi

    cat >"$DIR/odbcinst.ini" <<EOF
[$DRIVER_NAME]
Description=PostgreSQL ODBC driver (Unicode version)
Driver=$driver
EOF
    cat >"$DIR/odbc.ini" <<EOF
[$DSN_NAME]
Description=Parlorix test database
Driver=$DRIVER_NAME
Servername=127.0.0.1
Port=$port
Database=$DB_NAME
UseServerSidePrepare=1
ConnSettings=
EOF
    {
        echo "# Written by pg-cluster.sh: the throw-away cluster of the ODBC tests."
        echo "export ODBCSYSINI=$(shquote "$DIR")"
        echo "export ODBCINI=$(shquote "$DIR/odbc.ini")"
        echo "export PARLORIX_TEST_DSN=$DSN_NAME"
        echo "export PARLORIX_TEST_UID=$DB_ROLE"
        echo "export PARLORIX_TEST_PASS=$(shquote "$role_pass")"
        echo "export PARLORIX_TEST_EDGE_UID=$EDGE_ROLE"
        echo "export PARLORIX_TEST_EDGE_PASS=$(shquote "$edge_pass")"
        echo "export PARLORIX_TEST_PGPORT=$port"
        echo "export PARLORIX_TEST_PGHOST=127.0.0.1"
    } >"$DIR/env.sh.new" || die "cannot write $DIR/env.sh"
    mv "$DIR/env.sh.new" "$DIR/env.sh" || die "cannot write $DIR/env.sh"

    echo "PostgreSQL test cluster running on 127.0.0.1:$port (folder $DIR)"
}

stop() {
    [ -e "$DIR" ] || return 0
    wipe_dir
    echo "PostgreSQL test cluster in $DIR stopped and removed"
}

[ $# -eq 2 ] || usage
[ -n "$2" ] || usage
DIR=$(realpath -m -- "$2") || die "bad folder $2"
[ "$DIR" != / ] || die "refusing to use / as the cluster folder"
case "$DIR" in
*$'\n'*) die "the cluster folder name must not hold a line break" ;;
esac
RUN_AS=

case "$1" in
start) start ;;
stop) stop ;;
*) usage ;;
esac
