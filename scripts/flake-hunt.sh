#!/usr/bin/env bash
# The flake hunt, run before every stop (not part of CI). Builds as scripts/test.sh does, then repeats each CTest test
# labelled "real" (it drives a real process, socket, file watch, timer or thread) with `ctest --repeat until-fail:N`,
# and each end-to-end file K times, while compile loops keep the chosen cores busy (scripts/lib/compile-load.sh).
# Prints per test its runs and failures, and exits non-zero on any failure. The logs stay in build/asan/flake-hunt/.
# Whole-suite rounds (-w) then run the whole CTest suite as .ci/run does: at its -j, beside a Release build from
# scratch (scripts/bench.sh in a folder of its own, ccache off) at nice 19 in an autogroup of its own, on the chosen
# cores and without compile loops (the build is the load); every failed test is listed with its first lines. Different
# tests meet there, which the repetitions of one test beside its own copies cannot show.
#   scripts/flake-hunt.sh [-n N] [-k K] [-w W] [-t REGEX] [-x REGEX] [-c CPUS] [-j JOBS] [--no-load] [--no-build]
#     -n N        runs of each CTest test labelled "real"; a test's runs end at its first failure (default 20; 0: none)
#     -k K        runs of each end-to-end file (default 3; 0: none)
#     -w W        whole-suite rounds (default 0)
#     -t REGEX    only the CTest tests and end-to-end files whose names match (extended regex; default: all)
#     -x REGEX    none of those whose names match
#     -c CPUS     the cores, a taskset list such as 0-7 or 0,1 (default: all); tests and compile loops run there
#     -j JOBS     tests side by side (default: the cores, at least 4; end-to-end files: one fewer, at least 4)
#     --no-load   no compile loops, for a machine that other work keeps busy already
#     --no-build  the build as it stands
# BUILD_LOCK names a lock file the build takes (flock), for a machine whose builds take turns.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

usage() {
    sed -n '10,19s/^# //p' "$0" >&2
    exit 2
}
runs=20 e2e_runs=3 whole_rounds=0 pattern='' exclude='' cpus='' jobs='' load=true build=true
while [[ $# -gt 0 ]]; do
    case "$1" in
    -n) runs=${2:?}; shift ;;
    -k) e2e_runs=${2:?}; shift ;;
    -w) whole_rounds=${2:?}; shift ;;
    -t) pattern=${2:?}; shift ;;
    -x) exclude=${2:?}; shift ;;
    -c) cpus=${2:?}; shift ;;
    -j) jobs=${2:?}; shift ;;
    --no-load) load=false ;;
    --no-build) build=false ;;
    *) usage ;;
    esac
    shift
done
[[ "$runs" =~ ^[0-9]+$ && "$e2e_runs" =~ ^[0-9]+$ && "$whole_rounds" =~ ^[0-9]+$ ]] || usage
pin=()
[[ -n "$cpus" ]] && pin=(taskset -c "$cpus")
cores=$("${pin[@]}" nproc)
e2e_jobs=${jobs:-$(( cores > 5 ? cores - 1 : 4 ))}
jobs=${jobs:-$(( cores < 4 ? 4 : cores ))}

if $build; then
    if [[ -n "${BUILD_LOCK:-}" ]]; then
        flock "$BUILD_LOCK" scripts/test.sh --build-only
    else
        scripts/test.sh --build-only
    fi
fi

logs=build/asan/flake-hunt
rm -rf "$logs"
mkdir -p "$logs"
if $load && [[ "$runs" -gt 0 || "$e2e_runs" -gt 0 ]]; then
    source scripts/lib/compile-load.sh
    start_compile_load "$cpus"
    echo "Hunting beside $load_loops compile loops on $cores cores."
else
    echo "Hunting on $cores cores without compile loops of its own."
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
start=$(date +%s)

ran=0
# CTest prints one result line a run: "Test #12: Suite ....   Passed" or "...***Failed" (Timeout, Exception…).
if [[ "$runs" -gt 0 ]]; then
ctest_args=(--test-dir build/asan -L real --repeat "until-fail:$runs" -j "$jobs" --timeout 900 --output-on-failure)
[[ -n "$pattern" ]] && ctest_args+=(-R "$pattern")
[[ -n "$exclude" ]] && ctest_args+=(-E "$exclude")
"${pin[@]}" ctest "${ctest_args[@]}" >"$logs/ctest.log" 2>&1 || status=1
# Two executables may hold suites of one name: a test is its number and name.
awk '/Test +#[0-9]+: / {
         sub(/.*Test +#/, ""); sub(/: /, " "); test = "#" $1 " " $2; runs[test]++
         if ($0 !~ / Passed +[0-9.]+ sec/) failed[test]++
     }
     END { for (name in runs) printf "%-70s %4d runs %3d failed\n", name, runs[name], failed[name] }' "$logs/ctest.log" |
    sort -k2 >"$logs/ctest-summary.txt"
ran=$(wc -l <"$logs/ctest-summary.txt")
echo "CTest, until-fail:$runs, $jobs at once: $ran tests."
cat "$logs/ctest-summary.txt"
if [[ "$ran" -eq 0 ]]; then
    tail -n 5 "$logs/ctest.log"
fi
fi

# The end-to-end files, each in a Node process of its own, as many at once as scripts/frontend.sh test runs them.
if [[ "$e2e_runs" -gt 0 ]]; then
    export HOSTWARDEN_BIN=${HOSTWARDEN_BIN:-$top/build/asan/app/hostwarden}
    mapfile -t files < <(cd frontend && ls e2e/*.test.mjs | grep -E "${pattern:-.}" | grep -v -E "${exclude:-^$}")
    if [[ ${#files[@]} -gt 0 ]]; then
        for (( run = 1; run <= e2e_runs; run++ )); do
            printf '%s\n' "${files[@]}" | (cd frontend && "${pin[@]}" xargs -P "$e2e_jobs" -I{} sh -c \
                'log="$1/$(basename "$2" .test.mjs)-$3.log"; if ../testing/isolate.sh node --test "$2" >"$log" 2>&1; then echo "$2 ok"; else echo "$2 failed"; fi' \
                _ "$top/$logs" {} "$run") >>"$logs/e2e-results.txt"
        done
        awk '{ runs[$1]++; if ($2 != "ok") failed[$1]++ }
             END { for (f in runs) printf "%-70s %4d runs %3d failed\n", f, runs[f], failed[f] }' "$logs/e2e-results.txt" |
            sort >"$logs/e2e-summary.txt"
        grep -q ' failed$' "$logs/e2e-results.txt" && status=1
        ran=$(( ran + ${#files[@]} ))
        echo "End-to-end files, $e2e_runs runs, $e2e_jobs at once:"
        cat "$logs/e2e-summary.txt"
    fi
fi

# The whole suite as .ci/run runs it, beside a Release build from scratch.
whole_jobs=$(( cores < 4 ? 4 : cores ))
for (( round = 1; round <= whole_rounds; round++ )); do
    release=build/flake-hunt-release
    rm -rf "$release"
    CCACHE_DISABLE=1 WARD_BENCH_BUILD=$release WARD_BENCH_JOBS=$cores setsid "${pin[@]}" \
        bash -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null || true; exec nice -n 19 scripts/bench.sh' >"$logs/whole-$round-release.log" 2>&1 &
    release_pid=$!
    round_log="$logs/whole-$round.log"
    round_start=$(date +%s)
    whole_args=(--test-dir build/asan -j "$whole_jobs" --timeout 900 --output-on-failure)
    [[ -n "$pattern" ]] && whole_args+=(-R "$pattern")
    [[ -n "$exclude" ]] && whole_args+=(-E "$exclude")
    round_status=0
    "${pin[@]}" ctest "${whole_args[@]}" >"$round_log" 2>&1 || round_status=1
    round_end_load=$(cut -d' ' -f1-3 /proc/loadavg)
    kill -TERM -- "-$release_pid" 2>/dev/null || true
    wait "$release_pid" 2>/dev/null || true
    echo "Whole suite, round $round of $whole_rounds, -j $whole_jobs on $cores cores: $(grep -c ' Test \+#[0-9]\+: ' "$round_log") tests in $(( $(date +%s) - round_start )) s (load $round_end_load)."
    if [[ "$round_status" -ne 0 ]]; then
        status=1
        # Each failed test's result line, then the first lines of what it printed (--output-on-failure).
        awk '/ Test +#[0-9]+: / { shown = -1; if ($0 !~ / Passed +[0-9.]+ sec/) { print "  FAILED" substr($0, index($0, ":") + 1); shown = 0 }; next }
             shown >= 0 && shown < 12 && /Failure|error|Error|FAILED|expected|Which is|Value of|actual|timeout|Timeout/ { print "      " $0; shown++ }' "$round_log"
        grep -E '^(The following tests FAILED|[[:space:]]+[0-9]+ - )' "$round_log" || true
    fi
    ran=$(( ran + 1 ))
done
rm -rf build/flake-hunt-release

[[ "$ran" -gt 0 ]] || { echo "No test matched." >&2; status=1; }
echo "Flake hunt ended with status $status after $(( $(date +%s) - start )) s (load $(cut -d' ' -f1-3 /proc/loadavg)); logs in $logs/."
exit $status
