#!/usr/bin/env bash
# Runs a command the way the system service's unit runs the node, with the
# parts of its sandbox that hold without systemd: a mount namespace of its own
# in which
#   /opt                  holds only the package's /opt/brisel-node (root's,
#                         read-only), copied from ROOT (cmake --install)
#   /var/lib/brisel-node  is STATE, the one writable folder (the unit's
#                         StateDirectory=), owned by UID:GID, mode 0700
#   /tmp                  is private and empty (PrivateTmp=)
#   everything else       is read-only (ProtectSystem=strict), except the
#                         kernel's own /proc, /sys and /dev
# and then, as UID:GID with no supplementary groups, no capabilities (none
# effective, none in the bounding set) and no new privileges, the
# environment the service manager gives a system user's service:
#   service_sandbox.sh ROOT STATE UID GID [VAR=VALUE...] -- CMD ARGS...
# VAR=VALUE pairs are added to that environment. Needs root, unshare,
# setpriv and findmnt.
set -euo pipefail

if [ "${BRISEL_SERVICE_SANDBOX:-}" != "inside" ]; then
  BRISEL_SERVICE_SANDBOX=inside exec unshare --mount --propagation private "$0" "$@"
fi
root="$1" state="$2" uid="$3" gid="$4"
shift 4
extra=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  extra+=("$1")
  shift
done
[ "$#" -gt 1 ] || { echo "service_sandbox.sh: no command after --" >&2; exit 2; }
shift

chown "${uid}:${gid}" "${state}"
chmod 0700 "${state}"
mount -t tmpfs -o mode=0755 service-state /var/lib
mkdir /var/lib/brisel-node
mount --bind "${state}" /var/lib/brisel-node
mount -t tmpfs -o mode=0755 service-opt /opt
cp -a "${root}/opt/brisel-node" /opt/
mount -t tmpfs -o mode=1777 service-tmp /tmp

# Read-only everywhere but the state folder, /tmp and the kernel's file
# systems; the deepest mounts first, so that each is still reachable.
findmnt -rn -o TARGET | sort -r | while read -r target; do
  target="$(printf '%b' "${target}")"  # findmnt writes a space as \x20
  case "${target}" in
    /var/lib/brisel-node | /tmp | /proc | /proc/* | /sys | /sys/* | /dev | /dev/*) continue ;;
  esac
  mount -o remount,bind,ro "${target}"
done

cd /
exec setpriv --reuid="${uid}" --regid="${gid}" --clear-groups --no-new-privs \
  --inh-caps=-all --bounding-set=-all -- \
  env -i HOME=/var/lib/brisel-node LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${extra[@]}" "$@"
