#!/usr/bin/env bash
# bench/terminalui/run-latency.sh OUT_DIR: key-to-screen latency of the
# workspace under tmux, beside `cat` in a sibling pane of the same tmux
# server: each round sends one key with send-keys and polls capture-pane until
# the pane shows the change. Target: the workspace within one 33 ms tick of
# cat. Writes one summary line to OUT_DIR/terminalui-latency.txt.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build/bench/results}"
binary="${KESTRY_BINARY:-$root/build/bench/cmd/kestry/kestry}"
mkdir -p "$out"
python3 "$root/bench/terminalui/latency.py" "$binary" | tee "$out/terminalui-latency.txt" >&2
