#!/bin/sh
# Runs a test program in a network namespace of its own (an unprivileged user namespace maps us to root there),
# telling it which namespace it was started from so it can refuse to run in that one.
HOSTWARDEN_LAUNCHER_NETNS=$(readlink /proc/self/ns/net) exec unshare -rn "$@"
