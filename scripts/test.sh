#!/usr/bin/env bash
# Runs every test from a fresh checkout: installs missing Debian packages, builds the front end and the
# C++ tree, and runs CTest. Exits non-zero on any failure.
#   scripts/test.sh              the normal build (build/debug)
#   scripts/test.sh --sanitize   the C++ tests again under AddressSanitizer and UBSan (build/asan)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

mode=debug
[[ "${1:-}" == "--sanitize" ]] && mode=asan

scripts/install-deps.sh

jobs=$(nproc)
if [[ "$mode" == debug ]]; then
    [[ -x scripts/frontend.sh ]] && scripts/frontend.sh build
    cmake_flags=(-DCMAKE_BUILD_TYPE=Debug -DWARD_WERROR=ON)
else
    cmake_flags=(-DCMAKE_BUILD_TYPE=Debug -DWARD_WERROR=ON -DWARD_SANITIZE=ON)
fi

cmake -S . -B "build/$mode" -G Ninja "${cmake_flags[@]}"
cmake --build "build/$mode" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "build/$mode" --output-on-failure -j "$jobs" --timeout 600

if [[ "$mode" == debug && -x scripts/frontend.sh ]]; then
    scripts/frontend.sh test
fi
echo "All tests passed ($mode)."
