#!/usr/bin/env bash
# bench/desktopfacades/run-desktopfacades.sh OUT: the facades across two
# processes beside their in-process anchors; writes OUT/desktopfacades.json.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
exec python3 "$here/desktopfacades_bench.py" --driver "$root/build/bench/bench/desktopfacades/desktopfacades_driver" \
  --anchors "$root/build/bench/bench" \
  --sharing "$root/build/bench/bench/desktopfacades/desktopfacades_sharing_anchor" --out "${1:-$root/build/bench/results}"
