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
expect fail "data includes platform" \
    'echo "#include \"platform/link/Link.h\"" >> server/data/Board.cpp' \
    "server/data/Board.cpp -> platform/link/Link.h"
expect fail "settings includes data" \
    'echo "#include \"server/data/Board.h\"" >> server/settings/Settings.cpp' \
    "server/settings/Settings.cpp -> server/data/Board.h"
expect fail "settings includes platform" \
    'echo "#include \"platform/link/Link.h\"" >> server/settings/Settings.cpp' \
    "server/settings/Settings.cpp -> platform/link/Link.h"
expect fail "chat includes mail" \
    'echo "#include \"server/mail/Worker.h\"" >> server/chat/ConfRoom.cpp' \
    "server/chat/ConfRoom.cpp -> server/mail/Worker.h"
expect fail "mail includes chat" \
    'echo "#include \"../chat/ConfRoom.h\"" >> server/mail/Worker.cpp' \
    "server/mail/Worker.cpp -> server/chat/ConfRoom.h"
expect fail "admin includes settings" \
    'echo "#include \"server/settings/Settings.h\"" >> admin/main.cpp' \
    "admin/main.cpp -> server/settings/Settings.h"
expect pass "mail includes platform, settings and data" \
    'printf "%s\n" "#include \"platform/link/Link.h\"" "#include \"server/settings/Settings.h\"" "#include \"server/data/Board.h\"" >> server/mail/Worker.cpp'
expect pass "data includes settings" \
    'echo "#include \"server/settings/Settings.h\"" >> server/data/Board.cpp'
expect fail "a source folder that belongs to no layer" \
    'mkdir -p server/boards && echo "int x;" > server/boards/Boards.cpp' \
    "server/boards/Boards.cpp belongs to no layer"
expect fail "an exception that no longer occurs" \
    'echo "server/mail/Worker.cpp -> server/shell/Startup.h" >> scripts/layer-exceptions.txt' \
    "server/mail/Worker.cpp -> server/shell/Startup.h is listed"
expect pass "an include of a higher layer listed as an exception" \
    'echo "#include \"server/shell/Startup.h\"" >> common/Paths.h &&
     echo "common/Paths.h  ->  server/shell/Startup.h" >> scripts/layer-exceptions.txt'

# SQL lives in server/data only.
expect fail "a page writes a statement" \
    'printf "%s\n" "int f() { return oDatabase->Execute(QStringLiteral(\"UPDATE Forums SET Weight = 0\")); }" >> server/request/CGI.cpp' \
    "server/request/CGI.cpp"
expect fail "the mail worker reads rows of its own, across lines" \
    'printf "%s\n" "auto rs = db.OpenRecordset(" "    QStringLiteral(\"SELECT Email FROM Users \"" "                   \"WHERE UserID = ?\"), {id});" >> server/mail/Worker.cpp' \
    "server/mail/Worker.cpp"
expect fail "start-up deletes rows" \
    'printf "%s\n" "const char* q = \"DELETE FROM Boards WHERE BoardID = ?\";" >> server/shell/Startup.cpp' \
    "DELETE FROM Boards"
expect fail "the chat layer inserts a row" \
    'printf "%s\n" "const QString q = QStringLiteral(\"INSERT INTO ChatLog (Line) VALUES (?)\");" >> server/chat/ConfRoom.cpp' \
    "server/chat/ConfRoom.cpp"
expect pass "the data layer writes statements" \
    'printf "%s\n" "int g(CDatabase& d) { return d.Execute(QStringLiteral(\"DELETE FROM Boards WHERE BoardID = 9\")); }" >> server/data/Board.cpp'
expect pass "command words, comments and prose that name statements" \
    'printf "%s\n" "// UPDATE Forums SET Weight = ? runs in the data layer" "    * SELECT 1 FROM Users, in a block comment" "const char* w = \"DELETE\";" "const char* m = \"Select a conference to update\";" >> server/request/Dispatch.cpp'

[ $failures -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
