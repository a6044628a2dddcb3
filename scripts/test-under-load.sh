#!/usr/bin/env bash
# Runs the README's test command (scripts/test.sh, arguments passed on) while every core is kept busy by compile
# loops (ward-proc/bench/busy_compiles.sh, twice as many loops as cores): the suite must hold on a machine that CI
# shares with other work. Not part of CI (it takes as long as the tests do, slowed down). LOAD_JOBS sets the loops.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

loops=${LOAD_JOBS:-$(( $(nproc) * 2 ))}
# A session of its own, so that the loops and the compilers they start end together.
JOBS=$loops setsid ward-proc/bench/busy_compiles.sh &
load=$!
trap 'kill -TERM -- -$load 2>/dev/null || true; wait $load 2>/dev/null || true' EXIT
echo "Running scripts/test.sh $* beside $loops compile loops on $(nproc) cores."
start=$(date +%s)
status=0
scripts/test.sh "$@" || status=$?
echo "scripts/test.sh $* ended with status $status after $(( $(date +%s) - start )) s under load ($(cut -d' ' -f1-3 /proc/loadavg))."
exit $status
