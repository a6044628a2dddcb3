#!/usr/bin/env bash
# Installs what is missing, builds Hostwarden (front end and program) and runs it. With a display it opens its
# window; without one (or with --headless) it prints the address to open in a browser. Arguments go to the program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

scripts/install-deps.sh

# Only what changed is rebuilt: an unchanged front end leaves dist/ untouched, so nothing is embedded or linked again.
scripts/frontend.sh dist

# Warnings are printed, not fatal: a user's compiler may be newer than ours and warn of new things. CI builds the
# same configuration with warnings as errors (scripts/bench.sh), so ours still fail there.
# Configured once for these options: after that the build reruns CMake itself when a file CMake read has changed
# (a CMakeLists.txt, a cmake/ script, a source added to or gone from a library), so a start with nothing changed
# configures nothing.
configure=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DWARD_WERROR=OFF)
configured=build/run/hostwarden-configure-options
if [[ ! -f build/run/build.ninja || "$(cat "$configured" 2>/dev/null)" != "${configure[*]}" ]]; then
    cmake -S . -B build/run "${configure[@]}" >/dev/null
    echo "${configure[*]}" >"$configured"
fi
cmake --build build/run --target hostwarden hostwarden-window -j "$(nproc)"
exec build/run/app/hostwarden "$@"
