#!/usr/bin/env bash
# The layer check passes on the tree and fails on a tree with one include
# that points upwards (a multiplexer source including the application).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
check="${root}/scripts/check-layers"

"${check}" >/dev/null

tree="$(mktemp -d)"
trap 'rm -rf "${tree}"' EXIT
mkdir -p "${tree}/src/mux" "${tree}/src/app"
printf '#include "mux/session.hpp"\n' >"${tree}/src/app/fine.cpp"
printf '#include "util/json.hpp"\n#include "app/app.hpp"\n' >"${tree}/src/mux/wrong.cpp"
if out="$("${check}" --root "${tree}" 2>&1)"; then
  echo "check-layers passed a tree with an include against the layer order" >&2
  exit 1
fi
grep -q "src/mux/wrong.cpp:2: layer 'mux' includes 'app/app.hpp'" <<<"${out}" || {
  echo "check-layers did not name the wrong include: ${out}" >&2
  exit 1
}
echo "check-layers: passes the tree, refuses an include against the layer order"
