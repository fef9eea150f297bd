#!/usr/bin/env bash
# bench/sixel/run-sixel.sh OUT_DIR: the whole-process anchor for the Sixel
# encoder. Writes the benchmark's pre-scaled frames as PNG files and times
# img2sixel (built-in xterm 256-colour palette, no diffusion) on each with
# hyperfine. Its time includes process start and PNG decoding, so it is an
# upper bound for libsixel; sixel_bench gives the in-process figures.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build/bench/results}"
bench="${SIXEL_BENCH:-$root/build/bench/bench/sixel_bench}"
for tool in img2sixel hyperfine; do
  if ! command -v "$tool" >/dev/null; then
    echo "run-sixel: $tool missing (scripts/setup installs it)" >&2
    exit 1
  fi
done
work="$out/sixel-frames"
mkdir -p "$work"
summary="$out/sixel-img2sixel.txt"
: >"$summary"
"$bench" --write_png_dir="$work" | while read -r png; do
  name="$(basename "$png" .png)"
  bytes="$(img2sixel -b xterm256 -d none "$png" | wc -c)"
  hyperfine --style none --warmup 2 --min-runs 10 \
    --export-json "$work/$name.hyperfine" \
    "img2sixel -b xterm256 -d none '$png' >/dev/null" >&2
  mean="$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("%.2f ms +- %.2f" % (r["mean"]*1e3, r["stddev"]*1e3))' "$work/$name.hyperfine")"
  echo "img2sixel $name colour: $mean, $bytes bytes/frame" | tee -a "$summary" >&2
done
