#!/usr/bin/env bash
# Installs what building and testing Qinglan needs on Debian 12, and nothing that is already
# there. Safe to run again: it only acts on what is missing.
#
#   scripts/setup.sh            native build and tests, the Windows cross build, Wine
set -euo pipefail

native_packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev googletest libcurl4-openssl-dev libjpeg62-turbo-dev
  clang-format nlohmann-json3-dev yt-dlp curl libbenchmark-dev
  libboost1.81-dev libboost-program-options1.81-dev libboost-context1.81-dev zlib1g-dev ffmpeg redis-server haproxy libhiredis-dev wrk
  # The Prometheus client's text parser reads /metrics back in a test; systemd's
  # systemd-analyze checks the deployment's units (it is not started as init).
  python3-prometheus-client systemd
  # The download clients that the download and made-file tests run: aria2c (with 8
  # connections, and resuming), wget -c (and curl -C -, above).
  aria2 wget
  # The fetcher's TLS (libssl), the system's CA store it verifies sites by, and the openssl
  # command that makes the relay tests' CA at run time.
  libssl-dev ca-certificates openssl
  # The public suffix list, by which the operator's cookies go only to their own sites.
  libpsl-dev publicsuffix
  # The web page's QR codes (libqrencode). Headless Chromium driven by Selenium runs the web
  # page's tests (zbarimg reads its QR code back from a screenshot) and plays a made file in a
  # <video>, seeking in it.
  libqrencode-dev chromium chromium-driver python3-selenium zbar-tools
)
windows_packages=(
  g++-mingw-w64-i686 mingw-w64-tools
  wine wine32:i386 fonts-wine xvfb xdotool x11-utils locales fonts-wqy-microhei
  imagemagick qrencode libjpeg-turbo-progs python3
  fonts-arphic-gbsn00lp unzip
)

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

missing_packages() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' ||
      printf '%s\n' "$pkg"
  done
}

install_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# Wine runs the 32-bit program, which needs the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
  as_root apt-get update -qq
fi

install_packages "${native_packages[@]}" "${windows_packages[@]}"

# Wine takes its ANSI code page from the locale: zh_CN.UTF-8 gives code page 936.
if ! locale -a 2>/dev/null | grep -qi '^zh_CN\.utf-\?8$'; then
  as_root sed -i 's/^# *zh_CN.UTF-8/zh_CN.UTF-8/' /etc/locale.gen
  grep -q '^zh_CN.UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
  as_root locale-gen >/dev/null
fi

# Where the 32-bit Wine cannot start, the Windows tests run on a 64-bit build of the same
# sources under the 64-bit Wine (wine_windows_arch in wine-env.sh), which needs these as well.
source "$(dirname "$0")/wine-env.sh"
if ! wine_runs_32bit; then
  install_packages wine64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
fi
