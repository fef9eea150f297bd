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
import tempfile
import threading
import time
import pathlib
import traceback

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import kestry_e2e  # noqa: E402

DRIVER = None
OPENSSL = None
ENV = dict(os.environ, KESTRY_ICE_SERVERS="", KESTRY_ICE_ADDRESSES="127.0.0.1")
TIMEOUT = 60.0
SKIP = 77


class Echo:
    """A TCP echo service on 127.0.0.1."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        return self

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.echo, args=(conn,), daemon=True).start()

    @staticmethod
    def echo(conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    def __exit__(self, *exc):
        self.sock.close()


class Service:
    def __init__(self, *args, env=None):
        self.args = list(args)
        self.env_base = env or ENV

    def __enter__(self):
        self.proc = subprocess.Popen([DRIVER, "serve", *self.args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=self.env_base)
        line = self.proc.stdout.readline().split()
        assert len(line) == 2 and line[0] == "origin", line
        self.origin = line[1]
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=TIMEOUT) == 0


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


def side_env(rendezvous, invitation=None, extra=None):
    env = dict(ENV, KESTRY_RENDEZVOUS_ORIGIN=rendezvous, KESTRY_ADMISSION_ORIGIN=rendezvous)
    if invitation:
        env["KESTRY_INVITATION_ORIGIN"] = invitation
    env.update(extra or {})
    return env


def pair(env, by_words):
    with Echo() as echo:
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
        pair(side_env(service.origin), by_words=False)


def test_words():
    with Service() as service:
        pair(side_env(service.origin), by_words=True)


def test_https():
    if os.geteuid() != 0:
        return SKIP
    code = kestry_e2e.in_loopback_namespace(
        [os.path.abspath(__file__), "--driver", DRIVER, "--openssl", OPENSSL, "Https"],
        4 * TIMEOUT)
    if code is not None:
        assert code == 0, code
        return None
    with tempfile.TemporaryDirectory() as directory:
        kestry_e2e.make_test_ca(OPENSSL, directory)
        tls_env = dict(ENV, SSL_CERT_FILE=os.path.join(directory, "ca.pem"))
        with Service("--tls", os.path.join(directory, "server.pem"),
                     os.path.join(directory, "server.key"), "--port", "443", env=tls_env):
            origin = "https://127.0.0.1"
            pair(side_env(origin, invitation=origin,
                          extra={"SSL_CERT_FILE": os.path.join(directory, "ca.pem")}),
                 by_words=False)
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
