#!/usr/bin/env bash
# Runs the public deployment's shape on this machine, on loopback and free ports: Redis, three
# qinglan-service instances sharing it, and HAProxy in front of them with deploy/haproxy.cfg
# (deploy/README.md). It stays in the foreground and stops everything it started on Ctrl-C,
# SIGTERM, when Redis or HAProxy ends, and when a start fails; an instance that ends is left
# ended, as in a deployment, where HAProxy sends its reads to the others.
#
#   scripts/cluster.sh [--ports-file FILE] [--log-dir DIR] [--service PATH] [--no-build]
#                      [-- SERVICE OPTIONS...]
#
#   --ports-file FILE  once every part answers, write the ports there (for a test harness):
#                      lines of NAME=VALUE, haproxy, redis, instance1..3, pid (this script's),
#                      logs (the log folder); the file appears whole or not at all
#   --log-dir DIR      where the logs go (default: a new folder under $TMPDIR or /tmp)
#   --service PATH     the qinglan-service to run (default: build it, as build_service does)
#   --no-build         use the program already built instead of building it first
#   SERVICE OPTIONS    given to every instance after the cluster's own (instance_options)
set -euo pipefail
source "$(dirname "$0")/common.sh"

readonly instance_count=3
ports_file=
log_dir=
service=
build=1
extra_options=()

usage() {
    sed -n '/^#   scripts\/cluster.sh/,/^#   SERVICE OPTIONS/s/^# \?//p' "$0" >&2
    exit 2
}

while [ $# -gt 0 ]; do
    case "$1" in
        --ports-file) ports_file=${2:?}; shift 2 ;;
        --log-dir) log_dir=${2:?}; shift 2 ;;
        --service) service=${2:?}; shift 2 ;;
        --no-build) build=; shift ;;
        --) shift; extra_options=("$@"); break ;;
        *) usage ;;
    esac
done

# What every instance is started with: the one place to change when the service's options do.
# As deployed: a public instance behind HAProxy, private targets refused, the public limits on.
instance_options() {
    local port=$1
    printf '%s\n' --listen "127.0.0.1:$port" --redis "redis://127.0.0.1:$redis_port" \
        --trusted-proxy 127.0.0.1/32 --refuse-private-targets \
        --public-address "http://127.0.0.1:$haproxy_port"
}

started_pids=()

# Sends SIGTERM to <pids> and waits for them; after 30 s, SIGKILL to what is left of each one's
# process group (an instance's workers with it).
stop_pids() {
    local pid deadline=$((SECONDS + 30))
    for pid in "$@"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "$@"; do
        while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do
            sleep 0.2
        done
        kill -KILL -- "-$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}

# Stops what was started: HAProxy and the instances first (the instances drain, and still use
# Redis while they do), Redis, the first one started, last.
stop_all() {
    local status=$?
    trap - EXIT INT TERM
    if [ ${#started_pids[@]} -gt 0 ]; then
        stop_pids "${started_pids[@]:1}"
        stop_pids "${started_pids[0]}"
        echo "cluster: stopped; logs in $log_dir" >&2
    fi
    if [ -n "$ports_file" ]; then
        rm -f "$ports_file" "$ports_file.partial"
    fi
    exit "$status"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "cluster: $*" >&2
    exit 1
}

# Starts a program in a process group of its own, its output in the log <name>.log.
start() {
    local name=$1
    shift
    setsid "$@" >"$log_dir/$name.log" 2>&1 </dev/null &
    started_pids+=($!)
}

# Waits (at most <seconds>) until <command...> succeeds; fails if <pid> ends first.
wait_until() {
    local what=$1 pid=$2 seconds=$3 deadline
    shift 3
    deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        kill -0 "$pid" 2>/dev/null || fail "$what ended; see its log in $log_dir"
        [ $SECONDS -lt $deadline ] || fail "$what did not answer within $seconds s"
        sleep 0.2
    done
}

healthy() {
    curl -fsS --max-time 2 -o /dev/null "http://127.0.0.1:$1/healthz"
}

# Free loopback ports, all held at once while they are chosen so that none comes twice.
free_ports() {
    python3 - "$1" <<'EOF'
import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))
EOF
}

start_redis() {
    local dir=$log_dir/redis
    mkdir -p "$dir"
    cat >"$dir/redis.conf" <<EOF
bind 127.0.0.1
port $redis_port
protected-mode yes
daemonize no
dir $dir
save ""
appendonly no
maxmemory 64mb
maxmemory-policy volatile-lru
EOF
    start redis redis-server "$dir/redis.conf"
    wait_until Redis "${started_pids[-1]}" 10 redis-cli -h 127.0.0.1 -p "$redis_port" ping
}

# All at once, since each takes a while to start its workers.
start_instances() {
    local i options pids=()
    for ((i = 1; i <= instance_count; i++)); do
        mapfile -t options < <(instance_options "${instance_ports[i - 1]}")
        start "instance$i" "$service" "${options[@]}" "${extra_options[@]}"
        pids+=("${started_pids[-1]}")
    done
    for ((i = 1; i <= instance_count; i++)); do
        wait_until "instance $i" "${pids[i - 1]}" 60 healthy "${instance_ports[i - 1]}"
    done
}

# deploy/haproxy.cfg with this machine's ports: no chroot, user or admin socket (it runs as
# whoever runs this), connections that an unprivileged file limit allows, its log on standard
# error, the frontend and the servers on loopback.
haproxy_config() {
    local config=$log_dir/haproxy.cfg i
    local edits=(-e '/^\s*\(chroot\|user\|group\|stats socket\)\s/d'
        -e 's/^\(\s*\)maxconn .*/\1maxconn 1000/'
        -e 's|^\(\s*\)log /dev/log .*|\1log stderr format iso local0|'
        -e "s|^\(\s*\)bind :80\$|\1bind 127.0.0.1:$haproxy_port|")
    for ((i = 1; i <= instance_count; i++)); do
        edits+=(-e "s|127\.0\.0\.1:868$i\b|127.0.0.1:${instance_ports[i - 1]}|")
    done
    sed "${edits[@]}" "$QINGLAN_ROOT/deploy/haproxy.cfg" >"$config"
    grep -q "bind 127.0.0.1:$haproxy_port\$" "$config" ||
        fail "deploy/haproxy.cfg has no 'bind :80' line to move to loopback"
    for ((i = 1; i <= instance_count; i++)); do
        grep -q "127.0.0.1:${instance_ports[i - 1]}\b" "$config" ||
            fail "deploy/haproxy.cfg has no server on 127.0.0.1:868$i"
    done
    haproxy -q -c -f "$config" || fail "HAProxy refuses $config"
    echo "$config"
}

start_haproxy() {
    local config
    config=$(haproxy_config)
    start haproxy haproxy -db -f "$config"
    wait_until HAProxy "${started_pids[-1]}" 10 healthy "$haproxy_port"
}

write_ports_file() {
    local i
    {
        echo "haproxy=$haproxy_port"
        echo "redis=$redis_port"
        for ((i = 1; i <= instance_count; i++)); do
            echo "instance$i=${instance_ports[i - 1]}"
        done
        echo "pid=$$"
        echo "logs=$log_dir"
    } >"$ports_file.partial"
    mv "$ports_file.partial" "$ports_file"
}

if [ -z "$service" ]; then
    [ -n "$build" ] && build_service >&2
    service=$QINGLAN_SERVICE_EXE
fi
[ -x "$service" ] || fail "no program at $service"
if [ -z "$log_dir" ]; then
    log_dir=$(mktemp -d "${TMPDIR:-/tmp}/qinglan-cluster.XXXXXX")
fi
mkdir -p "$log_dir"
read -r haproxy_port redis_port instance_ports_text < <(free_ports $((instance_count + 2)))
read -r -a instance_ports <<<"$instance_ports_text"

start_redis
start_instances
start_haproxy
if [ -n "$ports_file" ]; then
    write_ports_file
fi

cat <<EOF
cluster: running. The address service for the tool (ADDRESS_SERVICE_HOST): 127.0.0.1:$haproxy_port
  try:   curl 'http://127.0.0.1:$haproxy_port/parse.json?kw=https://...'
  page:  http://127.0.0.1:$haproxy_port/ (the web page, in a browser)
  instances: ${instance_ports[*]} (each has /metrics), Redis: $redis_port
  logs:  $log_dir (haproxy.log, instance1..$instance_count.log, redis.log)
Ctrl-C stops it all.
EOF
# Until a signal, or until Redis or HAProxy ends on its own, which ends the cluster. An instance
# that ends is what the deployment is made to survive: HAProxy sends its reads to the others.
essential_pids=("${started_pids[0]}" "${started_pids[-1]}")
wait -n "${essential_pids[@]}" || true
fail "Redis or HAProxy ended on its own; see the logs in $log_dir"
