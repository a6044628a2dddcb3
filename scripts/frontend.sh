#!/usr/bin/env bash
# The front end's build and tests.
#   scripts/frontend.sh build   installs the locked npm packages (npm ci) and builds frontend/dist, which the C++
#                               build embeds into the program
#   scripts/frontend.sh dist    the same, but only what is out of date: npm ci when the lock file changed, the build
#                               when a source, the lock file or a build setting changed (scripts/run.sh; a second
#                               start with nothing changed rebuilds nothing, so the program is not relinked)
#   scripts/frontend.sh lint    ESLint with the import boundaries between the folders of src/ (frontend/eslint.config.js)
#   scripts/frontend.sh test    Vitest, then the end-to-end test that drives the real headless program in Chromium
#                               (HOSTWARDEN_BIN names the program; default build/asan/app/hostwarden, which
#                               scripts/test.sh builds with the fixtures beside it)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top/frontend"

# What dist/ is made of: every input of the build (the sources, the locked packages as installed, the settings vite
# reads from the environment and from app/CMakeLists.txt), as one digest.
sources_digest() {
    {
        find src public index.html package.json package-lock.json tsconfig.json vite.config.ts \
            node_modules/.package-lock.json -type f -print0 | sort -z | xargs -0 sha256sum
        echo "HOSTWARDEN_CRASH_REPORT_HOST=${HOSTWARDEN_CRASH_REPORT_HOST:-}"
        grep -E 'HOSTWARDEN_CRASH_REPORT_HOST' ../app/CMakeLists.txt
    } | sha256sum | cut -d' ' -f1
}
# Inside node_modules: npm ci empties it, and so forgets the digest of a build made with other packages.
digest_file=node_modules/.hostwarden-dist-sources

build_dist() {
    npm run build
    sources_digest >"$digest_file"
}

case "${1:-}" in
build)
    npm ci --no-audit --no-fund --loglevel=error
    build_dist
    ;;
dist)
    if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
        npm ci --no-audit --no-fund --loglevel=error
    fi
    if [[ ! -f dist/index.html || ! -f "$digest_file" || "$(sources_digest)" != "$(cat "$digest_file")" ]]; then
        build_dist >/dev/null
    fi
    ;;
lint)
    [[ -d node_modules ]] || npm ci --no-audit --no-fund --loglevel=error
    npm run --silent lint
    ;;
test)
    [[ -d node_modules ]] || npm ci --no-audit --no-fund --loglevel=error
    npx vitest run
    export HOSTWARDEN_BIN=${HOSTWARDEN_BIN:-$top/build/asan/app/hostwarden}
    # One test file fewer than the cores at once; each file mostly waits on the program and Chromium, so at least four
    # run side by side. Each file runs alone in namespaces of its own (testing/isolate.sh), its output kept and printed
    # whole when it fails.
    cores=$(nproc)
    logs=$(mktemp -d)
    trap 'rm -rf "$logs"' EXIT
    status=0
    ls e2e/*.test.mjs | xargs -P $(( cores > 5 ? cores - 1 : 4 )) -I{} sh -c \
        'log="$1/$(basename "$2").log"; if ../testing/isolate.sh node --test "$2" >"$log" 2>&1; then echo "ok $2"; else echo "FAILED $2"; mv "$log" "$log.failed"; exit 1; fi' \
        _ "$logs" {} || status=$?
    for failed in "$logs"/*.failed; do
        [[ -e "$failed" ]] || continue
        echo "== $(basename "$failed" .log.failed)"
        cat "$failed"
    done
    exit "$status"
    ;;
*)
    echo "usage: scripts/frontend.sh build|dist|lint|test" >&2
    exit 2
    ;;
esac
