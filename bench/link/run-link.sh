#!/usr/bin/env bash
# bench/link/run-link.sh [OUT_DIR]: the tunnel against `ssh -L` across the
# same emulated link (20 and 50 ms each way, and 20 ms with 1% loss), with
# the release kestry and linkemu (built first). Needs root for its network
# namespace; skipped otherwise. Writes OUT_DIR/link.txt.
# The test tree is switched on here: scripts/kestry builds the same tree
# without it, and the setting stays in the cache.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build/bench/results}"
mkdir -p "$out"
KESTRY_BUILD_JOBS="${KESTRY_BUILD_JOBS:-3}" "$root/scripts/build" release -DKESTRY_TESTS=ON kestry linkemu
code=0
python3 "$root/bench/link/link_bench.py" --binary "$root/build/release/cmd/kestry/kestry" \
  --linkemu "$root/build/release/tests/tools/linkemu/linkemu" | tee "$out/link.txt" || code=$?
[[ $code -eq 0 || $code -eq 77 ]]
