#!/usr/bin/env bash
# Measures how fast and how small the tool is, with figures that anyone can rerun:
#   - the extraction, natively with Google Benchmark: result pages of 64 KiB, 1 MiB and 16 MiB
#     with 10, 1,000 and 100,000 anchors, beside a memmem and a memchr pass over the same bytes;
#   - qinglan.exe's size and the DLLs it imports;
#   - under Wine: filling the real list view with 10,000 rows through the address list against
#     the list-view messages themselves, and the paints it causes;
#   - under Wine: the time from start to the main window shown, against a minimal program that
#     opens one window and against a bare program that shows the same common controls with the
#     same manifest (the floor for a program with these controls);
#   - the address service on loopback under hostile clients: its memory under a header of 2,700
#     ranges and under 1,000 idle plus 500 slow connections, and a read's time with those open;
#   - relays (proxied, HLS remux, merge) against a direct download: first byte, throughput, CPU
#     seconds per GB, memory per relay;
#   - a relay's time to its first byte with its page's resolution kept and with the page resolved
#     again by an instance that kept nothing;
#   - a read of a page in 200 parts against one of a page of one part: time and memory;
#   - relays over http and over https (a test CA made at run time): a proxied file against a
#     direct download (first byte, throughput), HLS remux and merge against ffmpeg alone making
#     the same file from the same site (CPU seconds per GB), memory per relay;
#   - a made file served from the store against the proxied relay of the same size: the
#     service's CPU seconds per GB; the store's disk per hour of 1080p video;
#   - the web page's weight, and a read in it (from 读取 to the rows shown, in a headless
#     Chromium) against a JSON read of the same kept page from the same tab;
#   - reads through HAProxy and three instances with wrk: cached, uncached, one instance, the
#     floor of HAProxy's own answer, HAProxy passing reads to a backend that answers a fixed
#     page, an instance killed during the load, and the read limit asked of Redis for every read.
# Not part of scripts/test.sh. Run it on a quiet machine: the figures are timings.
#
#   scripts/bench.sh            everything; a copy of the report goes to build/bench-report.txt
#   scripts/bench.sh loop       what waits on the service's event loop only: cached reads with
#                               Redis quick and 200 ms late, /metrics and /healthz meanwhile, and
#                               the service's threads idle, with 200 kept connections and with 32
#                               relays (service/bench/one_loop.py); with QINGLAN_BENCH_BEFORE=<commit>
#                               the same for a Release build of that commit beside this one. The
#                               report goes to build/bench-loop-report.txt.
#   scripts/bench.sh relays     the relays only (service/bench/relays.py): proxied files, remuxes
#                               and merges over http and https; with QINGLAN_BENCH_BEFORE=<commit>
#                               the remuxes and merges of a Release build of that commit are made
#                               in turns with this one's. The report goes to
#                               build/bench-relays-report.txt.
#   scripts/bench.sh cluster    reads through HAProxy and three instances only
#                               (service/bench/cluster_reads.py); with QINGLAN_BENCH_BEFORE=<commit>
#                               the cached reads of a Release build of that commit are measured
#                               in turns with this one's. The report goes to
#                               build/bench-cluster-report.txt.
#   scripts/bench.sh worker     a read of a page not yet kept, by a confined worker behind its
#                               fetcher (service/bench/confined_read.py), against the same read by
#                               the service of QINGLAN_BENCH_BEFORE=<commit> (required), in one
#                               run. The report goes to build/bench-worker-report.txt.
#
# QINGLAN_BENCH_REPETITIONS (default 5) sets how often each extraction benchmark is repeated,
# QINGLAN_BENCH_STARTS (default 60) how often each program is started.
set -euo pipefail
source "$(dirname "$0")/common.sh"

# A Release build of the service of the commit QINGLAN_BENCH_BEFORE names, if it names one: its
# program and name as the benches take them, in the array `before`.
build_before() {
    before=()
    if [ -n "${QINGLAN_BENCH_BEFORE:-}" ]; then
        if ! git -C "$QINGLAN_ROOT" rev-parse --quiet --verify "$QINGLAN_BENCH_BEFORE^{commit}" \
            >/dev/null; then
            echo "scripts/bench.sh: QINGLAN_BENCH_BEFORE names no commit: $QINGLAN_BENCH_BEFORE" >&2
            exit 2
        fi
        say "Building the service of $QINGLAN_BENCH_BEFORE (Release)"
        local sources=$QINGLAN_BUILD/before-sources
        rm -rf "$sources"
        mkdir -p "$sources"
        git -C "$QINGLAN_ROOT" archive "$QINGLAN_BENCH_BEFORE" | tar -x -C "$sources"
        # Built where the sources' own build would be, so that ccache finds what it compiled.
        cmake -S "$sources" -B "$sources/build/service" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DQINGLAN_TESTS=OFF >"$QINGLAN_BUILD/before-configure.log" 2>&1 ||
            { cat "$QINGLAN_BUILD/before-configure.log"; return 1; }
        cmake --build "$sources/build/service" --target qinglan-service >/dev/null
        before=(--before "$sources/build/service/service/qinglan-service"
                --before-name "$(git -C "$QINGLAN_ROOT" rev-parse --short "$QINGLAN_BENCH_BEFORE")")
    fi
}

# One bench of the service alone, `script` under service/bench/: this build's Release service
# and, with QINGLAN_BENCH_BEFORE, an earlier commit's beside it, in one run. The report, headed
# `title`, goes to build/bench-NAME-report.txt.
bench_service_step() {
    local name=$1 title=$2 script=$3 what=$4
    "$QINGLAN_ROOT/scripts/setup.sh"
    mkdir -p "$QINGLAN_BUILD"
    say "Building the service (Release)"
    build_service >/dev/null
    local before=()
    build_before
    local report=$QINGLAN_BUILD/bench-$name-report.txt
    {
        echo "$title, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$QINGLAN_ROOT" \
            rev-parse --short HEAD 2>/dev/null || echo unknown)"
        echo "Machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    } | tee "$report"
    say "$what" | tee -a "$report"
    /usr/bin/python3 "$QINGLAN_ROOT/service/bench/$script" "$QINGLAN_SERVICE_EXE" \
        "${before[@]}" 2>&1 | tee -a "$report"
    echo "Load average after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$report"
}
case "${1:-}" in
    loop)
        bench_service_step loop "Qinglan service loop" one_loop.py \
            "What waits on the event loop (loopback, Release build)"
        exit 0
        ;;
    relays)
        bench_service_step relays "Qinglan relays" relays.py \
            "Relays against a direct download and against ffmpeg alone, http and https (loopback)"
        exit 0
        ;;
    cluster)
        bench_service_step cluster "Qinglan cluster reads" cluster_reads.py \
            "Reads through HAProxy, three instances and Redis (wrk, 200 connections)"
        exit 0
        ;;
    worker)
        if [ -z "${QINGLAN_BENCH_BEFORE:-}" ]; then
            echo "scripts/bench.sh worker: set QINGLAN_BENCH_BEFORE to the commit to compare with" >&2
            exit 2
        fi
        bench_service_step worker "Qinglan worker reads" confined_read.py \
            "A read of a page not yet kept: confined worker against the earlier one (loopback)"
        exit 0
        ;;
esac

repetitions=${QINGLAN_BENCH_REPETITIONS:-5}
starts=${QINGLAN_BENCH_STARTS:-60}
native=$QINGLAN_BUILD/bench-native
report=$QINGLAN_BUILD/bench-report.txt

"$QINGLAN_ROOT/scripts/setup.sh"
if ! dpkg-query -W -f='${Status}\n' libbenchmark-dev 2>/dev/null | grep -q '^install ok installed$'; then
    echo "bench: installing libbenchmark-dev"
    if [ "$(id -u)" = 0 ]; then as_root=(); else as_root=(sudo); fi
    "${as_root[@]}" apt-get update -qq
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        --no-install-recommends libbenchmark-dev >/dev/null
fi
# qinglan.exe is measured as it is shipped, 32-bit; where the kernel runs no 32-bit programs,
# the Wine figures are those of the 64-bit build of the same sources, and the report says so.
arch=$(wine_windows_arch)
windows=$QINGLAN_BUILD/bench-windows-$arch
mkdir -p "$QINGLAN_BUILD"

say "Building (native Release; Windows Release, as scripts/test.sh builds qinglan.exe)"
cmake -S "$QINGLAN_ROOT" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQINGLAN_TESTS=OFF \
    -DQINGLAN_BENCH=ON >"$native-configure.log" 2>&1 || { cat "$native-configure.log"; exit 1; }
cmake --build "$native" --target extraction_bench
configure_windows "$arch" "$windows" -DQINGLAN_TESTS=OFF -DQINGLAN_BENCH=ON
cmake --build "$windows" --target qinglan list_view_bench minimal_window controls_window \
    start_time_bench

exe=$windows/ui/qinglan.exe
minimal=$windows/bench/minimal_window.exe
controls=$windows/bench/controls_window.exe
{
    echo "Qinglan benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$QINGLAN_ROOT" \
        rev-parse --short HEAD 2>/dev/null || echo unknown)"
    echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | xargs)," \
        "load average $(cut -d' ' -f1-3 /proc/loadavg)"
    if [ "$arch" != i686 ]; then
        echo "Windows figures: $arch build under the 64-bit Wine (this kernel runs no 32-bit programs)"
    fi
} | tee "$report"

say "Extraction (Google Benchmark, native Release build)" | tee -a "$report"
"$native/bench/extraction_bench" --benchmark_repetitions="$repetitions" \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 \
    --benchmark_color=false 2>&1 | tee -a "$report"

say "Address service under hostile clients (loopback, Release build)" | tee -a "$report"
build_service >/dev/null
/usr/bin/python3 "$QINGLAN_ROOT/service/bench/hostile_clients.py" "$QINGLAN_SERVICE_EXE" 2>&1 |
    tee -a "$report"

say "Relays against a direct download and against ffmpeg alone, http and https (loopback)" |
    tee -a "$report"
/usr/bin/python3 "$QINGLAN_ROOT/service/bench/relays.py" "$QINGLAN_SERVICE_EXE" 2>&1 |
    tee -a "$report"

say "A relay's first byte: its page's resolution kept, or resolved again (loopback)" |
    tee -a "$report"
/usr/bin/python3 "$QINGLAN_ROOT/service/bench/relay_first_byte.py" "$QINGLAN_SERVICE_EXE" 2>&1 |
    tee -a "$report"

say "A read of a page in 200 parts against one of one part (loopback)" | tee -a "$report"
/usr/bin/python3 "$QINGLAN_ROOT/service/bench/parts_read.py" "$QINGLAN_SERVICE_EXE" 2>&1 |
    tee -a "$report"
say "Made files served from the store against the proxied relay (loopback)" | tee -a "$report"
/usr/bin/python3 "$QINGLAN_ROOT/service/bench/made_files.py" "$QINGLAN_SERVICE_EXE" 2>&1 |
    tee -a "$report"

say "The web page: its weight, and a read in it against a JSON read (headless Chromium)" |
    tee -a "$report"
/usr/bin/python3 "$QINGLAN_ROOT/service/bench/web_page.py" "$QINGLAN_SERVICE_EXE" 2>&1 |
    tee -a "$report"

say "Reads through HAProxy, three instances and Redis (wrk, 200 connections)" | tee -a "$report"
/usr/bin/python3 "$QINGLAN_ROOT/service/bench/cluster_reads.py" "$QINGLAN_SERVICE_EXE" 2>&1 |
    tee -a "$report"

say "qinglan.exe: size and imports" | tee -a "$report"
{
    printf '  size: %s bytes (%s)\n' "$(stat -c %s "$exe")" "$(du -h --apparent-size "$exe" | cut -f1)"
    size=$(stat -c %s "$exe")
    if [ "$size" -le $((512 * 1024)) ]; then size_goal=met; else size_goal=MISSED; fi
    echo "  Goal: at most 512 KiB (524,288 bytes), libjpeg inside: $size_goal."
    printf '  minimal window program: %s bytes\n' "$(stat -c %s "$minimal")"
    if check_windows_exe "$exe" "$arch" 2>&1 | sed 's/^/  /'; then
        echo "  Goal: only system DLLs: met."
    else
        echo "  Goal: only system DLLs: MISSED"
    fi
} | tee -a "$report"

wine_env_init "$windows/wine-env"
trap 'wine_env_shutdown || true' EXIT

# Wine programs write to files, never to a pipe (see wine-env.sh).
say "List view under Wine" | tee -a "$report"
wine "$windows/bench/list_view_bench.exe" >"$windows/list_view_bench.log" 2>&1 </dev/null ||
    echo "list_view_bench failed" >>"$windows/list_view_bench.log"
tee -a "$report" <"$windows/list_view_bench.log"

say "Start-up under Wine" | tee -a "$report"
wine "$windows/bench/start_time_bench.exe" "Z:$exe" "Z:$minimal" "$starts" \
    >"$windows/start_time_bench.log" 2>&1 </dev/null ||
    echo "start_time_bench failed" >>"$windows/start_time_bench.log"
tee -a "$report" <"$windows/start_time_bench.log"

say "Start-up under Wine, against the same common controls" | tee -a "$report"
wine "$windows/bench/start_time_bench.exe" "Z:$exe" "Z:$controls" "$starts" "controls program" 1.1 \
    >"$windows/start_time_controls.log" 2>&1 </dev/null ||
    echo "start_time_bench failed" >>"$windows/start_time_controls.log"
tee -a "$report" <"$windows/start_time_controls.log"

echo
echo "Report: $report"
