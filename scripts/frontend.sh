#!/usr/bin/env bash
# The front end's build and tests.
#   scripts/frontend.sh build   installs the locked npm packages (npm ci) and builds frontend/dist, which the C++
#                               build embeds into the program
#   scripts/frontend.sh lint    ESLint with the import boundaries between the folders of src/ (frontend/eslint.config.js)
#   scripts/frontend.sh test    Vitest, then the end-to-end test that drives the real headless program in Chromium
#                               (HOSTWARDEN_BIN names the program; default build/asan/app/hostwarden, which
#                               scripts/test.sh builds with the fixtures beside it)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top/frontend"

case "${1:-}" in
build)
    npm ci --no-audit --no-fund --loglevel=error
    npm run build
    ;;
lint)
    [[ -d node_modules ]] || npm ci --no-audit --no-fund --loglevel=error
    npm run --silent lint
    ;;
test)
    [[ -d node_modules ]] || npm ci --no-audit --no-fund --loglevel=error
    npx vitest run
    export HOSTWARDEN_BIN=${HOSTWARDEN_BIN:-$top/build/asan/app/hostwarden}
    node --test e2e/
    ;;
*)
    echo "usage: scripts/frontend.sh build|lint|test" >&2
    exit 2
    ;;
esac
