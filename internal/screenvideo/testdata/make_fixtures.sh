#!/usr/bin/env bash
# Regenerates the H.264 fixtures of the viewer tests. Needs Debian's ffmpeg
# with libx264.
set -euo pipefail
cd "$(dirname "$0")"
# One High-profile key frame (SPS, PPS, SEI, IDR), 64x48.
ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=1 -frames:v 1 -c:v libx264 \
  -pix_fmt yuv420p -profile:v high -f h264 key_64x48.h264
# A 4:4:4 key frame (High 4:4:4 Predictive, refused by the viewer).
ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=1 -frames:v 1 -c:v libx264 \
  -pix_fmt yuv444p -f h264 key444_64x48.h264
