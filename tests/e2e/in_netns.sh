#!/usr/bin/env bash
# Runs CMD... in a network and mount namespace of its own, so that an end-to-end
# test reaches nothing but what it sets up itself:
#   lo         up, with 11.22.33.44/32, 2a00:1::1/128 and 2a00:1::2/128 on it
#   hole0      a tun device nobody reads: 11.22.34.0/24 and 2a00:2::/64 are
#              routed into it, so connections there neither succeed nor fail
#   /etc/hosts a private table (names below); /etc/resolv.conf points at
#              127.0.0.1, where no name server listens
# CMD sees BRISEL_E2E_NETNS=1. Needs root, unshare and ip; without them the
# script exits with 77 (ctest: skipped).
set -euo pipefail

if [ "${BRISEL_E2E_NETNS:-}" != "setting-up" ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
    echo "in_netns.sh: needs root, unshare and ip; skipped" >&2
    exit 77
  fi
  BRISEL_E2E_NETNS=setting-up exec unshare --net --mount --propagation private "$0" "$@"
fi

ip link set lo up
ip addr add 11.22.33.44/32 dev lo
ip -6 addr add 2a00:1::1/128 dev lo nodad
ip -6 addr add 2a00:1::2/128 dev lo nodad
ip tuntap add dev hole0 mode tun
ip link set hole0 up
ip route add 11.22.34.0/24 dev hole0
ip -6 route add 2a00:2::/64 dev hole0

dir="$(mktemp -d)"
trap 'rm -rf "${dir}"' EXIT
cat >"${dir}/hosts" <<'EOF'
127.0.0.1 localhost
::1 localhost
11.22.33.44 public.test
127.0.0.1 mixed.test
10.0.0.1 mixed.test
11.22.33.44 mixed.test
2a00:1::1 mixed.test
192.168.1.1 private.test
127.0.0.1 private.test
2a00:1::2 fallback.test
11.22.33.44 fallback.test
2a00:2::1 slow.test
11.22.33.44 slow.test
EOF
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"${dir}/resolv.conf"
mount --bind "${dir}/hosts" /etc/hosts
# A resolv.conf that is a dangling link cannot be covered; glibc then asks
# 127.0.0.1 all the same.
mount --bind "${dir}/resolv.conf" /etc/resolv.conf 2>/dev/null || true

export BRISEL_E2E_NETNS=1
"$@"
