#!/usr/bin/env python3
"""Whole-process figures of `kestry share --v2` and `kestry share join --v2`
on loopback, two real processes driven through their pipes:

- connect: from writing the answer token into the initiator to its and the
  joiner's "v2-ready" lines (target: both under 500 ms); split at the
  initiator's "Connected:" line (transport up) and shown next to the time
  the initiator needs to write its link and the joiner its answer token;
- message: from writing "/send STREAM TEXT" into the initiator to the
  joiner's "v2-message" line, after request, approval and open (target:
  median and p95 under 20 ms); split at the initiator's "v2-sent" line;
- memory: VmRSS and VmHWM of both processes once the console is up and the
  messages went through (target: under 32 MiB).

Each line is stamped by the reader thread the moment it is read from the
pipe, so the figures hold the pipe and Python's reader but not the polling
of the waiting thread.

Usage: share_bench.py --binary PATH [--pairs 5] [--warmup 1] [--sends 50]
                      [--gap-ms 20] [--out DIR]
With --out the figures go to DIR/share.json (the benchmark JSON form
bench/summary.py reads: times, with the targets) and DIR/share.txt (memory
against its target).
"""

import argparse
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import time

# The e2e helpers are borrowed as they are; no byte code goes into their folder.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "e2e" / "share"))
import share_e2e as e2e  # noqa: E402

CONNECT_TARGET_MS = 500.0
MESSAGE_TARGET_MS = 20.0
MEMORY_TARGET_MIB = 32.0


class TimedProc(e2e.Proc):
    """An e2e process whose complete stdout lines carry the monotonic time
    at which the reader took them off the pipe."""

    def __init__(self, args, env=None):
        self.stamps = []  # parallel to _lines
        super().__init__(args, env=env)

    def _pump(self, stream, which):
        while True:
            data = stream.read1(65536)
            now = time.monotonic()
            with self._cond:
                if data:
                    if which == "out":
                        self.out += data
                        parts = (self._partial + data).split(b"\n")
                        self._partial = parts.pop()
                        self._lines.extend(x.decode("utf-8", "replace") for x in parts)
                        self.stamps.extend([now] * len(parts))
                    else:
                        self.err += data
                self._cond.notify_all()
            if not data:
                return

    def stamped_line(self, pred, what, timeout=e2e.TIMEOUT):
        """Like wait_line, but returns (line, time it was read)."""
        def probe():
            for i in range(self._scanned, len(self._lines)):
                if i not in self.claimed and pred(self._lines[i]):
                    self.claimed.add(i)
                    while self._scanned in self.claimed:
                        self._scanned += 1
                    return self._lines[i], self.stamps[i]
            return None
        return self._await(probe, what, timeout)

    def stamped_json(self, kinds, timeout=e2e.TIMEOUT):
        """The next unclaimed console line of one of `kinds`: (object, time)."""
        kinds = (kinds,) if isinstance(kinds, str) else tuple(kinds)

        def match(line):
            if not line.startswith("{"):
                return False
            try:
                return json.loads(line).get("kind") in kinds
            except ValueError:
                return False
        raw, at = self.stamped_line(match, "a %s line" % "/".join(kinds), timeout)
        return json.loads(raw), at

    def status(self):
        """VmRSS, VmHWM, RssAnon, RssFile (KiB) and Threads of /proc/PID/status,
        and Pss (KiB) of its smaps_rollup."""
        fields = {}
        with open("/proc/%d/status" % self.p.pid) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "Threads"):
                    fields[key] = int(rest.split()[0])
        # Proportional share: the mapped libraries' pages count once per
        # process mapping them, so this is what one more process costs.
        with open("/proc/%d/smaps_rollup" % self.p.pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    fields["Pss"] = int(line.split()[1])
        return fields


def check(cond, message):
    if not cond:
        raise e2e.Failure(message)


class Pair:
    """Initiator and joiner up to both ready lines, with the phase times."""

    def __init__(self):
        self.initiator = None
        self.joiner = None
        try:
            self._bring_up()
        except BaseException:
            self.kill()
            raise

    def _bring_up(self):
        i = self.initiator = TimedProc(["share", "--v2"])
        i.wait_for(re.escape("[y/N]: " + e2e.NOTE) + "$")
        t = time.monotonic()
        i.send("y\n")
        link = i.wait_for(e2e.INVITATION_RX).group(1)
        self.link_ms = (time.monotonic() - t) * 1e3
        j = self.joiner = TimedProc(["share", "join", "--v2"])
        j.wait_for("^" + re.escape(e2e.JOIN_PROMPT) + "$")
        j.send(link + "\n")
        j.wait_for(r"Allow connection\? \[y/N\]: $")
        t = time.monotonic()
        j.send("y\n")
        answer = j.wait_for(e2e.ANSWER_RX).group(1)
        self.answer_ms = (time.monotonic() - t) * 1e3
        t0 = time.monotonic()
        i.send(answer + "\n")
        line, connected_at = i.stamped_line(lambda l: "Connected: Direct (" in l, "Connected")
        check("(host/host)" in line, "not a host/host pair: %r" % line)
        _, i_ready = i.stamped_json("v2-ready")
        _, j_ready = j.stamped_json("v2-ready")
        self.connected_ms = (connected_at - t0) * 1e3
        self.initiator_ready_ms = (i_ready - t0) * 1e3
        self.joiner_ready_ms = (j_ready - t0) * 1e3
        self.ready_ms = max(self.initiator_ready_ms, self.joiner_ready_ms)

    def kill(self):
        for p in (self.initiator, self.joiner):
            if p:
                p.kill()

    def stop(self):
        """Ends the console with /stop; kills what does not exit."""
        try:
            self.initiator.send("/stop\n")
            self.initiator.wait(10)
            self.joiner.wait(10)
        except e2e.Failure:
            pass
        self.kill()


def command(proc, line, kinds):
    proc.send(line + "\n")
    return proc.stamped_json(kinds)[0]


def open_message_stream(sender, approver):
    """`sender` asks for message.v1, `approver` approves, `sender` opens; the
    stream id."""
    req = command(sender, "/request", ("v2-requested", "v2-command-rejected"))
    check(req["kind"] == "v2-requested", "request refused: %r" % req)
    rid = req["requestId"]
    pending, _ = approver.stamped_json("v2-approval-required")
    check(pending.get("requestId") == rid, "approval for %r, want %s" % (pending, rid))
    approved = command(approver, "/approve " + rid, ("v2-approved", "v2-command-rejected"))
    check(approved["kind"] == "v2-approved", "approve refused: %r" % approved)
    gid = approved["grantId"]
    grant, _ = sender.stamped_json("v2-grant-received")
    check(grant.get("grantId") == gid, "grant %r, want %s" % (grant, gid))
    opened = command(sender, "/open " + gid, ("v2-stream-open", "v2-command-rejected"))
    check(opened["kind"] == "v2-stream-open", "open refused: %r" % opened)
    return opened["streamId"]


def send_messages(pair, count, gap):
    """`count` timed sends initiator -> joiner; a new grant when one's byte
    budget is spent. Returns (total ms, initiator ms) lists and the number of
    grants used."""
    i, j = pair.initiator, pair.joiner
    sid = open_message_stream(i, j)
    grants = 1
    total, local = [], []
    n = 0
    while len(total) < count:
        text = "bench message %03d" % n
        n += 1
        t0 = time.monotonic()
        i.send("/send %s %s\n" % (sid, text))
        result, sent_at = i.stamped_json(("v2-sent", "v2-command-rejected"))
        if result["kind"] == "v2-command-rejected":
            check(result.get("reason") == "V2_GRANT_BYTE_BUDGET", "send refused: %r" % result)
            check(n < 2 * count, "byte budget spent again at once")
            sid = open_message_stream(i, j)
            grants += 1
            continue
        msg, got_at = j.stamped_json("v2-message")
        check(msg.get("text") == text and msg.get("streamId") == sid, "message %r" % msg)
        total.append((got_at - t0) * 1e3)
        local.append((sent_at - t0) * 1e3)
        time.sleep(gap)
    return total, local, grants


def p95(values):
    """Nearest-rank 95th percentile."""
    s = sorted(values)
    return s[max(0, -(-95 * len(s) // 100) - 1)]


def row(name, values, **extra):
    r = {"name": name, "run_name": name, "run_type": "iteration", "iterations": len(values),
         "real_time": statistics.median(values), "time_unit": "ms", "p95_ms": p95(values), "max_ms": max(values),
         "min_ms": min(values), "samples": len(values)}
    r.update(extra)
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--pairs", type=int, default=5, help="measured process pairs")
    ap.add_argument("--warmup", type=int, default=1, help="pairs run first and not counted")
    ap.add_argument("--sends", type=int, default=50, help="timed sends per pair")
    ap.add_argument("--gap-ms", type=float, default=20.0, help="pause after each delivery")
    ap.add_argument("--out", help="results folder for bench/summary.py")
    a = ap.parse_args()
    if a.pairs < 1 or a.sends < 1 or a.warmup < 0 or a.gap_ms < 0:
        ap.error("--pairs and --sends need at least 1, --warmup and --gap-ms at least 0")
    e2e.BINARY = os.path.abspath(a.binary)
    port = e2e.free_port()
    e2e.CONNECT_URL = "http://127.0.0.1:%d/connect" % port
    e2e.ENV = dict(os.environ, KESTRY_ICE_SERVERS="", KESTRY_ICE_ADDRESSES="127.0.0.1",
                   KESTRY_CONNECT_URL=e2e.CONNECT_URL)

    # A binary without the share flow answers at once; say so instead of a
    # bring-up failure.
    probe = subprocess.run([e2e.BINARY, "share"], input=b"", capture_output=True, env=e2e.ENV,
                           timeout=e2e.TIMEOUT)
    if b"SHARE_NOT_BUILT" in probe.stderr:
        print("share_bench: %s has no share command (it answers %r); rebuild it" % (
            e2e.BINARY, probe.stderr.decode(errors="replace").strip()), file=sys.stderr)
        return 1

    phases = {k: [] for k in ("link", "answer", "connected", "initiator_ready", "joiner_ready",
                              "ready")}
    total, local = [], []
    grants = 0
    memory = {"initiator": [], "joiner": []}
    for n in range(a.warmup + a.pairs):
        pair = Pair()
        try:
            measured = n >= a.warmup
            if measured:
                for k in phases:
                    phases[k].append(getattr(pair, k + "_ms"))
            t, l, g = send_messages(pair, a.sends, a.gap_ms / 1e3)
            if measured:
                total += t
                local += l
                grants += g
                memory["initiator"].append(pair.initiator.status())
                memory["joiner"].append(pair.joiner.status())
            print("pair %d%s: answer->ready %.1f ms (initiator %.1f, joiner %.1f, Connected "
                  "%.1f); send->message median %.2f ms p95 %.2f ms; rss initiator %.1f MiB "
                  "joiner %.1f MiB" % (
                      n, " (warm-up)" if not measured else "", pair.ready_ms,
                      pair.initiator_ready_ms, pair.joiner_ready_ms, pair.connected_ms,
                      statistics.median(t), p95(t), pair.initiator.status()["VmRSS"] / 1024,
                      pair.joiner.status()["VmRSS"] / 1024), file=sys.stderr)
        finally:
            pair.stop()

    rows = [
        row("share/answer_to_both_ready", phases["ready"],
            initiator_median_ms=statistics.median(phases["initiator_ready"]),
            joiner_median_ms=statistics.median(phases["joiner_ready"]),
            connected_median_ms=statistics.median(phases["connected"]),
            target_ms=CONNECT_TARGET_MS),
        row("share/consent_to_link", phases["link"]),
        row("share/joiner_consent_to_answer", phases["answer"]),
        row("share/send_to_peer_message", total,
            initiator_sent_median_ms=statistics.median(local), grants=grants,
            target_ms=MESSAGE_TARGET_MS),
    ]
    # Per side the worst pair: the largest of each figure.
    peak = {side: {k: max(m[k] for m in v) for k in v[0]} for side, v in memory.items()}
    ready_ok = max(phases["ready"]) < CONNECT_TARGET_MS
    msg_ok = p95(total) < MESSAGE_TARGET_MS
    text = [
        "answer->both v2-ready: median %.1f ms, p95 %.1f ms, max %.1f ms over %d pairs "
        "(target < %.0f ms): %s" % (statistics.median(phases["ready"]), p95(phases["ready"]),
                                    max(phases["ready"]), len(phases["ready"]),
                                    CONNECT_TARGET_MS, "met" if ready_ok else "MISSED"),
        "/send->peer v2-message: median %.2f ms, p95 %.2f ms, max %.2f ms over %d sends "
        "(target < %.0f ms): %s" % (statistics.median(total), p95(total), max(total),
                                    len(total), MESSAGE_TARGET_MS,
                                    "met" if msg_ok else "MISSED"),
    ]
    for side in ("initiator", "joiner"):
        m = peak[side]
        text.append("%s resident memory after %d messages: VmRSS %.1f MiB, VmHWM %.1f MiB "
                    "(anon %.1f, file %.1f, Pss %.1f; %d threads; max over %d pairs; target < "
                    "%.0f MiB): %s" % (
                        side, a.sends, m["VmRSS"] / 1024, m["VmHWM"] / 1024,
                        m["RssAnon"] / 1024, m["RssFile"] / 1024, m["Pss"] / 1024, m["Threads"],
                        len(memory[side]), MEMORY_TARGET_MIB,
                        "met" if m["VmHWM"] / 1024 < MEMORY_TARGET_MIB else "MISSED"))
    for line in text:
        print(line)
    if a.out:
        out = pathlib.Path(a.out)
        out.mkdir(parents=True, exist_ok=True)
        (out / "share.json").write_text(json.dumps({
            "context": {"executable": e2e.BINARY, "pairs": a.pairs, "warmup": a.warmup,
                        "sends_per_pair": a.sends, "gap_ms": a.gap_ms},
            "benchmarks": rows}, indent=2) + "\n")
        (out / "share.txt").write_text("\n".join(text[2:]) + "\n")
    # A missed target is a figure, not a failure of the run: scripts/bench
    # goes on to the summary either way.
    return 0


if __name__ == "__main__":
    sys.exit(main())
