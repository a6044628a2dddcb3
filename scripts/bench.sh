#!/usr/bin/env bash
# Builds the benchmarks as they are measured (Release, -O3, warnings as errors) in build/release and runs one.
#   scripts/bench.sh                 build every benchmark, run none
#   scripts/bench.sh pump [args]     the output pump (ward_proc_pump_bench) while eight compile loops load the machine
#   scripts/bench.sh flood [args]    RSS and CPU of the pumps while ten servers print flat out (ward_proc_flood_bench),
#                                    the shared budget and 64 MiB for each pump, each in a process of its own
#   scripts/bench.sh sockets [args]  who listens on a port, for a tree of four processes (ward_proc_socket_bench, core 0)
#   scripts/bench.sh backup [args]   backup creation against zip, tar | pigz, tar | zstd (each ending with an fsync of
#                                    its archive) and sha256sum (WARD_BENCH_WORLD_MIB, default 1024; WARD_BENCH_WORLD=
#                                    realistic for a world of packed saves, made once under WARD_BENCH_CACHE)
#   scripts/bench.sh backup-verified [args]  the same run, reporting the backup with its read-back verification
#                                    against each tool (verified_backup_over_<tool>_sync, and _checked with the
#                                    tool's own test of its archive from the disk)
#   scripts/bench.sh restore [args]  a restore against unzip -q and sync of the same archive (WARD_BENCH_WORLD_MIB)
#   scripts/bench.sh startup [runs]  exec to first page served (scripts/bench-startup.py on the Release program),
#                                    side by side with python3 -m http.server started the same way
#   scripts/bench.sh frame [runs]    the entry chunk's gzip size and the frame's first paint after navigation
#                                    (frontend/scripts/bench-frame.mjs on the Release program and frontend/dist)
#   scripts/bench.sh idle [args]     CPU and memory of 50 actors supervising idle fake servers (ward_instance_idle_bench)
#   scripts/bench.sh manager [args]  CPU share and memory of the manager supervising four fake servers for 60 s, and
#                                    the CPU share of ten polled servers with and without the REST listener proof
#                                    (ward_instance_manager_bench; --benchmark_filter=polled for the second alone)
#   scripts/bench.sh metrics [args]  the metrics range query over a year of four instances (ward_core_metrics_bench;
#                                    the file is made once under WARD_BENCH_CACHE, default ~/.cache/hostwarden-bench)
#   scripts/bench.sh bridge [n] [k]  memory and call latency while n connections without a session are held
#                                    (scripts/bench-bridge.py on the Release program)
#   scripts/bench.sh rail [args]     the event rail: 100,000 events from the queue to JSON on a counting channel, and
#                                    one 64-event batch serialised (hostwarden_rail_bench)
#   scripts/bench.sh install-tree [args]  the walk of a full-size install before an import or create, beside find(1)
#                                    (hostwarden_install_tree_bench, core 3; the tree is made under $TMPDIR)
# Arguments after the name go to the benchmark (Google Benchmark flags such as --benchmark_filter=...).
# WARD_BENCH_BUILD names another build folder (scripts/flake-hunt.sh builds a fresh one beside its whole-suite rounds).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build=${WARD_BENCH_BUILD:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWARD_WERROR=ON >/dev/null
if ! grep -q '^benchmark_DIR:PATH=/' "$build/CMakeCache.txt"; then
    echo "Google Benchmark is missing: install libbenchmark-dev (scripts/install-deps.sh)." >&2
    exit 1
fi
jobs=${WARD_BENCH_JOBS:-4}
cmake --build "$build" -j "$jobs" --target ward_proc_pump_bench ward_proc_flood_bench ward_proc_socket_bench ward_instance_idle_bench ward_instance_manager_bench backup_bench restore_bench ward_core_metrics_bench hostwarden_rail_bench hostwarden_install_tree_bench hostwarden hostwarden-window

name=${1:-}
[[ $# -gt 0 ]] && shift
case "$name" in
    "") echo "Built: $build/ward-proc/ward_proc_pump_bench $build/ward-proc/ward_proc_flood_bench $build/ward-proc/ward_proc_socket_bench $build/ward-instance/ward_instance_idle_bench $build/ward-instance/ward_instance_manager_bench $build/tools/backup-bench/backup_bench $build/tools/backup-bench/restore_bench $build/ward-core/ward_core_metrics_bench $build/app/hostwarden_rail_bench $build/app/hostwarden_install_tree_bench $build/app/hostwarden $build/app/hostwarden-window.so" ;;
    pump)
        ward-proc/bench/busy_compiles.sh &
        load=$!
        trap 'kill $load 2>/dev/null' EXIT
        "$build/ward-proc/ward_proc_pump_bench" "$@"
        ;;
    flood)
        for case in 'flood/10/0' 'flood/10/1'; do
            "$build/ward-proc/ward_proc_flood_bench" --benchmark_filter="$case" "$@"
        done
        ;;
    sockets) exec taskset -c 0 "$build/ward-proc/ward_proc_socket_bench" "$@" ;;
    idle) exec "$build/ward-instance/ward_instance_idle_bench" "$@" ;;
    manager) exec "$build/ward-instance/ward_instance_manager_bench" "$@" ;;
    rail) exec "$build/app/hostwarden_rail_bench" "$@" ;;
    install-tree) exec taskset -c 3 "$build/app/hostwarden_install_tree_bench" "$@" ;;
    backup) exec "$build/tools/backup-bench/backup_bench" "$@" ;;
    backup-verified) exec "$build/tools/backup-bench/backup_bench" --benchmark_counters_tabular=true "$@" ;;
    restore) exec "$build/tools/backup-bench/restore_bench" "$@" ;;
    metrics) exec "$build/ward-core/ward_core_metrics_bench" "$@" ;;
    startup) exec scripts/bench-startup.py "$build/app/hostwarden" "$@" ;;
    frame) exec node frontend/scripts/bench-frame.mjs "$build/app/hostwarden" "$@" ;;
    bridge) exec scripts/bench-bridge.py "$build/app/hostwarden" "$@" ;;
    *) echo "unknown benchmark '$name' (pump, flood, sockets, idle, manager, backup, backup-verified, restore, metrics, rail, install-tree, startup, frame, bridge)" >&2; exit 2 ;;
esac
