#!/usr/bin/env python3
"""End-to-end tests of `kestry tunnel` and `kestry ssh`: two kestry processes
(provide and join) exchange their tokens through pipes, a real TCP service
is the target and real clients connect to the joiner's loopback listener.

Every packet stays on loopback: KESTRY_ICE_SERVERS is empty and host
candidates are gathered on 127.0.0.1 only.

Usage: tunnel_e2e.py --binary PATH SUITE [SUITE...]
Suites: Echo, Streams, Budget, Consent, Arguments, Tokens, Target, Listener,
        SSH, Memory (root), Hardening, Expiry (slow), Link (needs --linkemu
        and root; exits 77 where it cannot run), SlowDownload, SlowUpload,
        StalledNeighbour, TargetCut, ProviderKilled, ManyConnections.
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


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proc:
    """One kestry process with its standard streams as pipes."""

    def __init__(self, args, prefix=()):
        self.args = args
        self.p = subprocess.Popen(list(prefix) + [BINARY] + args, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=ENV)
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

    def __init__(self, command, target, provide_extra=(), listen_port=None):
        self.command = command
        self.listen_port = listen_port or free_port()
        self.provider = Proc([command, "provide", "--target", target] + list(provide_extra))
        self.joiner = None
        try:
            self.provider.wait_for(r"\[y/N\]: $")
            self.provider.send("y\n")
            self.invitation = self.provider.wait_for(INVITATION_RX).group(1)
            self.joiner = Proc([command, "join", "--listen", "127.0.0.1:%d" % self.listen_port])
            self.joiner.wait_for(r"invitation> $")
            self.joiner.send(self.invitation + "\n")
            self.joiner.wait_for(r"\[y/N\]: $")
            self.joiner.send("y\n")
            self.answer = self.joiner.wait_for(ANSWER_RX).group(1)
            self.provider.send(self.answer + "\n")
            self.joiner.wait_for(r"Listening: 127\.0\.0\.1:%d -> " % self.listen_port)
            self.provider.wait_for(r"Grant active: ")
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
    finally:
        t.kill()
        echo.close()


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
    """Invalid words and options: exit 2 with the usage text, nothing on stdout."""
    usage = None
    for args in (["tunnel"], ["tunnel", "serve"], ["tunnel", "provide"],
                 ["tunnel", "provide", "--target", "localhost:22"],
                 ["tunnel", "provide", "--target", "127.0.0.1:22", "--expires", "59s"],
                 ["tunnel", "provide", "--target", "127.0.0.1:22", "--max-streams", "9"],
                 ["ssh", "provide", "--target", "127.0.0.1:22", "--max-streams", "5"],
                 ["tunnel", "provide", "--target", "127.0.0.1:22", "--target", "127.0.0.1:23"],
                 ["tunnel", "join"], ["tunnel", "join", "--listen", "10.0.0.5:8022"],
                 ["tunnel", "join", "--listen", "127.0.0.1:8022", "x"]):
        p = Proc(args)
        p.close_input()
        rc = p.wait()
        check(rc == 2, "%r exit %d" % (args, rc))
        check(p.stdout() == "", "%r wrote %r" % (args, p.stdout()))
        err = p.stderr()
        check(err.startswith("KESTRY_TUNNEL_FAILED: TUNNEL_ARGUMENTS_INVALID\n"), err)
        rest = err.split("\n", 1)[1]
        check("Usage:" in rest, "no usage text after %r" % args)
        if usage is None:
            usage = rest
        check(rest == usage, "usage text differs")


def provider_token(extra=(), command="tunnel"):
    p = Proc([command, "provide", "--target", "127.0.0.1:22"] + list(extra))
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
        check(rc == 1 and err == "KESTRY_TUNNEL_FAILED: TUNNEL_INVITATION_FEATURE_MISMATCH\n",
              "feature mismatch %d %r" % (rc, err))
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
    """A listener port that is in use ends the joiner with the platform's error."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    port = holder.getsockname()[1]
    echo = EchoServer()
    p = Proc(["tunnel", "provide", "--target", echo.address])
    try:
        p.wait_for(r"\[y/N\]: $")
        p.send("y\n")
        invitation = p.wait_for(INVITATION_RX).group(1)
        j = Proc(["tunnel", "join", "--listen", "127.0.0.1:%d" % port])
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
        holder.close()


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
    finally:
        t.kill()
        echo.close()


def suite_ssh():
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
            t = Tunnel("ssh", "127.0.0.1:%d" % port)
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


SUITES = {
    "Echo": suite_echo, "Streams": suite_streams, "Budget": suite_budget,
    "Consent": suite_consent, "Arguments": suite_arguments, "Tokens": suite_tokens,
    "Target": suite_target, "Listener": suite_listener, "SSH": suite_ssh,
    "Expiry": suite_expiry, "Memory": suite_memory, "Hardening": suite_hardening,
    "Link": suite_link,
    "SlowDownload": suite_slow_download, "SlowUpload": suite_slow_upload,
    "StalledNeighbour": suite_stalled_neighbour, "TargetCut": suite_cut,
    "ProviderKilled": suite_provider_killed, "ManyConnections": suite_many_connections,
    "Threads": suite_threads,
}


def main():
    global BINARY, LINKEMU
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--linkemu")
    ap.add_argument("suites", nargs="+")
    a = ap.parse_args()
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
