#!/usr/bin/env python3
"""The desktop facades across two processes, driven as the end-to-end suite
drives them (its helpers are imported, not copied):

- TCP MiB/s of an echo through a facade-made network connection, beside a
  plain loopback copy to the same echo service and network sharing between
  two real Peers in one process (sharing_anchor) to that service, all
  driven by the same client;
- frames/s of 720p PNG ("terminal-lossless") and JPEG ("terminal") read with
  VideoFrame every 33 ms, beside the same with provider and viewer in one
  process and the 30/s poll;
- Join to the first frame, beside the same with both sides in one process
  (the anchor of the target) and words pairing's Start-to-"connected" in one
  process (the desktop pairing bench's row, run here).

Targets, printed as ratios: facade TCP at least 0.9 of in-process network
sharing; frames/s at least 0.95 of the lower of the in-process rate and the 30/s
poll; Join to the first frame at
most 1.2x of its anchor.

Prints the figures and their ratios and writes them as one Google Benchmark
style JSON file, so that bench/summary.py lists them with the rest.
"""

import argparse
import base64
import json
import os
import pathlib
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests/e2e/desktopfacades"))
import desktopfacades_e2e as e2e  # noqa: E402

TCP_BYTES = 32 << 20
FRAME_SECONDS = 5.0
POLL = 1 / 30


def timed_echo(port, data):
    start = time.monotonic()
    got = e2e.echo_through(port, data)
    elapsed = time.monotonic() - start
    assert got == data, len(got)
    return len(data) / elapsed / (1 << 20)


def bench_tcp(service, anchor):
    echo = e2e.Echo()
    try:
        sharing = e2e.spawn([anchor, "127.0.0.1:%d" % echo.port], e2e.ENV)
        word, local = sharing.stdout.readline().split()
        assert word == "local", word
        data = os.urandom(TCP_BYTES)
        in_process = timed_echo(int(local.rsplit(":", 1)[1]), data)
        sharing.stdin.close()
        sharing.wait(timeout=e2e.TIMEOUT)
        provider = e2e.Facade("network", service.env())
        joiner = e2e.Facade("network", service.env())
        endpoint = "network.v1:" + json.dumps(["127.0.0.1:%d" % echo.port])
        pid, jid = e2e.pair_by_words(provider, joiner, "tunnel", endpoint)
        joiner.ok("ConfigurePorts", id=jid, ports="[0]")
        mappings = e2e.until("local port", lambda: [
            m for m in (e2e.snapshot(joiner, jid).get("network") or []) if m.get("local")])
        port = int(mappings[0]["local"].rsplit(":", 1)[1])
        facade = timed_echo(port, data)
        plain = timed_echo(echo.port, data)
        joiner.ok("Stop", id=jid)
        joiner.close()
        provider.close()
        return facade, plain, in_process
    finally:
        echo.close()


def view_phase(viewer, vid):
    return viewer.call("State", id=vid)


class Side:
    """One side of the driver that holds both in one process."""

    def __init__(self, facade, side):
        self.facade, self.side = facade, side

    def call(self, op, **args):
        return self.facade.call(op, side=self.side, **args)

    def ok(self, op, **args):
        return self.facade.ok(op, side=self.side, **args)

    def close(self):
        if self.side == "viewer":
            self.facade.close()


def bench_frames(service, compression, one_process=False):
    if one_process:
        both = e2e.Facade("both", service.env(), "1280", "720")
        provider, viewer = Side(both, "provider"), Side(both, "viewer")
    else:
        provider = e2e.Facade("provider", service.env(), "1280", "720")
        viewer = e2e.Facade("viewer", service.env())
    start = time.monotonic()
    pid, vid = e2e.pair_media(provider, viewer, "screen", "primary")
    first = None
    while first is None and time.monotonic() - start < e2e.TIMEOUT:
        # Until the viewer's video runs, a read answers "SCREEN_VIDEO_NOT_ACTIVE".
        out = viewer.call("VideoFrame", id=vid, after=0)
        if out.get("frame"):
            first = time.monotonic() - start
        else:
            time.sleep(0.005)
    assert first is not None, ("no first frame", out, view_phase(viewer, vid))
    options = dict(compression=compression, fps=30, maxHeight=720)
    answers = []

    def taken():
        answers.append(viewer.call("ConfigureVideo", id=vid, options=options))
        return answers[-1].get("ok")

    try:
        e2e.until("options taken", taken, 90)
    except AssertionError:
        raise AssertionError(("options not taken", answers[-1], view_phase(viewer, vid)))
    # Frames of the new options only: wait for the first one, then count.
    last, count = 0, 0
    deadline = time.monotonic() + e2e.TIMEOUT  # for the first frame of the new options
    began = None
    while time.monotonic() < deadline:
        tick = time.monotonic()
        out = viewer.ok("VideoFrame", id=vid, after=last)
        if out["frame"]:
            packet = base64.b64decode(out["frame"])
            last = int.from_bytes(packet[4:8], "big")
            height = int.from_bytes(packet[8:12], "big") & 0xFFFF
            if began is None and height == 720:
                began = time.monotonic()
                deadline = began + FRAME_SECONDS
            elif began is not None:
                count += 1
        time.sleep(max(0.0, POLL - (time.monotonic() - tick)))
    assert began is not None, "no 720p frame"
    rate = count / (time.monotonic() - began)
    viewer.ok("Stop", id=vid)
    provider.close()
    viewer.close()
    return rate, first


def google_bench(binary, name):
    """The counters of the first row of a Google Benchmark binary whose name
    begins with `name`."""
    out = subprocess.run([binary, "--benchmark_filter=^" + name, "--benchmark_format=json"],
                         check=True, capture_output=True, text=True, timeout=600).stdout
    rows = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    assert rows and "error_message" not in rows[0], (binary, name, rows)
    return rows[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--anchors", required=True, help="the folder of the *_bench binaries")
    parser.add_argument("--sharing", required=True, help="the sharing_anchor program")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    e2e.DRIVER = args.driver
    anchors = pathlib.Path(args.anchors)
    pairing = google_bench(anchors / "desktoppairing_pairing_bench",
                           "Pairings")["words_pairing_ms"]
    rows = [("BM_InProcessWordsPairing", dict(ms=pairing))]
    try:
        with e2e.Service() as service:
            facade, plain, sharing = bench_tcp(service, args.sharing)
            rows.append(("BM_InProcessNetworkSharing", dict(mibps=sharing)))
            rows.append(("BM_FacadeTCP", dict(mibps=facade, ratio_to_plain=facade / plain,
                                              ratio_to_sharing=facade / sharing)))
            rows.append(("BM_PlainLoopbackTCP", dict(mibps=plain)))
            firsts, anchor_firsts = [], []
            for name, compression in (("PNG720p", "terminal-lossless"), ("JPEG720p", "terminal")):
                rate, first = bench_frames(service, compression)
                anchor, anchor_first = bench_frames(service, compression, one_process=True)
                firsts.append(first)
                anchor_firsts.append(anchor_first)
                rows.append(("BM_InProcessFrames" + name, dict(frames_per_s=anchor)))
                rows.append(("BM_FacadeFrames" + name,
                             dict(frames_per_s=rate, ratio_to_anchor=rate / min(anchor, 30.0))))
            first, anchor_first = min(firsts) * 1000, min(anchor_firsts) * 1000
            rows.append(("BM_InProcessJoinToFirstFrame", dict(ms=anchor_first)))
            rows.append(("BM_FacadeJoinToFirstFrame",
                         dict(ms=first, ratio_to_anchor=first / anchor_first,
                              ratio_to_pairing=first / pairing)))
    finally:
        e2e.reap()
    for name, counters in rows:
        print(name, " ".join("%s=%.3f" % kv for kv in counters.items()))
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    benchmarks = [dict(name=n, run_name=n, run_type="iteration", iterations=1, real_time=0,
                       cpu_time=0, time_unit="ms", **c) for n, c in rows]
    (out / "desktopfacades.json").write_text(json.dumps({"benchmarks": benchmarks}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
