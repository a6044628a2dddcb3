#!/usr/bin/env bash
# The game server's side of a backup: builds tools/priority-bench in build/release (as scripts/bench.sh builds the
# benchmarks) and runs it. A CPU-bound stand-in spins on every core while one backup's archive work (creation and
# read-back) runs at the normal priority, at SCHED_BATCH nice 19 (cold backups, restores) and at SCHED_IDLE (hot
# backups), in alternating rounds; it prints the share of its throughput the stand-in keeps, median (min-max).
#   scripts/bench-priority.sh [world MiB] [rounds]     (default 64 MiB, 3 rounds)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWARD_WERROR=ON -DWARD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "${WARD_BENCH_JOBS:-2}" --target priority_bench
exec "$build/tools/priority-bench/priority_bench" "$@"
