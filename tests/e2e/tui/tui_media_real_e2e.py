#!/usr/bin/env python3
"""The media page over the real stack: the facades' test driver provides a
screen of four flat quarters through its own pairing manager; `kestry tui`
under the pseudo-terminal harness joins it through the real viewer facade,
once by link (a "screen") and once by three words (a "remote", with the code
read off the provider). Each run checks the pairing page, the code entry,
the approval page and the painted pictures: every Sixel string is decoded
with sixel2png and composited where its cursor move put it, and the quarters'
colours are read back from that framebuffer. The remote run also clicks,
types and stops during a drag, and reads the recording driver's calls.

The service runs over TLS on 127.0.0.1:443 with a CA made by the test, so the
workspace sees real https links on its main host; everything runs in a
loopback-only network namespace (`unshare -n`, as root; exit 77 otherwise).

    tui_media_real_e2e.py --binary PATH --driver PATH --openssl PATH --sixel2png PATH
"""

import argparse
import json
import os
import re
import select
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
import kestry_e2e  # noqa: E402
import tui_e2e  # noqa: E402
import tui_media_e2e  # noqa: E402

DRIVER = OPENSSL = None
TIMEOUT = 60.0
QUARTERS = tui_media_e2e.QUARTERS
CELL = (8, 16)  # what the harness answers to the cell-size query
SIXEL = re.compile(rb"\x1bP.*?\x1b\\", re.S)
CURSOR = re.compile(rb"\x1b\[(\d+);(\d+)H")


def until(what, pred, limit=TIMEOUT, step=0.05):
    deadline = time.monotonic() + limit
    got = None
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(step)
    raise AssertionError("timed out waiting for %s; last: %r" % (what, got))


class Service(kestry_e2e.FakeServices):
    """The fake rendezvous service and issuer over TLS on 127.0.0.1:443."""

    def __init__(self, ca):
        base = kestry_e2e.peer_env(ca=ca.file, LANG="C.UTF-8")
        super().__init__(DRIVER, *kestry_e2e.https_args(ca), env=base)
        self.env = kestry_e2e.peer_env(base, origin=self.origin, site=kestry_e2e.HTTPS_SITE)


class Provider:
    """facade_driver provider, one JSON command a line."""

    def __init__(self, env):
        self.proc = subprocess.Popen([DRIVER, "provider", "320", "180", "quarters"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)

    def call(self, op, **args):
        self.proc.stdin.write(json.dumps(dict(op=op, **args)) + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        assert ready, "no answer to " + op
        out = self.proc.stdout.readline()
        assert out, "driver ended: " + self.proc.stderr.read()
        return json.loads(out)

    def ok(self, op, **args):
        out = self.call(op, **args)
        assert out.get("ok") is True, (op, out)
        return out

    def snapshot(self, pid):
        return self.ok("State", id=pid)["snapshot"]

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=TIMEOUT) == 0

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=TIMEOUT)


class Screen:
    """The workspace's painted pictures: each Sixel string decoded and put at
    the cell its cursor move named."""

    def __init__(self, harness):
        self.h = harness
        self.pixels = {}  # (x, y) -> (r, g, b)
        self.seen = 0  # the pictures before it are composited
        self.mark = 0  # the texts before it have been waited for
        self.strings = 0

    def read_until_text(self, text):
        needle = text.encode()
        self.h.read_until(needle, start=self.mark)
        self.mark = self.h.out.index(needle, self.mark) + len(needle)

    def wait_pictures(self, count=3):
        deadline = time.monotonic() + TIMEOUT
        while True:
            self.composite()
            if self.strings >= count:
                return
            left = deadline - time.monotonic()
            assert left > 0, "%d of %d pictures painted; last: %r" % (
                self.strings, count, re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b" ",
                                            self.h.out[-1500:]).decode("utf-8", "replace"))
            self.h.read_some(min(left, 0.5))

    def composite(self, most=12):
        """Decodes the Sixel strings written since the last call (at most
        `most` of them, the first and the last included); returns how many
        complete strings there were."""
        data = self.h.out[self.seen:]
        found = list(SIXEL.finditer(data))
        if not found:
            return 0
        chosen = found if len(found) <= most else found[:most - 1] + found[-1:]
        for m in chosen:
            cursors = list(CURSOR.finditer(data, 0, m.start()))
            assert cursors, "a picture with no cursor move before it"
            row, col = int(cursors[-1].group(1)), int(cursors[-1].group(2))
            width, height, pixel = tui_media_e2e.decode_sixel(m.group(0))
            ox, oy = (col - 1) * CELL[0], (row - 1) * CELL[1]
            for y in range(0, height, 2):
                for x in range(0, width, 2):
                    self.pixels[(ox + x, oy + y)] = pixel(x, y)
        self.seen += found[-1].end()
        self.strings += len(found)
        return len(found)

    def check_quarters(self, box):
        """The picture box (left, top, width, height in pixels) shows the four
        quarters at their centres."""
        left, top, width, height = box
        for i, (fx, fy) in enumerate([(1, 1), (3, 1), (1, 3), (3, 3)]):
            x = left + width * fx // 4 // 2 * 2
            y = top + height * fy // 4 // 2 * 2
            got = self.pixels.get((x, y))
            assert got == QUARTERS[i], ("quarter", i, (x, y), got)


def start_workspace(env):
    tui_e2e.BINARY = os.environ["KESTRY_TUI_MEDIA_REAL_BINARY"]
    keep = {k: v for k, v in env.items()
            if k.startswith("KESTRY_") or k in ("SSL_CERT_FILE", "LANG")}
    h = tui_e2e.PtyHarness(80, 24, env=keep)
    h.read_until("功能列表".encode())
    return h


# 320 x 180 in an 80 x 24 terminal of 8 x 16 cells: 40 x 12 cells from
# column 21, row 6 (1-based).
BOX = (20 * CELL[0], 5 * CELL[1], 320, 180)


def finish_workspace(screen, provider, pid):
    h = screen.h
    screen.read_until_text("Enter 打开所选")
    until("provider ended", lambda: provider.snapshot(pid)["phase"] == "closed")
    h.send(b"q")
    assert h.finish() == 0


def test_link(service):
    provider = Provider(service.env)
    h = None
    try:
        offered = provider.ok("Provide", feature="screen", endpoint="primary")["snapshot"]
        pid, link = offered["id"], offered["pairing"]["link"]
        assert link.startswith("https://127.0.0.1/screen"), link
        h = start_workspace(service.env)
        screen = Screen(h)
        h.send(b"1")
        h.read_until("对方发来的邀请链接或短语".encode())
        # A pasted link, as a terminal brackets it.
        h.send(b"\x1b[200~" + link.encode() + b"\x1b[201~\r")
        screen.read_until_text("正在等待配对和对方授权。无需反复按键。")
        screen.read_until_text("配对成功，正在进入画面；请等待共享方在自己的设备授权。")
        approve_and_see_quarters(screen, provider, pid)
        # The link carries the secret: no row shows it once the join runs.
        assert link.split("#", 1)[1].encode() not in h.out[-20000:]
        h.send(b"q")
        finish_workspace(screen, provider, pid)
        provider.close()
    finally:
        if h is not None and h.code is None:
            os.kill(h.pid, 9)
        provider.kill()


def approve_and_see_quarters(screen, provider, pid):
    """The provider approves; the workspace then paints the quarters."""
    until("provider's approval", lambda: provider.snapshot(pid)["phase"] == "approval")
    provider.ok("Approve", id=pid)
    try:
        screen.wait_pictures()
    except AssertionError as e:
        raise AssertionError("%s\nprovider: %r" % (e, provider.snapshot(pid)))
    screen.check_quarters(BOX)


def input_calls(provider):
    return [c for c in provider.ok("Calls")["calls"] if not c.startswith("move")]


def test_words(service):
    provider = Provider(service.env)
    h = None
    try:
        pid = provider.ok("Provide", feature="remote", endpoint="primary")["snapshot"]["id"]
        words = until("words", lambda: provider.snapshot(pid)["pairing"]["words"])
        h = start_workspace(service.env)
        screen = Screen(h)
        h.send(b"2")
        h.read_until("对方发来的邀请链接或短语".encode())
        h.send(words.encode() + b"\r")
        screen.read_until_text("正在等待配对和对方授权。无需反复按键。")
        until("viewer at the provider",
              lambda: provider.snapshot(pid)["pairing"]["phase"] == "words-approval")
        provider.ok("ConfirmWords", id=pid, code="")
        code = until("code", lambda: provider.snapshot(pid)["pairing"]["code"])
        screen.read_until_text("请从对方设备核对验证码，输入后按 Enter：")
        h.send(code.encode())
        screen.read_until_text("  " + "•" * len(code) + "_")
        h.send(b"\r")
        screen.read_until_text("配对成功，正在进入画面；请等待共享方在自己的设备授权。")
        approve_and_see_quarters(screen, provider, pid)

        # A click on the picture, then "a" in keyboard mode, reach the
        # recording driver in order.
        h.send(b"\x1b[<0;41;12M")
        h.send(b"\x1b[<0;41;12m")
        h.send(b"I")
        screen.read_until_text("键盘模式")
        h.send(b"a")
        want = ["button 0 down", "button 0 up", "key KeyA down", "key KeyA up"]
        until("click and key at the driver", lambda: input_calls(provider)[:4] == want, 15)
        # "q" during a drag lets the button go before the session stops.
        h.send(b"\x07")  # Ctrl+G: back to pointer mode
        screen.read_until_text("指针模式")
        h.send(b"\x1b[<0;30;8M\x1b[<32;35;10M")
        until("the drag's press", lambda: input_calls(provider)[4:] == ["button 0 down"], 15)
        h.send(b"q")
        until("the drag's release", lambda: input_calls(provider)[4:] ==
              ["button 0 down", "button 0 up"], 15)
        finish_workspace(screen, provider, pid)
        provider.close()
    finally:
        if h is not None and h.code is None:
            os.kill(h.pid, 9)
        provider.kill()


def main():
    global DRIVER, OPENSSL
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--openssl", default="openssl")
    parser.add_argument("--sixel2png", default="sixel2png")
    parser.add_argument("suites", nargs="*", default=["Link", "Words"])
    args = parser.parse_args()
    DRIVER = os.path.abspath(args.driver)
    OPENSSL = args.openssl
    os.environ["KESTRY_TUI_MEDIA_REAL_BINARY"] = os.path.abspath(args.binary)
    tui_media_e2e.SIXEL2PNG = args.sixel2png
    code = kestry_e2e.in_loopback_namespace(timeout=4 * TIMEOUT + 120)
    if code is not None:
        return code
    failed = 0
    with kestry_e2e.LocalCA(OPENSSL) as ca:
        service = Service(ca)
        try:
            for name in args.suites:
                try:
                    {"Link": test_link, "Words": test_words}[name](service)
                    print("PASS", name)
                except Exception:  # noqa: BLE001 (report every failure)
                    traceback.print_exc()
                    print("FAIL", name)
                    failed += 1
        finally:
            service.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
