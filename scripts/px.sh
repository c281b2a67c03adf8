#!/usr/bin/env bash
# Sets up, builds, installs, runs and tests Parlorix on Debian 12.
#   scripts/px.sh run    install what is missing, build, lay out an installation
#                        tree and start pxSMTP and pxserver in the foreground
#   scripts/px.sh test   install what is missing, build and run every test, then
#                        build everything again with clang and the address and
#                        undefined behaviour sanitizers, run the fuzzers
#                        (tests/fuzz/run.sh) and every test against that build
#                        (warnings are errors in both builds); prints each
#                        stage's time at the end
#   scripts/px.sh deps | build | install | configure-sanitized   the single steps
# Environment: PARLORIX_ROOT (installation root, default ./run), PARLORIX_PORT
# (web port, default 8080), PARLORIX_SMTP_PORT (pxSMTP's port for a new root,
# default 2525), PARLORIX_ADMIN_LOGIN and PARLORIX_ADMIN_PASSWORD
# (the first system administrator of a new root), PARLORIX_BUILD (build folder),
# PARLORIX_ASAN_BUILD (the sanitized build's folder). Where ccache is
# installed, each build folder keeps its own compiler cache (.ccache inside
# it), so that a rebuild is quick and a fresh clone still builds from nothing.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${PARLORIX_BUILD:-$src/build}
asan_dir=${PARLORIX_ASAN_BUILD:-$src/build-asan}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

deps() {
    local missing=() p
    while read -r p; do
        [ -z "$p" ] || [ "${p#\#}" != "$p" ] && continue
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done < "$src/scripts/debian-packages.txt"
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    fi
}

# configure <folder> [cmake options]
# Ninja (installed with the other packages) keeps both cores of a small
# machine busy across targets, where make waits at each target's end; a
# folder configured earlier for another generator starts again.
configure() {
    local dir=$1
    shift
    local launcher=() generator=()
    if command -v ccache >/dev/null 2>&1; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    if command -v ninja >/dev/null 2>&1; then
        generator=(-G Ninja)
        if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
            rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
        fi
    fi
    cmake -S "$src" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
}

# The normal build is optimised as released, with line tables for its debug
# information: enough for backtraces and for every test's report, and a
# third quicker to compile than full debug information.
normal_options=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

# compile <folder>: builds a configured folder on every core.
compile() {
    CCACHE_DIR=$1/.ccache CCACHE_SLOPPINESS=pch_defines,time_macros cmake --build "$1" -j"$(nproc)"
}

# build <folder> [cmake options]
build() {
    configure "$@"
    compile "$1"
}

# The sanitized build is clang's: it also holds the fuzzing harnesses. A folder
# configured earlier with another compiler starts again.
sanitized_options=(-DPARLORIX_WERROR=ON -DPARLORIX_SANITIZE=ON -DPARLORIX_BUILD_BENCH=OFF)
configure_sanitized() {
    local cache=$asan_dir/CMakeCache.txt
    if [ -f "$cache" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-14$' "$cache"; then
        rm -rf "$cache" "$asan_dir/CMakeFiles"
    fi
    CC=clang-14 CXX=clang++-14 configure "$asan_dir" "${sanitized_options[@]}"
}
build_sanitized() {
    configure_sanitized
    compile "$asan_dir"
}

# Runs one stage of the test command and keeps its time for the summary: the
# wall time, and the processor time of everything the stage ran (for a stage
# that keeps every core busy, the wall time on a machine of N cores is about
# the processor time divided by N).
stage_times=()
stage_file=
# Seconds of processor time of the finished children, from `times` written
# to the stage file by the shell itself (a subshell would see none).
children_cpu() {
    awk 'END { n = 0
        for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); n += t[1] * 60 + t[2] }
        printf "%d", n }' "$stage_file"
}
stage() {
    local name=$1 start=$SECONDS cpu rc=0
    shift
    times >"$stage_file"
    cpu=$(children_cpu)
    echo "== $name"
    "$@" || rc=$?
    times >"$stage_file"
    stage_times+=("$(printf '%-16s %5d s  (processor %6d s)%s' "$name" $((SECONDS - start)) \
        $(($(children_cpu) - cpu)) "$([ $rc -eq 0 ] || echo '  FAILED')")")
    return $rc
}
print_stage_times() {
    rm -f "$stage_file"
    [ ${#stage_times[@]} -gt 0 ] || return 0
    echo "== stage times ($(nproc) cores)"
    printf '%s\n' "${stage_times[@]}"
}

# Every test against programs built with AddressSanitizer (and LeakSanitizer)
# and UndefinedBehaviorSanitizer; the end-to-end tests start these programs
# too. Reports go to files, so that one from a server the tests started is
# seen as well; any report fails the run.
sanitized_tests() {
    local reports=$asan_dir/sanitizer-reports rc=0
    rm -rf "$reports"
    mkdir -p "$reports"
    (
        cd "$asan_dir"
        export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1"
        export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
        export LSAN_OPTIONS="suppressions=$src/tests/support/lsan.supp:print_suppressions=0"
        # The unit-test programs' whole runs (label "whole") are left to the
        # normal stage: here they would double the slowest programs' time.
        ctest --output-on-failure -j"$(nproc)" -E '^check_layers' -LE '^whole$'
    ) || rc=$?
    if [ -n "$(ls -A "$reports")" ]; then
        for f in "$reports"/*; do
            echo "=== sanitizer report $f"
            cat "$f"
        done
        rc=1
    fi
    return $rc
}

# Sets one value of the settings file under its lock, keeping everything else.
ini_set() {
    local file=$1 section=$2 name=$3 value=$4
    (
        flock 9
        awk -v sec="$section" -v name="$name" -v val="$value" '
            function flush() { if (insec && !done) { print name "=" val; done = 1 } }
            /^\[/ { flush(); insec = (tolower($0) == "[" tolower(sec) "]"); print; next }
            insec && !done && tolower($0) ~ "^[ \t]*" tolower(name) "[ \t]*=" { print name "=" val; done = 1; next }
            { print }
            END { flush(); if (!done) { print ""; print "[" sec "]"; print name "=" val } }
        ' "$file" > "$file.tmp.$$"
        chmod 600 "$file.tmp.$$"
        mv "$file.tmp.$$" "$file"
    ) 9>"$file.lock"
}

install_tree() {
    root=$(realpath -m "${PARLORIX_ROOT:-./run}")
    local port=${PARLORIX_PORT:-8080}
    mkdir -p "$root"/{bin/work,HTML,images,upload,logs,in,confs}
    install -m 0755 "$build_dir"/pxserver "$build_dir"/admin "$build_dir"/pxSMTP "$root/bin/"
    # Default templates and images; an installation's own changes are kept.
    cp -rn "$src/HTML/." "$root/HTML/"
    cp -rn "$src/images/." "$root/images/"
    # The embedded database of a new installation.
    if [ ! -e "$root/bin/PARLORIX.DB" ]; then
        sqlite3 -bail "$root/bin/PARLORIX.DB" < "$src/server/data/schema/sqlite.sql"
    fi
    local ini=$root/parlorix.ini
    if [ ! -e "$ini" ]; then
        local login=${PARLORIX_ADMIN_LOGIN:-admin} password=${PARLORIX_ADMIN_PASSWORD:-}
        local shown=""
        if [ -z "$password" ]; then
            password=$(head -c 600 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9' | cut -c1-14)
            shown=$password
        fi
        (umask 077; cat > "$ini" <<INI
; Parlorix settings. Edit with care while the server runs: it rereads them
; when the value RegUpdate appears in [General].
[General]
Run Mode=0
Script Path=
Script Name=
Image Path=/images/
TreeLen=50
Logging=1
Message Path=$root/confs/
First Started=$(date '+%m/%d/%Y')
Language=JavaScript

[Security]
Realm=Parlorix

[Email]
Server=localhost
Hour=2
BounceEmail=3
BounceKeep=1
AdminEmail=$login@localhost
Logging=0

[SMTPServer]
Port=${PARLORIX_SMTP_PORT:-2525}
Hostname=

[WebServer]
Active=1
Port=$port
Tracing=0
Image Path=$root/images
Attachment Path=$root/upload
Server Name=localhost
Content Types=

[Temp]
Login=$login
First=System
Last=Administrator
Password=$password
Email=$login@localhost
INI
        )
        echo "New installation in $root"
        if [ -n "$shown" ]; then
            echo "First system administrator: login \"$login\", password \"$shown\" (shown only this once)"
        else
            echo "First system administrator: login \"$login\" with the password from PARLORIX_ADMIN_PASSWORD"
        fi
    else
        [ -z "${PARLORIX_PORT:-}" ] || ini_set "$ini" WebServer Port "$port"
        [ -z "${PARLORIX_SMTP_PORT:-}" ] || ini_set "$ini" SMTPServer Port "$PARLORIX_SMTP_PORT"
    fi
}

# Once pxserver answers, prints the address to open: the first board's
# (http://localhost:PORT/~alias), the port taken from the settings file.
announce_address() {
    local pid=$1 port alias="" i
    port=$(awk -F= 'tolower($0) ~ /^\[/ { web = (tolower($0) ~ /^\[webserver\]/) }
                    web && tolower($1) ~ /^[ \t]*port[ \t]*$/ { gsub(/[ \t\r]/, "", $2); print $2; exit }' "$root/parlorix.ini")
    port=${port:-80}
    for i in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || return 0
        if (exec 3<>"/dev/tcp/127.0.0.1/$port" && printf 'GET /talker.tlk HTTP/1.0\r\n\r\n' >&3 && head -c 12 <&3 | grep -q ' 200') 2>/dev/null; then
            if command -v sqlite3 >/dev/null 2>&1; then
                alias=$(sqlite3 -readonly "$root/bin/PARLORIX.DB" "SELECT Alias FROM Boards ORDER BY BoardID LIMIT 1" 2>/dev/null || true)
            fi
            echo "Parlorix is ready: open http://localhost:$port/${alias:+~$alias}"
            return 0
        fi
        sleep 0.2
    done
}

case "${1:-}" in
    deps) deps ;;
    build) deps; build "$build_dir" "${normal_options[@]}" -DPARLORIX_WERROR=OFF ;;
    install) install_tree ;;
    configure-sanitized) configure_sanitized ;;
    run)
        deps; build "$build_dir" "${normal_options[@]}" -DPARLORIX_WERROR=OFF; install_tree
        echo "Starting pxSMTP and pxserver in $root (settings: $root/parlorix.ini, logs: $root/logs); Ctrl-C stops them"
        "$root/bin/pxSMTP" &
        smtp_pid=$!
        "$root/bin/pxserver" &
        px_pid=$!
        trap 'kill -TERM "$px_pid" "$smtp_pid" 2>/dev/null; wait "$px_pid" "$smtp_pid" 2>/dev/null' EXIT
        trap 'exit 130' INT TERM
        announce_address "$px_pid"
        wait "$px_pid"
        ;;
    test)
        stage_file=$(mktemp)
        trap print_stage_times EXIT
        stage deps deps
        stage build build "$build_dir" "${normal_options[@]}" -DPARLORIX_WERROR=ON
        stage tests ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)"
        stage sanitized-build build_sanitized
        # The parsers of outside input under libFuzzer, each for a bounded time.
        stage fuzzing env PARLORIX_ASAN_BUILD="$asan_dir" "$src/tests/fuzz/run.sh"
        stage sanitized-tests sanitized_tests
        ;;
    *) sed -n '2,14p' "$0"; exit 2 ;;
esac
