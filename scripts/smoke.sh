#!/usr/bin/env bash
# Smoke-runs a built program as a new user meets it (frontend/scripts/smoke.mjs): started headless with private
# folders it prints its address within 5 s, its key is traded for a session, app_version and instances_list answer,
# Chromium loads the page with no console error, and SIGTERM ends it with status 0 within 5 s.
#   scripts/smoke.sh [PROGRAM]      (default build/run/app/hostwarden, what scripts/run.sh builds)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$top/build/run/app/hostwarden}")
cd "$top/frontend"
[[ -d node_modules ]] || npm ci --no-audit --no-fund --loglevel=error
exec node scripts/smoke.mjs "$program"
