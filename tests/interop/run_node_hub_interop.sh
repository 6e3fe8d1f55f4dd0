#!/usr/bin/env bash
# Runs the real brisel-node against a hub built on independent libraries (the
# Go program in go_hub/, built here in a temporary directory), inside a network
# namespace of its own (tests/e2e/in_netns.sh):
#   targets  go_hub -mode=targets: echo and flood servers on 11.22.33.44
#   hub      go_hub -mode=hub on 127.0.0.1; it drives the whole scenario once
#            the node is connected and prints its verdict
#   node     first with a wrong token (the hub answers 401: the node must say
#            "rejected"), then with the right one; SIGTERM once the hub is
#            waiting for the close, after which the node must exit 0 and the
#            hub must have seen a close frame with 1000
# Exit status 0 when everything passed, 1 on any failure, 77 when no network
# namespace can be made (ctest: skipped).
#
# usage: run_node_hub_interop.sh PATH_TO_brisel-node [hub options...]
# Extra options (-streams=N, -bytes=M, ...) go to the hub.
# Environment: GO (the go command, default "go"); KEEP_WORK=1 keeps the logs.
set -u

node=${1:?usage: $0 PATH_TO_brisel-node [hub options...]}
shift
here=$(cd "$(dirname "$0")" && pwd)

# Every process is bounded by `timeout`; the hub's own limits (20 s for the
# node to connect, 60 s for the scenario, 30 s for the close) are shorter.
proc_timeout=150
build_timeout=90
netns_timeout=180
# brisel-node stops within about 25 s even when the hub never answers its close.
stop_s=30

# The outer run builds the hub and starts the inner one in the namespace.
if [[ -z ${NODE_HUB_INTEROP_WORK:-} ]]; then
  node=$(cd "$(dirname "$node")" && pwd)/$(basename "$node")
  work=$(mktemp -d "${TMPDIR:-/tmp}/node_hub_interop.XXXXXX")
  # shellcheck disable=SC2317  # run by the trap
  cleanup() {
    if [[ -n ${KEEP_WORK:-} ]]; then echo "kept $work"; else rm -rf "$work"; fi
  }
  trap cleanup EXIT
  echo "building the Go hub"
  if ! (cd "$here" && GO111MODULE=off GOPATH="$work/gopath:/usr/share/gocode" GOPROXY=off \
        GOFLAGS='' GOCACHE="$work/gocache" timeout "$build_timeout" "${GO:-go}" build \
        -o "$work/go_hub" ./go_hub); then
    echo "FAIL: could not build the Go hub"
    exit 1
  fi
  NODE_HUB_INTEROP_WORK=$work timeout "$netns_timeout" "$here/../e2e/in_netns.sh" \
    "$0" "$node" "$@"
  rc=$?
  [[ $rc -eq 77 ]] && echo "SKIP: no network namespace"
  [[ $rc -eq 124 ]] && echo "FAIL: timed out"
  exit $rc
fi

# ---- inside the namespace ----
work=$NODE_HUB_INTEROP_WORK
hub_exe=$work/go_hub
pids=()
# shellcheck disable=SC2317  # run by the trap
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
}
trap stop_all EXIT

# wait_for SECONDS FILE REGEX PID: waits until a line of FILE matches REGEX;
# fails early when PID has ended.
wait_for() {
  local end=$((SECONDS + $1)) file=$2 regex=$3 pid=$4
  while ((SECONDS < end)); do
    grep -Eq "$regex" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { grep -Eq "$regex" "$file" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}

show() {
  local f
  for f in "$@"; do
    echo "--- $(basename "$f")"
    tail -n 40 "$f"
  done
}

failed() {
  echo "FAIL: $1"
  shift
  show "$@"
  exit 1
}

# state_of NAME: the node's state word, read from its control API ("" when
# it does not answer).
state_of() {
  local url
  url=$(sed -n 's/^{"url":"\(.*\)"}$/\1/p' "$work/$1/brisel-node/instance.json" 2>/dev/null)
  [[ -n $url ]] || return 0
  curl -s --max-time 2 "${url}api/state" | sed -n 's/.*"status":{"state":"\([a-z]*\)".*/\1/p'
}

# wait_state SECONDS NAME WORD PID: waits until the node reports WORD.
wait_state() {
  local end=$((SECONDS + $1)) name=$2 word=$3 pid=$4
  while ((SECONDS < end)); do
    [[ $(state_of "$name") == "$word" ]] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# start_node NAME TOKEN: runs the node with its own settings folder; sets
# node_pid to the `timeout` that wraps it (it passes SIGTERM on).
start_node() {
  local name=$1 token=$2
  mkdir -p "$work/$name/brisel-node"
  printf '{"token":"%s"}\n' "$token" >"$work/$name/brisel-node/app.json"
  # The grace before `timeout` kills exceeds stop_s: a slow stop is the
  # test's to judge.
  XDG_CONFIG_HOME=$work/$name timeout -k $((stop_s + 10)) "$proc_timeout" "$node" \
    "--hub=ws://127.0.0.1:$port/node/connect" 2>"$work/$name.err" &
  node_pid=$!
  pids+=("$node_pid")
}

# stop_node NAME: SIGTERM, then the node must exit 0 within stop_s.
stop_node() {
  local name=$1 rc=0 end=$((SECONDS + stop_s))
  kill -TERM "$node_pid"
  while ((SECONDS < end)); do
    kill -0 "$node_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$node_pid" 2>/dev/null; then
    # `timeout` leads a process group of its own: take the node with it.
    kill -KILL -- "-$node_pid"
    failed "$name: brisel-node still running $stop_s s after SIGTERM" "$work/$name.err"
  fi
  wait "$node_pid" || rc=$?
  [[ $rc -eq 0 ]] || failed "$name: brisel-node exited with $rc after SIGTERM" "$work/$name.err"
}

timeout -k 5 "$proc_timeout" "$hub_exe" -mode=targets >"$work/targets.out" 2>"$work/targets.err" &
targets_pid=$!
pids+=("$targets_pid")
wait_for 10 "$work/targets.out" '^ready$' "$targets_pid" ||
  failed "the targets did not start" "$work/targets.out" "$work/targets.err"

token=interop-$RANDOM$RANDOM
timeout -k 5 "$proc_timeout" "$hub_exe" -mode=hub "-token=$token" "$@" >"$work/hub.out" 2>"$work/hub.err" &
hub_pid=$!
pids+=("$hub_pid")
wait_for 10 "$work/hub.out" '^port [0-9]+$' "$hub_pid" ||
  failed "the hub did not report its port" "$work/hub.out" "$work/hub.err"
port=$(sed -n 's/^port \([0-9][0-9]*\)$/\1/p' "$work/hub.out")

start_node wrong-token "not-$token"
wait_state 20 wrong-token rejected "$node_pid" ||
  failed "with a wrong token the node did not report \"rejected\"" \
    "$work/wrong-token.err" "$work/hub.err"
stop_node wrong-token
echo "pass: a wrong token is rejected"

start_node node "$token"
wait_state 20 node online "$node_pid" ||
  failed "the node never reported \"online\"" "$work/hub.out" "$work/node.err"
if ! wait_for 90 "$work/hub.out" '^(awaiting close|error:)' "$hub_pid" ||
  ! grep -q '^awaiting close$' "$work/hub.out"; then
  failed "the hub's scenario did not complete" "$work/hub.out" "$work/hub.err" "$work/node.err"
fi
stop_node node

hub_rc=0
wait "$hub_pid" || hub_rc=$?
verdict=$(tail -n 1 "$work/hub.out")
if [[ $hub_rc -ne 0 || $verdict != ok:* ]]; then
  failed "the hub's verdict (exit $hub_rc): $verdict" "$work/hub.out" "$work/hub.err" "$work/node.err"
fi
# An orderly shutdown removes the instance file.
[[ ! -e $work/node/brisel-node/instance.json ]] ||
  failed "the node did not shut down in order (its instance file is left)" "$work/node.err"
echo "pass: hub $verdict"
echo "PASS: node/hub interop"
exit 0
