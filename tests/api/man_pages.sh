#!/usr/bin/env bash
# Each program's man page renders without warnings and names every option its --help names.
# Usage: man_pages.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
status=0
for program in qolv tools/qolv-render tools/qolv-dump tools/qolv-compile tools/qolv-import; do
    name=$(basename "$program")
    page=$source/man/$name.1
    [ -f "$page" ] || { echo "man_pages: no page for $name" >&2; status=1; continue; }
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 || true)
    [ -z "$warnings" ] || { echo "man_pages: $name.1: $warnings" >&2; status=1; }
    text=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$page")
    grep -q "^\.TH $(echo "$name" | tr a-z A-Z) 1 .*qolv $("$build/$program" --version | awk '{print $2}')" <<<"$text" ||
        { echo "man_pages: $name.1 does not carry version $("$build/$program" --version)" >&2; status=1; }
    for option in $("$build/$program" --help | grep -oE '(^|[ ,[|])--?[a-z][a-z-]*' | sed 's/^[ ,[|]//' | sort -u); do
        grep -qE -- "(^|[ \"])${option}([ ,\"]|\$)" <<<"$text" ||
            { echo "man_pages: $name.1 does not describe $option" >&2; status=1; }
    done
done
exit $status
