#!/usr/bin/env python3
"""End-to-end tests of `kestry tunnel` and `kestry ssh`: two kestry processes
(provide and join) exchange their tokens through pipes, a real TCP service
is the target and real clients connect to the joiner's loopback listener.

Every packet stays on loopback: KESTRY_ICE_SERVERS is empty and host
candidates are gathered on 127.0.0.1 only.

Usage: tunnel_e2e.py --binary PATH SUITE [SUITE...]
Suites: Echo, Streams, Budget, Consent, Arguments, Tokens, Target, Listener,
        Prompts, SSH, Memory (root), Hardening, Expiry (slow), LateAnswer, SSHLateAnswer,
        SlowAnswer (slow), UnpastedAnswer (slow), NAT (root), Link (needs --linkemu
        and root; exits 77 where it cannot run), SlowDownload, SlowUpload,
        StalledNeighbour, TargetCut, ProviderKilled, ManyConnections, IdleRule,
        EndsSayWhy, SSHBudget.
"""

import argparse
import hashlib
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "linkemu"))
import emulated_link  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import kestry_e2e  # noqa: E402

BINARY = None
LINKEMU = None
ENV = dict(os.environ, KESTRY_ICE_SERVERS="", KESTRY_ICE_ADDRESSES="127.0.0.1")
TIMEOUT = 60.0
SKIP = 77  # the exit code ctest reports as skipped


class Skipped(Exception):
    pass


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


free_port = kestry_e2e.free_port


class Proc:
    """One kestry process with its standard streams as pipes."""

    def __init__(self, args, prefix=(), env=None):
        self.args = args
        self.p = subprocess.Popen(list(prefix) + [BINARY] + args, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=env or ENV)
        self.out = b""
        self.err = b""
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._pump, args=(self.p.stdout, "out")),
                         threading.Thread(target=self._pump, args=(self.p.stderr, "err"))]
        for r in self._readers:
            r.daemon = True
            r.start()

    def _pump(self, stream, which):
        while True:
            data = stream.read1(65536) if hasattr(stream, "read1") else stream.read(1)
            if not data:
                return
            with self._lock:
                if which == "out":
                    self.out += data
                else:
                    self.err += data

    def stdout(self):
        with self._lock:
            return self.out.decode("utf-8", "replace")

    def stderr(self):
        with self._lock:
            return self.err.decode("utf-8", "replace")

    def send(self, text):
        self.p.stdin.write(text.encode())
        self.p.stdin.flush()

    def close_input(self):
        try:
            self.p.stdin.close()
        except BrokenPipeError:
            pass

    def wait_for(self, pattern, timeout=TIMEOUT):
        """Waits until stdout matches `pattern`; returns the match."""
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern, re.S)
        while time.monotonic() < deadline:
            m = rx.search(self.stdout())
            if m:
                return m
            if self.p.poll() is not None:
                time.sleep(0.05)
                m = rx.search(self.stdout())
                if m:
                    return m
                raise Failure("%s exited %d before %r\nstdout:\n%s\nstderr:\n%s" % (
                    self.args, self.p.returncode, pattern, self.stdout(), self.stderr()))
            time.sleep(0.01)
        raise Failure("timed out waiting for %r\nstdout:\n%s\nstderr:\n%s" %
                      (pattern, self.stdout(), self.stderr()))

    def wait(self, timeout=TIMEOUT):
        try:
            return self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            raise Failure("%s did not exit\nstdout:\n%s\nstderr:\n%s" %
                          (self.args, self.stdout(), self.stderr()))

    def interrupt(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


INVITATION_RX = r"Invitation \(share only with the intended peer\):\n(kestry-tunnel-v1\.[^\n]+)\n\nPaste the encrypted answer token:\nanswer> "
ANSWER_RX = r"Encrypted answer token \(paste at provider\):\n(kestry-tunnel-answer-v1\.[^\n]+)\n"


class Tunnel:
    """A provider and a joiner brought up to their active grant."""

    def __init__(self, command, target, provide_extra=(), listen_port=None, paste_delay=0,
                 provider_prefix=(), joiner_prefix=(), provider_env=None, joiner_env=None,
                 connect=True, pace=0):
        """`paste_delay`: seconds the answer takes to reach the provider, as
        when a person carries it. `pace`: seconds a person takes before each
        paste and each consent (both tokens and both answers). Without
        `connect` the answer is not pasted."""
        self.command = command
        self.listen_port = listen_port or free_port()
        self.provider = Proc([command, "provide", "--target", target] + list(provide_extra),
                             prefix=provider_prefix, env=provider_env)
        self.joiner = None
        self.connect_seconds = None
        try:
            self.provider.wait_for(r"\[y/N\]: $")
            if pace:
                hold_answer(pace, (self.provider,))
            # The invitation's lifetime counts from a moment after this.
            self.consented_at = time.monotonic()
            self.provider.send("y\n")
            self.invitation = self.provider.wait_for(INVITATION_RX).group(1)
            self.joiner = Proc([command, "join", "--listen", "127.0.0.1:%d" % self.listen_port],
                               prefix=joiner_prefix, env=joiner_env)
            self.joiner.wait_for(r"invitation> $")
            if pace:
                hold_answer(pace, (self.provider, self.joiner))
            self.joiner.send(self.invitation + "\n")
            self.joiner.wait_for(r"\[y/N\]: $")
            if pace:
                hold_answer(pace, (self.provider, self.joiner))
            self.joiner.send("y\n")
            self.answer = self.joiner.wait_for(ANSWER_RX).group(1)
            if pace:
                paste_delay = max(paste_delay, pace)
            if not connect:
                return
            if paste_delay:
                hold_answer(paste_delay, (self.provider, self.joiner))
            pasted = time.monotonic()
            self.provider.send(self.answer + "\n")
            self.joiner.wait_for(r"Listening: 127\.0\.0\.1:%d -> " % self.listen_port)
            self.provider.wait_for(r"Grant active: ")
            self.connect_seconds = time.monotonic() - pasted
        except BaseException:
            self.kill()
            raise

    def kill(self):
        for p in (self.provider, self.joiner):
            if p:
                p.kill()

    def stop(self):
        """Interrupts both sides; returns their exit codes."""
        self.joiner.interrupt()
        self.provider.interrupt()
        return self.joiner.wait(), self.provider.wait()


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


class EchoServer:
    """A loopback TCP service echoing every connection until end of input."""

    def __init__(self, port=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port or 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)

    def close(self):
        self.sock.close()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.settimeout(TIMEOUT)
    return s


def echo_round_trip(port, data):
    s = connect(port)
    received = []

    def reader():
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return
            received.append(chunk)

    t = threading.Thread(target=reader)
    t.start()
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    t.join(TIMEOUT)
    s.close()
    return b"".join(received)


# ---- Suites ----

def suite_echo():
    """1 MiB of random bytes through the tunnel and back, compared by SHA-256
    (the 10 MiB run is in bench/tunnel)."""
    echo = EchoServer()
    t = Tunnel("tunnel", echo.address, ["--max-bytes", "67108864"])
    try:
        data = os.urandom(1 << 20)
        back = echo_round_trip(t.listen_port, data)
        check(hashlib.sha256(back).hexdigest() == hashlib.sha256(data).hexdigest(),
              "echo differs: %d of %d bytes came back" % (len(back), len(data)))
        # Half-close: the service sees end of input, still answers, then
        # closes; the client reads everything before its end.
        s = connect(t.listen_port)
        s.sendall(b"half")
        s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            chunk = s.recv(100)
            if not chunk:
                break
            got += chunk
        s.close()
        check(got == b"half", "half-close echo %r" % got)
        codes = t.stop()
        check(codes == (4, 4), "interrupt exit codes %r" % (codes,))
        check("KESTRY_TUNNEL_ENDED: context canceled" in t.provider.stderr(),
              "provider stderr %r" % t.provider.stderr())
    finally:
        t.kill()
        echo.close()


def suite_streams():
    """Two parallel connections; a third beyond --max-streams is closed."""
    echo = EchoServer()
    t = Tunnel("tunnel", echo.address, ["--max-streams", "2"])
    try:
        a = connect(t.listen_port)
        b = connect(t.listen_port)
        for s in (a, b):
            s.sendall(b"ping")
            check(s.recv(4) == b"ping", "parallel stream did not echo")
        c = connect(t.listen_port)
        try:
            check(c.recv(10) == b"", "third stream was not closed")
        except ConnectionResetError:
            pass
        c.close()
        for s in (a, b):
            s.sendall(b"pong")
            check(s.recv(4) == b"pong", "parallel stream stopped")
            s.close()
        t.stop()
    finally:
        t.kill()
        echo.close()


def suite_budget():
    """The byte budget revokes the grant on both sides."""
    echo = EchoServer()
    t = Tunnel("tunnel", echo.address, ["--max-bytes", "1000000"])
    try:
        s = connect(t.listen_port)
        try:
            s.sendall(os.urandom(3 << 20))
        except (BrokenPipeError, ConnectionResetError):
            pass
        jc = t.joiner.wait()
        pc = t.provider.wait()
        check(jc == 1 and pc == 1, "budget exit codes joiner %d provider %d" % (jc, pc))
        errs = t.joiner.stderr() + t.provider.stderr()
        check("KESTRY_TUNNEL_FAILED: TUNNEL_GRANT_REVOKED" in errs, "budget stderr %r" % errs)
        # Both ends name the budget, its number and the option that raises it.
        for side in (t.joiner, t.provider):
            check(re.fullmatch(BUDGET_LINE % 1000000, side.stderr()),
                  "%s stderr %r" % (side.args[1], side.stderr()))
    finally:
        t.kill()
        echo.close()


BUDGET_LINE = (r"KESTRY_TUNNEL_FAILED: TUNNEL_GRANT_REVOKED(_BY_PEER)?: the byte budget of %d "
               r"bytes \(both directions together\) was used up; the provider's --max-bytes "
               r"raises it\n")
EXPIRED = ("KESTRY_TUNNEL_ENDED: context deadline exceeded: the tunnel's time ran out; "
           "the provider's --expires sets it (1m to 30m)\n")


def suite_consent():
    """Consent variants on both sides."""
    for answer, code in (("Y\n", None), ("yes\n", None), ("yEs\n", None), ("y\r\n", None),
                         ("\n", 4), ("n\n", 4), ("y \n", 4), ("", 1)):
        p = Proc(["tunnel", "provide", "--target", "127.0.0.1:22"])
        p.wait_for(r"\[y/N\]: $")
        if answer:
            p.send(answer)
        if code is None:
            p.wait_for(INVITATION_RX)
            p.interrupt()
            check(p.wait() == 4, "interrupt at the answer prompt")
            continue
        p.close_input()
        rc = p.wait()
        check(rc == code, "consent %r exit %d, stderr %r" % (answer, rc, p.stderr()))
        if code == 4:
            check(p.stderr() == "KESTRY_TUNNEL_ENDED: TUNNEL_CONSENT_DENIED\n",
                  "stderr %r" % p.stderr())
    # The joiner's refusal.
    p = Proc(["tunnel", "provide", "--target", "127.0.0.1:22"])
    p.wait_for(r"\[y/N\]: $")
    p.send("y\n")
    invitation = p.wait_for(INVITATION_RX).group(1)
    j = Proc(["tunnel", "join", "--listen", "127.0.0.1:%d" % free_port()])
    j.send(invitation + "\nno\n")
    check(j.wait() == 4, "joiner refusal exit")
    check(j.stderr() == "KESTRY_TUNNEL_ENDED: TUNNEL_CONSENT_DENIED\n", j.stderr())
    p.kill()


def suite_arguments():
    """Invalid words and options: exit 2 with the usage text, nothing on stdout;
    the first line keeps the code and names the option and what it takes."""
    usage = None
    target = ["--target", "127.0.0.1:22"]
    for args, first in (
            (["tunnel"], None),
            (["tunnel", "serve"], None),
            (["tunnel", "provide"], "--target is required"),
            (["tunnel", "provide", "--target", "localhost:22"],
             "--target localhost:22: a numeric IPv4 or IPv6 address and a port, such as "
             "127.0.0.1:22 or [::1]:22"),
            (["tunnel", "provide"] + target + ["--expires", "59s"],
             "--expires 59s: a lifetime from 1m to 30m in whole seconds, such as 10m"),
            (["ssh", "provide"] + target + ["--expires", "1h"],
             "--expires 1h: a lifetime from 1m to 30m in whole seconds, such as 10m"),
            (["tunnel", "provide"] + target + ["--max-streams", "9"],
             "--max-streams 9: a whole number from 1 to 8"),
            (["ssh", "provide"] + target + ["--max-streams", "5"],
             "--max-streams 5: a whole number from 1 to 4"),
            (["ssh", "provide"] + target + ["--max-bytes", "200M"],
             "--max-bytes 200M: a whole number of bytes from 1 to 4294967295"),
            (["tunnel", "provide"] + target + ["--target", "127.0.0.1:23"],
             "--target given twice"),
            (["tunnel", "join"], "join takes exactly --listen <loopback-ip>:<port>"),
            (["tunnel", "join", "--listen", "10.0.0.5:8022"],
             "--listen 10.0.0.5:8022: a loopback address and a port, such as 127.0.0.1:2222 "
             "or [::1]:2222"),
            (["ssh", "join", "--listen", "0.0.0.0:2222"],
             "--listen 0.0.0.0:2222: a loopback address and a port, such as 127.0.0.1:2222 "
             "or [::1]:2222"),
            (["tunnel", "join", "--listen", "127.0.0.1:8022", "x"],
             "join takes exactly --listen <loopback-ip>:<port>")):
        p = Proc(args)
        p.close_input()
        rc = p.wait()
        check(rc == 2, "%r exit %d" % (args, rc))
        check(p.stdout() == "", "%r wrote %r" % (args, p.stdout()))
        err = p.stderr()
        code = "KESTRY_TUNNEL_FAILED: TUNNEL_ARGUMENTS_INVALID"
        check(err.startswith(code + (": %s\n" % first if first else "\n")), "%r: %r" % (args, err))
        rest = err.split("\n", 1)[1]
        check("Usage:" in rest, "no usage text after %r" % args)
        if usage is None:
            usage = rest
        check(rest == usage, "usage text differs")


def provider_token(extra=(), command="tunnel", target="127.0.0.1:22"):
    """A provider that consented and printed its invitation, and that
    invitation."""
    p = Proc([command, "provide", "--target", target] + list(extra))
    p.wait_for(r"\[y/N\]: $")
    p.send("y\n")
    return p, p.wait_for(INVITATION_RX).group(1)


def join_with(token, command="tunnel"):
    j = Proc([command, "join", "--listen", "127.0.0.1:%d" % free_port()])
    j.send(token + "\n")
    j.close_input()
    rc = j.wait()
    return rc, j.stderr()


def suite_tokens():
    """Token faults: the other preset, a padded secret, an unknown member, a
    token from the future or the past, and a wrong answer."""
    import base64
    import json

    p, token = provider_token()
    try:
        rc, err = join_with(token, "ssh")
        check(rc == 1 and err == "KESTRY_TUNNEL_FAILED: TUNNEL_INVITATION_FEATURE_MISMATCH: "
              "this is an invitation of kestry tunnel (tcp.connect.v1); paste it at kestry "
              "tunnel join\n", "feature mismatch %d %r" % (rc, err))
        prefix, secret, body = token.split(".")
        rc, err = join_with(prefix + "." + secret + "=." + body)
        check(rc == 1 and err == "KESTRY_TUNNEL_FAILED: TUNNEL_INVITATION_INVALID\n",
              "padded secret %d %r" % (rc, err))

        def b64(data):
            return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

        def unb64(text):
            return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))

        record = json.loads(unb64(body))

        def with_record(r):
            return prefix + "." + secret + "." + b64(json.dumps(r, separators=(",", ":")).encode())

        extra = dict(record, unknown=1)
        rc, err = join_with(with_record(extra))
        check(rc == 1 and err == "KESTRY_TUNNEL_FAILED: TUNNEL_INVITATION_INVALID\n",
              "unknown member %d %r" % (rc, err))
        now = int(time.time() * 1000)
        future = dict(record, issuedAtUnixMs=now + 120000,
                      expiresAtUnixMs=now + 120000 + record["durationMs"])
        rc, err = join_with(with_record(future))
        check(rc == 1 and err == "KESTRY_TUNNEL_FAILED: TUNNEL_INVITATION_NOT_YET_VALID\n",
              "future %d %r" % (rc, err))
        past = dict(record, issuedAtUnixMs=now - 3600000,
                    expiresAtUnixMs=now - 3600000 + record["durationMs"])
        rc, err = join_with(with_record(past))
        check(rc == 1 and err == "KESTRY_TUNNEL_FAILED: TUNNEL_INVITATION_EXPIRED\n",
              "expired %d %r" % (rc, err))
        # An answer made for another invitation.
        p2, token2 = provider_token()
        j = Proc(["tunnel", "join", "--listen", "127.0.0.1:%d" % free_port()])
        j.send(token2 + "\ny\n")
        answer = j.wait_for(ANSWER_RX).group(1)
        p.send(answer + "\n")
        rc = p.wait()
        check(rc == 1 and p.stderr() == "KESTRY_TUNNEL_FAILED: TUNNEL_ANSWER_INVALID\n",
              "wrong answer %d %r" % (rc, p.stderr()))
        p2.kill()
        j.kill()
    finally:
        p.kill()


def suite_target():
    """A target that is down rejects the stream; once it is up, streams work."""
    port = free_port()
    t = Tunnel("tunnel", "127.0.0.1:%d" % port)
    echo = None
    try:
        s = connect(t.listen_port)
        try:
            check(s.recv(10) == b"", "a stream to a target that is down must be closed")
        except ConnectionResetError:
            pass
        s.close()
        echo = EchoServer(port)
        back = echo_round_trip(t.listen_port, b"up now")
        check(back == b"up now", "echo after the target came up: %r" % back)
        t.stop()
    finally:
        t.kill()
        if echo:
            echo.close()


def suite_listener():
    """A listener port that is in use is found before the invitation is asked
    for: the joiner ends at once with the platform's error, having written
    and read nothing. A port taken after that check (while the tokens are
    exchanged) ends the joiner when its listener opens, after the grant."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    port = holder.getsockname()[1]
    try:
        j = Proc(["tunnel", "join", "--listen", "127.0.0.1:%d" % port])
        rc = j.wait()
        check(rc == 1 and j.stderr().startswith("KESTRY_TUNNEL_FAILED: ")
              and "address already in use" in j.stderr(), "port in use %d %r" % (rc, j.stderr()))
        check(j.stdout() == "", "the joiner asked for an invitation: %r" % j.stdout())
        j.close_input()
    finally:
        holder.close()

    echo = EchoServer()
    p, invitation = provider_token(target=echo.address)
    holder = None
    try:
        port = free_port()
        j = Proc(["tunnel", "join", "--listen", "127.0.0.1:%d" % port])
        j.wait_for(r"invitation> $")
        # Free when the joiner checked it; taken before its listener opens.
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.bind(("127.0.0.1", port))
        holder.listen(1)
        j.send(invitation + "\ny\n")
        answer = j.wait_for(ANSWER_RX).group(1)
        p.send(answer + "\n")
        rc = j.wait()
        check(rc == 1 and "address already in use" in j.stderr(),
              "port in use %d %r" % (rc, j.stderr()))
        check("Listening:" not in j.stdout(), "a Listening line was written")
        p.wait()
    finally:
        p.kill()
        echo.close()
        if holder:
            holder.close()


def suite_prompts():
    """The token prompts at a person's pace: an Enter pressed before each
    paste (the prompt comes again), blanks around the pasted tokens, then the
    tunnel carries bytes. A token of the other kind is named after the code,
    and the end of input after blank lines is still the end of input."""
    pause = 2
    echo = EchoServer()
    p, invitation = provider_token(target=echo.address)
    j = None
    try:
        port = free_port()
        j = Proc(["tunnel", "join", "--listen", "127.0.0.1:%d" % port])
        j.wait_for(r"\ninvitation> $")
        time.sleep(pause)
        j.send("\n")
        j.wait_for(r"\ninvitation> invitation> $")
        time.sleep(pause)
        j.send("  " + invitation + " \t\r\n")
        j.wait_for(r"\[y/N\]: $")
        j.send("y\n")
        answer = j.wait_for(ANSWER_RX).group(1)
        time.sleep(pause)
        p.send("\n")
        p.wait_for(r"\nanswer> answer> $")
        time.sleep(pause)
        p.send("\t" + answer + "  \n")
        j.wait_for(r"Listening: 127\.0\.0\.1:%d -> " % port)
        p.wait_for(r"answer> answer> Connected: Direct ")
        p.wait_for(r"Grant active: ")
        back = echo_round_trip(port, b"after a blank line")
        check(back == b"after a blank line", "echo %r" % back)
        j.interrupt()
        p.interrupt()
        check(j.wait() == 4 and p.wait() == 4, "exit codes %r %r" % (j.p.returncode,
                                                                     p.p.returncode))
    finally:
        p.kill()
        if j:
            j.kill()

    # The other kind of token at each prompt, after a blank line.
    p, token = provider_token()
    j = None
    try:
        j = Proc(["tunnel", "join", "--listen", "127.0.0.1:%d" % free_port()])
        j.wait_for(r"invitation> $")
        j.send(token + "\ny\n")
        answer = j.wait_for(ANSWER_RX).group(1)
        rc, err = join_with("\n" + answer)
        check(rc == 1 and err == "KESTRY_TUNNEL_FAILED: TUNNEL_INVITATION_INVALID: this is an "
              "answer (kestry-tunnel-answer-v1.); paste the invitation token (kestry-tunnel-v1.) "
              "that the provider printed\n", "answer at invitation> %d %r" % (rc, err))
        time.sleep(pause)
        p.send("\n" + token + "\n")
        rc = p.wait()
        check(rc == 1 and p.stderr() == "KESTRY_TUNNEL_FAILED: TUNNEL_ANSWER_INVALID: this is an "
              "invitation (kestry-tunnel-v1.); paste the answer token (kestry-tunnel-answer-v1.) "
              "that the joiner printed\n", "invitation at answer> %d %r" % (rc, p.stderr()))
    finally:
        p.kill()
        if j:
            j.kill()
    p, token = provider_token(command="ssh")
    try:
        rc, err = join_with("\n" + token, "tunnel")
        check(rc == 1 and err == "KESTRY_TUNNEL_FAILED: TUNNEL_INVITATION_FEATURE_MISMATCH: "
              "this is an invitation of kestry ssh (ssh.forward.v1); paste it at kestry ssh "
              "join\n", "ssh invitation at tunnel join %d %r" % (rc, err))
        # Blank lines, then the end of input: still the end of input.
        p.send("\n \n")
        p.close_input()
        rc = p.wait()
        check(rc == 1 and p.stderr() == "KESTRY_TUNNEL_FAILED: TUNNEL_INPUT_ENDED\n",
              "end of input after blank lines %d %r" % (rc, p.stderr()))
        check(p.stdout().endswith("\nanswer> answer> answer> "), "prompts %r" % p.stdout()[-40:])
    finally:
        p.kill()


def suite_expiry():
    """A grant whose lifetime passes ends both sides with the deadline (slow)."""
    echo = EchoServer()
    t = Tunnel("tunnel", echo.address, ["--expires", "60s"])
    try:
        jc = t.joiner.wait(timeout=120)
        pc = t.provider.wait(timeout=120)
        check(jc == 4 and pc == 4, "expiry exit codes %d %d" % (jc, pc))
        check("KESTRY_TUNNEL_ENDED: context deadline exceeded" in t.provider.stderr(),
              t.provider.stderr())
        # Both ends say that the tunnel's time ran out.
        for side in (t.joiner, t.provider):
            check(side.stderr() == EXPIRED, "%s stderr %r" % (side.args[1], side.stderr()))
    finally:
        t.kill()
        echo.close()


def late_answer(delay, provide_extra=()):
    """A tunnel whose answer is pasted `delay` seconds after the joiner
    printed it: it comes up and 256 KiB go through and back."""
    echo = EchoServer()
    t = Tunnel("tunnel", echo.address, list(provide_extra), paste_delay=delay)
    try:
        print("answer pasted after %d s: active %.2f s after the paste" %
              (delay, t.connect_seconds))
        data = os.urandom(256 << 10)
        check(echo_round_trip(t.listen_port, data) == data, "echo differs")
        codes = t.stop()
        check(codes == (4, 4), "interrupt exit codes %r" % (codes,))
    finally:
        t.kill()
        echo.close()


def suite_late_answer():
    """The answer pasted 30 s later, at a person's pace."""
    late_answer(30)


def suite_slow_answer():
    """The answer pasted 2 minutes later, within a 3-minute invitation (slow)."""
    late_answer(120, ["--expires", "3m"])


def suite_unpasted_answer():
    """An answer that reaches the provider only after the invitation expired:
    both sides end at expires-at with the deadline error, not before (slow)."""
    echo = EchoServer()
    t = Tunnel("tunnel", echo.address, ["--expires", "60s"], connect=False)
    try:
        printed = time.monotonic()
        jc = t.joiner.wait(timeout=120)
        pc = t.provider.wait(timeout=120)
        print("joiner and provider ended %.1f s after the answer was printed" %
              (time.monotonic() - printed))
        lived = time.monotonic() - t.consented_at
        check(lived >= 60, "ended %.1f s after consent" % lived)
        for side, code in ((t.joiner, jc), (t.provider, pc)):
            check(code == 4, "exit code %d, stderr %r" % (code, side.stderr()))
            check(side.stderr() == "KESTRY_TUNNEL_ENDED: context deadline exceeded\n",
                  "stderr %r" % side.stderr())
        try:
            t.provider.send(t.answer + "\n")
        except (BrokenPipeError, OSError):
            pass
        check("Connected:" not in t.provider.stdout() + t.joiner.stdout(), "a side connected")
    finally:
        t.kill()
        echo.close()


def suite_ssh(paste_delay=0):
    """The ssh preset with a real sshd on loopback and the real ssh client."""
    sshd = shutil.which("sshd") or "/usr/sbin/sshd"
    ssh = shutil.which("ssh")
    keygen = shutil.which("ssh-keygen")
    check(os.path.exists(sshd) and ssh and keygen, "openssh-server and openssh-client are needed")
    d = tempfile.mkdtemp(prefix="kestry-ssh-")
    try:
        subprocess.run([keygen, "-q", "-t", "ed25519", "-N", "", "-f", d + "/host"], check=True)
        subprocess.run([keygen, "-q", "-t", "ed25519", "-N", "", "-f", d + "/user"], check=True)
        shutil.copy(d + "/user.pub", d + "/authorized_keys")
        os.chmod(d, 0o700)
        port = free_port()
        user = os.environ.get("USER") or subprocess.run(
            ["id", "-un"], capture_output=True, text=True).stdout.strip()
        with open(d + "/sshd_config", "w") as f:
            f.write("\n".join([
                "Port %d" % port, "ListenAddress 127.0.0.1", "HostKey %s/host" % d,
                "AuthorizedKeysFile %s/authorized_keys" % d, "PasswordAuthentication no",
                "KbdInteractiveAuthentication no", "UsePAM no", "StrictModes no",
                "PidFile %s/sshd.pid" % d, "LogLevel ERROR", "AllowUsers %s" % user, ""]))
        daemon = subprocess.Popen([sshd, "-D", "-e", "-f", d + "/sshd_config"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            t = Tunnel("ssh", "127.0.0.1:%d" % port, paste_delay=paste_delay)
            if paste_delay:
                print("answer pasted after %d s: active %.2f s after the paste" %
                      (paste_delay, t.connect_seconds))
            try:
                check("Temporary Kestry ssh.forward.v1 provider" in t.provider.stdout(),
                      "ssh preview")
                with open(d + "/known_hosts", "w") as kh:
                    with open(d + "/host.pub") as hp:
                        kh.write("[127.0.0.1]:%d %s" % (t.listen_port, hp.read()))
                r = subprocess.run(
                    [ssh, "-F", "/dev/null", "-p", str(t.listen_port), "-i", d + "/user",
                     "-o", "UserKnownHostsFile=%s/known_hosts" % d,
                     "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
                     "-o", "IdentitiesOnly=yes", "%s@127.0.0.1" % user,
                     "echo tunnel-ok; exit 7"],
                    capture_output=True, text=True, timeout=60)
                check(r.returncode == 7 and r.stdout == "tunnel-ok\n",
                      "ssh exit %d stdout %r stderr %r" % (r.returncode, r.stdout, r.stderr))
                t.stop()
            finally:
                t.kill()
        finally:
            daemon.terminate()
            daemon.wait()
    finally:
        shutil.rmtree(d, ignore_errors=True)


def ssh_argv(sshd, port, command):
    """The real ssh client logging in to `sshd` through the joiner's `port`."""
    d = sshd.dir
    with open(d + "/known_hosts", "w") as kh, open(d + "/host.pub") as hp:
        kh.write("[127.0.0.1]:%d %s" % (port, hp.read()))
    return [shutil.which("ssh"), "-F", "/dev/null", "-p", str(port), "-i", d + "/user",
            "-o", "UserKnownHostsFile=%s/known_hosts" % d, "-o", "StrictHostKeyChecking=yes",
            "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "%s@127.0.0.1" % sshd.user,
            command]


# The `tunnel` preset's stream idle time-out, shortened for the tests (both
# processes read it; the `ssh` preset has none whatever it says).
TEST_IDLE_SECONDS = 2
IDLE_ENV = dict(ENV, KESTRY_TUNNEL_TEST_IDLE_MS=str(TEST_IDLE_SECONDS * 1000))


def suite_idle_rule():
    """An SSH session through the ssh preset sits idle for several idle
    bounds and still carries its bytes; a plain tunnel stream idle for the
    bound is ended, and a side says so. Tokens pasted at a person's pace."""
    with kestry_e2e.SSHD("kestry-idle-ssh-") as sshd:
        t = Tunnel("ssh", "127.0.0.1:%d" % sshd.port, pace=2, provider_env=IDLE_ENV,
                   joiner_env=IDLE_ENV)
        try:
            client = subprocess.Popen(
                ssh_argv(sshd, t.listen_port, "echo ready; read x; echo got-$x"),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                check(client.stdout.readline() == b"ready\n", "the ssh session did not start")
                # Nothing moves for three idle bounds: what is tested is time.
                idle_for = 3 * TEST_IDLE_SECONDS
                hold_answer(idle_for, (t.provider, t.joiner))
                client.stdin.write(b"hello\n")
                client.stdin.flush()
                out, err = client.communicate(timeout=TIMEOUT)
                check(out == b"got-hello\n" and client.returncode == 0,
                      "ssh after %d s idle: exit %d stdout %r stderr %r" %
                      (idle_for, client.returncode, out, err))
            finally:
                if client.poll() is None:
                    client.kill()
                    client.wait()
            for side in (t.provider, t.joiner):
                check("Stream failed" not in side.stdout(),
                      "%s: %r" % (side.args[1], side.stdout()))
            check(t.stop() == (4, 4), "interrupt exit codes")
        finally:
            t.kill()
    echo = EchoServer()
    t = Tunnel("tunnel", echo.address, pace=2, provider_env=IDLE_ENV, joiner_env=IDLE_ENV)
    try:
        s = connect(t.listen_port)
        s.sendall(b"ping")
        check(s.recv(4) == b"ping", "the tunnel stream did not echo")
        began = time.monotonic()
        try:
            check(s.recv(10) == b"", "an idle tunnel stream carried bytes")
        except ConnectionResetError:
            pass
        lasted = time.monotonic() - began
        s.close()
        check(TEST_IDLE_SECONDS - 0.5 <= lasted < TEST_IDLE_SECONDS + 5,
              "the idle stream ended after %.1f s" % lasted)
        # Both sides report the stream; the side whose bound passed first
        # says idle, the other that the peer reset it, or idle too.
        t.provider.wait_for(r"Stream failed: ")
        t.joiner.wait_for(r"Stream failed: ")
        both = t.provider.stdout() + t.joiner.stdout()
        check("Stream failed: TUNNEL_STREAM_IDLE_TIMEOUT;" in both, both)
        # The tunnel itself stays up.
        check(echo_round_trip(t.listen_port, b"again") == b"again", "echo after the idle end")
        check(t.stop() == (4, 4), "interrupt exit codes")
    finally:
        t.kill()
        echo.close()


def last_line(text):
    lines = text.rstrip("\n").split("\n")
    return lines[-1] if lines else ""


def suite_ends_say_why():
    """Each end names its cause after the code, read from each side's last
    line, with the tokens pasted at a person's pace: the peer's interrupt
    (either way), a stream over the stream limit, a target that refuses."""
    echo = EchoServer()
    try:
        for stopper in ("joiner", "provider"):
            t = Tunnel("tunnel", echo.address, pace=2)
            try:
                stopping = getattr(t, stopper)
                other = t.provider if stopper == "joiner" else t.joiner
                check(echo_round_trip(t.listen_port, b"x") == b"x", "echo")
                hold_answer(1, (t.provider, t.joiner))
                stopping.interrupt()
                check(stopping.wait() == 4, "the interrupted side's exit code")
                check(other.wait() == 4, "the other side's exit code %r" % other.stderr())
                check(stopping.stderr() == "KESTRY_TUNNEL_ENDED: context canceled\n",
                      "%s stderr %r" % (stopper, stopping.stderr()))
                check(other.stderr() ==
                      "KESTRY_TUNNEL_ENDED: context canceled: the peer ended the tunnel\n",
                      "stderr of the side that did nothing %r" % other.stderr())
            finally:
                t.kill()
        # A second connection over --max-streams 1: the joiner refuses it and
        # says which limit.
        t = Tunnel("tunnel", echo.address, ["--max-streams", "1"], pace=2)
        try:
            a = connect(t.listen_port)
            a.sendall(b"one")
            check(a.recv(3) == b"one", "first stream")
            b = connect(t.listen_port)
            try:
                check(b.recv(10) == b"", "the stream over the limit was not closed")
            except ConnectionResetError:
                pass
            b.close()
            t.joiner.wait_for(r"Stream failed: [^\n]*\n")
            check(last_line(t.joiner.stdout()) ==
                  "Stream failed: TUNNEL_STREAM_LIMIT: the grant's 1 concurrent streams are all "
                  "in use; the provider's --max-streams raises it (at most 8); not delivered: 0 "
                  "bytes to the peer, 0 bytes to the local connection.", t.joiner.stdout())
            a.close()
            t.stop()
        finally:
            t.kill()
    finally:
        echo.close()
    # A target that refuses: the provider says what its dial met, the joiner
    # that the target refused.
    port = free_port()
    t = Tunnel("tunnel", "127.0.0.1:%d" % port, pace=2)
    try:
        s = connect(t.listen_port)
        try:
            check(s.recv(10) == b"", "a stream to a target that is down must be closed")
        except ConnectionResetError:
            pass
        s.close()
        t.joiner.wait_for(r"Stream failed: [^\n]*\n")
        t.provider.wait_for(r"Stream failed: [^\n]*\n")
        check(last_line(t.joiner.stdout()) ==
              "Stream failed: TUNNEL_STREAM_REJECTED: the target refused the connection or "
              "could not be reached from the provider; not delivered: 0 bytes to the peer, 0 "
              "bytes to the local connection.", t.joiner.stdout())
        check(re.fullmatch(r"Stream failed: dial tcp4 127\.0\.0\.1:%d: connect: connection "
                           r"refused; not delivered: 0 bytes to the peer, 0 bytes to the local "
                           r"connection\." % port, last_line(t.provider.stdout())),
              t.provider.stdout())
        t.stop()
    finally:
        t.kill()


def suite_ssh_budget():
    """scp of more than the ssh preset's default byte budget (16 MiB) through
    a real sshd: both ends say that the budget ran out and what raises it."""
    with kestry_e2e.SSHD("kestry-budget-ssh-") as sshd:
        src = tempfile.NamedTemporaryFile(prefix="kestry-scp-", delete=False)
        try:
            src.write(os.urandom(20 << 20))
            src.close()
            t = Tunnel("ssh", "127.0.0.1:%d" % sshd.port, pace=2)
            try:
                ssh_argv(sshd, t.listen_port, "true")  # writes known_hosts
                d = sshd.dir
                r = subprocess.run(
                    # -O: the classic protocol, since this sshd runs no sftp subsystem.
                    [shutil.which("scp"), "-O", "-F", "/dev/null", "-P", str(t.listen_port),
                     "-i", d + "/user", "-o", "UserKnownHostsFile=%s/known_hosts" % d,
                     "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
                     "-o", "IdentitiesOnly=yes", src.name,
                     "%s@127.0.0.1:%s/copy" % (sshd.user, d)],
                    capture_output=True, timeout=TIMEOUT)
                check(r.returncode != 0, "a copy past the budget succeeded")
                check(b"Broken pipe" in r.stderr or b"closed" in r.stderr or b"reset" in r.stderr,
                      "scp did not fail on its connection: %r" % r.stderr)
                jc, pc = t.joiner.wait(), t.provider.wait()
                check((jc, pc) == (1, 1), "exit codes %d %d" % (jc, pc))
                for side in (t.joiner, t.provider):
                    check(re.fullmatch(BUDGET_LINE % 16777216, side.stderr()),
                          "%s stderr %r" % (side.args[1], side.stderr()))
            finally:
                t.kill()
        finally:
            os.unlink(src.name)


# Mappings larger than this are address space a sanitizer reserved (its
# shadow), not memory the program wrote its data into.
SCAN_MAPPING_LIMIT = 1 << 30
SCAN_CHUNK = 16 << 20


def memory_copies(pid, needle):
    """The mappings of `pid` whose memory holds `needle` (read as root)."""
    found = []
    with open("/proc/%d/maps" % pid) as maps:
        lines = maps.read().splitlines()
    with open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in lines:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            perms, name = fields[1], (fields[5] if len(fields) > 5 else "")
            if perms[0] != "r" or name in ("[vvar]", "[vsyscall]"):
                continue
            # Read-only file mappings hold the program and its libraries.
            if name.startswith("/") and "w" not in perms:
                continue
            if end - start > SCAN_MAPPING_LIMIT:
                continue
            count = 0
            tail = b""
            pos = start
            while pos < end:
                size = min(SCAN_CHUNK, end - pos)
                try:
                    mem.seek(pos)
                    data = mem.read(size)
                except (OSError, ValueError, OverflowError):
                    break
                window = tail + data
                count += window.count(needle)
                # Keep a needle's length less one, so a copy across two
                # chunks is seen once.
                tail = window[-(len(needle) - 1):]
                pos += size
            if count:
                found.append("%s (%d)" % (line, count))
    return found


def suite_memory():
    """The joiner's invitation secret is nowhere in its memory once the
    tunnel is up (reads /proc/<pid>/mem, so it needs root)."""
    if os.geteuid() != 0:
        raise Skipped("reading another process's memory needs root")
    echo = EchoServer()
    t = Tunnel("tunnel", echo.address)
    try:
        secret = t.invitation.split(".")[1].encode()
        check(len(secret) == 43, "invitation secret %r" % secret)
        check(echo_round_trip(t.listen_port, b"up") == b"up", "tunnel does not carry")
        copies = memory_copies(t.joiner.p.pid, secret)
        check(not copies, "the joiner holds the invitation secret in:\n" + "\n".join(copies))
        # The scan itself finds what is there: the joiner's preview, which
        # it keeps while the tunnel is up, is made at run time.
        preview = ("remote exact target: %s\n" % echo.address).encode()
        check(memory_copies(t.joiner.p.pid, preview), "the scan did not find the preview")
        t.stop()
    finally:
        t.kill()
        echo.close()


# ---- Lossless streams ----

BIG = 48 << 20


def pattern(n, seed=1):
    """A known pseudo-random stream: SHA-256 in counter mode."""
    out = bytearray()
    i = 0
    while len(out) < n:
        out += hashlib.sha256(b"%d:%d" % (seed, i)).digest() * 64
        i += 1
    return bytes(out[:n])


def slow_read(sock, total, pause=5.0, slow_rate=2 << 20, slow_for=4.0):
    """Reads nothing for `pause`, then `slow_rate` bytes/s for `slow_for`,
    then as fast as it can; returns what arrived before the end (a reset
    raises)."""
    time.sleep(pause)
    got = bytearray()
    start = time.monotonic()
    while len(got) < total:
        elapsed = time.monotonic() - start
        if elapsed < slow_for:
            allowed = int(slow_rate * elapsed) - len(got)
            if allowed <= 0:
                time.sleep(0.01)
                continue
            chunk = sock.recv(min(allowed, 65536))
        else:
            chunk = sock.recv(1 << 20)
        if not chunk:
            break
        got += chunk
    return bytes(got)


class OneShotServer:
    """Accepts connections and runs `handler(conn)` for each on a thread."""

    def __init__(self, handler):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handler, args=(conn,), daemon=True).start()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def close(self):
        self.sock.close()


def suite_slow_download():
    """48 MiB from the target to a client that stalls, then reads slowly."""
    data = pattern(BIG, 1)

    def send_all(conn):
        with conn:
            conn.sendall(data)
            conn.shutdown(socket.SHUT_WR)
            conn.recv(1)

    target = OneShotServer(send_all)
    t = Tunnel("tunnel", target.address, ["--max-bytes", "67108864"])
    try:
        s = connect(t.listen_port)
        s.settimeout(120)
        got = slow_read(s, BIG + 1)
        s.close()
        check(len(got) == BIG and hashlib.sha256(got).digest() == hashlib.sha256(data).digest(),
              "slow download: %d of %d bytes, digest %s" % (
                  len(got), BIG, "same" if got == data[:len(got)] else "differs"))
        t.stop()
    finally:
        t.kill()
        target.close()


def suite_slow_upload():
    """48 MiB from a client to a target that stalls, then reads slowly."""
    data = pattern(BIG, 2)
    result = {}

    def read_slowly(conn):
        with conn:
            conn.settimeout(120)
            try:
                got = slow_read(conn, BIG + 1)
                result["digest"] = hashlib.sha256(got).digest()
                result["size"] = len(got)
            except OSError as e:
                result["error"] = repr(e)
            conn.sendall(b"k")

    target = OneShotServer(read_slowly)
    t = Tunnel("tunnel", target.address, ["--max-bytes", "67108864"])
    try:
        s = connect(t.listen_port)
        s.settimeout(120)
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        check(s.recv(1) == b"k", "no answer after the upload")
        s.close()
        check(result.get("size") == BIG and result.get("digest") == hashlib.sha256(data).digest(),
              "slow upload: %r" % {k: v for k, v in result.items() if k != "digest"})
        t.stop()
    finally:
        t.kill()
        target.close()


WINDOW = 10.0


def suite_stalled_neighbour():
    """With one stream's reader stalled, a second stream keeps moving."""
    data = pattern(16 << 20, 3)

    def send_all(conn):
        with conn:
            try:
                conn.sendall(data)
                conn.shutdown(socket.SHUT_WR)
                conn.recv(1)
            except OSError:
                pass

    target = OneShotServer(send_all)
    t = Tunnel("tunnel", target.address, ["--max-bytes", "67108864"])
    try:
        stalled = connect(t.listen_port)  # never read until the other is done
        time.sleep(2)  # let the first stream fill every buffer on its way
        other = connect(t.listen_port)
        other.settimeout(30)
        start = time.monotonic()
        got = bytearray()
        in_window = None
        while True:
            chunk = other.recv(1 << 20)
            if in_window is None and time.monotonic() - start >= WINDOW:
                in_window = len(got)
            if not chunk:
                break
            got += chunk
        took = time.monotonic() - start
        if in_window is None:
            in_window = len(got)
        check(bytes(got) == data, "second stream: %d of %d bytes" % (len(got), len(data)))
        # Not a speed target: at the grant's cap it would take about 1 s, and
        # a sanitized build on a loaded machine is many times slower; a
        # sixteenth of it in the window shows that it kept moving and was not
        # merely let through after a stall.
        check(in_window >= len(data) // 16,
              "second stream moved only %.1f MiB in %.0f s while the first was stalled" % (
                  in_window / 2**20, WINDOW))
        stalled.settimeout(60)
        rest = bytearray()
        while True:
            chunk = stalled.recv(1 << 20)
            if not chunk:
                break
            rest += chunk
        check(bytes(rest) == data, "stalled stream: %d of %d bytes" % (len(rest), len(data)))
        print("  second stream: %.1f MiB/s while the first was stalled" % (len(data) / took / 2**20))
        other.close()
        stalled.close()
        t.stop()
    finally:
        t.kill()
        target.close()


def read_until_end(sock):
    """Reads to the end; returns ("eof", n) or ("reset", n)."""
    n = 0
    try:
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                return "eof", n
            n += len(chunk)
    except ConnectionResetError:
        return "reset", n


def suite_cut():
    """A target killed mid-transfer: the client sees a reset, never a clean
    end, and the tunnel carries on."""
    code = ("import socket\n"
            "s=socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(4)\n"
            "print(s.getsockname()[1], flush=True)\n"
            "c,_=s.accept(); block=b'x'*65536\n"
            "while True: c.sendall(block)\n")
    target = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE)
    port = int(target.stdout.readline())
    t = Tunnel("tunnel", "127.0.0.1:%d" % port, ["--max-bytes", "67108864"])
    try:
        s = connect(t.listen_port)
        s.sendall(b"unread")  # the target never reads it, so its end resets
        check(len(s.recv(65536)) > 0, "no data before the cut")
        target.kill()
        target.wait()
        how, _ = read_until_end(s)
        check(how == "reset", "target killed: the client saw %s" % how)
        s.close()
        # Both sides say that the stream failed, why, and what it lost.
        line = (r"Stream failed: %s; not delivered: \d+ bytes to the peer, \d+ bytes to the "
                r"local connection\.\n")
        t.provider.wait_for(line % r"[^\n]+")
        t.joiner.wait_for(line % "TUNNEL_STREAM_RESET_BY_PEER")
        t.stop()
    finally:
        t.kill()
        if target.poll() is None:
            target.kill()


def suite_provider_killed():
    """The whole provider SIGKILLed mid-transfer: the joiner's client sees a
    reset, and the joiner exits non-zero."""
    data = pattern(4 << 20, 4)

    def send_forever(conn):
        with conn:
            try:
                while True:
                    conn.sendall(data)
            except OSError:
                pass

    target = OneShotServer(send_forever)
    t = Tunnel("tunnel", target.address, ["--max-bytes", "67108864"])
    try:
        s = connect(t.listen_port)
        s.settimeout(60)
        check(len(s.recv(65536)) > 0, "no data before the cut")
        t.provider.kill()
        how, _ = read_until_end(s)
        check(how == "reset", "provider killed: the client saw %s" % how)
        rc = t.joiner.wait(timeout=60)
        check(rc != 0, "joiner exit code %d after the provider died" % rc)
    finally:
        t.kill()
        target.close()


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


CONNECTIONS = 64


def suite_many_connections():
    """64 short connections one after another on one tunnel: every one
    echoes, and neither process keeps a thread per finished stream. 64 cycles
    the 4 stream slots 16 times, and a thread kept per stream would show as
    60 more, far beyond the 4 allowed."""
    echo = EchoServer()
    t = Tunnel("tunnel", echo.address, ["--max-streams", "4"])
    try:
        after_first = None
        for i in range(CONNECTIONS):
            msg = b"conn %d" % i
            back = echo_round_trip(t.listen_port, msg)
            check(back == msg, "connection %d echoed %r" % (i, back))
            if i == 0:
                time.sleep(0.5)
                after_first = (thread_count(t.joiner.p.pid), thread_count(t.provider.p.pid))
        time.sleep(1)
        now = (thread_count(t.joiner.p.pid), thread_count(t.provider.p.pid))
        check(all(n <= a + 4 for n, a in zip(now, after_first)),
              "threads after the first %r, after %d %r" % (after_first, CONNECTIONS, now))
        t.stop()
    finally:
        t.kill()
        echo.close()


def settled_thread_count(pid, at_most, timeout=TIMEOUT):
    """The process's thread count once it is at most `at_most`, or the last
    count seen when the time runs out: a thread that is ending (a library's
    or the system's) may still be counted for a moment."""
    deadline = time.monotonic() + timeout
    while True:
        n = thread_count(pid)
        if n <= at_most or time.monotonic() >= deadline:
            return n
        time.sleep(0.05)


class PeakThreads:
    """The most threads each process had while it was watched."""

    def __init__(self, pids):
        self.pids = pids
        self.peak = [thread_count(pid) for pid in pids]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._stop.is_set():
            self.peak = [max(p, thread_count(pid)) for p, pid in zip(self.peak, self.pids)]
            time.sleep(0.001)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def suite_threads():
    """Threads do not grow with open streams: each side's thread count with
    8 open, echoing streams (the grant's cap) is within 4 of its count with
    1, also at its peak while the other 7 are opened all at once."""
    echo = EchoServer()
    t = Tunnel("tunnel", echo.address, ["--max-streams", "8"])
    socks = []
    try:
        def open_and_echo(i):
            s = connect(t.listen_port)
            socks.append(s)
            msg = b"stream %d" % i
            s.sendall(msg)
            got = b""
            while len(got) < len(msg):
                chunk = s.recv(len(msg) - len(got))
                check(chunk, "stream %d ended before its echo" % i)
                got += chunk
            check(got == msg, "stream %d echoed %r" % (i, got))

        pids = (t.joiner.p.pid, t.provider.p.pid)
        open_and_echo(0)
        one = [thread_count(pid) for pid in pids]
        watch = PeakThreads(pids)
        openers = [threading.Thread(target=open_and_echo, args=(i,)) for i in range(1, 8)]
        for o in openers:
            o.start()
        for o in openers:
            o.join(TIMEOUT)
        peak = watch.stop()
        check(len(socks) == 8, "%d of 8 streams opened" % len(socks))
        for i, s in enumerate(socks):  # all 8 still open and echoing
            s.sendall(b"again")
            check(s.recv(5) == b"again", "stream %d stopped echoing" % i)
        eight = [settled_thread_count(pid, n + 4) for pid, n in zip(pids, one)]
        print("threads with 1 stream (joiner, provider): %r; with 8: %r; at most while 7 opened "
              "at once: %r" % (one, eight, peak))
        check(all(abs(e - o) <= 4 for e, o in zip(eight, one)),
              "threads grew with streams: 1 stream %r, 8 streams %r" % (one, eight))
        check(all(p - o <= 4 for p, o in zip(peak, one)),
              "threads grew while streams opened: 1 stream %r, peak %r" % (one, peak))
        for s in socks:  # a clean end of every stream before the tunnel stops
            s.shutdown(socket.SHUT_WR)
            check(s.recv(16) == b"", "stream did not end cleanly")
        t.stop()
    finally:
        for s in socks:
            s.close()
        t.kill()
        echo.close()


def suite_hardening():
    """A running kestry is not dumpable and may not write a core file."""
    root = os.geteuid() == 0
    # As root, kestry runs as nobody: a process that is not dumpable has its
    # /proc files owned by root, whatever account it runs as.
    uid = 65534 if root else os.getuid()
    prefix = ["setpriv", "--reuid=%d" % uid, "--regid=65534", "--clear-groups"] if root else []
    p = Proc(["tunnel", "provide", "--target", "127.0.0.1:22"], prefix=prefix)
    try:
        p.wait_for(r"\[y/N\]: $")
        pid = p.p.pid
        with open("/proc/%d/status" % pid) as f:
            status = f.read()
        real_uid = int(re.search(r"^Uid:\s+(\d+)", status, re.M).group(1))
        check(real_uid == uid, "kestry runs as %d, not %d" % (real_uid, uid))
        owner = os.stat("/proc/%d/status" % pid).st_uid
        check(owner == 0, "/proc/%d/status is owned by %d: the process is dumpable" % (pid, owner))
        r = subprocess.run(["prlimit", "--pid", str(pid), "--core", "--raw", "--noheadings",
                            "--output", "SOFT,HARD"], capture_output=True, text=True)
        if r.returncode == 0:
            limits = r.stdout.split()
        else:
            # Reading another account's limits takes CAP_SYS_RESOURCE, which
            # a container's root may lack; the kernel's table says the same.
            with open("/proc/%d/limits" % pid) as f:
                line = next(l for l in f if l.startswith("Max core file size"))
            limits = line.split()[4:6]
        check(limits == ["0", "0"], "core limits %r" % limits)
    finally:
        p.kill()


def suite_link():
    """Through an emulated link of 20 ms each way (40 ms round trip), inside a
    network namespace of its own: 4 MiB go through the tunnel and back and
    every byte arrives, with the link's emulator in the path."""
    check(LINKEMU, "--linkemu is needed")
    if not emulated_link.inside():
        why = emulated_link.missing()
        if why:
            raise Skipped(why)
        argv = [os.path.abspath(__file__), "--binary", BINARY, "--linkemu", LINKEMU, "Link"]
        code = emulated_link.reenter(argv)
        if code == emulated_link.SKIP:
            raise Skipped("skipped inside the namespace")
        check(code == 0, "Link failed inside the namespace (exit %d)" % code)
        return
    echo = EchoServer()
    with emulated_link.Link(LINKEMU, delay_ms=20) as link:
        t = Tunnel("tunnel", echo.address, ["--max-bytes", "67108864"])
        try:
            data = os.urandom(4 << 20)
            back = echo_round_trip(t.listen_port, data)
            check(hashlib.sha256(back).hexdigest() == hashlib.sha256(data).hexdigest(),
                  "echo differs: %d of %d bytes came back" % (len(back), len(data)))
            codes = t.stop()
            check(codes == (4, 4), "interrupt exit codes %r" % (codes,))
        finally:
            t.kill()
            echo.close()
    got = link.counters()
    # Both directions of 4 MiB in 1200-byte packets crossed the emulator.
    check(got.get("sent", 0) > 2 * (4 << 20) / 1200, "emulator stats %r" % link.stats)
    check(got.get("lost", -1) == 0 and got.get("overflow", -1) == 0, "emulator stats %r" % link.stats)


# ---- NAT: namespaces, routers and a STUN responder ----

STUN_COOKIE = 0x2112A442


def stun_binding_response(request, addr):
    """The success response to a STUN binding request from `addr`, in the
    form it came in: RFC 5389 (magic cookie: XOR-MAPPED-ADDRESS, a
    FINGERPRINT) or RFC 3489 (MAPPED-ADDRESS only). None for anything else."""
    import struct
    import zlib
    if len(request) < 20:
        return None
    mtype, length, cookie = struct.unpack("!HHI", request[:8])
    if mtype != 0x0001 or length + 20 > len(request):
        return None
    ip = socket.inet_aton(addr[0])
    port = addr[1]
    attrs = struct.pack("!HHBBH", 0x0001, 8, 0, 1, port) + ip
    modern = cookie == STUN_COOKIE
    if modern:
        xip = bytes(a ^ b for a, b in zip(ip, struct.pack("!I", STUN_COOKIE)))
        attrs += struct.pack("!HHBBH", 0x0020, 8, 0, 1, port ^ (STUN_COOKIE >> 16)) + xip
    head = struct.pack("!HH", 0x0101, len(attrs) + (8 if modern else 0)) + request[4:20]
    msg = head + attrs
    if modern:
        crc = (zlib.crc32(msg) ^ 0x5354554E) & 0xFFFFFFFF
        msg += struct.pack("!HHI", 0x8028, 4, crc)
    return msg


def run_stun_responder(address):
    # Bound to its address, so replies leave from the address asked, as
    # the routers' NAT expects.
    host, port = address.rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, int(port)))
    while True:
        data, addr = s.recvfrom(2048)
        reply = stun_binding_response(data, addr)
        if reply:
            s.sendto(reply, addr)


def run_stun_probe(address):
    """0 once a binding request to `address` is answered (10 s at most)."""
    host, port = address.rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    request = bytes([0, 1, 0, 0]) + STUN_COOKIE.to_bytes(4, "big") + os.urandom(12)
    for _ in range(50):
        s.sendto(request, (host, int(port)))
        try:
            if s.recv(2048)[8:20] == request[8:20]:
                return 0
        except socket.timeout:
            pass
    return 1


def run_echo_server(port):
    srv = EchoServer(port)
    srv.thread.join()


def run_echo_client(port, size):
    data = os.urandom(size)
    return 0 if echo_round_trip(port, data) == data else 1


class NatLab:
    """Two hosts (left, right), each behind its own masquerading router, and
    a middle namespace routing between the routers with a STUN responder on
    198.18.1.1:3478. Addresses from 100.64.0.0/10 (inside) and 198.18.0.0/15
    (between) only; nothing routes out of the namespaces."""

    def __init__(self, symmetric_right=False):
        tag = "k%d" % os.getpid()
        self.ns = {k: "%s%s" % (tag, k) for k in ("wan", "rl", "rr", "l", "r")}
        self.procs = []
        self.made = []
        try:
            self._build(symmetric_right)
        except subprocess.CalledProcessError as e:
            self.close()
            raise Skipped("namespaces unavailable: %s: %s" % (" ".join(e.cmd),
                                                              (e.stderr or b"").decode().strip()))

    def _ip(self, *args):
        subprocess.run(["ip"] + list(args), check=True, capture_output=True)

    def in_ns(self, name, *args):
        subprocess.run(["ip", "netns", "exec", self.ns[name]] + list(args), check=True,
                       capture_output=True)

    def prefix(self, name):
        return ("ip", "netns", "exec", self.ns[name])

    def _build(self, symmetric_right):
        for name in self.ns.values():
            self._ip("netns", "add", name)
            self.made.append(name)
        for name in self.ns:
            self.in_ns(name, "ip", "link", "set", "lo", "up")
        links = [("wan", "wan1", "198.18.1.1/24", "rl", "out0", "198.18.1.2/24"),
                 ("wan", "wan2", "198.18.2.1/24", "rr", "out0", "198.18.2.2/24"),
                 ("rl", "in0", "100.64.1.1/24", "l", "eth0", "100.64.1.2/24"),
                 ("rr", "in0", "100.64.2.1/24", "r", "eth0", "100.64.2.2/24")]
        for a, an, aa, b, bn, ba in links:
            self._ip("link", "add", an, "netns", self.ns[a], "type", "veth", "peer", "name", bn,
                     "netns", self.ns[b])
            self.in_ns(a, "ip", "addr", "add", aa, "dev", an)
            self.in_ns(b, "ip", "addr", "add", ba, "dev", bn)
            self.in_ns(a, "ip", "link", "set", "dev", an, "up")
            self.in_ns(b, "ip", "link", "set", "dev", bn, "up")
        for router, gw in (("rl", "198.18.1.1"), ("rr", "198.18.2.1")):
            self.in_ns(router, "ip", "route", "add", "default", "via", gw)
        self.in_ns("l", "ip", "route", "add", "default", "via", "100.64.1.1")
        self.in_ns("r", "ip", "route", "add", "default", "via", "100.64.2.1")
        for name in ("wan", "rl", "rr"):
            self.in_ns(name, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        # Like a home router, each drops what nobody inside asked for. A
        # check that reaches a router before its host has sent anything
        # that way is then gone without a trace; kept, its connection entry
        # would take the host's mapped port for that peer, and the host's
        # own first packet there would leave from another port.
        for router in ("rl", "rr"):
            self.in_ns(router, "iptables", "-A", "INPUT", "-i", "out0", "-j", "DROP")
        self.in_ns("rl", "iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "out0", "-j",
                   "MASQUERADE")
        self.in_ns("rr", "iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "out0", "-j",
                   "MASQUERADE", *(["--random-fully"] if symmetric_right else []))
        me = os.path.abspath(__file__)
        self.spawn("wan", [sys.executable, me, "--stun-responder", "198.18.1.1:3478"])
        # Answering from the left host: both routers and the responder work.
        self.in_ns("l", sys.executable, me, "--stun-probe", "198.18.1.1:3478")

    def spawn(self, name, argv):
        p = subprocess.Popen(list(self.prefix(name)) + argv, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def env(self, name):
        host = {"l": "100.64.1.2", "r": "100.64.2.2"}[name]
        return dict(os.environ, KESTRY_ICE_SERVERS="stun:198.18.1.1:3478",
                    KESTRY_ICE_ADDRESSES=host)

    def close(self):
        for p in self.procs:
            p.kill()
            p.wait()
        for name in reversed(self.made):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


NAT_CONNECTED_RX = r"Connected: Direct \((host|srflx|prflx)/(srflx|prflx)\)"


def nat_tunnel(lab, paste_delay, provide_extra=()):
    port = free_port()
    lab.spawn("l", [sys.executable, os.path.abspath(__file__), "--echo-server", str(port)])
    return Tunnel("tunnel", "127.0.0.1:%d" % port, list(provide_extra), paste_delay=paste_delay,
                  provider_prefix=lab.prefix("l"), joiner_prefix=lab.prefix("r"),
                  provider_env=lab.env("l"), joiner_env=lab.env("r"))


def suite_nat():
    """Through two masquerading routers: direct over server-reflexive
    candidates with the answer pasted at once and 30 s later; with a
    symmetric NAT on the joiner's side the provider fails with the ICE error
    within the ICE time-outs after the paste, not before (slow)."""
    if os.geteuid() != 0:
        raise Skipped("needs root for network namespaces")
    for tool in ("ip", "iptables"):
        if not shutil.which(tool):
            raise Skipped("%s is not installed" % tool)
    lab = NatLab()
    try:
        for delay in (0, 30):
            t = nat_tunnel(lab, delay)
            try:
                m = t.provider.wait_for(NAT_CONNECTED_RX)
                print("NAT, answer pasted after %d s: active %.2f s after the paste (%s)" %
                      (delay, t.connect_seconds, m.group(0)))
                client = subprocess.run(list(lab.prefix("r")) + [
                    sys.executable, os.path.abspath(__file__), "--echo-client",
                    str(t.listen_port), str(256 << 10)], timeout=TIMEOUT)
                check(client.returncode == 0, "echo through the NATs failed")
                codes = t.stop()
                check(codes == (4, 4), "interrupt exit codes %r" % (codes,))
            finally:
                t.kill()
    finally:
        lab.close()
    lab = NatLab(symmetric_right=True)
    try:
        port = free_port()
        lab.spawn("l", [sys.executable, os.path.abspath(__file__), "--echo-server", str(port)])
        t = Tunnel("tunnel", "127.0.0.1:%d" % port, ["--expires", "60s"], connect=False,
                   provider_prefix=lab.prefix("l"), joiner_prefix=lab.prefix("r"),
                   provider_env=lab.env("l"), joiner_env=lab.env("r"))
        try:
            hold_answer(8, (t.provider, t.joiner))
            pasted = time.monotonic()
            t.provider.send(t.answer + "\n")
            pc = t.provider.wait(timeout=TIMEOUT)
            failed_after = time.monotonic() - pasted
            print("symmetric NAT, answer pasted after 8 s: provider failed %.2f s after the paste"
                  % failed_after)
            check(pc == 1 and "ICE_CONNECTION_FAILED" in t.provider.stderr(),
                  "provider exit %d stderr %r" % (pc, t.provider.stderr()))
            # The failed time-out (10 s) from the paste; the disconnected
            # one (5 s) is room for a loaded machine.
            check(10 <= failed_after < 15, "failed %.1f s after the paste" % failed_after)
            check("Connected:" not in t.provider.stdout(), "the provider connected")
            # The joiner hears nothing of the paste: it waits out the invitation.
            jc = t.joiner.wait(timeout=90)
            check(jc == 4 and t.joiner.stderr() ==
                  "KESTRY_TUNNEL_ENDED: context deadline exceeded\n",
                  "joiner exit %d stderr %r" % (jc, t.joiner.stderr()))
        finally:
            t.kill()
    finally:
        lab.close()


SUITES = {
    "Echo": suite_echo, "Streams": suite_streams, "Budget": suite_budget,
    "Consent": suite_consent, "Arguments": suite_arguments, "Tokens": suite_tokens,
    "Target": suite_target, "Listener": suite_listener, "Prompts": suite_prompts,
    "SSH": suite_ssh,
    "SSHLateAnswer": lambda: suite_ssh(paste_delay=30),
    "LateAnswer": suite_late_answer, "SlowAnswer": suite_slow_answer,
    "UnpastedAnswer": suite_unpasted_answer,
    "NAT": suite_nat, "Expiry": suite_expiry, "Memory": suite_memory, "Hardening": suite_hardening,
    "Link": suite_link,
    "SlowDownload": suite_slow_download, "SlowUpload": suite_slow_upload,
    "StalledNeighbour": suite_stalled_neighbour, "TargetCut": suite_cut,
    "ProviderKilled": suite_provider_killed, "ManyConnections": suite_many_connections,
    "Threads": suite_threads, "IdleRule": suite_idle_rule, "EndsSayWhy": suite_ends_say_why,
    "SSHBudget": suite_ssh_budget,
}


def main():
    global BINARY, LINKEMU
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary")
    ap.add_argument("--linkemu")
    # Helpers the NAT suite runs inside its namespaces.
    ap.add_argument("--stun-responder")
    ap.add_argument("--stun-probe")
    ap.add_argument("--echo-server", type=int)
    ap.add_argument("--echo-client", type=int, nargs=2)
    ap.add_argument("suites", nargs="*")
    a = ap.parse_args()
    if a.stun_responder:
        run_stun_responder(a.stun_responder)
    if a.stun_probe:
        return run_stun_probe(a.stun_probe)
    if a.echo_server:
        run_echo_server(a.echo_server)
        return 0
    if a.echo_client:
        return run_echo_client(*a.echo_client)
    BINARY = a.binary
    LINKEMU = a.linkemu and os.path.abspath(a.linkemu)
    failed = 0
    skipped = 0
    for name in a.suites:
        start = time.monotonic()
        try:
            SUITES[name]()
            print("PASS %s (%.1fs)" % (name, time.monotonic() - start))
        except Skipped as e:
            skipped += 1
            print("SKIP %s: %s" % (name, e))
        except Exception:
            failed += 1
            print("FAIL %s" % name)
            traceback.print_exc()
    if failed:
        return 1
    return SKIP if skipped and skipped == len(a.suites) else 0


if __name__ == "__main__":
    sys.exit(main())
