#!/usr/bin/env python3
"""End-to-end tests of the desktop facades: the fake issuer and rendezvous
service runs in one driver process; two more drivers, each owning one
facade, meet through it and are driven one JSON command a line.

Every packet stays on loopback: KESTRY_ICE_SERVERS is empty and host
candidates are gathered on 127.0.0.1 only. Every wait is bounded, and every
process a suite starts is killed by its id when the suite ends.

Usage: desktopfacades_e2e.py --driver PATH SUITE [SUITE...]
Suites: Commands, TCP.
"""

import argparse
import hashlib
import json
import os
import select
import socket
import subprocess
import sys
import threading
import time
import traceback

DRIVER = None
ENV = dict(os.environ, KESTRY_ICE_SERVERS="", KESTRY_ICE_ADDRESSES="127.0.0.1")
TIMEOUT = 60.0
STARTED = []  # every process of the running suite


def spawn(args, env):
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    STARTED.append(proc)
    return proc


def reap():
    while STARTED:
        proc = STARTED.pop()
        if proc.poll() is None:
            proc.kill()
        try:
            proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            pass


class Service:
    def __enter__(self):
        self.proc = spawn([DRIVER, "serve"], ENV)
        line = self.proc.stdout.readline().split()
        assert len(line) == 2 and line[0] == "origin", line
        self.origin = line[1]
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(timeout=TIMEOUT)

    def env(self, **extra):
        # Links are never followed by these suites; the service site only
        # has to be a valid setting.
        env = dict(ENV, KESTRY_RENDEZVOUS_ORIGIN=self.origin,
                   KESTRY_ADMISSION_ORIGIN=self.origin,
                   KESTRY_INVITATION_ORIGIN="https://127.0.0.1")
        env.update(extra)
        return env


class Facade:
    """One driver process owning one facade of `kind`."""

    def __init__(self, kind, env):
        self.proc = spawn([DRIVER, kind], env)

    def line(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        assert ready, "no answer to " + text[:200]
        out = self.proc.stdout.readline()
        assert out, "driver ended: " + self.proc.stderr.read()
        return json.loads(out)

    def call(self, op, **args):
        return self.line(json.dumps(dict(op=op, **args)))

    def ok(self, op, **args):
        out = self.call(op, **args)
        assert out.get("ok") is True, (op, out)
        return out

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=TIMEOUT) == 0


def until(what, pred, limit=TIMEOUT):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got = pred()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Echo:
    """A loopback TCP echo service, a thread per connection."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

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

    def close(self):
        self.sock.close()


def test_commands():
    with Service() as service:
        network = Facade("network", service.env())
        assert network.line("not json") == {"error": "DRIVER_COMMAND_INVALID"}
        assert network.line('{"op": 5}') == {"error": "DRIVER_COMMAND_INVALID"}
        assert network.call("StartFeature", feature="screen", action="join") == \
            {"error": "CLIENT_FEATURE_INVALID"}
        assert network.call("StartFeature", feature="ssh", action="serve") == \
            {"error": "CLIENT_ACTION_INVALID"}
        assert network.call("State", id="0" * 32) == {"error": "CLIENT_SESSION_NOT_FOUND"}
        assert network.call("SendTerminal", id="0" * 32, data="") == \
            {"error": "TERMINAL_INPUT_INVALID"}
        network.ok("Close")
        assert network.call("StartFeature", feature="tunnel", action="provide",
                            endpoint='network.v1:["127.0.0.1:1"]') == \
            {"error": "CLIENT_CONTROLLER_CLOSED"}
        network.close()

        viewer = Facade("viewer", service.env())
        assert viewer.call("Join", feature="Screen", invitation="x") == \
            {"error": "CLIENT_FEATURE_NOT_SUPPORTED"}
        assert viewer.call("VideoFrame", id="0" * 32, after=-1) == \
            {"error": "CLIENT_SESSION_NOT_FOUND"}
        assert viewer.call("SendRemoteInput", id="0" * 32, event="{}") == \
            {"error": "CLIENT_REMOTE_NOT_ACTIVE"}
        viewer.close()

        bad = Facade("viewer", service.env(KESTRY_ADMISSION_ORIGIN="ftp://127.0.0.1"))
        assert bad.call("Join", feature="screen", invitation="abandon ability able") == \
            {"error": "SERVICE_ORIGIN_INVALID: KESTRY_ADMISSION_ORIGIN"}
        bad.close()


def snapshot(facade, id):
    return facade.ok("State", id=id)["snapshot"]


def pair_by_words(provider, joiner, feature, endpoint):
    """Provider offers `feature`; the joiner types its words and confirms the
    code the provider shows; both approve. Returns both ids."""
    offered = provider.ok("StartFeature", feature=feature, action="provide",
                          endpoint=endpoint)["snapshot"]
    pid = offered["id"]
    words = until("words", lambda: snapshot(provider, pid)["pairing"]["words"])
    jid = joiner.ok("StartFeature", feature=feature, action="join",
                    endpoint="network.v1:auto", input=words)["snapshot"]["id"]
    # The provider approves the joiner that reached the exchange, then shows
    # the code its user reads to the joiner's.
    until("joiner at the provider", lambda: snapshot(provider, pid)["pairing"]["phase"]
          == "words-approval")
    provider.ok("ConfirmWords", id=pid, code="")
    code = until("code", lambda: snapshot(provider, pid)["pairing"]["code"])
    until("verification", lambda: joiner.call("ConfirmWords", id=jid, code=code).get("ok"))
    approved = set()

    def active():
        for facade, id in ((provider, pid), (joiner, jid)):
            s = snapshot(facade, id)
            assert s["phase"] not in ("failed", "closed"), s
            if s["phase"] == "approval" and id not in approved:
                facade.ok("Approve", id=id)
                approved.add(id)
        return all(snapshot(f, i)["phase"] == "active" for f, i in ((provider, pid), (joiner, jid)))

    until("both sides active", active)
    return pid, jid


def echo_through(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as conn:
        got = bytearray()

        def send():
            conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        while len(got) < len(data):
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            got += chunk
        sender.join(TIMEOUT)
        return bytes(got)


def test_tcp():
    echoes = [Echo(), Echo()]
    try:
        with Service() as service:
            provider = Facade("network", service.env())
            joiner = Facade("network", service.env())
            targets = json.dumps(["127.0.0.1:%d" % e.port for e in echoes])
            pid, jid = pair_by_words(provider, joiner, "tunnel", "network.v1:" + targets)
            joiner.ok("ConfigurePorts", id=jid, ports="[0,0]")
            mappings = until("local ports", lambda: [
                m for m in (snapshot(joiner, jid).get("network") or []) if m.get("local")])
            assert len(mappings) == 2, mappings
            joiner.ok("SetContentPreview", id=jid, target=mappings[0]["target"], enabled=True)
            data = os.urandom(10 << 20)
            for m in mappings:
                port = int(m["local"].rsplit(":", 1)[1])
                small = echo_through(port, b"ping")
                assert small == b"ping", small
            port = int(mappings[0]["local"].rsplit(":", 1)[1])
            got = echo_through(port, data)
            assert hashlib.sha256(got).hexdigest() == hashlib.sha256(data).hexdigest(), len(got)
            joiner.ok("Stop", id=jid)
            until("provider ended", lambda: provider.call("State", id=pid).get("snapshot", {})
                  .get("phase") in ("closed", "failed") or "error" in provider.call("State", id=pid))
            assert joiner.call("Stop", id=jid) == {"error": "CLIENT_SESSION_NOT_FOUND"}
            provider.ok("Close")
            provider.call("Stop", id=pid)
            joiner.close()
            provider.close()
    finally:
        for e in echoes:
            e.close()


SUITES = {"Commands": test_commands, "TCP": test_tcp}


def main():
    global DRIVER
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("suites", nargs="+", choices=sorted(SUITES))
    args = parser.parse_args()
    DRIVER = args.driver
    failed = 0
    for name in args.suites:
        try:
            SUITES[name]()
            print("PASS", name)
        except Exception:  # noqa: BLE001 (report every failure)
            traceback.print_exc()
            print("FAIL", name)
            failed += 1
        finally:
            reap()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
