#!/usr/bin/env bash
# Runs our multiplexer against an independent implementation (the Go peer in
# yamux_peer/, built here in a temporary directory) in both role pairings:
#   go-opens:   the Go peer opens the streams, ours accepts (server role)
#   ours-opens: ours opens (client role), the Go peer accepts
# and two scenarios:
#   bulk:  16 streams of 4 MiB (the stall stream 1 MiB)
#   short: 300 streams of 64 KiB: more streams than may await acknowledgement
#          at once (256), each shorter than a window, so that the opener's FIN
#          can go out before the acceptor's ACK comes back
# The stream acceptor listens on 127.0.0.1 and prints its port; the opener
# connects to it. Exit status 0 only if both peers of every run end with "ok:"
# and the Go library logged no error.
#
# usage: run_yamux_interop.sh PATH_TO_mux_interop_peer [peer options...]
# Extra options (--streams=N, --bytes=M, --stall-bytes=K) go to every peer of
# every run, after the scenario's own.
# Environment: GO (the go command, default "go"); KEEP_WORK=1 keeps the logs.
set -u

peer_cpp=${1:?usage: $0 PATH_TO_mux_interop_peer [peer options...]}
shift
peer_args=("$@")
here=$(cd "$(dirname "$0")" && pwd)
go_cmd=${GO:-go}
# Each peer stops itself after --deadline-s; `timeout` is the backstop. A run
# takes a few seconds.
peer_deadline=30
peer_timeout=40

work=$(mktemp -d "${TMPDIR:-/tmp}/yamux_interop.XXXXXX")
pids=()
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  if [[ -n ${KEEP_WORK:-} ]]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

echo "building the Go peer"
if ! (cd "$here" && GO111MODULE=off GOPATH="$work/gopath:/usr/share/gocode" GOPROXY=off \
      GOFLAGS='' GOCACHE="$work/gocache" "$go_cmd" build -o "$work/yamux_peer" ./yamux_peer); then
  echo "FAIL: could not build the Go peer"
  exit 1
fi
peer_go=$work/yamux_peer

# Prints a failed peer's output.
show() {
  local name=$1
  echo "--- $name stdout"; cat "$work/$name.out"
  echo "--- $name stderr"; tail -n 40 "$work/$name.err"
}

# run_pair NAME "SCENARIO OPTIONS" LISTENER... -- CONNECTOR...
# The connector is started with --connect=PORT added.
run_pair() {
  local name=$1 scenario=() listener=() connector=()
  read -r -a scenario <<<"$2"
  shift 2
  while [[ $1 != -- ]]; do listener+=("$1"); shift; done
  shift
  connector=("$@")

  timeout "$peer_timeout" "${listener[@]}" "--deadline-s=$peer_deadline" "${scenario[@]}" \
    "${peer_args[@]}" \
    >"$work/$name.acceptor.out" 2>"$work/$name.acceptor.err" &
  local lpid=$!
  pids+=("$lpid")

  local port="" i
  for ((i = 0; i < 100; i++)); do
    port=$(sed -n 's/^port \([0-9][0-9]*\)$/\1/p' "$work/$name.acceptor.out")
    [[ -n $port ]] && break
    kill -0 "$lpid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -z $port ]]; then
    echo "FAIL $name: the acceptor did not report its port"
    show "$name.acceptor"
    return 1
  fi

  timeout "$peer_timeout" "${connector[@]}" "--connect=$port" "--deadline-s=$peer_deadline" \
    "${scenario[@]}" "${peer_args[@]}" \
    >"$work/$name.opener.out" 2>"$work/$name.opener.err" &
  local cpid=$!
  pids+=("$cpid")

  local rc_l=0 rc_c=0
  wait "$cpid" || rc_c=$?
  wait "$lpid" || rc_l=$?

  local result=0 side
  for side in opener acceptor; do
    local rc=$rc_l
    [[ $side == opener ]] && rc=$rc_c
    local last
    last=$(tail -n 1 "$work/$name.$side.out")
    if [[ $rc -ne 0 || $last != ok:* ]]; then
      echo "FAIL $name $side (exit $rc)"
      show "$name.$side"
      result=1
    elif grep -q '\[ERR\]' "$work/$name.$side.err"; then
      echo "FAIL $name $side: the Go library logged errors"
      show "$name.$side"
      result=1
    else
      echo "pass $name $side: $last"
    fi
  done
  return $result
}

status=0
for scenario in "bulk|" "short|--streams=300 --bytes=65536 --stall-bytes=65536"; do
  name=${scenario%%|*} opts=${scenario#*|}
  run_pair "$name.go-opens" "$opts" "$peer_cpp" --listen --mode=accept -- \
    "$peer_go" --mode=open || status=1
  run_pair "$name.ours-opens" "$opts" "$peer_go" --listen --mode=accept -- \
    "$peer_cpp" --mode=open || status=1
done

if [[ $status -eq 0 ]]; then
  echo "yamux interop: all checks passed"
else
  echo "yamux interop: FAILED"
fi
exit $status
