#!/usr/bin/env bash
# bench/tunnel/run-tunnel.sh [OUT_DIR]: whole-process figures of the tunnel
# command (lossless back-pressure, a stalled neighbour, the rate cap, CPU,
# round trip, memory) on loopback against the release binary, which
# scripts/build brings up to date first. Writes OUT_DIR/tunnel.txt for
# bench/summary.py. KESTRY_BINARY names another binary instead (it must
# exist); TUNNEL_BENCH_ARGS passes options to the driver (e.g. "--only
# lossless").
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build/bench/results}"
if [[ -n "${KESTRY_BINARY:-}" ]]; then
  binary="$KESTRY_BINARY"
else
  binary="$root/build/release/cmd/kestry/kestry"
  KESTRY_BUILD_JOBS="${KESTRY_BUILD_JOBS:-3}" "$root/scripts/build" release kestry
fi
if [[ ! -x "$binary" ]]; then
  echo "run-tunnel: no kestry binary at $binary" >&2
  exit 1
fi
export KESTRY_ICE_SERVERS= KESTRY_ICE_ADDRESSES=127.0.0.1
# shellcheck disable=SC2086  # the options are separate words on purpose
exec python3 -B "$root/bench/tunnel/tunnel_bench.py" --binary "$binary" --out "$out" \
  ${TUNNEL_BENCH_ARGS:-}
