#!/usr/bin/env bash
# Network namespaces joined by virtual cables, so that tests can run a
# device in each without any traffic reaching a real network. Needs root and ip.
#
#   netns.sh up NAME     makes NAME-a (10.200.0.1/24, fd00:200::1/64) and NAME-b
#                        (10.200.0.2/24, fd00:200::2/64), each with its loopback up and
#                        its end of the cable running
#   netns.sh up3 NAME    the same with a third host NAME-c (10.200.0.3/24,
#                        fd00:200::3/64) on the same link: the three cables meet in a
#                        bridge inside NAME-h
#   netns.sh upn NAME N  N hosts NAME-1 .. NAME-N (10.200.0.K/24, fd00:200::K/64 for
#                        host K, N at most 250) on one link, their cables meeting in a
#                        bridge inside NAME-h
#   netns.sh down NAME   ends what still runs inside them and removes them all
#   netns.sh run COMMAND_A COMMAND_B
#                        makes a pair under a fresh name, runs COMMAND_A in NAME-a
#                        and COMMAND_B in NAME-b at the same time (through sh -c,
#                        with ZELK_NETNS_A and ZELK_NETNS_B naming the namespaces),
#                        waits for both and removes the pair whatever happens;
#                        the status is that of the first command that failed
#
# Names are short and unique per run, so that runs in parallel do not collide:
# tests pass their own, run makes one from its process id.
set -euo pipefail

up() {
  local name=$1
  ip netns add "$name-a"
  ip netns add "$name-b"
  # Both ends are made inside their namespaces: nothing appears in the host's own.
  ip link add veth0 netns "$name-a" type veth peer name veth0 netns "$name-b"
  ip -n "$name-a" addr add 10.200.0.1/24 dev veth0
  ip -n "$name-b" addr add 10.200.0.2/24 dev veth0
  ip -n "$name-a" addr add fd00:200::1/64 dev veth0 nodad
  ip -n "$name-b" addr add fd00:200::2/64 dev veth0 nodad
  for side in a b; do
    ip -n "$name-$side" link set lo up
    ip -n "$name-$side" link set veth0 up
  done
  wait_running "$name" a b
}

# The kernel marks a cable running a moment after both ends came up (later under
# load); until then a device started inside sees no address of its network.
wait_running() {
  local name=$1 side tries link
  shift
  for side in "$@"; do
    for tries in $(seq 100); do
      link=$(ip -n "$name-$side" -o link show veth0)
      [[ $link == *" state UP "* ]] && continue 2
      sleep 0.1
    done
    echo "netns.sh: veth0 in $name-$side did not come up" >&2
    return 1
  done
}

up3() {
  local name=$1 side number=0
  ip netns add "$name-h"
  ip -n "$name-h" link add br0 type bridge
  ip -n "$name-h" link set br0 up
  for side in a b c; do
    number=$((number + 1))
    ip netns add "$name-$side"
    ip link add veth0 netns "$name-$side" type veth peer name "port-$side" netns "$name-h"
    ip -n "$name-h" link set "port-$side" master br0
    ip -n "$name-h" link set "port-$side" up
    ip -n "$name-$side" addr add "10.200.0.$number/24" dev veth0
    ip -n "$name-$side" addr add "fd00:200::$number/64" dev veth0 nodad
    ip -n "$name-$side" link set lo up
    ip -n "$name-$side" link set veth0 up
  done
  wait_running "$name" a b c
}

upn() {
  local name=$1 count=$2 number
  [[ $count =~ ^[0-9]+$ ]] && [ "$count" -ge 1 ] && [ "$count" -le 250 ] || usage
  ip netns add "$name-h"
  ip -n "$name-h" link add br0 type bridge
  ip -n "$name-h" link set br0 up
  for number in $(seq "$count"); do
    ip netns add "$name-$number"
    ip link add veth0 netns "$name-$number" type veth peer name "port-$number" netns "$name-h"
    ip -n "$name-h" link set "port-$number" master br0
    ip -n "$name-h" link set "port-$number" up
    ip -n "$name-$number" addr add "10.200.0.$number/24" dev veth0
    ip -n "$name-$number" addr add "fd00:200::$number/64" dev veth0 nodad
    ip -n "$name-$number" link set lo up
    ip -n "$name-$number" link set veth0 up
  done
  wait_running "$name" $(seq "$count")
  know_neighbours "$name" "$count"
}

# The kernel keeps one table of neighbours' link addresses for all namespaces, of
# 1024 learnt entries unless the machine is set otherwise: past that it drops new
# ones, and a room's devices time out reaching each other as no link of real
# machines, each with its own table, would make them. Every host is told every
# other's address for good instead: such entries are not counted.
know_neighbours() {
  local name=$1 count=$2 number other
  local -a macs
  for number in $(seq "$count"); do
    macs[number]=$(ip -n "$name-$number" -o link show veth0 | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  done
  for number in $(seq "$count"); do
    for other in $(seq "$count"); do
      [ "$other" -eq "$number" ] && continue
      echo "neigh replace 10.200.0.$other lladdr ${macs[other]} dev veth0 nud permanent"
      echo "neigh replace fd00:200::$other lladdr ${macs[other]} dev veth0 nud permanent"
    done | ip -n "$name-$number" -batch -
  done
}

down() {
  local name=$1 side pids path
  # Every namespace of the name: a b c and the hub of up3, the numbered hosts of upn.
  for path in /var/run/netns/"$name"-*; do
    [ -e "$path" ] || continue
    side=${path##*/$name-}
    # Only processes inside this pair's own namespaces: the ones its user started.
    pids=$(ip netns pids "$name-$side" 2>/dev/null || true)
    if [ -n "$pids" ]; then
      kill -TERM $pids 2>/dev/null || true
      for _ in 1 2 3 4 5 6 7 8 9 10; do
        pids=$(ip netns pids "$name-$side" 2>/dev/null || true)
        [ -z "$pids" ] && break
        sleep 0.2
      done
      if [ -n "$pids" ]; then kill -KILL $pids 2>/dev/null || true; fi
    fi
    ip netns del "$name-$side" 2>/dev/null || true
  done
}

run_name=""

run() {
  local status_a=0 status_b=0
  run_name="zk$$"
  trap 'down "$run_name"' EXIT
  trap 'exit 130' INT TERM
  up "$run_name"
  export ZELK_NETNS_A="$run_name-a" ZELK_NETNS_B="$run_name-b"
  ip netns exec "$run_name-a" sh -c "$1" &
  local pid_a=$!
  ip netns exec "$run_name-b" sh -c "$2" &
  local pid_b=$!
  wait "$pid_a" || status_a=$?
  wait "$pid_b" || status_b=$?
  if [ "$status_a" -ne 0 ]; then return "$status_a"; fi
  return "$status_b"
}

usage() {
  sed -n '4,20p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ "$(id -u)" -eq 0 ] || { echo "netns.sh: needs root" >&2; exit 2; }
command -v ip >/dev/null || { echo "netns.sh: needs ip (iproute2)" >&2; exit 2; }
case "${1:-}" in
  up) [ $# -eq 2 ] || usage; up "$2" ;;
  up3) [ $# -eq 2 ] || usage; up3 "$2" ;;
  upn) [ $# -eq 3 ] || usage; upn "$2" "$3" ;;
  down) [ $# -eq 2 ] || usage; down "$2" ;;
  run) [ $# -eq 3 ] || usage; run "$2" "$3" ;;
  *) usage ;;
esac
