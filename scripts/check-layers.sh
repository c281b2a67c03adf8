#!/usr/bin/env bash
# Fails when a source file includes a header of a layer it may not use.
#   scripts/check-layers.sh [source-root]     (default: this checkout)
#
# The layers of ARCHITECTURE.md ("Layers"), lowest first; a file may include
# its own layer and those the table lets it use:
#   common; platform: common; server/settings: common;
#   server/data: common, settings (not platform);
#   server/chat and server/mail: common, platform, settings, data (not each
#   other); server/request: all of these; server/shell: all.
# admin/ may include common, platform and server/data; smtp/ common and
# platform. tests/ and bench/ may include anything.
#
# Known violations that are being removed are listed in
# scripts/layer-exceptions.txt, one "file -> included file" a line. A listed
# line that no longer occurs fails the check too, so the list only shrinks.
#
# SQL is written only in server/data: a string in any other folder of the
# server, common, platform or smtp/ that holds a statement (SELECT, INSERT
# INTO, UPDATE ... SET, DELETE FROM, CREATE/ALTER/DROP TABLE) fails the
# check; comment lines are not looked at. admin/ is not checked: its
# upsizing copies whole stores table by table with statements of its own.
set -euo pipefail

root=$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}" && pwd)
exceptions_file=$root/scripts/layer-exceptions.txt

# Sets REPLY to the layer of a path relative to the root ("" for none).
# (The helpers set REPLY rather than print: a subshell per include is slow.)
layer_of() {
    case $1 in
        common/*) REPLY=common ;;
        platform/*) REPLY=platform ;;
        server/settings/*) REPLY=settings ;;
        server/data/*) REPLY=data ;;
        server/chat/*) REPLY=chat ;;
        server/mail/*) REPLY=mail ;;
        server/request/*) REPLY=request ;;
        server/shell/*) REPLY=shell ;;
        admin/*) REPLY=admin ;;
        smtp/*) REPLY=smtp ;;
        *) REPLY="" ;;
    esac
}

# The layers each layer may include.
declare -A allowed=(
    [common]="common"
    [platform]="common platform"
    [settings]="common settings"
    [data]="common settings data"
    [chat]="common platform settings data chat"
    [mail]="common platform settings data mail"
    [request]="common platform settings data chat mail request"
    [shell]="common platform settings data chat mail request shell"
    [admin]="common platform data admin"
    [smtp]="common platform smtp"
)

# Sets REPLY to the path with "a/./b" and "a/x/../b" folded into "a/b".
normalise() {
    local IFS=/ part out=()
    set -f
    for part in $1; do
        case $part in
            '' | .) ;;
            ..) [ ${#out[@]} -gt 0 ] && unset 'out[-1]' ;;
            *) out+=("$part") ;;
        esac
    done
    set +f
    REPLY="${out[*]}"
}

declare -A excepted=() seen=()
if [ -f "$exceptions_file" ]; then
    while IFS= read -r line; do
        line=${line%%#*}
        line=$(echo "$line" | sed -E 's/^[[:space:]]+|[[:space:]]+$//g; s/[[:space:]]*->[[:space:]]*/ -> /')
        [ -n "$line" ] && excepted[$line]=1
    done < "$exceptions_file"
fi

status=0
cd "$root"
mapfile -t files < <(find common platform server admin smtp -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort)
for file in "${files[@]}"; do
    layer_of "$file"
    if [ -z "$REPLY" ]; then
        echo "check-layers: $file belongs to no layer (add its folder to scripts/check-layers.sh)"
        status=1
    fi
done
[ ${#files[@]} -gt 0 ] || { echo "check-layers: no sources under $root"; exit 1; }

# One line "file<TAB>included name" for every quoted include.
while IFS=$'\t' read -r file inc; do
    layer_of "$file"
    layer=$REPLY
    [ -z "$layer" ] && continue
    dir=${file%/*}
    # Includes name a file beside the includer or a path from the root;
    # others (system and Qt headers) are not ours.
    if [ -f "$dir/$inc" ]; then
        normalise "$dir/$inc"
    elif [ -f "$inc" ]; then
        normalise "$inc"
    else
        continue
    fi
    target=$REPLY
    layer_of "$target"
    target_layer=$REPLY
    [ -z "$target_layer" ] && continue
    case " ${allowed[$layer]} " in *" $target_layer "*) continue ;; esac
    entry="$file -> $target"
    if [ -n "${excepted[$entry]:-}" ]; then
        seen[$entry]=1
    else
        echo "check-layers: $entry ($layer may not include $target_layer)"
        status=1
    fi
done < <(awk 'match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]+"/) {
                  s = substr($0, RSTART, RLENGTH); sub(/^[^"]*"/, "", s); sub(/"$/, "", s)
                  print FILENAME "\t" s
              }' "${files[@]}")

for entry in "${!excepted[@]}"; do
    if [ -z "${seen[$entry]:-}" ]; then
        echo "check-layers: $entry is listed in scripts/layer-exceptions.txt but no longer occurs: remove the line"
        status=1
    fi
done

# SQL outside the data layer.
sql_files=()
for file in "${files[@]}"; do
    case $file in
        server/data/* | admin/*) ;;
        *) sql_files+=("$file") ;;
    esac
done
while IFS=$'\t' read -r file lineno text; do
    echo "check-layers: $file:$lineno writes SQL outside server/data: $text"
    status=1
done < <(awk '
    /^[ \t]*(\/\/|\*|\/\*)/ { next }
    /"[^"]*(SELECT[ \t]|INSERT[ \t]+INTO[ \t]|UPDATE[ \t]+[A-Za-z_]+[ \t]+SET[ \t]|DELETE[ \t]+FROM[ \t]|(CREATE|ALTER|DROP)[ \t]+TABLE[ \t])/ {
        line = $0; sub(/^[ \t]+/, "", line)
        print FILENAME "\t" FNR "\t" line
    }' "${sql_files[@]}")

[ $status -eq 0 ] && echo "check-layers: no layer includes a layer it may not use (${#excepted[@]} listed exceptions)," \
    "no SQL outside server/data"
exit $status
