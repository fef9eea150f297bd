#!/usr/bin/env python3
"""End-to-end tests of the chat engine in two processes.

Link and Words: a third process runs the fake admission issuer and
rendezvous service on 127.0.0.1; two chat drivers meet through it over real
native links (WebRTC on loopback only) and invite each other by link or by
three words and the creator's code, then exchange messages and receipts.
LAN: two drivers in two network namespaces of our own (the chatlan
helper's veth pair) find each other by discovery alone and sync a
conversation; needs root, else the suite exits 77 (skipped).

Held: the same, with the bound on each native dial cut to 1.5 s; the two
hold their chat for three such bounds with messages both ways throughout,
and neither dials again nor goes offline.
Every suite ends with `close`: the driver reports the threads left and
whether its store's files remain.

Usage: chat_e2e.py --driver PATH --namespaces DIR SUITE
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import traceback

DRIVER = None
TIMEOUT = 90.0


def loopback_env():
    env = dict(os.environ)
    env["KESTRY_ICE_SERVERS"] = ""
    env["KESTRY_ICE_ADDRESSES"] = "127.0.0.1"
    return env


class Driver:
    def __init__(self, proc):
        self.proc = proc

    @classmethod
    def start(cls, *args):
        return cls(subprocess.Popen([DRIVER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True, env=loopback_env()))

    def read(self):
        line = self.proc.stdout.readline()
        assert line, "driver ended"
        return json.loads(line)

    def cmd(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self.read()

    def value(self, text, key):
        out = self.cmd(text)
        assert key in out, (text, out)
        return out[key]

    def close(self):
        out = self.value("close", "closed")
        assert self.proc.wait(timeout=TIMEOUT) == 0
        return out

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def until(what, fn):
    deadline = time.monotonic() + TIMEOUT
    while True:
        got = fn()
        if got:
            return got
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.1)


def phase(driver, invite_id, want):
    def check():
        view = driver.value("invitation " + invite_id, "invite")
        return view if view["phase"] == want else None
    return until("phase " + want, check)


def delivered(driver, conv, message_id):
    def check():
        for m in driver.value("messages " + conv, "messages"):
            if m["id"] == message_id and m["delivered"] == m["total"]:
                return m
        return None
    return until("receipt of " + message_id, check)


def holds(driver, conv, message_id):
    return until("message " + message_id, lambda: any(
        m["id"] == message_id for m in driver.value("messages " + conv, "messages")))


def closed_cleanly(driver):
    out = driver.close()
    # The store's files are gone with it. The threads still listed are shown
    # for the log: the engine joins its own, and what the WebRTC libraries
    # start stays for the process.
    assert not out["files"], out
    print("chat: closed: %s" % json.dumps(out))
    return out


def talk(a, b, conv):
    hi = a.value("send %s hello from a <&>" % conv, "sent")
    back = b.value("send %s hello from b" % conv, "sent")
    delivered(a, conv, hi)
    delivered(b, conv, back)
    bodies = [m["body"] for m in b.value("messages " + conv, "messages")]
    assert "hello from a <&>" in bodies, bodies


class Services:
    def __enter__(self):
        self.fakes = Driver.start("fakes")
        self.origin = self.fakes.read()["origin"]
        self.drivers = []
        return self

    def engine(self, *extra):
        d = Driver.start("engine", "--origin", self.origin, *extra)
        assert "ready" in d.read()
        self.drivers.append(d)
        return d

    def __exit__(self, *exc):
        for d in self.drivers:
            d.kill()
        self.fakes.proc.stdin.close()
        self.fakes.proc.wait(timeout=TIMEOUT)


def test_link():
    with Services() as s:
        a, b = s.engine(), s.engine()
        offer = a.value("invite private Pair", "invite")
        assert offer["phase"] == "waiting" and offer["link"].startswith(
            "https://chat.example/sessions#chat.v1."), offer
        join = b.value("join " + offer["link"], "invite")
        assert join["phase"] == "connecting", join
        phase(a, offer["id"], "connected")
        joined = phase(b, join["id"], "connected")
        conv = offer["conversation"]
        assert joined["conversation"] == conv, joined
        talk(a, b, conv)
        snap = until("both online", lambda: (lambda v: v if len(
            v["conversations"][0]["online"]) == 2 else None)(a.value("snapshot", "snapshot")))
        assert snap["conversations"][0]["kind"] == "private", snap
        for d in (a, b):
            closed_cleanly(d)


def test_words():
    with Services() as s:
        a, b = s.engine(), s.engine()
        offer = a.value("invite group Team", "invite")
        join = b.value("join   " + offer["words"].upper() + "  ", "invite")
        assert join["words"] == offer["words"] and join["link"] == "", join
        shown = phase(a, offer["id"], "verify-display")
        phase(b, join["id"], "verify-input")
        assert len(shown["code"]) == 4 and shown["attemptsRemaining"] == 4, shown
        wrong = "1111" if shown["code"] == "0000" else "0000"
        b.value("confirm %s %s" % (join["id"], wrong), "confirmed")
        until("one attempt used", lambda: b.value("invitation " + join["id"], "invite")
              ["attemptsRemaining"] == 3)
        b.value("confirm %s %s" % (join["id"], shown["code"]), "confirmed")
        phase(b, join["id"], "connected")
        phase(a, offer["id"], "connected")
        talk(a, b, offer["conversation"])
        for d in (a, b):
            closed_cleanly(d)


DIAL_BOUND = 1.5


def online(driver):
    snap = driver.value("snapshot", "snapshot")
    return len(snap["conversations"][0]["online"]) == 2 and snap["error"] == ""


def test_held():
    with Services() as s:
        bound = "%d" % (DIAL_BOUND * 1000)
        a, b = s.engine("--dial-bound", bound), s.engine("--dial-bound", bound)
        offer = a.value("invite private Held", "invite")
        join = b.value("join " + offer["link"], "invite")
        phase(a, offer["id"], "connected")
        phase(b, join["id"], "connected")
        conv = offer["conversation"]
        until("both online", lambda: online(a) and online(b))
        dials = (a.value("dials", "dials"), b.value("dials", "dials"))
        start = time.monotonic()
        rounds = 0
        while time.monotonic() - start < 3 * DIAL_BOUND:
            talk(a, b, conv)
            assert online(a) and online(b), "went offline after %.1f s" % (
                time.monotonic() - start)
            rounds += 1
        assert (a.value("dials", "dials"), b.value("dials", "dials")) == dials, "dialled again"
        print("chat: held %.1f s, %d rounds both ways, dials %s" % (
            time.monotonic() - start, rounds, dials))
        for d in (a, b):
            closed_cleanly(d)


def test_lan(namespaces_dir):
    if os.geteuid() != 0 or not shutil.which("ip"):
        print("chat: LAN skipped: network namespaces need root and iproute2")
        return 77
    sys.path.insert(0, namespaces_dir)
    import chatlan_e2e
    chatlan_e2e.DRIVER = DRIVER
    with chatlan_e2e.Namespaces() as ns:
        a = Driver(ns.start(ns.a, "engine", "--seed", "1", "--lan", "2"))
        b = Driver(ns.start(ns.b, "engine", "--seed", "2", "--lan", "1"))
        conv = a.read()["ready"]["conversation"]
        assert b.read()["ready"]["conversation"] == conv
        lan = a.value("snapshot", "snapshot")["lan"]
        assert lan["listener"] == "listening", lan
        talk(a, b, conv)
        for d in (a, b):
            closed_cleanly(d)
    return 0


def main():
    global DRIVER
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--namespaces", required=True)
    parser.add_argument("suite", choices=["Link", "Words", "Held", "LAN"])
    args = parser.parse_args()
    DRIVER = args.driver
    try:
        if args.suite == "Link":
            test_link()
        elif args.suite == "Words":
            test_words()
        elif args.suite == "Held":
            test_held()
        elif test_lan(args.namespaces) == 77:
            return 77
    except Exception:
        traceback.print_exc()
        print("chat: %s FAILED" % args.suite)
        return 1
    print("chat: %s passed" % args.suite)
    return 0


if __name__ == "__main__":
    sys.exit(main())
