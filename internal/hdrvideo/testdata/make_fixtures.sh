#!/usr/bin/env bash
# Regenerates the HEVC fixture of the bitstream tests. Needs Debian's ffmpeg
# with libx265.
set -euo pipefail
cd "$(dirname "$0")"
# One Main 10 key frame, 64x48, PQ transfer, BT.2020 primaries and matrix.
ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=1 -frames:v 1 -c:v libx265 \
  -pix_fmt yuv420p10le \
  -x265-params "log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:range=limited" \
  -f hevc key_64x48.hevc
# The same picture with BT.709 primaries and transfer (must be refused).
ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=1 -frames:v 1 -c:v libx265 \
  -pix_fmt yuv420p10le \
  -x265-params "log-level=error:colorprim=bt709:transfer=bt709:colormatrix=bt709:range=limited" \
  -f hevc sdr_64x48.hevc
