#!/usr/bin/env bash
# Runs the README's test command (scripts/test.sh, arguments passed on) while every core is kept busy by compile
# loops (ward-proc/bench/busy_compiles.sh, twice as many loops as cores): the suite must hold on a machine that CI
# shares with other work. Not part of CI (it takes as long as the tests do, slowed down). LOAD_JOBS sets the loops.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

source scripts/lib/compile-load.sh
start_compile_load
echo "Running scripts/test.sh $* beside $load_loops compile loops on $(nproc) cores."
start=$(date +%s)
status=0
scripts/test.sh "$@" || status=$?
echo "scripts/test.sh $* ended with status $status after $(( $(date +%s) - start )) s under load ($(cut -d' ' -f1-3 /proc/loadavg))."
exit $status
