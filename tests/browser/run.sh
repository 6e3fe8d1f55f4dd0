#!/usr/bin/env bash
# Runs the control page's browser tests: Debian's Chromium, driven through
# playwright-core, against the brisel-node and brisel-devhub of a build.
#   tests/browser/run.sh BUILD_DIR
# Needs node and npm (npm brings playwright-core from the registry on the
# first run; no browser is downloaded) and /usr/bin/chromium.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

for exe in "$build/src/brisel-node" "$build/tools/devhub/brisel-devhub" /usr/bin/chromium; do
  if [ ! -x "$exe" ]; then
    echo "run.sh: $exe is missing" >&2
    exit 1
  fi
done

cd "$here"
# Install again only when the lock file is newer than what node_modules holds.
if [ ! -f node_modules/playwright-core/package.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi

export BRISEL_BUILD_DIR="$build"
# One file at a time: page.test.mjs starts the screenshot folder afresh, and
# browsers side by side would slow each other's pages down.
for file in page.test.mjs view.test.mjs a11y.test.mjs; do
  node --test "$file"
done
# What the node does, with traffic relayed to the namespace's public test
# address: inside a network namespace of its own (77: skipped there).
status=0
"$here/../e2e/in_netns.sh" node --test observe.test.mjs || status=$?
if [ "$status" -eq 77 ]; then
  echo "run.sh: observe.test.mjs skipped (no network namespace)"
elif [ "$status" -ne 0 ]; then
  exit "$status"
fi
