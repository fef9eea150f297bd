#!/usr/bin/env bash
# bench/terminalui/xterm-screenshot.sh [OUT_DIR] [FAKE]: by hand, not in CI.
# Runs the workspace over the test build's fake viewer facade (four flat
# quarters: red, green, blue, white) in a real `xterm -ti vt340` under Xvfb,
# joins the screen, and writes a screenshot of the painted picture to
# OUT_DIR/xterm-vt340-media.png (and the raw XWD beside it). Needs xvfb,
# xterm, xdotool and x11-apps; FAKE defaults to the asan tree's
# tests/e2e/tui/tui_media_fake (`scripts/build asan tui_media_fake`).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build/bench/results}"
fake="${2:-$root/build/asan/tests/e2e/tui/tui_media_fake}"
for tool in Xvfb xterm xdotool xwd; do
  if ! command -v "$tool" >/dev/null; then
    echo "xterm-screenshot: $tool missing (apt-get install xvfb xterm xdotool x11-apps)" >&2
    exit 1
  fi
done
[[ -x "$fake" ]] || { echo "xterm-screenshot: no $fake" >&2; exit 1; }
mkdir -p "$out"
display=":$((90 + RANDOM % 9))"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
xterm_pid=""
cleanup() {
  [[ -n "$xterm_pid" ]] && kill "$xterm_pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY="$display"
for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
# Sixel needs the VT340 identity, 256 colour registers, and the window
# operations that report the cell size. xdotool types through XTEST into the
# focused window: with allowSendEvents xterm would turn allowWindowOps off, the
# cell-size query would go unanswered and the workspace would keep its 8x16
# default cells.
LANG=C.UTF-8 KESTRY_TEST_MEDIA_CODEC=png xterm -ti vt340 -geometry 100x30+0+0 -fa Monospace -fs 10 \
  -xrm 'XTerm*numColorRegisters: 256' -xrm 'XTerm*allowWindowOps: true' \
  -xrm 'XTerm*decGraphicsID: vt340' -xrm 'XTerm*sixelScrolling: true' \
  -e "$fake" &
xterm_pid=$!
window=""
for _ in $(seq 100); do
  window="$(xdotool search --pid "$xterm_pid" 2>/dev/null | head -1 || true)"
  [[ -n "$window" ]] && break
  sleep 0.1
done
[[ -n "$window" ]] || { echo "xterm-screenshot: no xterm window" >&2; exit 1; }
# No window manager runs here: focus the window and keep the pointer over it
# so the synthetic keys land there.
xdotool windowfocus --sync "$window"
xdotool mousemove --window "$window" 10 10
sleep 2  # the workspace's start-up queries and the home page
xdotool type --delay 20 "1"
sleep 1
xdotool type --delay 20 "abandon ability able"
xdotool key Return
sleep 4  # pairing with the fake, the first paint
xwd -root -silent >"$out/xterm-vt340-media.xwd"
python3 - "$out/xterm-vt340-media.xwd" "$out/xterm-vt340-media.png" <<'EOF'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
f = struct.unpack(">25I", data[:100])
header, width, height, order, bpp, stride, ncolors = f[0], f[4], f[5], f[7], f[11], f[12], f[19]
assert bpp == 32, bpp
pixels = data[header + 12 * ncolors:]
rows = []
for y in range(height):
    line = pixels[y * stride:y * stride + width * 4]
    rgb = bytearray(width * 3)
    if order == 0:  # LSBFirst: B G R x
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
    else:
        rgb[0::3], rgb[1::3], rgb[2::3] = line[1::4], line[2::4], line[3::4]
    rows.append(b"\0" + bytes(rgb))
def chunk(tag, body):
    return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
print(sys.argv[2])
EOF
xdotool type "q"
sleep 0.5
xdotool type "q"
