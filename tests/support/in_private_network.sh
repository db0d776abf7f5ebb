#!/bin/sh
# Runs a test program in a network namespace of its own whose only interface
# is loopback, so that the fixed ports of the programs under test (8080, 8443,
# 5010) never meet another service of the machine or another test run.
# Without the right to make one (no root, no user namespaces) it runs the
# program as it is; the suites' port locks then keep ctest's own runs apart.
if unshare -n true 2> /dev/null; then flag=-n
elif unshare -rn true 2> /dev/null; then flag=-rn
else exec "$@"
fi
exec unshare "$flag" -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
