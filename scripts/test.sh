#!/usr/bin/env bash
# Runs every test from a fresh checkout and exits non-zero on any failure: installs the missing Debian packages,
# checks that the layers of app/ include only downwards (scripts/check-layers.py),
# builds and lints the front end, builds the program and the C++ tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (Debug, build/asan), runs the C++ tests with CTest, then Vitest and the end-to-end
# tests, which drive that sanitized program in Chromium.
# The tests are built once, sanitized: a plain Debug pass beside it catches nothing the sanitized pass misses, and
# cost CI a whole build of its own on a small machine (docs/architecture.md, "Build").
#   scripts/test.sh [--build-only | --tests-only]
#     --build-only   everything up to the tests (scripts/flake-hunt.sh and .ci/run build so)
#     --tests-only   the tests alone, in the tree a --build-only left (.ci/run builds the Release program meanwhile)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=true tests=true
case "${1:-}" in
"") ;;
--build-only) tests=false ;;
--tests-only) build=false ;;
*)
    echo "usage: scripts/test.sh [--build-only | --tests-only]" >&2
    exit 2
    ;;
esac
jobs=$(nproc)

if $build; then
    scripts/install-deps.sh

    # The layers of app/ include only downwards (app/layers.txt); cheap, so it fails before any build.
    python3 scripts/check-layers.py

    scripts/frontend.sh build
    scripts/frontend.sh lint

    cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWARD_WERROR=ON -DWARD_SANITIZE=ON >/dev/null
    cmake --build build/asan -j "$jobs"
fi
$tests || exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# At least four tests at once: more than half of the pass's wall time is tests waiting on their processes (servers
# booting, firewalls reloading), which a small machine's two cores would otherwise sit through one at a time.
test_jobs=$(( jobs < 4 ? 4 : jobs ))
# Each test runs alone in namespaces of its own (testing/isolate.sh), which only root can make.
if [[ $(id -u) -ne 0 ]]; then
    echo "Not root: the tests share this machine's network and process table (testing/isolate.sh needs root)."
fi
ctest --test-dir build/asan --output-on-failure -j "$test_jobs" --timeout 900

HOSTWARDEN_BIN="$top/build/asan/app/hostwarden" scripts/frontend.sh test
echo "All tests passed."
