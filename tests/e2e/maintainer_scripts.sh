#!/usr/bin/env bash
# Runs the Debian package's maintainer scripts (from dpkg-deb -e) in dpkg's
# order and checks what they do: the first install makes the system user and
# its state folder and never enables or starts the service; an upgrade
# restarts a running service; removal stops and disables it and keeps user
# and state; only a purge removes them.
#
# As root, in a mount namespace of its own: /var/lib and /run are private, and
# the commands that would change the machine (the user database, ownership,
# systemctl) are stand-ins that log every call. Exits 77 when not root or
# without unshare.
#   maintainer_scripts.sh CONTROL_DIR
set -euo pipefail

if [ "${BRISEL_SCRIPTS_NS:-}" != "inside" ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "maintainer_scripts.sh: needs root and unshare; skipped" >&2
    exit 77
  fi
  BRISEL_SCRIPTS_NS=inside exec unshare --mount --propagation private "$0" "$@"
fi
c="$1"
fail() { echo "maintainer_scripts.sh: $*" >&2; exit 1; }

mount -t tmpfs scripts-var-lib /var/lib
mount -t tmpfs scripts-run /run
mkdir -p /run/systemd/system /run/stubs /run/users
log=/run/calls
for cmd in systemctl groupadd useradd userdel groupdel chown getent; do
  printf '#!/bin/sh\necho "%s $*" >>%s\n' "${cmd}" "${log}" >"/run/stubs/${cmd}"
done
# The stand-ins keep a user database of their own in /run/users.
# shellcheck disable=SC2016 # their own arguments, expanded when they run
{
  echo '[ -e "/run/users/$1-$2" ]' >>/run/stubs/getent
  echo 'for last; do :; done; touch "/run/users/passwd-${last}"' >>/run/stubs/useradd
  echo 'for last; do :; done; touch "/run/users/group-${last}"' >>/run/stubs/groupadd
  echo 'rm -f "/run/users/passwd-$1"' >>/run/stubs/userdel
  echo 'rm -f "/run/users/group-$1"' >>/run/stubs/groupdel
}
chmod 755 /run/stubs/*
export PATH="/run/stubs:${PATH}"

# Runs one script and prints the stand-ins' calls.
step() {
  : >"${log}"
  "$@" || fail "$* ended with $?"
  cat "${log}"
}

calls="$(step "${c}/postinst" configure)"
grep -Eq '^useradd --system .*--home-dir /var/lib/brisel-node --no-create-home --shell /usr/sbin/nologin .*brisel-node$' \
  <<<"${calls}" || fail "install: no system user: ${calls}"
grep -qx "groupadd --system brisel-node" <<<"${calls}" || fail "install: no group: ${calls}"
[ "$(stat -c %a /var/lib/brisel-node)" = 700 ] || fail "install: the state folder's mode"
grep -qx "chown brisel-node:brisel-node /var/lib/brisel-node" <<<"${calls}" ||
  fail "install: the state folder's owner: ${calls}"
[ "$(grep '^systemctl' <<<"${calls}")" = "systemctl --system daemon-reload" ] ||
  fail "install: systemctl did more than reload: ${calls}"

echo '{"token":"kept"}' >/var/lib/brisel-node/app.json
calls="$(step "${c}/prerm" upgrade 0.2.0)"
[ -z "${calls}" ] || fail "upgrade: prerm did ${calls}"
calls="$(step "${c}/postinst" configure 0.1.0)"
if grep -Eq '^(useradd|groupadd)' <<<"${calls}"; then fail "upgrade: the user made again: ${calls}"; fi
grep -qx "systemctl try-restart brisel-node.service" <<<"${calls}" ||
  fail "upgrade: a running service is not restarted: ${calls}"
if grep -Eq 'systemctl (enable|start|restart)' <<<"${calls}"; then
  fail "upgrade: enabled or started: ${calls}"
fi

calls="$(step "${c}/prerm" remove)"
grep -qx "systemctl stop brisel-node.service" <<<"${calls}" || fail "remove: not stopped: ${calls}"
grep -qx "systemctl disable --quiet brisel-node.service" <<<"${calls}" ||
  fail "remove: not disabled: ${calls}"
calls="$(step "${c}/postrm" remove)"
if grep -Eq '^(userdel|groupdel)' <<<"${calls}"; then fail "remove: the user went: ${calls}"; fi
[ -f /var/lib/brisel-node/app.json ] || fail "remove: the state went"

calls="$(step "${c}/postrm" purge)"
grep -qx "userdel brisel-node" <<<"${calls}" || fail "purge: the user stays: ${calls}"
grep -qx "groupdel brisel-node" <<<"${calls}" || fail "purge: the group stays: ${calls}"
[ ! -e /var/lib/brisel-node ] || fail "purge: the state stays"
echo "maintainer_scripts.sh: install, upgrade, remove and purge do what they should"
