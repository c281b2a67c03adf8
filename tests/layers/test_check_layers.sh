#!/usr/bin/env bash
# Runs scripts/check-layers.sh on copies of the tree, each with one change, and
# checks that it fails exactly where it should.
set -euo pipefail

src=$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/../..}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect <pass|fail> <description> <shell command run inside the copy> [text]
# A failing check must name the text (the offending line) in what it says.
expect() {
    local want=$1 what=$2 change=$3 text=${4:-} copy=$work/tree out rc
    rm -rf "$copy"
    mkdir -p "$copy"
    cp -r "$src"/common "$src"/platform "$src"/server "$src"/admin "$src"/smtp "$src"/scripts "$copy"/
    (cd "$copy" && eval "$change")
    rc=0
    out=$("$copy"/scripts/check-layers.sh "$copy" 2>&1) || rc=$?
    if { [ "$want" = pass ] && [ $rc -ne 0 ]; } || { [ "$want" = fail ] && [ $rc -eq 0 ]; } ||
        { [ -n "$text" ] && [[ $out != *"$text"* ]]; }; then
        echo "FAILED: $what: expected the check to $want, it said:"
        echo "$out"
        failures=$((failures + 1))
    else
        echo "ok: $what"
    fi
}

expect pass "the tree as it is" ":"
expect fail "common includes the shell" \
    'echo "#include \"server/shell/Startup.h\"" >> common/Paths.h' \
    "common/Paths.h -> server/shell/Startup.h"
expect fail "platform includes the request layer by a relative path" \
    'echo "#include \"../../server/request/CGI.h\"" >> platform/link/Link.h' \
    "platform/link/Link.h -> server/request/CGI.h"
expect fail "settings includes chat by a relative path" \
    'echo "#include \"../chat/ConfRoom.h\"" >> server/settings/Settings.cpp' \
    "server/settings/Settings.cpp -> server/chat/ConfRoom.h"
expect fail "data includes mail" \
    'echo "#include \"server/mail/Worker.h\"" >> server/data/Board.cpp' \
    "server/data/Board.cpp -> server/mail/Worker.h"
expect fail "smtp includes the data layer" \
    'echo "#include \"server/data/SqlConnection.h\"" >> smtp/main.cpp' \
    "smtp/main.cpp -> server/data/SqlConnection.h"
expect pass "admin includes the data layer" \
    'echo "#include \"server/data/SqlConnection.h\"" >> admin/main.cpp'
expect pass "the request layer includes chat" \
    'echo "#include \"server/chat/ConfRoom.h\"" >> server/request/CGI.cpp'
expect fail "a source folder that belongs to no layer" \
    'mkdir -p server/boards && echo "int x;" > server/boards/Boards.cpp' \
    "server/boards/Boards.cpp belongs to no layer"
expect fail "an exception that no longer occurs" \
    'echo "server/mail/Worker.cpp -> server/shell/Startup.h" >> scripts/layer-exceptions.txt' \
    "server/mail/Worker.cpp -> server/shell/Startup.h is listed"
expect pass "an include of a higher layer listed as an exception" \
    'echo "#include \"server/shell/Startup.h\"" >> common/Paths.h &&
     echo "common/Paths.h  ->  server/shell/Startup.h" >> scripts/layer-exceptions.txt'

[ $failures -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
