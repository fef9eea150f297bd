#!/usr/bin/env python3
"""End-to-end tests of desktop pairing between two processes: one driver
runs the fake issuer and rendezvous service, two more each hold a pairing
manager; they pair by link or by words and share a TCP echo service.

Every packet stays on loopback: KESTRY_ICE_SERVERS is empty and host
candidates are gathered on 127.0.0.1 only. The Https suite runs the service
over TLS on 127.0.0.1:443 inside a network namespace of its own (root only;
exit 77 otherwise).

Usage: desktoppairing_e2e.py --driver PATH --openssl PATH SUITE [SUITE...]
Suites: Link, Words, Https.
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import time
import pathlib
import traceback

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import kestry_e2e  # noqa: E402

DRIVER = None
OPENSSL = None
ENV = kestry_e2e.peer_env()
TIMEOUT = 60.0
SKIP = 77


class Service(kestry_e2e.FakeServices):
    def __init__(self, *args, env=None):
        super().__init__(DRIVER, *args, env=env or ENV)

    def __exit__(self, *exc):
        assert self.close(timeout=TIMEOUT) == 0


class Side:
    """One pairing manager in a driver process."""

    def __init__(self, env):
        self.proc = subprocess.Popen([DRIVER, "pair"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        line = self.proc.stdout.readline()
        assert line == "ready\n", (line, self.proc.stderr.read())

    def call(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, self.proc.stderr.read()
        return json.loads(line)

    def start(self, mode, action, endpoint, text=""):
        got = self.call(op="start", mode=mode, action=action, endpoint=endpoint, input=text)
        assert got["error"] == "", got
        return got["snapshot"]

    def state(self, ident):
        got = self.call(op="state", id=ident)
        assert got["error"] == "", got
        return got["snapshot"]

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=TIMEOUT)
        err = self.proc.stderr.read()
        assert code == 0, (code, err)


def until(what, check):
    end = time.monotonic() + TIMEOUT
    while time.monotonic() < end:
        got = check()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def connected(provider, pid, joiner, jid):
    """Approves both connections until both pairings are connected."""
    def check():
        done = True
        for side, ident in ((provider, pid), (joiner, jid)):
            snap = side.state(ident)
            if snap["phase"] == "approval":
                side.call(op="input", id=ident, kind="approve", value="")
            assert snap["pairing"]["phase"] not in ("failed", "closed"), snap["pairing"]
            done = done and snap["pairing"]["phase"] == "connected" and snap["phase"] == "active"
        return done
    until("both sides connected", check)


def echo_through(joiner, jid):
    local = joiner.state(jid)["network"][0]["local"]
    host, port = local.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=TIMEOUT) as conn:
        conn.sendall(b"kestry pairing echo")
        got = b""
        while len(got) < 19:
            chunk = conn.recv(65536)
            if not chunk:
                break
            got += chunk
    assert got == b"kestry pairing echo", got


def pair(env, by_words):
    with kestry_e2e.Echo() as echo:
        provider, joiner = Side(env), Side(env)
        try:
            target = 'network.v1:["127.0.0.1:%d"]' % echo.port
            p = provider.start("tunnel", "provide", target)
            pid = p["id"]
            view = p["pairing"]
            assert view["phase"] == "waiting" and view["link"] and view["qr"], view
            secret_text = view["link"].split("#pair.v1.", 1)[1]
            assert len(secret_text) == 43, view["link"]
            j = joiner.start("tunnel", "join", "network.v1:auto",
                             view["words"] if by_words else view["link"])
            jid = j["id"]
            if by_words:
                until("the provider's approval",
                      lambda: provider.state(pid)["pairing"]["phase"] == "words-approval")
                assert provider.call(op="confirm", id=pid, value="")["error"] == ""

                def code():
                    v = provider.state(pid)["pairing"]
                    return v["phase"] == "words-verification" and v["code"]
                digits = until("the code", code)
                until("the joiner's code entry",
                      lambda: joiner.state(jid)["pairing"]["phase"] == "words-verification")
                assert joiner.call(op="confirm", id=jid, value=digits)["error"] == ""
            connected(provider, pid, joiner, jid)
            echo_through(joiner, jid)
            for snap in (provider.state(pid), joiner.state(jid)):
                v = snap["pairing"]
                assert v["link"] == "" and v["words"] == "" and v["qr"] is None, v
                assert secret_text not in json.dumps(snap)
            assert joiner.call(op="stop", id=jid)["error"] == ""
            until("the provider's end", lambda: provider.state(pid)["phase"] == "closed")
        finally:
            provider.close()
            joiner.close()


def test_link():
    with Service() as service:
        pair(kestry_e2e.peer_env(ENV, origin=service.origin), by_words=False)


def test_words():
    with Service() as service:
        pair(kestry_e2e.peer_env(ENV, origin=service.origin), by_words=True)


def test_https():
    if os.geteuid() != 0:
        return SKIP
    code = kestry_e2e.in_loopback_namespace(
        [os.path.abspath(__file__), "--driver", DRIVER, "--openssl", OPENSSL, "Https"],
        4 * TIMEOUT)
    if code is not None:
        assert code == 0, code
        return None
    with kestry_e2e.LocalCA(OPENSSL) as ca:
        tls_env = kestry_e2e.peer_env(ENV, ca=ca.file)
        with Service(*kestry_e2e.https_args(ca), env=tls_env):
            origin = kestry_e2e.HTTPS_SITE
            pair(kestry_e2e.peer_env(tls_env, origin=origin, site=origin), by_words=False)
    return None


SUITES = {"Link": test_link, "Words": test_words, "Https": test_https}


def main():
    global DRIVER, OPENSSL
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--openssl", default="openssl")
    parser.add_argument("suites", nargs="+", choices=sorted(SUITES))
    args = parser.parse_args()
    DRIVER = args.driver
    OPENSSL = args.openssl
    failed = skipped = 0
    for name in args.suites:
        try:
            if SUITES[name]() == SKIP:
                print("SKIP", name)
                skipped += 1
            else:
                print("PASS", name)
        except Exception:  # noqa: BLE001 (report every failure)
            traceback.print_exc()
            print("FAIL", name)
            failed += 1
    if failed:
        return 1
    return SKIP if skipped == len(args.suites) else 0


if __name__ == "__main__":
    sys.exit(main())
