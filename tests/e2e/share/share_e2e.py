#!/usr/bin/env python3
"""End-to-end tests of `kestry share`: the initiator (`share`, `share --v2`)
and the joiner (`share join --v2`) as processes, their links and answer
tokens pasted through pipes, the v2 console driven line by line; the line
chat against a scripted peer on our own libraries (share_v1_peer) and
against headless Chromium running a test connect page.

Every packet stays on loopback: KESTRY_ICE_SERVERS is empty and host
candidates are gathered on 127.0.0.1 only; the browser suites run in a
network namespace of their own with only lo up (root needed, else they exit
77, which ctest reports as skipped).

Usage: share_e2e.py --binary PATH [--peer PATH] SUITE [SUITE...] | all
Suites: Arguments, Consent, Input, Answer, Console, Message, Health, Log,
        Diagnostics, Collab, Bundle, JoinerExpiry, LateAnswer, Busy, Interrupt, PeerEnd,
        Prompts (options and the v2 console); V1Chat, V1Drops, V1Limits, V1Budget,
        V1Stop (line chat with share_v1_peer, needs --peer); BrowserVectors,
        BrowserPeer, Browser, BrowserStop, BrowserLateAnswer (Chromium;
        BrowserVectors and BrowserPeer check the page against our C++ key
        schedules and share_v1_peer, without the command).
"""

import argparse
import base64
import datetime
import http.server
import json
import os
import queue
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import kestry_e2e  # noqa: E402

BINARY = None
PEER = None
CONNECT_URL = "http://127.0.0.1:9/connect"
ENV = dict(os.environ, KESTRY_ICE_SERVERS="", KESTRY_ICE_ADDRESSES="127.0.0.1",
           KESTRY_CONNECT_URL=CONNECT_URL)
TIMEOUT = 20.0
SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))

READY_COMMANDS = [
    "/bundle-prepare SECTION_MASK", "/bundle-request", "/bundle-open GRANT_HEX",
    "/bundle-send STREAM_HEX", "/bundle-cancel", "/service-request", "/service-open GRANT_HEX",
    "/service-collect STREAM_HEX", "/log-request", "/log-open GRANT_HEX", "/log-poll STREAM_HEX",
    "/network-request", "/network-open GRANT_HEX", "/network-collect STREAM_HEX",
    "/health-request", "/health-open GRANT_HEX", "/health-collect STREAM_HEX",
    "/approve REQUEST_HEX", "/deny REQUEST_HEX", "/request", "/open GRANT_HEX",
    "/send STREAM_HEX TEXT", "/annotation-request SURFACE_HEX GENERATION",
    "/annotation-open GRANT_HEX", "/annotation-begin STREAM_HEX STROKE_HEX X Y WIDTH RGBA",
    "/annotation-append STREAM_HEX STROKE_HEX X Y", "/annotation-end STREAM_HEX STROKE_HEX",
    "/annotation-undo STREAM_HEX STROKE_HEX", "/annotation-clear STREAM_HEX", "/cursor-request",
    "/cursor-open GRANT_HEX", "/cursor-send LANE_HEX X Y VISIBILITY", "/document-request",
    "/document-open GRANT_HEX", "/document-insert STREAM_HEX BASE_VERSION OFFSET_UTF8 TEXT",
    "/document-delete STREAM_HEX BASE_VERSION OFFSET_UTF8 LENGTH_UTF8", "/whiteboard-request",
    "/whiteboard-open GRANT_HEX", "/whiteboard-line STREAM_HEX X1 Y1 X2 Y2",
    "/whiteboard-clear STREAM_HEX", "/revoke GRANT_HEX", "/stop",
]
READY = {"approval": "local terminal action required for every request",
         "commands": READY_COMMANDS, "kind": "v2-ready", "logSourceConfigured": False}

NOTE = ("Peer Session v2: connection consent only. Each message grant requires a separate "
        "/approve action after its exact preview.\n")
INVITATION_RX = (r"\nInvitation \(share only with the intended peer\):\n"
                 r"(http://[^\n#]+#x6\.v[12]\.[^\n]+)\n"
                 r"\nThe browser will show one encrypted answer token\. Paste it here:\nanswer> ")
ANSWER_RX = r"\n(kestry-answer-v1\.[A-Za-z0-9_-]+)\n"
CONNECTED_RX = (r"answer> Connected: Direct \((host)/(host|prflx|srflx)\)\. "
                r"Type a message, or /stop to end\.\n")
JOIN_PROMPT = "Paste the intended peer's v2 invitation (kept out of command arguments):\n"
# The line-chat suites require the final "session-end" frame at our own
# receiving end (webrtcpeer and payload under share_v1_peer), as the Browser
# suites do at Chromium's. KESTRY_SHARE_E2E_STRICT_END=0 relaxes it: a
# channel end is then accepted in its place.
STRICT_END = os.environ.get("KESTRY_SHARE_E2E_STRICT_END", "1") != "0"
HEX32 = re.compile(r"^[0-9a-f]{32}$")
ID22 = re.compile(r"^[A-Za-z0-9_-]{22}$")


class Failure(Exception):
    pass


class Skipped(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


free_port = kestry_e2e.free_port


def canon(obj):
    """A console line as the command writes it: compact, sorted members,
    HTML-safe escaping, UTF-8 kept."""
    text = json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return (text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def now_ms():
    return int(time.time() * 1000)


class Proc:
    """One process with its standard streams as pipes; stdout is kept whole
    (for prompts without a line feed) and as complete lines."""

    def __init__(self, args, env=None, program=None):
        self.args = args
        self.p = subprocess.Popen([program or BINARY] + args, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=env or ENV)
        self.out = b""
        self.err = b""
        self._lines = []       # complete stdout lines, decoded
        self._partial = b""    # stdout after the last line feed
        self.claimed = set()
        self._scanned = 0      # every line before this index is claimed
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._pump, args=(self.p.stdout, "out")),
                         threading.Thread(target=self._pump, args=(self.p.stderr, "err"))]
        for r in self._readers:
            r.daemon = True
            r.start()

    def _pump(self, stream, which):
        while True:
            data = stream.read1(65536)
            with self._cond:
                if data:
                    if which == "out":
                        self.out += data
                        parts = (self._partial + data).split(b"\n")
                        self._partial = parts.pop()
                        self._lines.extend(x.decode("utf-8", "replace") for x in parts)
                    else:
                        self.err += data
                self._cond.notify_all()
            if not data:
                return

    def stdout(self):
        with self._cond:
            return self.out.decode("utf-8", "replace")

    def stderr(self):
        with self._cond:
            return self.err.decode("utf-8", "replace")

    def lines(self):
        """The complete lines written so far."""
        with self._cond:
            return list(self._lines)

    def send(self, text):
        data = text if isinstance(text, bytes) else text.encode()
        try:
            self.p.stdin.write(data)
            self.p.stdin.flush()
        except BrokenPipeError:
            pass

    def close_input(self):
        try:
            self.p.stdin.close()
        except BrokenPipeError:
            pass

    def _describe(self, what):
        def short(text):
            return "\n".join(l if len(l) <= 300 else l[:300] + "...(%d bytes)" % len(l)
                             for l in text.split("\n"))
        return "%s: %s\nstdout:\n%s\nstderr:\n%s" % (self.args, what, short(self.stdout()),
                                                       short(self.stderr()))

    def _await(self, probe, what, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                result = probe()
                if result is not None:
                    return result
                exited = self.p.poll() is not None and all(not r.is_alive() for r in self._readers)
                if exited:
                    raise Failure(self._describe("exited %s before %s" % (self.p.returncode, what)))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure(self._describe("timed out waiting for " + what))
                self._cond.wait(min(left, 0.1))

    def wait_for(self, pattern, timeout=TIMEOUT):
        """Waits until the whole stdout matches `pattern`; returns the match."""
        rx = re.compile(pattern, re.S)
        return self._await(lambda: rx.search(self.out.decode("utf-8", "replace")), repr(pattern),
                           timeout)

    def wait_line(self, pred, what, timeout=TIMEOUT):
        """Waits for the first complete line, not yet claimed, for which
        `pred` holds; claims and returns it."""
        def probe():
            for i in range(self._scanned, len(self._lines)):
                if i not in self.claimed and pred(self._lines[i]):
                    self.claimed.add(i)
                    while self._scanned in self.claimed:
                        self._scanned += 1
                    return self._lines[i]
            return None
        return self._await(probe, what, timeout)

    def json_line(self, kind, pred=None, timeout=TIMEOUT):
        """Waits for the next unclaimed console line of `kind` (one text or
        several) for which `pred` holds; returns (raw text, decoded object)."""
        kinds = (kind,) if isinstance(kind, str) else tuple(kind)

        def match(line):
            if not line.startswith("{"):
                return False
            try:
                obj = json.loads(line)
            except ValueError:
                return False
            return obj.get("kind") in kinds and (pred is None or pred(obj))
        raw = self.wait_line(match, "a %s line" % "/".join(kinds), timeout)
        return raw, json.loads(raw)

    def json_lines(self):
        out = []
        for line in self.lines():
            if line.startswith("{"):
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
        return out

    def wait(self, timeout=TIMEOUT):
        try:
            code = self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            raise Failure(self._describe("did not exit"))
        for r in self._readers:
            r.join(5)
        return code

    def interrupt(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


def expect_exit(proc, code, stderr=None, stderr_prefix=None, timeout=TIMEOUT):
    rc = proc.wait(timeout)
    check(rc == code, proc._describe("exit %d, want %d" % (rc, code)))
    if stderr is not None:
        check(proc.stderr() == stderr,
              proc._describe("stderr %r, want %r" % (proc.stderr(), stderr)))
    if stderr_prefix is not None:
        check(proc.stderr().startswith(stderr_prefix),
              proc._describe("stderr %r, want it to begin %r" % (proc.stderr(), stderr_prefix)))


PEER_ENDED = canon({"kind": "share-ended", "reason": "peer-ended"})


def expect_peer_ended(proc, timeout=TIMEOUT):
    """The peer ended the share in order (/stop, end of its input, its
    interrupt or expiry): this side says so in its last line and ends with
    success."""
    expect_exit(proc, 0, stderr="", timeout=timeout)
    lines = proc.lines()
    check(lines and lines[-1] == PEER_ENDED,
          proc._describe("last line %r, want %r" % (lines[-1] if lines else None, PEER_ENDED)))


# ---- Previews and links ----

def initiator_preview(v2, duration="10m0s", url=CONNECT_URL):
    text = ("Temporary Kestry share request\n"
            "profile: message.v1\n"
            "resource: empty.v1\n"
            "duration: %s\n"
            "max streams: 1\n"
            "%s\n"
            "max frame bytes: 16384\n"
            "connect page: %s\n"
            "No service or persistent device record will be installed.\n" % (
                duration,
                "max encrypted record bytes: 16384 bytes" if v2 else
                "max application plaintext: 16777216 bytes", url))
    if v2:
        return text + "Allow this temporary connection (no message grant yet)? [y/N]: " + NOTE
    return text + "Approve this exact temporary grant? [y/N]: "


def joiner_preview(expires_ms):
    stamp = datetime.datetime.fromtimestamp(expires_ms // 1000, datetime.timezone.utc)
    return (JOIN_PROMPT + "Temporary v2 message connection\n"
            "resource: empty.v1\n"
            "max encrypted record bytes per grant: 16384\n"
            "expires: %s\n"
            "No grant is approved by connecting. Allow connection? [y/N]: " %
            stamp.strftime("%Y-%m-%dT%H:%M:%SZ"))


def split_link(link):
    """(address, version, secret text, invitation JSON bytes) of a link."""
    m = re.fullmatch(r"(http://[^#]+)#x6\.(v[12])\.([A-Za-z0-9_-]{43})\.([A-Za-z0-9_-]+)", link)
    check(m, "link form %r" % link)
    return m.group(1), m.group(2), m.group(3), unb64url(m.group(4))


def check_invitation(link, v2, duration_ms=600000, consent_ms=None):
    address, version, secret, raw = split_link(link)
    check(address == CONNECT_URL, "link address %r" % address)
    check(version == ("v2" if v2 else "v1"), "link version %r" % version)
    check(len(unb64url(secret)) == 32, "secret length")
    record = json.loads(raw)
    check(list(record) == ["schema", "profile", "resource", "expiresAtUnixMs", "durationMs",
                           "maxStreams", "maxBytes", "maxFrameBytes", "offer"],
          "invitation members %r" % list(record))
    check(list(record["offer"]) == ["version", "iv", "ciphertext"],
          "offer members %r" % list(record["offer"]))
    check(json.dumps(record, separators=(",", ":")).encode() == raw, "invitation JSON not compact")
    check(record["schema"] == "kestry.share-invitation/v1" and record["profile"] == "message.v1"
          and record["resource"] == "empty.v1", "invitation texts %r" % record)
    check(record["durationMs"] == duration_ms, "durationMs %r" % record["durationMs"])
    check(record["maxStreams"] == 1 and record["maxFrameBytes"] == 16384, "limits %r" % record)
    check(record["maxBytes"] == (16384 if v2 else 16777216), "maxBytes %r" % record["maxBytes"])
    check(record["offer"]["version"] == 1 and len(record["offer"]["iv"]) == 16, "offer envelope")
    if consent_ms is not None:
        # The lifetime starts at consent.
        lo, hi = consent_ms
        check(lo + duration_ms - 1000 <= record["expiresAtUnixMs"] <= hi + duration_ms + 1000,
              "expiresAtUnixMs %d outside [%d, %d] + %d" % (record["expiresAtUnixMs"], lo, hi,
                                                             duration_ms))
    return record


def answer_token(envelope):
    return "kestry-answer-v1." + b64url(json.dumps(envelope, separators=(",", ":")).encode())


# ---- Bring-up ----

def start_initiator(v2=True, extra=(), env=None):
    """A consented initiator with its link; returns (proc, link)."""
    p = Proc(["share"] + (["--v2"] if v2 else []) + list(extra), env=env)
    try:
        p.wait_for(re.escape("[y/N]: " + (NOTE if v2 else "")) + "$")
        before = now_ms()
        p.send("y\n")
        link = p.wait_for(INVITATION_RX).group(1)
        p.consent_window = (before, now_ms())
    except BaseException:
        p.kill()
        raise
    return p, link


def start_joiner(link, consent="y\n"):
    """A joiner that took `link`, showed its preview and got `consent`."""
    j = Proc(["share", "join", "--v2"])
    try:
        j.wait_for("^" + re.escape(JOIN_PROMPT) + "$")
        j.send(link + "\n")
        j.wait_for(r"Allow connection\? \[y/N\]: $")
        if consent is not None:
            j.send(consent)
    except BaseException:
        j.kill()
        raise
    return j


class Pair:
    """`share --v2` and `share join --v2` brought up to both ready lines."""

    def __init__(self, initiator_args=(), joiner_consent="y\n", answer_suffix="", paste_delay=0):
        self.initiator = None
        self.joiner = None
        self.connect_seconds = None
        try:
            self.initiator, self.link = start_initiator(extra=initiator_args)
            record = check_invitation(self.link, True, consent_ms=self.initiator.consent_window)
            self.joiner = start_joiner(self.link, consent=None)
            check(self.joiner.stdout() == joiner_preview(record["expiresAtUnixMs"]),
                  "joiner preview %r" % self.joiner.stdout())
            self.joiner.send(joiner_consent)
            self.answer = self.joiner.wait_for(ANSWER_RX).group(1)
            if paste_delay:
                hold_answer(paste_delay, (self.initiator, self.joiner))
            pasted = time.monotonic()
            self.initiator.send(self.answer + "\n" + answer_suffix)
            m = self.initiator.wait_for(CONNECTED_RX)
            self.connect_seconds = time.monotonic() - pasted
            check(m.group(1, 2) == ("host", "host"), "candidate types %r" % (m.group(1, 2),))
            for side, log in ((self.initiator, bool(initiator_args)), (self.joiner, False)):
                raw, _ = side.json_line("v2-ready")
                check(raw == canon(dict(READY, logSourceConfigured=log)), "ready line %r" % raw)
            check("Connected:" not in self.joiner.stdout(), "the joiner wrote a Connected line")
        except BaseException:
            self.kill()
            raise

    def kill(self):
        for p in (self.initiator, self.joiner):
            if p:
                p.kill()


def command(proc, line, kind, pred=None, timeout=TIMEOUT):
    """Types one console command and returns its result line (raw, object)."""
    proc.send(line + "\n")
    return proc.json_line(kind, pred, timeout)


def rejected(proc, line, reason):
    raw, _ = command(proc, line, "v2-command-rejected")
    check(raw == canon({"kind": "v2-command-rejected", "reason": reason}),
          "%r answered %r, want reason %s" % (line, raw, reason))


def message_grant(requester, approver):
    """requester asks for message.v1, approver approves with the id typed in
    upper case; returns the grant id."""
    raw, req = command(requester, "/request", "v2-requested")
    rid = req["requestId"]
    check(HEX32.match(rid), "request id %r" % rid)
    check(raw == canon({"action": "request", "kind": "v2-requested", "requestId": rid}),
          "request line %r" % raw)
    raw, pending = approver.json_line("v2-approval-required", lambda o: o.get("requestId") == rid)
    check(raw == canon({"direction1Bytes": 8192, "direction2Bytes": 8192, "durationMs": 60000,
                        "feature": "message.v1", "featureId": 1,
                        "kind": "v2-approval-required", "maxEncryptedRecordBytes": 16384,
                        "maxStreams": 1, "requestId": rid, "resource": "empty.v1"}),
          "approval line %r" % raw)
    raw, approved = command(approver, "/approve " + rid.upper(), "v2-approved")
    gid = approved["grantId"]
    check(HEX32.match(gid), "grant id %r" % gid)
    check(raw == canon({"action": "approve", "grantId": gid, "kind": "v2-approved",
                        "subject": rid.upper()}), "approve line %r" % raw)
    raw, _ = requester.json_line("v2-grant-received", lambda o: o.get("grantId") == gid)
    check(raw == canon({"featureId": 1, "grantId": gid, "kind": "v2-grant-received"}),
          "grant line %r" % raw)
    return gid


def open_stream(proc, line, kind, grant):
    raw, opened = command(proc, line, kind)
    sid = opened.get("streamId")
    check(HEX32.match(sid or ""), "stream id %r" % sid)
    check(raw == canon({"action": line.split(" ")[0][1:], "kind": kind, "streamId": sid,
                        "subject": grant}), "open line %r" % raw)
    return sid


def hold_answer(seconds, procs):
    """A person carrying the answer token to the other side: `seconds` pass
    and neither process may end meanwhile."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for p in procs:
            if p.p.poll() is not None:
                raise Failure("%s ended while the answer was carried (%d)\nstdout:\n%s\n"
                              "stderr:\n%s" % (p.args, p.p.returncode, p.stdout(), p.stderr()))
        time.sleep(0.25)


# ---- v2 suites ----

def suite_late_answer():
    """The answer pasted 30 s after the joiner printed it, as a person
    carries it: the pair connects and a message crosses each way."""
    pair = Pair(paste_delay=30)
    try:
        i, j = pair.initiator, pair.joiner
        print("answer pasted after 30 s: connected %.2f s after the paste" % pair.connect_seconds)
        gid = message_grant(j, i)
        sid = open_stream(j, "/open " + gid, "v2-stream-open", gid)
        command(j, "/send %s late" % sid, "v2-sent")
        raw, _ = i.json_line("v2-message")
        check(raw == canon({"kind": "v2-message", "streamId": sid, "text": "late"}),
              "message line %r" % raw)
        gid2 = message_grant(i, j)
        sid2 = open_stream(i, "/open " + gid2, "v2-stream-open", gid2)
        command(i, "/send %s back" % sid2, "v2-sent")
        raw, _ = j.json_line("v2-message")
        check(raw == canon({"kind": "v2-message", "streamId": sid2, "text": "back"}),
              "message line %r" % raw)
        i.send("/stop\n")
        expect_exit(i, 0, stderr="")
        expect_peer_ended(j)
    finally:
        pair.kill()


def suite_console():
    """Consent through link and answer to both ready lines, one message each
    way, then /stop: the initiator ends with 0, and so does the joiner, whose
    last line says the peer ended."""
    pair = Pair()
    try:
        i, j = pair.initiator, pair.joiner
        check(i.stdout().startswith(initiator_preview(True)), "initiator preview %r" % i.stdout())
        gid = message_grant(j, i)
        sid = open_stream(j, "/open " + gid, "v2-stream-open", gid)
        text = "hello <b> & \"quoted\" \u00e9 \u2028 end"
        raw, _ = command(j, "/send %s %s" % (sid, text), "v2-sent")
        check(raw == canon({"action": "send", "kind": "v2-sent", "streamId": sid,
                            "subject": sid, "text": text}), "sent line %r" % raw)
        raw, _ = i.json_line("v2-message")
        check(raw == canon({"kind": "v2-message", "streamId": sid, "text": text}),
              "message line %r" % raw)
        check("\\u003cb\\u003e \\u0026" in raw and "\\u2028" in raw, "escaping in %r" % raw)
        # The other way round: the initiator asks, the joiner approves.
        gid2 = message_grant(i, j)
        sid2 = open_stream(i, "/open " + gid2.upper(), "v2-stream-open", gid2.upper())
        command(i, "/send %s  two  blanks " % sid2.upper(), "v2-sent")
        raw, _ = j.json_line("v2-message")
        check(raw == canon({"kind": "v2-message", "streamId": sid2, "text": " two  blanks"}),
              "message line %r" % raw)
        i.send("/stop\n")
        expect_exit(i, 0, stderr="")
        expect_peer_ended(j)
    finally:
        pair.kill()


def suite_message():
    """Message limits and refusals of the console; a log tail refused where
    no local log source is set."""
    pair = Pair()
    try:
        i, j = pair.initiator, pair.joiner
        _, req = command(j, "/log-request", "v2-log-requested")
        raw, pending = i.json_line("v2-approval-required",
                                   lambda o: o.get("requestId") == req["requestId"])
        check(pending.get("feature") == "log.tail.v1" and pending.get("featureId") == 1283 and
              pending.get("localSourceConfigured") is False, "log preview %r" % raw)
        rejected(i, "/approve " + req["requestId"], "LOG_TAIL_SOURCE_UNAVAILABLE")
        x = "ab" * 16
        for line in ("/request now", "/approve", "/approve 0123", "/approve " + "g" * 32,
                     "/stop now", "/bogus", "", "/Request", "/open", "/approve %s extra" % x,
                     "/cursor-send %s %s1 1 1" % (x, "0" * 28), "/cursor-send %s 1 1 2" % x,
                     "/whiteboard-line %s 0 0 65536 0" % x, "/whiteboard-line %s 0 0 1" % x,
                     "/document-insert %s 4294967295 0 text" % x,
                     "/document-insert %s 0  0 text" % x,
                     "/document-delete %s 0 0 4294967296" % x,
                     "/annotation-begin %s %s 1 1 0 1" % (x, x),
                     "/annotation-clear %s extra" % x, "/annotation-request %s 0" % x,
                     "/annotation-request %s 12345678901" % x,
                     "/bundle-prepare 0", "/bundle-prepare 16", "/bundle-prepare x"):
            rejected(j, line, "SHARE_ARGUMENTS_INVALID")
        # A rest of 32 bytes passes the parse and reaches the session.
        rejected(j, "/cursor-send %s %s1 1 1" % (x, "0" * 27), "V2_SESSION_STATE_INVALID")
        raw, prepared = command(j, "/bundle-prepare 15", "v2-bundle-prepared")
        check(prepared.get("sectionMask") == 15 and prepared.get("pendingApproval") is True and
              isinstance(prepared.get("documentLength"), int) and
              isinstance(prepared.get("chunkCount"), int), "prepared line %r" % raw)
        check(raw == canon({"action": "bundle-prepare", "chunkCount": prepared["chunkCount"],
                            "documentLength": prepared["documentLength"],
                            "kind": "v2-bundle-prepared", "pendingApproval": True,
                            "sectionMask": 15, "subject": "15"}), "prepared line %r" % raw)
        j.send("/bundle-cancel\n")
        raw, _ = j.json_line("v2-bundle-canceled")
        check(raw == canon({"kind": "v2-bundle-canceled"}), "cancel line %r" % raw)
        rejected(j, "/approve " + "0" * 32, "V2_SESSION_STATE_INVALID")
        rejected(j, "/open " + "0" * 32, "V2_SESSION_STATE_INVALID")
        gid = message_grant(j, i)
        sid = open_stream(j, "/open " + gid, "v2-stream-open", gid)
        rejected(j, "/send " + sid, "SHARE_ARGUMENTS_INVALID")
        rejected(j, "/send %s %s" % (sid, "x" * 4097), "V2_MESSAGE_RECORD_INVALID")
        rejected(i, "/send %s text" % ("2" * 32), "V2_SESSION_STATE_INVALID")
        rejected(i, "/revoke " + "1" * 32, "V2_SESSION_STATE_INVALID")
        top = "y" * 4096
        command(j, "/send %s %s" % (sid, top), "v2-sent")
        raw, _ = i.json_line("v2-message")
        check(raw == canon({"kind": "v2-message", "streamId": sid, "text": top}),
              "4096-byte message %r" % raw[:80])
        # This direction's share of the 16384-byte grant is 8192 bytes: a
        # second record of 4096 bytes of text no longer fits.
        rejected(j, "/send %s %s" % (sid, top), "V2_GRANT_BYTE_BUDGET")
        # A denied request is forgotten: approving it afterwards fails.
        _, req = command(i, "/request", "v2-requested")
        rid = req["requestId"]
        j.json_line("v2-approval-required", lambda o: o.get("requestId") == rid)
        raw, _ = command(j, "/deny " + rid, "v2-denied")
        check(raw == canon({"action": "deny", "kind": "v2-denied", "subject": rid}),
              "deny line %r" % raw)
        rejected(j, "/approve " + rid, "V2_SESSION_STATE_INVALID")
        # Revoking a grant this side issued; the peer's stream under it ends.
        raw, _ = command(i, "/revoke " + gid.upper(), "v2-revoked")
        check(raw == canon({"action": "revoke", "kind": "v2-revoked", "subject": gid.upper()}),
              "revoke line %r" % raw)
        rejected(i, "/revoke " + gid, "V2_SESSION_STATE_INVALID")
        # The revocation reaches the peer a moment later, and the peer is
        # told nothing of it: its sends still in that moment go out (the
        # initiator ends the stream on them), and then are refused.
        for _ in range(100):
            raw, answer = command(j, "/send %s after revoke" % sid,
                                  ("v2-command-rejected", "v2-sent"))
            if answer["kind"] == "v2-command-rejected":
                break
            time.sleep(0.05)
        check(answer["kind"] == "v2-command-rejected" and
              answer["reason"] == "V2_SESSION_STATE_INVALID", "send after revoke %r" % raw)
        # "/stop" with blanks around it (lines are trimmed) ends the console at
        # once, also while a command runs.
        j.send("/request\n  /stop  \n")
        expect_exit(j, 0, stderr="")
        expect_peer_ended(i)
    finally:
        pair.kill()


HEALTH_FIELDS = ["osFamily", "architecture", "logicalCpuCount", "memoryTotalMiB",
                 "memoryAvailableMiB", "uptimeMinutes"]


def suite_health():
    """Device health: request, exact preview, approve, open, collect, state."""
    pair = Pair()
    try:
        i, j = pair.initiator, pair.joiner
        raw, req = command(j, "/health-request", "v2-health-requested")
        rid = req["requestId"]
        check(raw == canon({"action": "health-request", "kind": "v2-health-requested",
                            "requestId": rid}), "health request line %r" % raw)
        raw, pending = i.json_line("v2-approval-required", lambda o: o.get("requestId") == rid)
        want = {
            "kind": "v2-approval-required", "requestId": rid, "featureId": 1281,
            "feature": "device.health.read.v1", "resource": "diagnostic.health-allowlist.v1",
            "fields": HEALTH_FIELDS, "source": "fixed local operating-system collector",
            "collection": "explicit local /health-collect command on an approved active stream",
            "pathsOrCommandsAccepted": False, "memoryBucketMiB": 256, "producerDirection": 1,
            "durationMs": 60000, "maxStreams": 1, "maxEncryptedRecordBytes": 65536,
            "direction1Bytes": 32768, "direction2Bytes": 32768,
        }
        for key, value in want.items():
            check(pending.get(key) == value, "health preview %s = %r, want %r\n%s" % (
                key, pending.get(key), value, raw))
        numbers = ["healthGeneration", "fieldSet", "minimumIntervalMs", "maximumSnapshots"]
        for key in numbers:
            check(isinstance(pending.get(key), int), "health preview %s = %r" % (key,
                                                                                 pending.get(key)))
        check(HEX32.match(pending.get("healthId", "")), "healthId %r" % pending.get("healthId"))
        check(set(pending) == set(want) | set(numbers) | {"healthId"},
              "health preview members %r" % sorted(pending))
        check(raw == canon(pending), "health preview not canonical %r" % raw)
        _, approved = command(i, "/approve " + rid.upper(), "v2-approved")
        gid = approved["grantId"]
        raw, _ = j.json_line("v2-grant-received", lambda o: o.get("grantId") == gid)
        check(raw == canon({"featureId": 1281, "grantId": gid, "kind": "v2-grant-received"}),
              "health grant line %r" % raw)
        sid = open_stream(j, "/health-open " + gid, "v2-health-open", gid)
        raw, _ = i.json_line("v2-health-ready")
        check(raw == canon({"collection": "local /health-collect action required",
                            "kind": "v2-health-ready", "streamId": sid}), "ready line %r" % raw)
        raw, _ = command(i, "/health-collect " + sid.upper(), "v2-health-sent")
        check(raw == canon({"action": "health-collect", "kind": "v2-health-sent",
                            "streamId": sid, "subject": sid.upper()}), "sent line %r" % raw)
        raw, state = j.json_line("v2-health-state")
        members = ["kind", "streamId", "revision", "status", "reasonCode"] + HEALTH_FIELDS
        check(sorted(state) == sorted(members), "health state members %r" % raw)
        check(state["streamId"] == sid and state["revision"] == 1, "health state %r" % raw)
        check(all(isinstance(state[k], int) for k in members[2:]), "health numbers %r" % raw)
        if state["reasonCode"] == 0:
            check(state["logicalCpuCount"] >= 1 and state["memoryTotalMiB"] >= 1,
                  "health values %r" % raw)
        check(raw == canon(state), "health state not canonical %r" % raw)
        # A second collection inside the descriptor's interval is refused.
        if pending["minimumIntervalMs"] >= 1000:
            rejected(i, "/health-collect " + sid, "DEVICE_HEALTH_INTERVAL_NOT_ELAPSED")
        i.send("/stop\n")
        expect_exit(i, 0, stderr="")
        expect_peer_ended(j)
    finally:
        pair.kill()


DIAGNOSTICS = {
    "network": {
        "featureId": 1282, "budget": 524288, "id": "diagnosticsId",
        "numbers": ["diagnosticsGeneration", "operationSet", "minimumIntervalMs",
                    "maximumSnapshots"],
        "preview": {
            "feature": "network.diagnostics.read.v1",
            "resource": "diagnostic.current-session-path.v1",
            "fields": ["connectionState", "pathStatus", "localCandidateType",
                       "remoteCandidateType", "transportProtocol", "iceGeneration",
                       "restartAttempts"],
            "source": "already-owned current Kestry peer state; no active probes or target input",
            "collection": "explicit local /network-collect command on an approved active stream",
        },
        "state": ["connectionState", "pathStatus", "localCandidateType", "remoteCandidateType",
                  "transportProtocol", "iceGeneration", "restartAttempts"],
    },
    "service": {
        "featureId": 1284, "budget": 262144, "id": "statusId",
        "numbers": ["statusGeneration", "serviceIdentifier", "fieldSet", "minimumIntervalMs",
                    "maximumSnapshots", "maximumSealedBytes"],
        "preview": {
            "feature": "service.status.read.v1",
            "resource": "diagnostic.service-status-allowlist.v1",
            "fields": ["lifecycle", "startupMode", "health", "restartCount"],
            "source": "fixed local Kestry service; read-only status and configuration query",
            "collection": "explicit local /service-collect command on an approved active stream",
            "restartCountScope": "bounded source projection; zero does not prove no previous "
                                 "restarts",
            "serviceManagementAllowed": False,
        },
        "state": ["lifecycle", "startupMode", "health", "restartCount"],
    },
}


def diagnostics_flow(i, j, name):
    """j asks for i's `name` diagnostics; i approves, j opens, i collects and
    j prints the state. Checks every line exactly."""
    d = DIAGNOSTICS[name]
    raw, req = command(j, "/%s-request" % name, "v2-%s-requested" % name)
    rid = req["requestId"]
    check(raw == canon({"action": "%s-request" % name, "kind": "v2-%s-requested" % name,
                        "requestId": rid}), "request line %r" % raw)
    raw, pending = i.json_line("v2-approval-required", lambda o: o.get("requestId") == rid)
    want = dict(d["preview"], kind="v2-approval-required", requestId=rid,
                featureId=d["featureId"], pathsOrCommandsAccepted=False, producerDirection=1,
                durationMs=300000, maxStreams=1, maxEncryptedRecordBytes=d["budget"],
                direction1Bytes=d["budget"] // 2, direction2Bytes=d["budget"] // 2)
    for key, value in want.items():
        check(pending.get(key) == value, "%s preview %s = %r, want %r\n%s" % (
            name, key, pending.get(key), value, raw))
    for key in d["numbers"]:
        check(isinstance(pending.get(key), int), "%s preview %s in %r" % (name, key, raw))
    check(HEX32.match(pending.get(d["id"], "")), "%s in %r" % (d["id"], raw))
    check(set(pending) == set(want) | set(d["numbers"]) | {d["id"]},
          "%s preview members %r" % (name, sorted(pending)))
    check(raw == canon(pending), "%s preview not canonical %r" % (name, raw))
    _, approved = command(i, "/approve " + rid, "v2-approved")
    gid = approved["grantId"]
    raw, _ = j.json_line("v2-grant-received", lambda o: o.get("grantId") == gid)
    check(raw == canon({"featureId": d["featureId"], "grantId": gid,
                        "kind": "v2-grant-received"}), "grant line %r" % raw)
    sid = open_stream(j, "/%s-open %s" % (name, gid), "v2-%s-open" % name, gid)
    raw, _ = i.json_line("v2-%s-ready" % name)
    check(raw == canon({"collection": "local /%s-collect action required" % name,
                        "kind": "v2-%s-ready" % name, "streamId": sid}), "ready line %r" % raw)
    raw, _ = command(i, "/%s-collect %s" % (name, sid), "v2-%s-sent" % name)
    check(raw == canon({"action": "%s-collect" % name, "kind": "v2-%s-sent" % name,
                        "streamId": sid, "subject": sid}), "sent line %r" % raw)
    raw, state = j.json_line("v2-%s-state" % name)
    members = ["kind", "streamId", "revision", "status", "reasonCode"] + d["state"]
    check(sorted(state) == sorted(members), "%s state members %r" % (name, raw))
    check(state["streamId"] == sid and state["revision"] == 1, "%s state %r" % (name, raw))
    check(all(isinstance(state[k], int) for k in members[2:]), "%s numbers %r" % (name, raw))
    check(raw == canon(state), "%s state not canonical %r" % (name, raw))
    return state


def suite_diagnostics():
    """Network diagnostics and service status, each end to end."""
    pair = Pair()
    try:
        i, j = pair.initiator, pair.joiner
        # The path of this very session: direct, host candidates on both
        # ends, no restart.
        state = diagnostics_flow(i, j, "network")
        want = {"status": 1, "reasonCode": 0, "connectionState": 5, "pathStatus": 1,
                "localCandidateType": 1, "remoteCandidateType": 1, "transportProtocol": 0,
                "restartAttempts": 0}
        check(all(state[k] == v for k, v in want.items()),
              "network state %r, want %r" % (state, want))
        diagnostics_flow(i, j, "service")
        i.send("/stop\n")
        expect_exit(i, 0, stderr="")
        expect_peer_ended(j)
    finally:
        pair.kill()


def collab_grant(i, j, request_line, request_kind, feature_id, preview):
    """j requests a collaboration feature; the preview on i holds `preview`;
    i approves; returns (grant id, approval line object)."""
    raw, req = command(j, request_line, request_kind)
    rid = req["requestId"]
    check(raw == canon({"action": request_line.split(" ")[0][1:], "kind": request_kind,
                        "requestId": rid} | ({"subject": request_line.split(" ")[1]}
                                             if " " in request_line else {})),
          "request line %r" % raw)
    raw, pending = i.json_line("v2-approval-required", lambda o: o.get("requestId") == rid)
    want = dict(preview, kind="v2-approval-required", requestId=rid, featureId=feature_id,
                durationMs=60000, maxStreams=1, maxEncryptedRecordBytes=65536,
                direction1Bytes=32768, direction2Bytes=32768)
    for key, value in want.items():
        check(pending.get(key) == value, "preview %s = %r, want %r\n%s" % (
            key, pending.get(key), value, raw))
    check(raw == canon(pending), "preview not canonical %r" % raw)
    _, approved = command(i, "/approve " + rid, "v2-approved")
    gid = approved["grantId"]
    raw, _ = j.json_line("v2-grant-received", lambda o: o.get("grantId") == gid)
    check(raw == canon({"featureId": feature_id, "grantId": gid, "kind": "v2-grant-received"}),
          "grant line %r" % raw)
    return gid, pending


def suite_collab():
    """Shared document, whiteboard, annotation and shared cursor: request,
    exact preview, approve, open, one edit, the peer's state line."""
    pair = Pair()
    try:
        i, j = pair.initiator, pair.joiner
        # Document: the requester writes.
        gid, pending = collab_grant(i, j, "/document-request", "v2-document-requested", 1540, {
            "feature": "collab.document.v1", "resource": "collab.document-object.v1",
            "writerDirection": 2})
        check(HEX32.match(pending.get("documentId", "")) and
              isinstance(pending.get("documentGeneration"), int) and
              isinstance(pending.get("snapshotInterval"), int), "document preview %r" % pending)
        sid = open_stream(j, "/document-open " + gid, "v2-document-open", gid)
        raw, _ = command(j, "/document-insert %s 0 0 hello <world> & more" % sid,
                         "v2-document-sent")
        check(raw == canon({"action": "document-insert", "kind": "v2-document-sent",
                            "subject": sid}), "document sent %r" % raw)
        raw, state = i.json_line("v2-document-state")
        check(state.get("streamId") == sid and state.get("text") == "hello <world> & more" and
              state.get("documentVersion") == 1 and isinstance(state.get("nextRevision"), int)
              and sorted(state) == ["documentVersion", "kind", "nextRevision", "streamId", "text"],
              "document state %r" % raw)
        check(raw == canon(state), "document state not canonical %r" % raw)
        command(j, "/document-delete %s 1 0 6" % sid, "v2-document-sent")
        raw, state = i.json_line("v2-document-state")
        check(state.get("text") == "<world> & more" and state.get("documentVersion") == 2,
              "document state after delete %r" % raw)
        # An edit on a stale base version is refused by the document protocol.
        raw, refused = command(j, "/document-insert %s 0 0 stale" % sid, "v2-command-rejected")
        check(refused["reason"].startswith("DOCUMENT_"), "stale edit %r" % raw)

        # Whiteboard: one line.
        gid, pending = collab_grant(i, j, "/whiteboard-request", "v2-whiteboard-requested",
                                    1539, {"feature": "collab.whiteboard.v1",
                                           "resource": "collab.whiteboard-object.v1",
                                           "writerDirection": 2})
        sid = open_stream(j, "/whiteboard-open " + gid, "v2-whiteboard-open", gid)
        command(j, "/whiteboard-line %s 1 2 300 65535" % sid, "v2-whiteboard-sent")
        raw, state = i.json_line("v2-whiteboard-state")
        strokes = state.get("strokes")
        check(state.get("streamId") == sid and state.get("totalPoints") == 2 and
              isinstance(strokes, list) and len(strokes) == 1, "whiteboard state %r" % raw)
        stroke = strokes[0]
        check(sorted(stroke) == ["ObjectID", "Points", "RGBA", "Version", "Width"] and
              stroke["RGBA"] == 0x222222FF and stroke["Width"] == 256 and
              stroke["Version"] == 1 and
              stroke["Points"] == [{"X": 1, "Y": 2}, {"X": 300, "Y": 65535}] and
              len(base64.b64decode(stroke["ObjectID"])) == 16, "whiteboard stroke %r" % raw)
        # Nested records keep their own member order; the line's members are sorted.
        check(raw == ('{"kind":"v2-whiteboard-state","nextRevision":%d,"streamId":"%s",'
                      '"strokes":[{"ObjectID":"%s","Version":1,"RGBA":572662527,"Width":256,'
                      '"Points":[{"X":1,"Y":2},{"X":300,"Y":65535}]}],"totalPoints":2}' % (
                          state["nextRevision"], sid, stroke["ObjectID"])),
              "whiteboard line %r" % raw)
        command(j, "/whiteboard-clear " + sid, "v2-whiteboard-sent")
        raw, state = i.json_line("v2-whiteboard-state")
        check(state.get("strokes") == [] and state.get("totalPoints") == 0,
              "whiteboard after clear %r" % raw)

        # Annotation of a surface named by the requester.
        surface = os.urandom(16).hex()
        gid, pending = collab_grant(i, j, "/annotation-request %s 7" % surface.upper(),
                                    "v2-annotation-requested", 1537, {
                                        "feature": "collab.annotation.v1",
                                        "resource": "collab.annotation-surface-generation.v1",
                                        "surfaceId": surface, "surfaceGeneration": 7,
                                        "directions": "both", "osPointerInput": False})
        sid = open_stream(j, "/annotation-open " + gid, "v2-annotation-open", gid)
        stroke_id = os.urandom(16).hex()
        for line in ("/annotation-begin %s %s 10 20 3 4278190335" % (sid, stroke_id),
                     "/annotation-append %s %s 11 21" % (sid, stroke_id),
                     "/annotation-end %s %s" % (sid, stroke_id)):
            command(j, line, "v2-annotation-sent")
        for _ in range(3):
            raw, state = i.json_line("v2-annotation-state")
        check(state.get("streamId") == sid and state.get("totalPoints") == 2 and
              state.get("activeStrokes") == 0 and state.get("completedStrokes") == 1 and
              isinstance(state.get("nextSequence"), int), "annotation state %r" % raw)

        # Shared cursor on a datagram lane.
        gid, pending = collab_grant(i, j, "/cursor-request", "v2-cursor-requested", 1538, {
            "feature": "collab.shared-cursor.v1",
            "resource": "collab.cursor-surface-generation.v1", "surfaceGeneration": 1,
            "directions": "both", "osPointerInput": False, "idleTimeoutMs": 15000})
        raw, opened = command(j, "/cursor-open " + gid, "v2-cursor-open")
        lane = opened.get("laneId", "")
        check(HEX32.match(lane) and raw == canon({"action": "cursor-open", "kind": "v2-cursor-open",
                                                  "laneId": lane, "subject": gid}),
              "cursor open %r" % raw)
        raw, sent = command(j, "/cursor-send %s 100 200 1" % lane.upper(),
                            ("v2-cursor-sent", "v2-cursor-dropped-backpressure"))
        check(sent.get("laneId") == lane.upper(), "cursor sent %r" % raw)
        if sent["kind"] == "v2-cursor-sent":
            raw, state = i.json_line("v2-cursor-state")
            check(state == {"kind": "v2-cursor-state", "laneId": lane,
                            "surfaceId": pending["surfaceId"], "surfaceGeneration": 1,
                            "sequence": state.get("sequence"), "x": 100, "y": 200,
                            "visibility": 1} and isinstance(state.get("sequence"), int),
                  "cursor state %r" % raw)
        i.send("/stop\n")
        expect_exit(i, 0, stderr="")
        expect_peer_ended(j)
    finally:
        pair.kill()


def suite_bundle():
    """A diagnostic bundle: prepared and offered by the joiner, approved and
    received by the initiator."""
    pair = Pair()
    try:
        i, j = pair.initiator, pair.joiner
        rejected(j, "/bundle-request", "V2_SESSION_STATE_INVALID")  # nothing prepared
        _, prepared = command(j, "/bundle-prepare 15", "v2-bundle-prepared")
        raw, req = command(j, "/bundle-request", "v2-bundle-requested")
        rid = req["requestId"]
        check(raw == canon({"action": "bundle-request", "kind": "v2-bundle-requested",
                            "requestId": rid}), "bundle request %r" % raw)
        raw, pending = i.json_line("v2-approval-required", lambda o: o.get("requestId") == rid)
        want = {
            "kind": "v2-approval-required", "requestId": rid, "featureId": 1285,
            "feature": "diagnostic.bundle.v1", "resource": "diagnostic.bundle-inventory.v1",
            "producerDirection": 2, "sectionMask": 15,
            "documentLength": prepared["documentLength"], "chunkCount": prepared["chunkCount"],
            "pathsOrCommandsAccepted": False, "sourceCollectionAllowed": False,
            "outputPersistenceAllowed": False,
            "selection": "already separately authorized local source results only",
            "durationMs": 300000, "maxStreams": 1,
        }
        for key, value in want.items():
            check(pending.get(key) == value, "bundle preview %s = %r, want %r\n%s" % (
                key, pending.get(key), value, raw))
        numbers = ["chunkBytes", "maximumSealedBytes", "maxEncryptedRecordBytes",
                   "direction1Bytes", "direction2Bytes"]
        for key in numbers:
            check(isinstance(pending.get(key), int), "bundle preview %s in %r" % (key, raw))
        check(set(pending) == set(want) | set(numbers), "bundle preview members %r" %
              sorted(pending))
        check(raw == canon(pending), "bundle preview not canonical %r" % raw)
        _, approved = command(i, "/approve " + rid, "v2-approved")
        gid = approved["grantId"]
        j.json_line("v2-grant-received", lambda o: o.get("grantId") == gid)
        sid = open_stream(j, "/bundle-open " + gid, "v2-bundle-open", gid)
        raw, sent = command(j, "/bundle-send " + sid, "v2-bundle-send", timeout=TIMEOUT)
        check(raw == canon({"action": "bundle-send", "chunksSent": prepared["chunkCount"],
                            "complete": True, "delivery": "NOT_VERIFIED",
                            "kind": "v2-bundle-send", "subject": sid}), "bundle send %r" % raw)
        raw, got = i.json_line("v2-bundle-received")
        check(got.get("bytes") == prepared["documentLength"] and
              got.get("outputPersisted") is False and len(got.get("sections", [])) == 4,
              "bundle received %r" % raw)
        for section in got["sections"]:
            check(sorted(section) == ["itemCount", "payloadLength", "reason", "section", "status"],
                  "bundle section %r" % section)
        check(sorted(got) == ["bytes", "kind", "outputPersisted", "sections"] and
              raw == canon(got), "bundle line %r" % raw)
        i.send("/stop\n")
        expect_exit(i, 0, stderr="")
        expect_peer_ended(j)
    finally:
        pair.kill()


# The joiner's features raced against the initiator's revoke: (request line,
# request kind, open line, open kind, id member of the open line, command for
# the n-th try on the stream, kinds of a command that went out, reasons of a
# command that met a stream still in use).
RACED = [
    ("/request", "v2-requested", "/open", "v2-stream-open", "streamId",
     lambda sid, n: "/send %s raced %d" % (sid, n), ("v2-sent",), ()),
    ("/document-request", "v2-document-requested", "/document-open", "v2-document-open",
     "streamId", lambda sid, n: "/document-insert %s %d 0 x" % (sid, n),
     ("v2-document-sent",), ()),
    ("/whiteboard-request", "v2-whiteboard-requested", "/whiteboard-open",
     "v2-whiteboard-open", "streamId", lambda sid, n: "/whiteboard-line %s 1 2 3 %d" % (sid, n),
     ("v2-whiteboard-sent",), ()),
    ("/annotation-request %s 1" % ("ab" * 16), "v2-annotation-requested", "/annotation-open",
     "v2-annotation-open", "streamId",
     lambda sid, n: "/annotation-begin %s %032x 1 1 1 255" % (sid, n + 1),
     ("v2-annotation-sent",), ()),
    ("/cursor-request", "v2-cursor-requested", "/cursor-open", "v2-cursor-open", "laneId",
     lambda sid, n: "/cursor-send %s %d 1 1" % (sid, n),
     ("v2-cursor-sent", "v2-cursor-dropped-backpressure"), ()),
    ("/bundle-request", "v2-bundle-requested", "/bundle-open", "v2-bundle-open", "streamId",
     lambda sid, n: "/bundle-send " + sid, ("v2-bundle-send",),
     ("DIAGNOSTIC_BUNDLE_SENDER_COMPLETE",)),
]
REVOKE_RACE_ROUNDS = 4
GONE = "V2_SESSION_STATE_INVALID"


def suite_revoke_race():
    """Each joiner feature's command raced against the initiator's revoke of
    its grant, round after round: the command either went out before the
    revoke or is refused as a stream that is not there, always with the
    same code, and both consoles go on."""
    pair = Pair()
    try:
        i, j = pair.initiator, pair.joiner
        for round_no in range(REVOKE_RACE_ROUNDS):
            for (req_line, req_kind, open_word, open_kind, member, make, sent_kinds,
                 busy) in RACED:
                if open_word == "/bundle-open":
                    command(j, "/bundle-prepare 15", "v2-bundle-prepared")
                _, req = command(j, req_line, req_kind)
                rid = req["requestId"]
                i.json_line("v2-approval-required", lambda o: o.get("requestId") == rid)
                _, approved = command(i, "/approve " + rid, "v2-approved")
                gid = approved["grantId"]
                j.json_line("v2-grant-received", lambda o: o.get("grantId") == gid)
                _, opened = command(j, "%s %s" % (open_word, gid), open_kind)
                sid = opened[member]
                # Both lines leave at once, in turns one or the other first.
                lines = [(j, make(sid, 0) + "\n"), (i, "/revoke %s\n" % gid)]
                if round_no % 2:
                    lines.reverse()
                for proc, text in lines:
                    proc.send(text)
                raw, _ = i.json_line("v2-revoked")
                tries = 0
                while True:
                    raw, got = j.json_line(sent_kinds + ("v2-command-rejected",))
                    reason = got.get("reason")
                    where = "round %d %s try %d: %r" % (round_no, open_word, tries, raw)
                    if reason == GONE:
                        break
                    check(reason is None or reason in busy, where)
                    # It went out before the revoke reached the joiner: again,
                    # until the stream is seen gone.
                    tries += 1
                    check(tries < 50, where)
                    j.send(make(sid, tries) + "\n")
        # Both sessions are still there: one more message each way.
        for a, b in ((i, j), (j, i)):
            gid = message_grant(a, b)
            sid = open_stream(a, "/open " + gid, "v2-stream-open", gid)
            command(a, "/send %s still here" % sid, "v2-sent")
            raw, _ = b.json_line("v2-message", lambda o: o.get("text") == "still here")
        i.send("/stop\n")
        expect_exit(i, 0, stderr="")
        expect_peer_ended(j)
    finally:
        pair.kill()


LOG_LINE = ('{"schema":"kestry.diagnostic.safe-event/v1","severity":"WARN",'
            '"component":"TRANSPORT","event":"DEGRADED"}\n')


def suite_log():
    """Log tail with a local log source: the exact preview, an empty poll,
    then an appended safe event reaching the peer (the refusal without a
    source runs in Message, on a pair that has none)."""
    d = tempfile.mkdtemp(prefix="kestry-share-log-")
    pair = None
    try:
        log = os.path.join(d, "events.log")
        with open(log, "w") as f:
            f.write(LOG_LINE)  # already there: never sent
        pair = Pair(initiator_args=["--diagnostic-log", log])
        i, j = pair.initiator, pair.joiner
        raw, req = command(j, "/log-request", "v2-log-requested")
        rid = req["requestId"]
        check(raw == canon({"action": "log-request", "kind": "v2-log-requested",
                            "requestId": rid}), "log request line %r" % raw)
        raw, pending = i.json_line("v2-approval-required", lambda o: o.get("requestId") == rid)
        want = {
            "kind": "v2-approval-required", "requestId": rid, "featureId": 1283,
            "feature": "log.tail.v1", "resource": "diagnostic.structured-log-source.v1",
            "fields": ["severity", "component", "eventCode"], "markers": ["rotation", "redacted"],
            "source": "locally configured fixed Kestry runtime source; starts at end after "
                      "stream approval",
            "collection": "explicit local /log-poll command on an approved active stream",
            "pathsOrCommandsAccepted": False, "localSourceConfigured": True,
            "producerDirection": 1, "sourceIdentifier": 1, "durationMs": 300000,
            "maxStreams": 1, "maxEncryptedRecordBytes": 65536, "direction1Bytes": 32768,
            "direction2Bytes": 32768,
        }
        for key, value in want.items():
            check(pending.get(key) == value, "log preview %s = %r, want %r\n%s" % (
                key, pending.get(key), value, raw))
        numbers = ["tailGeneration", "fieldSet", "minimumIntervalMs", "maximumEvents",
                   "maximumSealedBytes"]
        for key in numbers:
            check(isinstance(pending.get(key), int), "log preview %s in %r" % (key, raw))
        check(HEX32.match(pending.get("tailId", "")), "tailId in %r" % raw)
        check(set(pending) == set(want) | set(numbers) | {"tailId"},
              "log preview members %r" % sorted(pending))
        check(raw == canon(pending), "log preview not canonical %r" % raw)
        _, approved = command(i, "/approve " + rid, "v2-approved")
        gid = approved["grantId"]
        raw, _ = j.json_line("v2-grant-received", lambda o: o.get("grantId") == gid)
        check(raw == canon({"featureId": 1283, "grantId": gid, "kind": "v2-grant-received"}),
              "log grant line %r" % raw)
        sid = open_stream(j, "/log-open " + gid, "v2-log-open", gid)
        raw, _ = i.json_line("v2-log-ready")
        check(raw == canon({"collection": "local /log-poll action required",
                            "kind": "v2-log-ready", "streamId": sid}), "ready line %r" % raw)
        raw, _ = command(i, "/log-poll " + sid, "v2-log-no-frame")
        check(raw == canon({"action": "log-poll", "delivery": "NOT_VERIFIED",
                            "kind": "v2-log-no-frame", "streamId": sid, "subject": sid}),
              "empty poll %r" % raw)
        with open(log, "a") as f:
            f.write(LOG_LINE)
        # The next poll may fall inside the descriptor's interval and send
        # nothing; the event goes out on a later one.
        deadline = time.monotonic() + TIMEOUT
        while True:
            raw, polled = command(i, "/log-poll " + sid.upper(),
                                  ("v2-log-sent", "v2-log-no-frame"))
            if polled["kind"] == "v2-log-sent":
                break
            check(polled["kind"] == "v2-log-no-frame" and time.monotonic() < deadline,
                  "poll %r" % raw)
            time.sleep(0.1)
        check(raw == canon({"action": "log-poll", "delivery": "NOT_VERIFIED",
                            "kind": "v2-log-sent", "streamId": sid, "subject": sid.upper()}),
              "sent poll %r" % raw)
        raw, event = j.json_line("v2-log-event")
        members = ["kind", "streamId", "tailId", "tailGeneration", "sourceGeneration", "sequence",
                   "eventKind", "severity", "component", "eventCode", "discardedCount"]
        check(sorted(event) == sorted(members), "log event members %r" % raw)
        check(event["streamId"] == sid and event["tailId"] == pending["tailId"] and
              event["tailGeneration"] == pending["tailGeneration"] and event["sequence"] == 1 and
              event["severity"] == 2 and event["component"] == 2 and event["eventCode"] == 6 and
              event["discardedCount"] == 0, "log event %r" % raw)
        check(raw == canon(event), "log event not canonical %r" % raw)
        i.send("/stop\n")
        expect_exit(i, 0, stderr="")
        expect_peer_ended(j)
    finally:
        if pair:
            pair.kill()
        shutil.rmtree(d, ignore_errors=True)


def suite_joiner_expiry():
    """A link whose expiry comes before the end of its lifetime: the joiner's
    share ends at that expiry, with success, and its peer then ends with
    success too, saying the peer ended."""
    i, link = start_initiator()
    j = None
    try:
        address, _, secret, raw = split_link(link)
        record = json.loads(raw)
        # The expiry is set once the joiner is up: its start alone can take
        # seconds on a loaded machine, and the pair must connect before it.
        j = Proc(["share", "join", "--v2"])
        j.wait_for("^" + re.escape(JOIN_PROMPT) + "$")
        record["expiresAtUnixMs"] = now_ms() + 8000
        body = json.dumps(record, separators=(",", ":")).encode()
        j.send("%s#x6.v2.%s.%s\n" % (address, secret, b64url(body)))
        j.wait_for(r"Allow connection\? \[y/N\]: $")
        check(j.stdout() == joiner_preview(record["expiresAtUnixMs"]),
              "joiner preview %r" % j.stdout())
        j.send("y\n")
        i.send(j.wait_for(ANSWER_RX).group(1) + "\n")
        i.wait_for(CONNECTED_RX)
        j.json_line("v2-ready")
        i.json_line("v2-ready")
        expect_exit(j, 0, stderr="", timeout=TIMEOUT)
        check(now_ms() >= record["expiresAtUnixMs"] - 100, "the joiner ended before its expiry")
        expect_peer_ended(i)
    finally:
        i.kill()
        if j:
            j.kill()


def suite_busy():
    """Lines typed before the console is ready run after the ready line; two
    commands in one write: the second is refused with V2_COMMAND_BUSY and
    never runs; end of input ends the console with 0."""
    pair = Pair(joiner_consent="y\n/health-request\n", answer_suffix="/request\n")
    try:
        i, j = pair.initiator, pair.joiner
        for side, kind in ((j, "v2-health-requested"), (i, "v2-requested")):
            side.json_line(kind)
            kinds = [o.get("kind") for o in side.json_lines()]
            check(kinds.index("v2-ready") < kinds.index(kind), "order %r" % kinds)
        i.json_line("v2-approval-required", lambda o: o.get("featureId") == 1281)
        j.json_line("v2-approval-required", lambda o: o.get("featureId") == 1)
        gid = message_grant(j, i)
        # Opening waits for the peer to accept the stream, so the second line
        # is read while the first command still runs.
        j.send("/open %s\n/request\n" % gid)
        raw, _ = j.json_line("v2-command-rejected")
        check(raw == canon({"kind": "v2-command-rejected", "reason": "V2_COMMAND_BUSY"}),
              "busy line %r" % raw)
        sid = j.json_line("v2-stream-open")[1]["streamId"]
        # The refused request never reached the peer: the next one is the
        # only new approval line there.
        _, req = command(j, "/request", "v2-requested")
        i.json_line("v2-approval-required", lambda o: o.get("requestId") == req["requestId"])
        requested = [o for o in j.json_lines() if o.get("kind") == "v2-requested"]
        pending = [o for o in i.json_lines() if o.get("kind") == "v2-approval-required"
                   and o.get("featureId") == 1]
        check(len(requested) == 2 and len(pending) == 2,
              "requests %r, approval lines %r" % (requested, pending))
        # The stream still works after the refusal.
        command(j, "/send %s after busy" % sid, "v2-sent")
        raw, _ = i.json_line("v2-message")
        check(raw == canon({"kind": "v2-message", "streamId": sid, "text": "after busy"}),
              "message line %r" % raw)
        j.close_input()
        expect_exit(j, 0, stderr="")
        expect_peer_ended(i)
    finally:
        pair.kill()


def suite_interrupt():
    """SIGINT: 4 before the session runs (consent, answer prompt), 0 in the
    running console."""
    p = Proc(["share", "--v2"])
    try:
        p.wait_for(r"\[y/N\]: " + re.escape(NOTE) + "$")
        p.interrupt()
        expect_exit(p, 4, stderr="KESTRY_SHARE_ENDED: context canceled\n")
    finally:
        p.kill()
    p, _ = start_initiator()
    try:
        p.interrupt()
        expect_exit(p, 4, stderr="KESTRY_SHARE_ENDED: context canceled\n")
    finally:
        p.kill()
    pair = Pair()
    try:
        pair.initiator.interrupt()
        expect_exit(pair.initiator, 0, stderr="")
        expect_peer_ended(pair.joiner)
    finally:
        pair.kill()
    pair = Pair()
    try:
        pair.joiner.interrupt()
        expect_exit(pair.joiner, 0, stderr="")
        expect_peer_ended(pair.initiator)
    finally:
        pair.kill()


def suite_peer_end():
    """The peer's /stop is its orderly end: the other console says the peer
    ended and exits 0, whichever side stops. A peer that is killed is a lost
    transport: the other side fails as before, with no such line."""
    for stopper in ("joiner", "initiator"):
        pair = Pair()
        try:
            stops = getattr(pair, stopper)
            stays = pair.initiator if stopper == "joiner" else pair.joiner
            stops.send("/stop\n")
            expect_exit(stops, 0, stderr="")
            check(PEER_ENDED not in stops.lines(), "the side that stopped says the peer ended")
            expect_peer_ended(stays)
        finally:
            pair.kill()
    pair = Pair()
    try:
        pair.initiator.p.send_signal(signal.SIGKILL)
        pair.initiator.wait()
        # The loss is found by ICE (10 s without an answer).
        expect_exit(pair.joiner, 1, stderr_prefix="KESTRY_SHARE_FAILED: ", timeout=60)
        check(PEER_ENDED not in pair.joiner.lines(), "a killed peer reported as ended in order")
    finally:
        pair.kill()


def suite_prompts():
    """The pasted texts at a person's pace: an Enter pressed before each
    paste (the answer prompt comes again; the joiner's prompt has no short
    form and simply waits), blanks around the texts, then both consoles run.
    A text of the other kind is named after the code."""
    pause = 2
    i, link = start_initiator()
    j = None
    try:
        j = Proc(["share", "join", "--v2"])
        j.wait_for("^" + re.escape(JOIN_PROMPT) + "$")
        time.sleep(pause)
        j.send("\n")
        time.sleep(pause)
        check(j.p.poll() is None and j.stdout() == JOIN_PROMPT,
              "joiner after a blank line %r" % j.stdout())
        j.send("  " + link + " \t\n")
        j.wait_for(r"Allow connection\? \[y/N\]: $")
        j.send("y\n")
        answer = j.wait_for(ANSWER_RX).group(1)
        time.sleep(pause)
        i.send("\n")
        i.wait_for(r"\nanswer> answer> $")
        time.sleep(pause)
        i.send("\t" + answer + "  \n")
        i.wait_for(r"answer> answer> Connected: Direct \(host/host\)")
        for side in (i, j):
            raw, _ = side.json_line("v2-ready")
            check(raw == canon(READY), "ready line %r" % raw)
        i.send("/stop\n")
        expect_exit(i, 0, stderr="")
        expect_peer_ended(j)
    finally:
        i.kill()
        if j:
            j.kill()

    i, link = start_initiator()
    j = None
    try:
        j = Proc(["share", "join", "--v2"])
        j.wait_for("^" + re.escape(JOIN_PROMPT) + "$")
        time.sleep(pause)
        j.send("\nkestry-answer-v1.AAAA\n")
        expect_exit(j, 1, stderr="KESTRY_SHARE_FAILED: SHARE_V2_INVITATION_INVALID: this is an "
                    "answer token (kestry-answer-v1.); paste the invitation link that kestry "
                    "share --v2 printed\n")
        time.sleep(pause)
        i.send("\n" + link + "\n")
        expect_exit(i, 1, stderr="KESTRY_SHARE_FAILED: SHARE_ANSWER_INVALID: this is the "
                    "invitation link; paste the answer token (kestry-answer-v1.) that the other "
                    "side printed\n")
    finally:
        i.kill()
        if j:
            j.kill()


def suite_consent():
    """Consent through the process's own input: a yes form goes on, a refusal
    ends with 4 (the other forms, and the joiner's refusal, are in the cli
    unit's tables)."""
    p = Proc(["share", "--v2"])
    try:
        p.wait_for(r"\[y/N\]: " + re.escape(NOTE) + "$")
        p.send("  YeS \r\n")
        p.wait_for(INVITATION_RX)
        p.close_input()
        expect_exit(p, 1, stderr="KESTRY_SHARE_FAILED: SHARE_INPUT_CLOSED\n")
    finally:
        p.kill()
    p = Proc(["share"])
    try:
        p.wait_for(re.escape("[y/N]: ") + "$")
        check(p.stdout() == initiator_preview(False), "preview %r" % p.stdout())
        p.send("no\n")
        expect_exit(p, 4, stderr="KESTRY_SHARE_ENDED: SHARE_CONSENT_DENIED\n")
        check(p.stdout() == initiator_preview(False), "wrote after a refusal: %r" % p.stdout())
    finally:
        p.kill()


def suite_input():
    """End of the process's input before consent, on either side, and a line
    beyond 65536 bytes (each other step is in the cli unit's tables)."""
    p = Proc(["share", "--v2"])
    p.close_input()
    expect_exit(p, 1, stderr="KESTRY_SHARE_FAILED: SHARE_INPUT_CLOSED\n")
    check(p.stdout() == initiator_preview(True), "stdout %r" % p.stdout())
    j = Proc(["share", "join", "--v2"])
    j.close_input()
    expect_exit(j, 1, stderr="KESTRY_SHARE_FAILED: SHARE_INPUT_CLOSED\n")
    check(j.stdout() == JOIN_PROMPT, "stdout %r" % j.stdout())
    p = Proc(["share", "--v2"])
    p.send("y" * 70000 + "\n")
    expect_exit(p, 1, stderr="KESTRY_SHARE_FAILED: SHARE_INPUT_INVALID\n")


def suite_answer():
    """A real joiner's answer to another initiator ends this one with
    SHARE_ANSWER_INVALID; a refused link and an offer sealed under another
    secret end the joiner. The other tokens and links are in the cli unit's
    tables."""
    i1, link1 = start_initiator()
    i2, link2 = start_initiator()
    try:
        j = start_joiner(link2)
        answer = j.wait_for(ANSWER_RX).group(1)
        i1.send(answer + "\n")
        expect_exit(i1, 1, stderr="KESTRY_SHARE_FAILED: SHARE_ANSWER_INVALID\n")
        check("Connected:" not in i1.stdout(), "connected with a foreign answer")
        j.kill()
        i2.kill()
    finally:
        for p in (i1, i2):
            p.kill()
    # The joiner judges a link before it could reach its initiator, so the
    # ended initiator's link serves.
    address, _, secret, raw = split_link(link1)
    record = json.loads(raw)
    body = json.dumps(dict(record, durationMs=59999), separators=(",", ":")).encode()
    j = Proc(["share", "join", "--v2"])
    j.send("%s#x6.v2.%s.%s\n" % (address, secret, b64url(body)))
    expect_exit(j, 1, stderr="KESTRY_SHARE_FAILED: SHARE_V2_INVITATION_INVALID\n")
    check(j.stdout() == JOIN_PROMPT, "joiner wrote %r" % j.stdout())
    other = b64url(os.urandom(32))
    j = Proc(["share", "join", "--v2"])
    j.send(link1.replace(secret, other) + "\n")
    expect_exit(j, 1, stderr="KESTRY_SHARE_FAILED: SHARE_OFFER_INVALID\n")


def suite_arguments():
    """The words and the connect-page setting reach the command: a refused
    word (exit 2 with the usage text), accepted ones in the preview with the
    page from KESTRY_CONNECT_URL, a refused page, and the built-in page when
    nothing is set. Every other word and address is in the cli unit's
    tables."""
    p = Proc(["share", "--expires", "59s"])
    p.close_input()
    rc = p.wait()
    check(rc == 2, "exit %d" % rc)
    check(p.stdout() == "", "wrote %r" % p.stdout())
    err = p.stderr()
    check(err.startswith("KESTRY_SHARE_FAILED: SHARE_ARGUMENTS_INVALID\nKestry native "),
          "stderr %r" % err)
    check("\nUsage:\n" in err, "no usage text in %r" % err)
    url = "http://LOCALHOST:8080/connect"
    p = Proc(["share", "--expires", "5m", "--expires", "1m30s", "--allow", "message"],
             env=dict(ENV, KESTRY_CONNECT_URL=url))
    p.close_input()
    expect_exit(p, 1, stderr="KESTRY_SHARE_FAILED: SHARE_INPUT_CLOSED\n")
    check(p.stdout() == initiator_preview(False, "1m30s", url=url), "preview %r" % p.stdout())
    p = Proc(["share"], env=dict(ENV, KESTRY_CONNECT_URL="http://127.0.0.1:9/connect?x=1"))
    p.close_input()
    expect_exit(p, 1, stderr="KESTRY_SHARE_FAILED: SHARE_CONNECT_URL_INVALID\n")
    check(p.stdout() == "", "wrote %r" % p.stdout())
    env = dict(ENV)
    del env["KESTRY_CONNECT_URL"]
    p = Proc(["share"], env=env)
    p.close_input()
    expect_exit(p, 1, stderr="KESTRY_SHARE_FAILED: SHARE_INPUT_CLOSED\n")
    check(re.search(r"\nconnect page: https://[A-Za-z0-9.-]+/connect\n", p.stdout()),
          "default address %r" % p.stdout())


# ---- Line chat with the scripted peer ----

class Chat:
    """`kestry share` (line chat) and share_v1_peer as the browser's stand-in,
    brought up to the open payload channel."""

    def __init__(self):
        self.initiator = None
        self.peer = None
        try:
            self.initiator, self.link = start_initiator(v2=False)
            check(self.initiator.stdout().startswith(initiator_preview(False)),
                  "line-chat preview %r" % self.initiator.stdout())
            check_invitation(self.link, False, consent_ms=self.initiator.consent_window)
            self.peer = Proc(["joiner"], program=PEER)
            self.peer.send(self.link + "\n")
            token = self.peer.wait_line(lambda l: l.startswith("answer "), "the answer")[7:]
            self.initiator.send(token + "\n")
            m = self.initiator.wait_for(CONNECTED_RX)
            check(m.group(1, 2) == ("host", "host"), "candidate types %r" % (m.group(1, 2),))
            self.peer.wait_line(lambda l: l == "open", "the payload channel")
            self.mark = len(self.initiator.stdout())
        except BaseException:
            self.kill()
            raise

    def kill(self):
        for p in (self.initiator, self.peer):
            if p:
                p.kill()

    def peer_do(self, line):
        self.peer.send(line + "\n")
        reply = self.peer.wait_line(lambda l: l == "ok" or l.startswith("error "), "reply to " +
                                    line[:40])
        check(reply == "ok", "peer %r: %s" % (line[:60], reply))

    def peer_send(self, obj_or_text):
        text = obj_or_text if isinstance(obj_or_text, str) else json.dumps(obj_or_text)
        self.peer_do("send " + text)

    def received(self):
        """The next plaintext the peer received, as bytes."""
        line = self.peer.wait_line(lambda l: l.startswith("recv "), "a plaintext at the peer")
        return bytes.fromhex(line[5:])

    def ended(self, what):
        """The initiator ended the chat with "session-end". The peer must see
        it, or (see STRICT_END) at least nothing else before the channel
        closes."""
        line = self.peer.wait_line(lambda l: l.startswith("recv ") or l == "closed",
                                   "session-end or the channel's end")
        if line == "closed" and not STRICT_END:
            return
        check(line.startswith("recv ") and bytes.fromhex(line[5:]) == b'{"type":"session-end"}',
              "%s: the peer got %r instead of session-end" % (what, line[:200]))

    def after_connect(self):
        return self.initiator.stdout()[self.mark:]


def good_id():
    return b64url(os.urandom(16))


def check_sent_message(data, text):
    """A message the initiator sent: exact member order and escaping."""
    raw = data.decode()
    obj = json.loads(raw)
    check(list(obj) == ["type", "id", "text", "sentAt"], "message members %r" % raw)
    check(obj["type"] == "message" and obj["text"] == text, "message %r" % raw)
    check(ID22.match(obj["id"]) and len(unb64url(obj["id"])) == 16, "message id %r" % obj["id"])
    check(abs(obj["sentAt"] - now_ms()) < 60000, "sentAt %r" % obj["sentAt"])
    esc = json.dumps(text, ensure_ascii=False, separators=(",", ":"))
    esc = esc.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    check(raw == '{"type":"message","id":"%s","text":%s,"sentAt":%d}' % (obj["id"], esc,
                                                                          obj["sentAt"]),
          "message bytes %r" % raw)
    return obj


def suite_v1chat():
    """Messages both ways with acknowledgements; the peer's end."""
    c = Chat()
    try:
        i = c.initiator
        i.send("hello <b> & co\n")
        check_sent_message(c.received(), "hello <b> & co")
        mid = good_id()
        c.peer_send({"type": "message", "id": mid, "text": "hi <there> & \u00e9", "sentAt": 123})
        raw, _ = i.json_line("peer-message")
        check(raw == canon({"id": mid, "kind": "peer-message", "sentAt": 123,
                            "text": "hi <there> & \u00e9"}), "peer-message %r" % raw)
        check(c.received() == ('{"type":"message-delivered","id":"%s"}' % mid).encode(),
              "acknowledgement")
        # The same id twice: both printed, both acknowledged; no sentAt gives 0.
        for _ in range(2):
            c.peer_send({"type": "message", "id": mid, "text": "again"})
        for _ in range(2):
            raw, _ = i.json_line("peer-message")
            check(raw == canon({"id": mid, "kind": "peer-message", "sentAt": 0, "text": "again"}),
                  "repeated message %r" % raw)
            check(json.loads(c.received()) == {"type": "message-delivered", "id": mid}, "ack")
        c.peer_send({"type": "message-delivered", "id": mid})
        c.peer_send({"type": "session-end"})
        raw, _ = i.json_line("share-ended")
        check(raw == canon({"kind": "share-ended", "reason": "peer-ended"}), "end line %r" % raw)
        expect_exit(i, 0, stderr="")
        lines = [l for l in c.after_connect().split("\n") if l]
        check(len(lines) == 4, "initiator lines after connecting: %r" % lines)
    finally:
        c.kill()


def suite_v1drops():
    """Malformed peer plaintexts are dropped without a word and without an
    acknowledgement."""
    c = Chat()
    try:
        i = c.initiator
        base = {"type": "message", "id": good_id(), "text": "x", "sentAt": 1}
        id16 = b64url(os.urandom(16))
        drops = [
            dict(base, id=id16[:21]), dict(base, id=id16 + "A"),
            dict(base, id=id16[:21] + "B"),  # non-zero trailing bits
            dict(base, id=id16[:10] + "+" + id16[11:]),
            dict(base, text=""), dict(base, text="z" * 4001), dict(base, extra=1),
            dict(base, text=5), dict(base, type="unknown"), dict(base, sentAt="1"),
        ]
        for d in drops:
            c.peer_send(d)
        c.peer_send(json.dumps(base) + " {}")
        c.peer_send("not json")
        c.peer_send("[]")
        ok = good_id()
        c.peer_send({"type": "message", "id": ok, "text": "z" * 4000, "sentAt": 2})
        raw, _ = i.json_line("peer-message")
        check(json.loads(raw) == {"id": ok, "kind": "peer-message", "sentAt": 2,
                                  "text": "z" * 4000},
              "first printed line %r" % raw[:100])
        check(json.loads(c.received()) == {"type": "message-delivered", "id": ok},
              "the first acknowledgement is not the good message's")
        lines = [l for l in c.after_connect().split("\n") if l]
        check(len(lines) == 1, "initiator printed for dropped plaintexts: %r" % lines[:3])
        i.close_input()
        expect_exit(i, 0, stderr="")
        c.peer.wait_line(lambda l: l == "closed", "the channel's end")
        check(not [l for l in c.peer.lines() if l.startswith("recv ")][1:],
              "end of input sent something")
    finally:
        c.kill()


def suite_v1limits():
    """Local lines: 4000 bytes go, 4001 bytes or invalid UTF-8 are refused,
    and so is a text whose escaped JSON exceeds the channel's plaintext
    limit."""
    c = Chat()
    try:
        i = c.initiator
        i.send("a" * 4001 + "\n")
        raw, _ = i.json_line("local-message-rejected")
        check(raw == canon({"kind": "local-message-rejected", "reason": "MESSAGE_SIZE_INVALID"}),
              "rejected line %r" % raw)
        i.send(b"\xff\xfe bad\n")
        raw, _ = i.json_line("local-message-rejected")
        check(raw == canon({"kind": "local-message-rejected", "reason": "MESSAGE_SIZE_INVALID"}),
              "rejected line %r" % raw)
        i.send("\n")
        i.send("a" * 4000 + "\n")
        check_sent_message(c.received(), "a" * 4000)
        i.send("\u00e9" * 2000 + "\n")
        check_sent_message(c.received(), "\u00e9" * 2000)
        # 4000 bytes whose escaped JSON (every "<" is six bytes) exceeds the
        # channel's 12288-byte plaintext: refused like an overlong line, and
        # the chat goes on rather than ending with the channel's size error.
        i.send("<" * 4000 + "\n")
        raw, _ = i.json_line("local-message-rejected")
        check(raw == canon({"kind": "local-message-rejected", "reason": "MESSAGE_SIZE_INVALID"}),
              "rejected line %r" % raw)
        i.send("<" * 2000 + "\n")
        check_sent_message(c.received(), "<" * 2000)
        i.send("/stop\n")
        c.ended("/stop")
        expect_exit(i, 0, stderr="")
        lines = [l for l in c.after_connect().split("\n") if l]
        check(len(lines) == 3, "initiator lines %r" % lines)
    finally:
        c.kill()


def fill(c, total):
    """Peer plaintexts of junk (dropped but charged) adding up to `total`."""
    full, rest = divmod(total, 12288)
    if full:
        c.peer_do("fill %d 12288" % full)
    if rest:
        c.peer_do("fill 1 %d" % rest)


def suite_v1budget():
    """16 MiB in all: a message that fits exactly is printed, its
    acknowledgement no longer fits; one byte more is not printed."""
    for over in (0, 1):
        c = Chat()
        try:
            i = c.initiator
            mid = good_id()
            msg = json.dumps({"type": "message", "id": mid, "text": "last", "sentAt": 7},
                             separators=(",", ":"))
            fill(c, 16777216 - len(msg) + over)
            c.peer_send(msg)
            if not over:
                raw, _ = i.json_line("peer-message")
                check(raw == canon({"id": mid, "kind": "peer-message", "sentAt": 7,
                                    "text": "last"}),
                      "fitting message %r" % raw)
            raw, _ = i.json_line("share-ended")
            check(raw == canon({"kind": "share-ended", "reason": "byte-budget-exhausted"}),
                  "budget line %r" % raw)
            c.ended("the byte budget")
            expect_exit(i, 0, stderr="")
            lines = [l for l in c.after_connect().split("\n") if l]
            check(len(lines) == (1 if over else 2), "initiator lines %r" % lines)
        finally:
            c.kill()


def suite_v1stop():
    """/stop sends session-end and ends with 0; nothing is printed."""
    c = Chat()
    try:
        c.initiator.send("/stop\n")
        c.ended("/stop")
        expect_exit(c.initiator, 0, stderr="")
        check(c.after_connect() == "", "stop printed %r" % c.after_connect())
    finally:
        c.kill()


# ---- Browser ----

class PageServer:
    """The test connect page and its reporting endpoints on loopback."""

    def __init__(self):
        with open(os.path.join(HERE, "connect_page.html"), "rb") as f:
            page = f.read()
        self.events = queue.Queue()
        self.commands = queue.Queue()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _reply(self, body, ctype="application/json"):
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    pass  # the page went away

            def do_GET(self):
                if self.path.startswith("/connect"):
                    self._reply(page, "text/html; charset=utf-8")
                elif self.path == "/command":
                    try:
                        cmd = server.commands.get(timeout=2)
                    except queue.Empty:
                        cmd = {"op": "none"}
                    self._reply(json.dumps(cmd).encode())
                else:
                    self.send_error(404)

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(n) or b"{}")
                if self.path == "/answer":
                    server.events.put({"kind": "answer", "token": body.get("token")})
                else:
                    server.events.put(body)
                self._reply(b"{}")

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.url = "http://127.0.0.1:%d/connect" % self.port
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.seen = []

    def event(self, kind, timeout=TIMEOUT):
        """The next event of `kind`; an "error" event fails the test."""
        return self.next_of((kind,), time.monotonic() + timeout)

    def events_of(self, *kinds, timeout=TIMEOUT):
        """The next event of each of `kinds`, in whichever order the page
        reports them; returned in the order asked."""
        deadline = time.monotonic() + timeout
        got = {}
        while len(got) < len(kinds):
            e = self.next_of(tuple(k for k in kinds if k not in got), deadline)
            got[e["kind"]] = e
        return [got[k] for k in kinds]

    def next_of(self, kinds, deadline):
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("page: timed out waiting for %s; events %r" %
                              (" and ".join(kinds), self.seen))
            try:
                e = self.events.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(e)
            if e.get("kind") == "error":
                raise Failure("page error: %s" % e.get("message"))
            if e.get("kind") in kinds:
                return e

    def close(self):
        self.commands.put({"op": "quit"})
        self.httpd.shutdown()
        self.httpd.server_close()


class Browser:
    def __init__(self, url):
        self.dir = tempfile.mkdtemp(prefix="kestry-chromium-")
        self.log = open(os.path.join(self.dir, "chromium.log"), "wb")
        self.p = subprocess.Popen(
            ["/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-default-apps", "--disable-extensions",
             "--disable-dev-shm-usage", "--allow-loopback-in-peer-connection",
             "--disable-features=WebRtcHideLocalIpsWithMdns",
             "--user-data-dir=" + os.path.join(self.dir, "profile"), url],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

    def close(self):
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGTERM)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.p.pid, signal.SIGKILL)
                self.p.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def browser_ready():
    """Skips unless this process may make a network namespace and Chromium
    is there; runs the suite in a fresh namespace with only lo up."""
    if not os.path.exists("/usr/bin/chromium"):
        raise Skipped("/usr/bin/chromium is not installed (scripts/setup installs it)")
    if os.environ.get("KESTRY_SHARE_NETNS") == "1":
        return True
    if os.geteuid() != 0 or not shutil.which("unshare"):
        raise Skipped("needs root for a network namespace of its own")
    return False


def run_in_namespace(suite):
    """Runs `suite` again in a new network namespace whose lo is up."""
    argv = [sys.executable, os.path.abspath(__file__), "--binary", BINARY]
    if PEER:
        argv += ["--peer", PEER]
    argv.append(suite)
    script = "ip link set lo up && exec " + " ".join(shlex.quote(a) for a in argv)
    r = subprocess.run([shutil.which("unshare"), "-n", "--", "sh", "-c", script],
                       env=dict(os.environ, KESTRY_SHARE_NETNS="1"))
    if r.returncode == SKIP:
        raise Skipped("skipped inside the namespace")
    check(r.returncode == 0, "%s failed inside the namespace (exit %d)" % (suite, r.returncode))


def browser_chat(initiator_kind, end_by="page", paste_delay=0):
    """One line chat between an initiator and the page in Chromium, ended by
    the page's "session-end" or by "/stop" typed at the terminal; the page's
    answer token is pasted `paste_delay` seconds after the page made it."""
    global ENV, CONNECT_URL
    server = PageServer()
    CONNECT_URL = server.url
    ENV = dict(ENV, KESTRY_CONNECT_URL=server.url)
    browser = None
    initiator = None
    try:
        if initiator_kind == "command":
            initiator, link = start_initiator(v2=False)
            check_invitation(link, False)
        else:
            initiator = Proc(["initiator", server.url], program=PEER)
            link = initiator.wait_line(lambda l: l.startswith("link "), "the link")[5:]
        browser = Browser(link)
        server.event("offer")
        token = server.event("answer", timeout=30)["token"]
        check(re.fullmatch(r"kestry-answer-v1\.[A-Za-z0-9_-]+", token), "token %r" % token)
        if paste_delay:
            hold_answer(paste_delay, (initiator,))
        pasted = time.monotonic()
        initiator.send(token + "\n")
        if initiator_kind == "command":
            m = initiator.wait_for(CONNECTED_RX)
            check(m.group(1) == "host", "local candidate type %r" % m.group(1))
            if paste_delay:
                print("page's answer pasted after %d s: connected %.2f s after the paste" %
                      (paste_delay, time.monotonic() - pasted))
        else:
            initiator.wait_line(lambda l: l.startswith("connected "), "directness")
        dc = server.event("datachannel")
        check(dc["label"] == "kestry-control-v1" and dc["ordered"] and dc["protocol"] == "",
              "control channel %r" % dc)
        server.event("open")

        text = "from the terminal <b> & \u00e9"
        if initiator_kind == "command":
            initiator.send(text + "\n")
        else:
            first_id = good_id()
            initiator.send("send " + json.dumps({"type": "message", "id": first_id, "text": text,
                                                 "sentAt": now_ms()}) + "\n")
        got = server.event("received")["data"]
        if initiator_kind == "command":
            check_sent_message(got.encode(), text)
        else:
            check(json.loads(got)["text"] == text, "page received %r" % got)

        server.commands.put({"op": "send", "text": "from the page <i> & \u00fc"})
        if initiator_kind == "command":
            # The page may report kestry's acknowledgement before its own
            # report of the send.
            sent, acked = server.events_of("sent", "received")
            mid = sent["id"]
            raw, obj = initiator.json_line("peer-message")
            check(obj["id"] == mid and obj["text"] == "from the page <i> & \u00fc"
                  and abs(obj["sentAt"] - now_ms()) < 60000, "peer-message %r" % raw)
            check(raw == canon(obj) and "\\u003ci\\u003e \\u0026" in raw, "escaping %r" % raw)
            ack = acked["data"]
            check(ack == '{"type":"message-delivered","id":"%s"}' % mid, "ack %r" % ack)
        else:
            mid = server.event("sent")["id"]
            # The page's acknowledgement of the first message and its own
            # message, in either order.
            got = []
            for _ in range(2):
                line = initiator.wait_line(lambda l: l.startswith("recv "), "a plaintext")
                got.append(json.loads(bytes.fromhex(line[5:])))
            mine = [g for g in got if g.get("type") == "message"]
            acks = [g for g in got if g.get("type") == "message-delivered"]
            check(len(mine) == 1 and mine[0]["id"] == mid and
                  mine[0]["text"] == "from the page <i> & \u00fc" and len(acks) == 1 and
                  acks[0]["id"] == first_id,
                  "peer got %r" % got)

        if end_by == "terminal":
            initiator.send("/stop\n")
            got = server.event("received")["data"]
            check(got == '{"type":"session-end"}', "page got %r, not session-end" % got)
            expect_exit(initiator, 0, stderr="")
            return
        server.commands.put({"op": "end"})
        server.event("sent")
        if initiator_kind == "command":
            raw, _ = initiator.json_line("share-ended")
            check(raw == canon({"kind": "share-ended", "reason": "peer-ended"}), "end %r" % raw)
            expect_exit(initiator, 0, stderr="")
        else:
            initiator.wait_line(
                lambda l: l.startswith("recv ") and
                bytes.fromhex(l[5:]) == b'{"type":"session-end"}', "session-end")
            initiator.send("close\n")
            check(initiator.wait() == 0, "peer exit")
    finally:
        if browser:
            browser.close()
        if initiator:
            initiator.kill()
        server.close()


# Known answers of our C++ key schedules (each also checked there against
# openssl), for secret 00..1f and nonces 40..5f and 60..7f.
PAGE_VECTORS = {
    "signalingSalt": "b36a3f8f93affe28dc216a57023c36bb2e947cbba4333f6a94b1447938e0d5d7"
                     "461f89fd3e3cc0b5a2ba4c2907d1e5121762fb1ebd33c80d88e513a13ce80eb9",
    "signalingI2J": "b7ce5ab036f16a307b081985076ef09a31d41f518a45a7a9f8fdd373b20f895f",
    "signalingJ2I": "c4a9eddf2a4c147a97d4336e0d2cdb78c318189e05189725fc2021926cb2f233",
    "bootstrapI2J": "6158dbda9d1a60c334432ca672e953c4e9c4b5e83ff1dc6ec815ef53309d8642",
    "sessionSalt": "a2b045916168ed60b6022882fadee3cf95732e31c0878649fc29faf72795c73a",
    "sessionJ2I": "ba18697ac3758d95f11c676b9742cfbed68b5657d4e2f167c96d4d368e60ee2d",
    "frame": "020101020304000000000000000527da64529366927d2a0e3bdc2d6f325ac5fe586b53",
    "opened": "hello", "counter": 5,
}


def suite_browser_vectors():
    """The page's WebCrypto key schedules and frame sealing give the known
    answers of our C++ implementation."""
    if not browser_ready():
        return run_in_namespace("BrowserVectors")
    server = PageServer()
    browser = Browser(server.url + "#vectors")
    try:
        got = server.event("vectors", timeout=30)
        for key, value in PAGE_VECTORS.items():
            check(got.get(key) == value, "page %s = %r, want %r" % (key, got.get(key), value))
    finally:
        browser.close()
        server.close()


def suite_browser_peer():
    """The page against share_v1_peer (our own libraries, no command)."""
    check(PEER, "--peer is needed")
    if not browser_ready():
        return run_in_namespace("BrowserPeer")
    browser_chat("peer")


def suite_browser():
    """`kestry share` with the page in Chromium as its peer."""
    check(PEER, "--peer is needed")
    if not browser_ready():
        return run_in_namespace("Browser")
    browser_chat("command")


def suite_browser_late_answer():
    """`kestry share` with the page: its answer token pasted 2 minutes after
    the page made it still connects and carries the chat (slow)."""
    check(PEER, "--peer is needed")
    if not browser_ready():
        return run_in_namespace("BrowserLateAnswer")
    browser_chat("command", paste_delay=120)


def suite_browser_stop():
    """`kestry share` with the page: "/stop" reaches the page as session-end."""
    check(PEER, "--peer is needed")
    if not browser_ready():
        return run_in_namespace("BrowserStop")
    browser_chat("command", end_by="terminal")


SUITES = {
    "Arguments": suite_arguments, "Consent": suite_consent, "Input": suite_input,
    "Answer": suite_answer, "Console": suite_console, "Message": suite_message,
    "Health": suite_health, "Log": suite_log, "Diagnostics": suite_diagnostics,
    "Collab": suite_collab, "Bundle": suite_bundle, "RevokeRace": suite_revoke_race,
    "JoinerExpiry": suite_joiner_expiry, "LateAnswer": suite_late_answer, "Busy": suite_busy,
    "Interrupt": suite_interrupt,
    "V1Chat": suite_v1chat, "V1Drops": suite_v1drops, "V1Limits": suite_v1limits,
    "V1Budget": suite_v1budget, "V1Stop": suite_v1stop,
    "BrowserPeer": suite_browser_peer, "Browser": suite_browser,
    "BrowserStop": suite_browser_stop, "BrowserVectors": suite_browser_vectors,
    "BrowserLateAnswer": suite_browser_late_answer,
    "PeerEnd": suite_peer_end, "Prompts": suite_prompts,
}
NEEDS_PEER = {"V1Chat", "V1Drops", "V1Limits", "V1Budget", "V1Stop", "BrowserPeer", "Browser",
              "BrowserStop", "BrowserLateAnswer"}


def main():
    global BINARY, PEER
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--peer")
    ap.add_argument("suites", nargs="+")
    a = ap.parse_args()
    BINARY = os.path.abspath(a.binary)
    PEER = os.path.abspath(a.peer) if a.peer else None
    if a.suites == ["all"]:
        a.suites = [n for n in SUITES if PEER or n not in NEEDS_PEER]
    failed = 0
    skipped = 0
    for name in a.suites:
        if name not in SUITES:
            print("FAIL %s: no such suite (%s)" % (name, ", ".join(SUITES)))
            failed += 1
            continue
        start = time.monotonic()
        try:
            if name in NEEDS_PEER and not PEER:
                raise Failure("suite %s needs --peer (the share_v1_peer program)" % name)
            SUITES[name]()
            print("PASS %s (%.1fs)" % (name, time.monotonic() - start))
        except Skipped as e:
            skipped += 1
            print("SKIP %s: %s" % (name, e))
        except Exception:
            failed += 1
            print("FAIL %s" % name)
            traceback.print_exc()
        sys.stdout.flush()
    if failed:
        # A binary without the share flow answers every form at once; say so
        # rather than leave only the first prompt's time-out. Asked only now:
        # each start of the sanitized binary costs most of a second.
        if set(a.suites) - {"BrowserPeer", "BrowserVectors"}:
            probe = subprocess.run([BINARY, "share"], input=b"", capture_output=True, env=ENV,
                                   timeout=TIMEOUT)
            if b"SHARE_NOT_BUILT" in probe.stderr:
                print("NOTE: %s has no share command yet (it answers %r)" % (
                    BINARY, probe.stderr.decode(errors="replace").strip()))
        return 1
    return SKIP if skipped and skipped == len(a.suites) else 0


if __name__ == "__main__":
    sys.exit(main())
