#!/bin/sh
# Runs a test program in a network namespace of its own (an unprivileged user namespace maps us to root there),
# telling it which namespace it was started from so it can refuse to run in that one. The system bus is pointed
# where none can be (a bus socket is no network namespace's): a firewalld of this machine is never reached.
HOSTWARDEN_LAUNCHER_NETNS=$(readlink /proc/self/ns/net) DBUS_SYSTEM_BUS_ADDRESS=unix:path=/proc/hostwarden-tests-no-system-bus exec unshare -rn "$@"
