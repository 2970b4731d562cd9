#!/usr/bin/env bash
# Runs a command inside a network namespace of its own (the first of a fresh pair
# from tests/e2e/netns.sh), so that the device, the page's server and the browser it
# starts reach only each other; the pair and whatever still runs in it are removed
# afterwards. Needs root and ip; exits 77 (skipped) without them.
#
#   in_namespace.sh COMMAND [ARGUMENT...]
set -euo pipefail
netns="$(dirname "$0")/../e2e/netns.sh"
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
  echo "in_namespace.sh: needs root and ip; skipped" >&2
  exit 77
fi
name="zp$$"
# Where a test file may note its failures' reasons, told again here at the very end:
# a long run's log is often shown by its start and end only.
failures="$(mktemp)"
trap '"$netns" down "$name"; rm -f "$failures"' EXIT
"$netns" up "$name"
status=0
# The pair's names, for tests that start a second device in the other one.
export ZELK_NETNS_A="$name-a" ZELK_NETNS_B="$name-b" ZELK_TEST_FAILURES="$failures"
ip netns exec "$name-a" "$@" || status=$?
if [ -s "$failures" ]; then
  echo "failed, in short:"
  cat "$failures"
fi
exit "$status"
