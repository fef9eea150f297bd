#!/usr/bin/env bash
# bench/share/run-share.sh [OUT_DIR]: whole-process figures of the share
# command (answer to both ready lines, /send to the peer's message line,
# resident memory of both sides) on loopback against the release binary,
# which scripts/build brings up to date first (built if missing, nothing to
# do if current: a stale binary is not measured). Writes OUT_DIR/share.json
# and OUT_DIR/share.txt for bench/summary.py. KESTRY_BINARY names another
# binary instead (it must exist); SHARE_BENCH_ARGS passes options to the
# driver (e.g. "--pairs 10 --sends 100").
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
  echo "run-share: no kestry binary at $binary" >&2
  exit 1
fi
# shellcheck disable=SC2086  # the options are separate words on purpose
exec python3 "$root/bench/share/share_bench.py" --binary "$binary" --out "$out" \
  ${SHARE_BENCH_ARGS:-}
