#!/usr/bin/env bash
# Each program's man page renders without warnings and names every option its --help names;
# the library's page, qolv(3), renders without warnings, carries the header's version and
# describes every function the header declares.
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
page=$source/man/qolv.3
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 || true)
[ -z "$warnings" ] || { echo "man_pages: qolv.3: $warnings" >&2; status=1; }
header=$source/include/qolv/qolv.h
version=$(sed -n 's/^#define QOLV_VERSION_STRING "\(.*\)"/\1/p' "$header")
grep -q "^\.TH QOLV 3 .*libqolv $version" "$page" || { echo "man_pages: qolv.3 does not carry version $version" >&2; status=1; }
text=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$page")
for function in $(grep -oE 'QOLV_API [^(]*\b(qolv_[a-z0-9_]+)\(' "$header" | grep -oE 'qolv_[a-z0-9_]+\($' | tr -d '('); do
    grep -qE "(^|[^a-z_])${function}([^a-z0-9_]|\$)" <<<"$text" || { echo "man_pages: qolv.3 does not describe $function" >&2; status=1; }
done
exit $status
