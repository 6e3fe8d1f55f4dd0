#!/usr/bin/env bash
# The system service's unit as the Debian package installs it: systemd-analyze
# verify says nothing about it, and its sandbox rates an exposure of at most
# 1.5 (systemd-analyze security, offline).
#
# The package's files (cmake --install, the rules CPack packs) go into a
# scratch root beside a copy of this machine's own units, so that verify finds
# the program at /usr/bin/brisel-node and the targets the unit names without
# anything being installed on the machine.
#   service_unit_test.sh BUILD_DIR
set -euo pipefail
build="$1"
max_exposure=1.5
fail() { echo "service_unit_test: $*" >&2; exit 1; }
command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing (Debian package systemd)"

root="$(mktemp -d)"
trap 'rm -rf "${root}"' EXIT
cmake --install "${build}" --prefix "${root}" >/dev/null
unit="${root}/lib/systemd/system/brisel-node.service"
[ -f "${unit}" ] || fail "the package's files hold no lib/systemd/system/brisel-node.service"
if [ ! -x "${root}/opt/brisel-node/brisel-node" ] ||
  [ "$(readlink "${root}/usr/bin/brisel-node")" != /opt/brisel-node/brisel-node ]; then
  fail "the package's files hold no /usr/bin/brisel-node leading to /opt/brisel-node/brisel-node"
fi
mkdir -p "${root}/usr/lib/systemd"
cp -a /usr/lib/systemd/system "${root}/usr/lib/systemd/"
rm -f "${root}/usr/lib/systemd/system/brisel-node.service"

verify="$(systemd-analyze verify --root="${root}" brisel-node.service 2>&1)" ||
  fail "verify failed: ${verify}"
[ -z "${verify}" ] || fail "verify says: ${verify}"

security="$(systemd-analyze security --offline=yes --root="${root}" "${unit}" 2>&1)" || true
exposure="$(sed -n 's/^.*Overall exposure level for brisel-node\.service: \([0-9.]*\).*/\1/p' \
  <<<"${security}")"
[ -n "${exposure}" ] || fail "no exposure level in: ${security}"
awk -v e="${exposure}" -v m="${max_exposure}" 'BEGIN { exit !(e <= m) }' ||
  fail "exposure ${exposure} is above ${max_exposure}: ${security}"
echo "service_unit_test: verify is clean, exposure ${exposure}"
