#!/bin/sh
# Runs one test command alone on this machine: in a network namespace of its own (loopback only, up), a PID
# namespace with its own /proc, and a mount namespace in which /tmp is a folder of its own and /run/netns an empty
# tmpfs. No test then meets another test's ports, processes, temporary files or named network namespaces, nor any
# port or process of the host's. tini is the namespace's first process: it reaps what a test leaves orphaned (such a
# process is reparented to it) and passes signals on; when the test ends, the kernel ends every process left in the
# namespace.
# Without root, or with HOSTWARDEN_TESTS_SHARE_HOST set, the command runs as it is, on the host's network and
# process table (scripts/test.sh says so once).
#   testing/isolate.sh COMMAND [ARG...]
set -eu
if [ "$(id -u)" -ne 0 ] || [ -n "${HOSTWARDEN_TESTS_SHARE_HOST:-}" ]; then
    exec "$@"
fi

# Each run's /tmp lies under one folder, locked by its launcher while the test runs; a folder whose lock nobody
# holds is a dead run's and is removed. The folder lock keeps a sweep from taking a folder before its lock is held.
base=/tmp/hostwarden-tests
mkdir -p "$base" /run/netns
exec 8>"$base/.lock"
flock 8
for old in "$base"/run.*; do
    [ -d "$old" ] || continue
    if flock -n "$old" true 2>/dev/null; then
        rm -rf "$old"
    fi
done
scratch=$(mktemp -d "$base/run.XXXXXXXX")
exec 9<"$scratch"
flock -n 9
exec 8>&-
chmod 1777 "$scratch"
trap 'rm -rf "$scratch"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# NB: not exec'd, so that the folder is removed after the test; the lock stays with this shell alone (9<&-).
status=0
unshare --net --pid --fork --kill-child --mount-proc --propagation private \
    /bin/sh -c 'mount --bind "$1" /tmp && mount -t tmpfs -o mode=0755,size=1m hostwarden-netns /run/netns &&
                ip link set lo up && shift && exec tini -- "$@"' sh "$scratch" "$@" 9<&- || status=$?
exit "$status"
