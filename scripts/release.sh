#!/usr/bin/env bash
# Builds the qinglan.exe that people get for one address service, and packs it:
#
#   scripts/release.sh HOST[:PORT] [MAKER_SITE_HOST]
#
# gives dist/qinglan-VERSION-HOST.zip (qinglan.exe, stripped, and readme.txt, a short readme in
# Chinese, code page 936) and dist/qinglan-VERSION-HOST.zip.sha256 beside it. The maker's site
# defaults to the project's own setting. Two builds of the same commit with Debian 12's
# toolchain give the same bytes: the program carries no time stamp, and the zip's entries carry
# the commit's time. So anyone can check a published zip by building it again.
# QINGLAN_DIST moves the output (default: dist/ in the source tree).
set -euo pipefail
source "$(dirname "$0")/common.sh"

usage() {
    echo "usage: $0 HOST[:PORT] [MAKER_SITE_HOST]" >&2
    exit 2
}
[ $# -ge 1 ] && [ $# -le 2 ] || usage
service_host=$1
maker_site_host=${2:-$(sed -n 's/^set(MAKER_SITE_HOST "\([^"]*\)".*/\1/p' \
    "$QINGLAN_ROOT/CMakeLists.txt")}
host_pattern='^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$'
if ! [[ ${service_host%:*} =~ $host_pattern ]] ||
    { [[ $service_host == *:* ]] && ! [[ ${service_host##*:} =~ ^[0-9]{1,5}$ ]]; }; then
    echo "release: '$service_host' is not HOST or HOST:PORT" >&2
    exit 2
fi
if ! [[ $maker_site_host =~ $host_pattern ]]; then
    echo "release: '$maker_site_host' is not a host name" >&2
    exit 2
fi

version=$(sed -n 's/^project(qinglan VERSION \([0-9.]*\).*/\1/p' "$QINGLAN_ROOT/CMakeLists.txt")
name=qinglan-$version-${service_host//:/-}
dist=${QINGLAN_DIST:-$QINGLAN_ROOT/dist}
build=$QINGLAN_BUILD/release/${service_host//:/-}

"$QINGLAN_ROOT/scripts/setup.sh"
say "Building qinglan.exe $version for the address service $service_host"
configure_windows i686 "$build" -DQINGLAN_TESTS=OFF \
    -DADDRESS_SERVICE_HOST="$service_host" -DMAKER_SITE_HOST="$maker_site_host"
cmake --build "$build" --target qinglan
exe=$build/ui/qinglan.exe
check_windows_exe "$exe" i686

say "Packing $dist/$name.zip"
mkdir -p "$dist"
staging=$build/package
rm -rf "$staging"
mkdir -p "$staging"
cp "$exe" "$staging/qinglan.exe"
sed -e "s/@VERSION@/$version/" -e "s/@SERVICE_HOST@/$service_host/" \
    -e "s/@MAKER_SITE_HOST@/$maker_site_host/" \
    -e "s/@EXE_SHA256@/$(sha256sum "$exe" | cut -d' ' -f1)/" \
    "$QINGLAN_ROOT/scripts/release-readme.txt" |
    sed 's/$/\r/' | iconv -f UTF-8 -t GBK >"$staging/readme.txt"
# The entries' time is the commit's, so that it is the same in every build of that commit.
commit_time=$(git -C "$QINGLAN_ROOT" log -1 --format=%ct 2>/dev/null || echo 315532800)
python3 "$QINGLAN_ROOT/scripts/pack_release.py" "$dist/$name.zip" "$commit_time" \
    "$staging/qinglan.exe" "$staging/readme.txt"
(cd "$dist" && sha256sum "$name.zip" >"$name.zip.sha256")
cat "$dist/$name.zip.sha256"
