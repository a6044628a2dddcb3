# Sourced by the scripts that run tests under load (scripts/test-under-load.sh, scripts/flake-hunt.sh): keeps the
# cores busy with compile loops (ward-proc/bench/busy_compiles.sh), twice as many loops as cores unless LOAD_JOBS
# says otherwise, until the sourcing script exits.
#   start_compile_load [cpu-list]   the loops, on these cores when a taskset list is given; sets load_loops
start_compile_load() {
    local cpus=${1:-}
    local pin=()
    [[ -n "$cpus" ]] && pin=(taskset -c "$cpus")
    load_loops=${LOAD_JOBS:-$(( $("${pin[@]}" nproc) * 2 ))}
    # A session of its own, so that the loops and the compilers they start end together.
    JOBS=$load_loops setsid "${pin[@]}" "$(dirname "${BASH_SOURCE[0]}")/../../ward-proc/bench/busy_compiles.sh" &
    compile_load_pid=$!
    trap 'kill -TERM -- -$compile_load_pid 2>/dev/null || true; wait $compile_load_pid 2>/dev/null || true' EXIT
}
