#!/usr/bin/env bash
# bench/link/run-link.sh [OUT_DIR]: the tunnel against `ssh -L` across the
# same emulated link (20 ms each way with 1%, 3% and 5% loss, 100 ms with
# 1%, 20 and 50 ms without; on a 40 Mbit/s bottleneck the queueing delay a
# stream adds to a probe flow, its drops, two tunnels sharing it and one
# shared with a TCP flow; CPU per MiB at the cap), one markdown table of
# medians, with the release kestry and
# linkemu (built first). Needs root for its network namespace; skipped
# otherwise. Writes OUT_DIR/link.txt. LINK_BENCH_ARGS passes options to the
# driver (e.g. "--congestion default,loss --repeat 5").
# The test tree is switched on here: scripts/kestry builds the same tree
# without it, and the setting stays in the cache.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build/bench/results}"
mkdir -p "$out"
KESTRY_BUILD_JOBS="${KESTRY_BUILD_JOBS:-3}" "$root/scripts/build" release -DKESTRY_TESTS=ON kestry linkemu
code=0
# shellcheck disable=SC2086  # the options are separate words on purpose
python3 -B "$root/bench/link/link_bench.py" --binary "$root/build/release/cmd/kestry/kestry" \
  --linkemu "$root/build/release/tests/tools/linkemu/linkemu" ${LINK_BENCH_ARGS:-} |
  tee "$out/link.txt" || code=$?
[[ $code -eq 0 || $code -eq 77 ]]
