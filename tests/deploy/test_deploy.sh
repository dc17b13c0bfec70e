#!/usr/bin/env bash
# Checks the deployment's files (deploy/) with the tools that will read them: HAProxy's own
# check of deploy/haproxy.cfg, and systemd-analyze verify of the units.
#
# systemd is not init in a build container, and `systemd-analyze verify` fails a unit whose
# ExecStart program does not exist. So the units are verified in a root of their own
# (--root): the host's unit files (for sysinit.target and the like), the units under test in
# etc/systemd/system, and an executable placeholder where ExecStart names the program. Verify
# only warns (exit status 0) about unknown keys or bad values, so any output at all fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
deploy=$root/deploy
work=$(mktemp -d "${TMPDIR:-/tmp}/qinglan-deploy-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "deploy test: $*" >&2
    exit 1
}

haproxy_config() {
    local output
    output=$(haproxy -c -f "$deploy/haproxy.cfg" 2>&1) ||
        fail "haproxy refuses deploy/haproxy.cfg: $output"
    # HAProxy takes some mistakes with a warning only.
    if grep -q '\[WARNING\]\|\[ALERT\]' <<<"$output"; then
        fail "haproxy warns about deploy/haproxy.cfg: $output"
    fi
    # What a public deployment must not do, though HAProxy would take it.
    grep -Eq '^\s*http-request\s+return' "$deploy/haproxy.cfg" &&
        fail "deploy/haproxy.cfg answers requests itself (http-request return)"
    grep -Eq '^\s*option\s+forwardfor' "$deploy/haproxy.cfg" &&
        fail "deploy/haproxy.cfg appends to a client's own X-Forwarded-For"
    grep -Eq '^\s*http-request\s+set-header\s+X-Forwarded-For\s+%\[src\]' "$deploy/haproxy.cfg" ||
        fail "deploy/haproxy.cfg does not set X-Forwarded-For to the client's address"
    echo "deploy test: haproxy takes deploy/haproxy.cfg"
}

# The unit's ExecStart program, the first word after ExecStart=.
exec_program() {
    sed -n 's/^ExecStart=[-@:+!]*\([^ ]*\).*/\1/p' "$1"
}

systemd_units() {
    local unit_root=$work/root units=$work/root/etc/systemd/system program output unit
    mkdir -p "$units" "$unit_root/usr/lib/systemd"
    cp -a /usr/lib/systemd/system "$unit_root/usr/lib/systemd/"
    cp "$deploy"/*.service "$units/"
    for unit in "$units"/*.service; do
        program=$(exec_program "$unit")
        [ -n "$program" ] || fail "$(basename "$unit") has no ExecStart"
        mkdir -p "$unit_root$(dirname "$program")"
        printf '#!/bin/sh\nexit 0\n' >"$unit_root$program"
        chmod +x "$unit_root$program"
    done
    for unit in "$units"/*.service; do
        unit=$(basename "$unit")
        # A template is verified as one of its instances, as systemctl would start it.
        [[ $unit == *@.service ]] && unit=${unit/@.service/@8681.service}
        output=$(systemd-analyze verify --root="$unit_root" --man=no --generators=no \
            "$unit" 2>&1) || fail "systemd-analyze verify $unit: $output"
        [ -z "$output" ] || fail "systemd-analyze verify $unit warns: $output"
        echo "deploy test: systemd-analyze verify takes $unit"
    done
}

service_unit_settings() {
    local unit=$deploy/qinglan-service@.service setting
    for setting in KillSignal=SIGTERM Restart=on-failure NoNewPrivileges=yes \
        ProtectSystem=strict PrivateTmp=yes DynamicUser=yes; do
        grep -qx "$setting" "$unit" || fail "qinglan-service@.service lacks $setting"
    done
    # Behind HAProxy on loopback, an instance is a public one: never the local tool's mode.
    local settings
    settings=$(grep -v '^\s*#' "$unit")
    for setting in --trusted-proxy --refuse-private-targets; do
        grep -q -- "$setting" <<<"$settings" ||
            fail "qinglan-service@.service does not start with $setting"
    done
    grep -q -- --allow-private-targets <<<"$settings" &&
        fail "qinglan-service@.service allows private targets"
    return 0
}

haproxy_config
systemd_units
service_unit_settings
