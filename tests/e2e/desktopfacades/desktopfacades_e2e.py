#!/usr/bin/env python3
"""End-to-end tests of the desktop facades: the fake issuer and rendezvous
service runs in one driver process; two more drivers, each owning one
facade, meet through it and are driven one JSON command a line.

Every packet stays on loopback: KESTRY_ICE_SERVERS is empty and host
candidates are gathered on 127.0.0.1 only. Every wait is bounded, and every
process a suite starts is killed by its id when the suite ends. As root, the
TCP suite runs the service over TLS on 127.0.0.1:443 inside a network
namespace of its own, so that its links are real https links on the main
host; otherwise over plain http on a free port.

Usage: desktopfacades_e2e.py --driver PATH [--openssl PATH] SUITE [SUITE...]
Suites: Commands, TCP, Screen, Remote, SSHService, SSHTerminal.
"""

import argparse
import base64
import hashlib
import json
import os
import pathlib
import select
import shutil
import socket
import subprocess
import sys
import threading
import time
import traceback

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import kestry_e2e  # noqa: E402

DRIVER = None
OPENSSL = "openssl"
ENV = kestry_e2e.peer_env()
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


class Service(kestry_e2e.FakeServices):
    def __init__(self, *args, env=None, site=kestry_e2e.HTTPS_SITE):
        self.base = env or ENV
        self.site = site
        super().__init__(DRIVER, *args, env=self.base, start=spawn)

    def open_connections(self):
        self.proc.stdin.write("connections\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        assert ready, "no answer from the service"
        word, count = self.proc.stdout.readline().split()
        assert word == "connections", word
        return int(count)

    def env(self, **extra):
        # A link names the service site; a joiner takes one only for the
        # site it is configured with.
        return kestry_e2e.peer_env(self.base, origin=self.origin, site=self.site, **extra)


class Facade:
    """One driver process owning one facade of `kind`."""

    def __init__(self, kind, env, *args, prefix=()):
        self.site = env.get("KESTRY_INVITATION_ORIGIN", "")
        self.proc = spawn([*prefix, DRIVER, kind, *args], env)

    def line(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        assert ready, "no answer to %s; %s" % (text[:200], self.errors())
        out = self.proc.stdout.readline()
        assert out, "driver ended: " + self.proc.stderr.read()
        return json.loads(out)

    def errors(self):
        """The exit status (None while it runs) and what the driver has
        written to its error stream so far, without waiting for more."""
        got = b""
        while select.select([self.proc.stderr], [], [], 0)[0]:
            chunk = os.read(self.proc.stderr.fileno(), 65536)
            if not chunk:
                break
            got += chunk
        return "exit status %r, errors: %r" % (self.proc.poll(), got.decode("utf-8", "replace"))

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

        # The compiled-in defaults, in a network namespace of its own with no
        # route anywhere: the key fetch fails at once, and nothing it tries
        # can leave the machine.
        unshare = shutil.which("unshare")
        if os.geteuid() == 0 and unshare:
            env = dict(ENV)
            for name in ("KESTRY_RENDEZVOUS_ORIGIN", "KESTRY_ADMISSION_ORIGIN",
                         "KESTRY_INVITATION_ORIGIN"):
                env.pop(name, None)
            for kind, op, args in (("viewer", "Join", dict(feature="screen", invitation="x")),
                                   ("network", "StartFeature",
                                    dict(feature="tunnel", action="provide",
                                         endpoint='network.v1:["127.0.0.1:1"]'))):
                isolated = Facade(kind, env, prefix=(unshare, "-n"))
                start = time.monotonic()
                out = isolated.call(op, **args)
                assert "error" in out and not out["error"].startswith("CLIENT_"), out
                # A failed fetch answers at once; the bound only catches a
                # call that hangs, with room for a sanitized process on a
                # loaded machine (16.8 s seen at load 39).
                assert time.monotonic() - start < 45, time.monotonic() - start
                isolated.close()

        bad = Facade("viewer", service.env(KESTRY_ADMISSION_ORIGIN="ftp://127.0.0.1"))
        assert bad.call("Join", feature="screen", invitation="abandon ability able") == \
            {"error": "SERVICE_ORIGIN_INVALID: KESTRY_ADMISSION_ORIGIN"}
        bad.close()


def snapshot(facade, id):
    return facade.ok("State", id=id)["snapshot"]


def approve_until_active(provider, pid, joiner, jid):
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


def pair_by_link(provider, joiner, feature, endpoint):
    """Provider offers `feature`; the joiner pastes its link; both approve.
    Returns both ids."""
    offered = provider.ok("StartFeature", feature=feature, action="provide",
                          endpoint=endpoint)["snapshot"]
    pid, link = offered["id"], offered["pairing"]["link"]
    assert link.startswith(provider.site + "/"), link
    jid = joiner.ok("StartFeature", feature=feature, action="join",
                    endpoint="network.v1:auto", input=link)["snapshot"]["id"]
    approve_until_active(provider, pid, joiner, jid)
    return pid, jid, link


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
    approve_until_active(provider, pid, joiner, jid)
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
    if os.geteuid() != 0 or not shutil.which("unshare"):
        with Service() as service:
            tcp_by_link(service)
        return
    code = kestry_e2e.in_loopback_namespace(
        [os.path.abspath(__file__), "--driver", DRIVER, "--openssl", OPENSSL, "TCP"],
        4 * TIMEOUT)
    if code is not None:
        assert code == 0, code
        return
    with kestry_e2e.LocalCA(OPENSSL) as ca:
        tls = kestry_e2e.peer_env(ENV, ca=ca.file)
        with Service(*kestry_e2e.https_args(ca), env=tls) as service:
            print("service", service.origin)
            tcp_by_link(service)


def tcp_by_link(service):
    """Two echo services and one that never answers provided as one
    "tunnel", joined by its link."""
    echoes = [kestry_e2e.Echo(), kestry_e2e.Echo()]
    stuck = StuckService()
    try:
        provider = Facade("network", service.env())
        joiner = Facade("network", service.env())
        targets = json.dumps(["127.0.0.1:%d" % e.port for e in echoes] +
                             ["127.0.0.1:%d" % stuck.port])
        pid, jid, link = pair_by_link(provider, joiner, "tunnel", "network.v1:" + targets)
        secret = link.split("#pair.v1.", 1)[1]
        joiner.ok("ConfigurePorts", id=jid, ports="[0,0,0]")
        mappings = until("local ports", lambda: [
            m for m in (snapshot(joiner, jid).get("network") or []) if m.get("local")])
        assert len(mappings) == 3, mappings
        stalled_dials_hold_nothing(local_port(mappings[2]), local_port(mappings[1]))
        mappings = mappings[:2]
        joiner.ok("SetContentPreview", id=jid, target=mappings[0]["target"], enabled=True)
        first = int(mappings[0]["local"].rsplit(":", 1)[1])
        assert echo_through(first, b"hello preview\n") == b"hello preview\n"

        def samples():
            telemetry = snapshot(joiner, jid).get("networkTelemetry") or {}
            return [x for x in telemetry.get("contentSamples") or []
                    if "hello preview" in x.get("text", "")]

        until("content preview samples", samples)
        for m in mappings:
            port = int(m["local"].rsplit(":", 1)[1])
            small = echo_through(port, b"ping")
            assert small == b"ping", small
        data = os.urandom(1 << 20)
        got = echo_through(first, data)
        assert hashlib.sha256(got).hexdigest() == hashlib.sha256(data).hexdigest(), len(got)
        threads_stay_put(provider, pid, joiner, jid, mappings[0]["target"], first)
        # The link carries the pairing secret: once the connection runs, no
        # side shows it any more.
        for facade, id in ((provider, pid), (joiner, jid)):
            s = snapshot(facade, id)
            assert s["pairing"]["link"] == "" and s["pairing"]["qr"] is None, s["pairing"]
            assert secret not in json.dumps(s)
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
        stuck.close()


def local_port(mapping):
    return int(mapping["local"].rsplit(":", 1)[1])


class StuckService:
    """A listener on 127.0.0.1 whose accept queue is full and never drained:
    the kernel drops further connection requests, so a dial to it stays
    pending (on loopback) until the dialler gives up."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.filler = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)

    def close(self):
        self.filler.close()
        self.listener.close()


def ended(conn):
    """True once the other side has closed `conn` (without waiting)."""
    readable, _, _ = select.select([conn], [], [], 0)
    if not readable:
        return False
    try:
        return conn.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def stalled_dials_hold_nothing(stuck_port, echo_port):
    """More dials to a service that never answers than the provider ever
    had set-up threads leave another connection's set-up alone: it is
    bridged while they are still pending, and they end as unreachable."""
    pending = [socket.create_connection(("127.0.0.1", stuck_port), timeout=TIMEOUT)
               for _ in range(8)]
    try:
        assert echo_through(echo_port, b"not held up") == b"not held up"
        assert not any(ended(c) for c in pending), "a stalled dial ended first"
        until("stalled dials ended", lambda: all(ended(c) for c in pending))
    finally:
        for c in pending:
            c.close()


def task_count(facade):
    return len(os.listdir("/proc/%d/task" % facade.proc.pid))


def held_echo(port):
    """A connection that has carried a byte both ways and stays open."""
    conn = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    conn.sendall(b"t")
    assert conn.recv(1) == b"t"
    return conn


def threads_stay_put(provider, pid, joiner, jid, target, port):
    """Both processes keep their thread count, within 4, from 1 to 32
    connections held open through the sharing."""
    def open_connections():
        return sum((((snapshot(f, i).get("networkTelemetry") or {}).get("ports") or {})
                    .get(target) or {}).get("connections", 0)
                   for f, i in ((provider, pid), (joiner, jid)))

    until("earlier connections ended", lambda: open_connections() == 0)
    held = [held_echo(port)]
    one = (task_count(provider), task_count(joiner))
    held += [held_echo(port) for _ in range(31)]
    many = (task_count(provider), task_count(joiner))
    for conn in held:
        conn.close()
    until("held connections ended", lambda: open_connections() == 0)
    print("threads with 1 and 32 connections (provider, joiner):", one, many)
    assert all(m - o <= 4 for o, m in zip(one, many)), (one, many)


def view_state(viewer, id):
    return viewer.ok("State", id=id)["state"]


def described(facade, read):
    """What `read` shows of a facade (or why it could not), then its errors."""
    try:
        shown = read()
    except Exception as e:  # noqa: BLE001 (a driver that has gone is described too)
        shown = repr(e)
    return "%s; %s" % (shown, facade.errors())


def pair_media(provider, viewer, feature, endpoint):
    """The provider offers `feature`; the viewer joins by its words and the
    code it shows; both approve. Returns both ids."""
    pid = provider.ok("Provide", feature=feature, endpoint=endpoint)["snapshot"]["id"]
    words = until("words", lambda: snapshot(provider, pid)["pairing"]["words"])
    vid = viewer.ok("Join", feature=feature, invitation=words)["id"]
    until("viewer at the provider", lambda: snapshot(provider, pid)["pairing"]["phase"]
          == "words-approval")
    provider.ok("ConfirmWords", id=pid, code="")
    try:
        code = until("code", lambda: snapshot(provider, pid)["pairing"]["code"])
        until("verification", lambda: viewer.call("ConfirmWords", id=vid, code=code).get("ok"))
    except AssertionError as e:
        # Either side may be the one that gave up: say what both show.
        raise AssertionError("%s\nprovider: %s\nviewer: %s" % (
            e, described(provider, lambda: snapshot(provider, pid)["pairing"]),
            described(viewer, lambda: view_state(viewer, vid))))
    approved = set()

    def active():
        p = snapshot(provider, pid)
        v = view_state(viewer, vid)
        for s in (p, v):
            assert s["phase"] not in ("failed", "closed"), s
        if p["phase"] == "approval" and "p" not in approved:
            provider.ok("Approve", id=pid)
            approved.add("p")
        if v["phase"] == "approval" and "v" not in approved:
            viewer.ok("ApproveViewer", id=vid)
            approved.add("v")
        return p["phase"] == "active" and v["phase"] == "active"

    until("both sides active", active)
    return pid, vid


def media_pair(service, feature):
    provider = Facade("provider", service.env())
    viewer = Facade("viewer", service.env())
    pid, vid = pair_media(provider, viewer, feature, "primary")
    return provider, viewer, pid, vid


def test_screen():
    with Service() as service:
        for compression in ("terminal-lossless", "terminal", "direct"):
            provider, viewer, pid, vid = media_pair(service, "screen")
            # Options are taken once the provider has said what it asks for
            # ("SCREEN_OPTIONS_UNSUPPORTED" until then).
            options = dict(compression=compression, fps=30, maxHeight=180)
            until("options taken", lambda: viewer.call("ConfigureVideo", id=vid,
                                                       options=options).get("ok"), 90)
            matched = []
            last = [0]

            def frames():
                out = viewer.ok("Frame", id=vid, after=last[0])
                if "sequence" in out:
                    last[0] = out["sequence"]
                    if out["height"] == 180 and "match" in out:
                        assert out["match"], (compression, out)
                        matched.append(out["codec"])
                return len(matched) >= 5

            until(compression + " frames", frames)
            print(compression, "codecs", sorted(set(matched)))
            viewer.ok("Stop", id=vid)
            assert viewer.call("Stop", id=vid) == {"error": "CLIENT_SESSION_NOT_FOUND"}
            until("provider ended", lambda: snapshot(provider, pid)["phase"] == "closed")
            viewer.close()
            provider.close()


def test_remote():
    with Service() as service:
        provider, viewer, pid, vid = media_pair(service, "remote")
        # Pointer events carry the pointer's place, which the provider moves
        # to first.
        events = [dict(type="move", x=10, y=20), dict(type="button", x=10, y=20, button=0, down=True),
                  dict(type="button", x=11, y=21, button=0, down=False),
                  dict(type="key", code="KeyA", down=True), dict(type="key", code="KeyA", down=False),
                  dict(type="wheel", delta=120),
                  dict(type="key", code="KeyB", down=True)]
        want = ["move 10 20", "move 10 20", "button 0 down", "move 11 21", "button 0 up",
                "key KeyA down", "key KeyA up", "wheel 120", "key KeyB down"]

        def send(event):
            out = viewer.call("SendRemoteInput", id=vid, event=json.dumps(event))
            return out.get("ok")

        for e in events:
            until("remote input accepted", lambda: send(e))
        try:
            until("input at the driver", lambda: provider.ok("Calls")["calls"][:len(want)] == want, 15)
        except AssertionError:
            raise AssertionError((provider.ok("Calls"), view_state(viewer, vid), snapshot(provider, pid)["error"]))
        # A key still down when the viewer stops is let go of at the provider.
        viewer.ok("Stop", id=vid)
        until("held key released",
              lambda: "key KeyB up" in provider.ok("Calls")["calls"][len(want):])
        until("provider ended", lambda: snapshot(provider, pid)["phase"] == "closed")
        viewer.close()
        provider.close()


def test_ssh_service():
    sshd = kestry_e2e.SSHD("kestry-facade-ssh-", start=lambda argv: spawn(argv, ENV))
    with sshd, Service() as service:
        provider = Facade("network", service.env())
        joiner = Facade("network", service.env())
        endpoint = "network.v1:" + json.dumps(["127.0.0.1:%d" % sshd.port])
        pid, jid = pair_by_words(provider, joiner, "ssh", endpoint)
        # The words' temporary link and the real connection's room are both
        # left once the connection runs directly: nothing stays open at the
        # service.
        until("rendezvous left", lambda: service.open_connections() == 0)
        joiner.ok("ConfigurePorts", id=jid, ports="[0]")
        mappings = until("local port", lambda: [
            m for m in (snapshot(joiner, jid).get("network") or []) if m.get("local")])
        port = int(mappings[0]["local"].rsplit(":", 1)[1])
        r = sshd.run(port, "echo facade-ok; exit 7")
        assert r.returncode == 7 and r.stdout == "facade-ok\n", (r.returncode, r.stdout, r.stderr)
        joiner.ok("Stop", id=jid)
        provider.ok("Stop", id=pid)
        joiner.close()
        provider.close()


class Terminal:
    """The joiner's terminal output, read from where the last read ended."""

    def __init__(self, facade, id):
        self.facade, self.id, self.next, self.text = facade, id, 0, ""

    def read(self):
        out = self.facade.ok("ReadTerminal", id=self.id, after=self.next)["output"]
        self.text += base64.b64decode(out["data"]).decode("utf-8", "replace")
        self.next = out["next"]
        return self.text

    def send(self, text):
        data = base64.b64encode(text.encode()).decode()
        self.facade.ok("SendTerminal", id=self.id, data=data)


def test_ssh_terminal():
    with Service() as service:
        provider = Facade("provider", service.env())
        joiner = Facade("network", service.env())
        link = provider.ok("ProvideTerminal")["link"]
        secret = link.split("#pair.v1.", 1)[1]
        jid = joiner.ok("StartFeature", feature="ssh", action="join", endpoint="network.v1:auto",
                        input=link)["snapshot"]["id"]
        approved = []

        def active():
            s = snapshot(joiner, jid)
            assert s["phase"] not in ("failed", "closed"), s
            if s["phase"] == "approval" and not approved:
                joiner.ok("Approve", id=jid)
                approved.append(jid)
            return s["phase"] == "active"

        until("terminal active", active)
        assert snapshot(joiner, jid).get("terminal") is not None, "the profile made it a terminal"
        terminal = Terminal(joiner, jid)
        joiner.ok("ResizeTerminal", id=jid, columns=101, rows=37)
        sent = [0.0]

        def size_seen():
            # The shell may start after the first request: ask again now and then.
            if time.monotonic() - sent[0] > 1:
                terminal.send("stty size\n")
                sent[0] = time.monotonic()
            return "37 101" in terminal.read()

        until("stty size after the resize", size_seen)
        terminal.send("echo kes$((2+3))try\n")
        until("command output", lambda: "kes5try" in terminal.read())
        assert joiner.call("SendTerminal", id=jid, data="") == {"error": "TERMINAL_INPUT_INVALID"}
        # The link's secret, the terminal's credential, is in no view once
        # the terminal runs.
        assert secret not in json.dumps(snapshot(joiner, jid))
        terminal.send("exit\n")
        state = until("provider's session ended",
                      lambda: (lambda t: t if t["ended"] else None)(provider.ok("TerminalState")))
        assert state["starts"] == 1, state
        until("joiner closed", lambda: snapshot(joiner, jid)["phase"] in ("closed", "failed"))
        joiner.call("Stop", id=jid)
        assert joiner.call("State", id=jid) == {"error": "CLIENT_SESSION_NOT_FOUND"}
        joiner.close()
        provider.close()


SUITES = {"Commands": test_commands, "TCP": test_tcp, "Screen": test_screen,
          "Remote": test_remote, "SSHService": test_ssh_service,
          "SSHTerminal": test_ssh_terminal}


def main():
    global DRIVER, OPENSSL
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--openssl", default="openssl")
    parser.add_argument("suites", nargs="+", choices=sorted(SUITES))
    args = parser.parse_args()
    DRIVER = args.driver
    OPENSSL = args.openssl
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
