#!/usr/bin/env bash
# Builds the release of one address service twice, from the same sources in two build folders of
# different names and at different times, and fails unless both give the same bytes, the zip
# holds what it should, and the program is built for that service.
set -euo pipefail
source "$(dirname "$0")/../../scripts/common.sh"

host=parse.example.net:8080
work=$(mktemp -d "${TMPDIR:-/tmp}/qinglan-release-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "release test: $*" >&2
    exit 1
}

for build in first second; do
    QINGLAN_BUILD=$work/$build QINGLAN_DIST=$work/$build/dist \
        "$QINGLAN_ROOT/scripts/release.sh" "$host" >"$work/$build.log" 2>&1 ||
        { cat "$work/$build.log"; fail "the $build build failed"; }
done

zip_name=$(cd "$work/first/dist" && ls qinglan-*-parse.example.net-8080.zip) ||
    fail "no zip named after the version and the host"
for file in "$zip_name" "$zip_name.sha256"; do
    cmp "$work/first/dist/$file" "$work/second/dist/$file" ||
        fail "$file differs between two builds of the same sources"
done
(cd "$work/first/dist" && sha256sum --quiet -c "$zip_name.sha256") ||
    fail "the .sha256 file does not match the zip"

unpacked=$work/unpacked
mkdir "$unpacked"
(cd "$unpacked" && unzip -q "$work/first/dist/$zip_name")
[ "$(cd "$unpacked" && ls)" = "$(printf 'qinglan.exe\nreadme.txt')" ] ||
    fail "the zip holds other files than qinglan.exe and readme.txt"
check_windows_exe "$unpacked/qinglan.exe" i686 >/dev/null || fail "the packed program is wrong"
headers=$(LC_ALL=C i686-w64-mingw32-objdump -p -h "$unpacked/qinglan.exe")
grep -q '^Time/Date.*1970' <<<"$headers" || fail "the program's header carries a link time"
grep -q '\.debug' <<<"$headers" && fail "the program is not stripped"
grep -qaF "$host" "$unpacked/qinglan.exe" || fail "the program is not built for $host"
readme=$(iconv -f GBK -t UTF-8 "$unpacked/readme.txt") || fail "the readme is not in code page 936"
grep -qF "http://$host/" <<<"$readme" || fail "the readme does not name the service"
grep -qF "$(sha256sum "$unpacked/qinglan.exe" | cut -d' ' -f1)" <<<"$readme" ||
    fail "the readme does not give the program's SHA-256"

# A host that is not one is refused before anything is built.
for bad in 'a b' 'host:port' 'x/../y' ''; do
    if QINGLAN_BUILD=$work/bad QINGLAN_DIST=$work/bad "$QINGLAN_ROOT/scripts/release.sh" "$bad" \
        >/dev/null 2>&1; then
        fail "'$bad' was taken as a host"
    fi
done
[ ! -e "$work/bad" ] || fail "a refused host left files behind"
echo "release: two builds gave the same $zip_name ($(cut -d' ' -f1 "$work/first/dist/$zip_name.sha256"))"
