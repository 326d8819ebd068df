#!/usr/bin/env bash
# Runs a command inside a private simulated LAN made of network namespaces.
#
#   with_lan.sh [--lans N] -- command [args...]
#
# Makes one "tool" namespace and N "device" namespaces (default 1), each device
# namespace joined to the tool namespace by its own veth pair:
#   tool side  10.77.K.1/24 (interface vtK)     device side 10.77.K.2/24 (vdK)
#                                                and a second address 10.77.K.3/24
#                                                (another host on the same link)
# Loopback is up everywhere. The command runs in the tool namespace with
#   KV_NETNS_TOOL        name of the tool namespace
#   KV_LANS              N
#   KV_NETNS_DEV<K>      name of device namespace K
#   KV_TOOL_IP<K>        10.77.K.1
#   KV_DEV_IP<K>         10.77.K.2
#   KV_DEV_ALT_IP<K>     10.77.K.3
# so that it can start simulated devices with `ip netns exec "$KV_NETNS_DEV1" ...`.
# Nothing here touches the machine's own interfaces; everything is removed on exit.
set -euo pipefail

lans=1
while [ $# -gt 0 ]; do
  case "$1" in
    --lans) lans="$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--lans N] -- command [args...]" >&2; exit 2; }

if [ "$(id -u)" -ne 0 ]; then
  echo "with_lan.sh: needs root to create network namespaces" >&2
  exit 77
fi

id="kv$$$(printf '%04x' $((RANDOM % 65536)))"
tool="${id}t"
created=()

cleanup() {
  for ns in "${created[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}
trap cleanup EXIT INT TERM

ip netns add "$tool"; created+=("$tool")
ip -n "$tool" link set lo up
export KV_NETNS_TOOL="$tool" KV_LANS="$lans"

for k in $(seq 1 "$lans"); do
  dev="${id}d${k}"
  ip netns add "$dev"; created+=("$dev")
  ip -n "$dev" link set lo up
  ip link add "vt$k" netns "$tool" type veth peer name "vd$k" netns "$dev"
  ip -n "$tool" addr add "10.77.$k.1/24" dev "vt$k"
  ip -n "$dev" addr add "10.77.$k.2/24" dev "vd$k"
  ip -n "$dev" addr add "10.77.$k.3/24" dev "vd$k"
  ip -n "$tool" link set "vt$k" up
  ip -n "$dev" link set "vd$k" up
  export "KV_NETNS_DEV$k=$dev" "KV_TOOL_IP$k=10.77.$k.1" "KV_DEV_IP$k=10.77.$k.2" "KV_DEV_ALT_IP$k=10.77.$k.3"
done

# Give the links a moment to come up (veth is ready almost at once).
for k in $(seq 1 "$lans"); do
  for _ in $(seq 1 50); do
    ip -n "$tool" -o link show "vt$k" | grep -q "state UP" && break
    sleep 0.02
  done
done

set +e
ip netns exec "$tool" "$@"
rc=$?
exit $rc
