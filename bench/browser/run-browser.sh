#!/usr/bin/env bash
# bench/browser/run-browser.sh [OUT_DIR]: kestry's data channel into headless
# Chromium (one reliable ordered channel, 64 KiB messages) beside the same
# channel between two of our engines, in one run inside a network namespace
# with only lo up. Builds browser_peer in the bench tree first (nothing to do
# when scripts/bench already did). Writes OUT_DIR/browser.txt for
# bench/summary.py; skipped with a note there when Chromium or namespaces are
# missing. BROWSER_BENCH_ARGS passes options to the driver (e.g. "--perf" for
# a profile of our process in OUT_DIR/browser-perf.report, "--rounds 8").
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build/bench/results}"
KESTRY_BUILD_JOBS="${KESTRY_BUILD_JOBS:-3}" "$root/scripts/build" bench browser_peer
export KESTRY_ICE_SERVERS= KESTRY_ICE_ADDRESSES=127.0.0.1
# shellcheck disable=SC2086  # the options are separate words on purpose
exec python3 -B "$root/bench/browser/browser_bench.py" \
  --peer "$root/build/bench/bench/browser_peer" --out "$out" ${BROWSER_BENCH_ARGS:-}
