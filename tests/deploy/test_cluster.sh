#!/usr/bin/env bash
# Runs scripts/cluster.sh with the given qinglan-service as a test harness would, and checks that
# the cluster answers through HAProxy, keeps /metrics from the public, and that everything it
# started is gone after SIGTERM and after a start that fails.
#
#   tests/deploy/test_cluster.sh SERVICE_PROGRAM
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
service=${1:?usage: $0 SERVICE_PROGRAM}
work=$(mktemp -d "${TMPDIR:-/tmp}/qinglan-cluster-test.XXXXXX")
cluster_pid=
cleanup() {
    # The script stops its own parts on SIGTERM; this only covers a test that failed midway.
    if [ -n "$cluster_pid" ] && kill -0 "$cluster_pid" 2>/dev/null; then
        kill -TERM "$cluster_pid"
        wait "$cluster_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "cluster test: $*" >&2
    for log in "$work"/logs/*.log; do
        [ -f "$log" ] && { echo "--- $log" >&2; tail -20 "$log" >&2; }
    done
    exit 1
}

# The instances take options that older builds of the service do not have. The help is read
# whole first: grep -q stops at its first match, and the service writing the rest into a closed
# pipe would fail the pipeline.
usage=$("$service" --help)
if ! grep -q -- '--redis' <<<"$usage" || ! grep -q -- '--trusted-proxy' <<<"$usage"; then
    echo "cluster test: $service has no --redis or --trusted-proxy yet; skipped"
    exit 77
fi

# The value of <name> in the ports file <file> (lines of NAME=VALUE).
value_of() {
    sed -n "s/^$1=//p" "$2"
}

status_of() {
    curl -s -o /dev/null --max-time 5 -w '%{http_code}' "$1" || true
}

# Fails unless nothing answers on any of the ports in the ports file <file> any more.
all_stopped() {
    local name port
    while IFS='=' read -r name port; do
        case "$name" in
            haproxy | instance*)
                [ "$(status_of "http://127.0.0.1:$port/healthz")" = 000 ] ||
                    fail "$name on $port still answers after the cluster stopped" ;;
            redis)
                if redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null 2>&1; then
                    fail "Redis on $port still answers after the cluster stopped"
                fi ;;
        esac
    done <"$1"
}

# Waits for the cluster started in the background to end, at most <seconds>.
cluster_ends_within() {
    local seconds=$1 i
    for ((i = 0; i < seconds * 5; i++)); do
        kill -0 "$cluster_pid" 2>/dev/null || break
        sleep 0.2
    done
    kill -0 "$cluster_pid" 2>/dev/null && fail "cluster.sh still runs $seconds s after SIGTERM"
    local status=0
    wait "$cluster_pid" || status=$?
    cluster_pid=
    return "$status"
}

runs_and_stops() {
    local ports=$work/ports i
    "$root/scripts/cluster.sh" --no-build --service "$service" --ports-file "$ports" \
        --log-dir "$work/logs" >"$work/cluster.out" 2>&1 &
    cluster_pid=$!
    for ((i = 0; i < 450; i++)); do
        [ -f "$ports" ] && break
        kill -0 "$cluster_pid" 2>/dev/null || fail "cluster.sh ended: $(cat "$work/cluster.out")"
        sleep 0.2
    done
    [ -f "$ports" ] || fail "no ports file after 90 s"
    cp "$ports" "$work/ports.kept"
    local pid logs haproxy instance1 instance2 instance3
    pid=$(value_of pid "$ports")
    logs=$(value_of logs "$ports")
    haproxy=$(value_of haproxy "$ports")
    instance1=$(value_of instance1 "$ports")
    instance2=$(value_of instance2 "$ports")
    instance3=$(value_of instance3 "$ports")
    [ "$pid" = "$cluster_pid" ] || fail "the ports file names pid $pid, not $cluster_pid"
    [ "$logs" = "$work/logs" ] || fail "the ports file names logs $logs"
    grep -qF "127.0.0.1:$haproxy" "$work/cluster.out" || fail "the front's address is not printed"
    for port in "$instance1" "$instance2" "$instance3"; do
        [ "$(status_of "http://127.0.0.1:$port/healthz")" = 200 ] ||
            fail "instance on $port is not healthy"
    done
    for ((i = 0; i < 6; i++)); do
        [ "$(status_of "http://127.0.0.1:$haproxy/healthz")" = 200 ] ||
            fail "/healthz through HAProxy is not 200"
    done
    [ "$(status_of "http://127.0.0.1:$haproxy/metrics")" = 404 ] ||
        fail "/metrics is served to the public"
    # Every instance was started with the cluster's own options.
    grep -q 'GET /healthz' "$work/logs/instance1.log" || fail "instance1 logged no request"
    kill -TERM "$cluster_pid"
    cluster_ends_within 45 || true
    [ -f "$ports" ] && fail "the ports file outlives the cluster"
    all_stopped "$work/ports.kept"
    echo "cluster test: ran, answered through HAProxy, and stopped whole"
}

# An instance that cannot start (an option it refuses) ends the script with a failure, and
# Redis, started before it, is stopped too.
failed_start_stops_all() {
    local status=0 redis_port
    rm -rf "$work/logs"
    "$root/scripts/cluster.sh" --no-build --service "$service" --ports-file "$work/ports" \
        --log-dir "$work/logs" -- --no-such-option >"$work/cluster.out" 2>&1 &
    cluster_pid=$!
    cluster_ends_within 90 || status=$?
    [ "$status" -ne 0 ] || fail "cluster.sh succeeded with an instance that cannot start"
    [ -f "$work/ports" ] && fail "a ports file was written for a cluster that did not start"
    redis_port=$(sed -n 's/^port //p' "$work/logs/redis/redis.conf")
    [ -n "$redis_port" ] || fail "Redis was not started first"
    printf 'redis=%s\n' "$redis_port" >"$work/ports.failed"
    all_stopped "$work/ports.failed"
    echo "cluster test: a failed start stopped what had started"
}

# An instance behind a proxy is a public one: it refuses to start with private targets allowed,
# says why, and ends with a failure (a start that went on would still run after 10 s).
refuses_private_targets_behind_a_proxy() {
    local port status=0 output
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    output=$(timeout 10 "$service" --listen "127.0.0.1:$port" --trusted-proxy 127.0.0.1/32 \
        --allow-private-targets 2>&1) || status=$?
    [ "$status" -ne 0 ] && [ "$status" -ne 124 ] ||
        fail "an instance with --trusted-proxy started with private targets allowed ($status)"
    grep -q -- '--allow-private-targets is refused' <<<"$output" ||
        fail "no word of why it did not start: $output"
    echo "cluster test: a proxied instance refuses to allow private targets"
}

refuses_private_targets_behind_a_proxy
runs_and_stops
failed_start_stops_all
