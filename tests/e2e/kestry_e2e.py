#!/usr/bin/env python3
"""End-to-end tests of the kestry binary.

Each test starts the real binary with pipes for its standard streams, may read
a prompt as it appears (prompts need not end in a newline), answer it or send
signals, and then compares the exit code, standard output and standard error
byte for byte.

    kestry_e2e.py --binary PATH --openssl PATH [unittest arguments...]
"""

import argparse
import hashlib
import json
import os
import random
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
import unittest

BINARY = None
OPENSSL = None

# Guards against a hung binary; no test relies on it for its result.
GUARD_SECONDS = 30

USAGE = (
    b"Kestry native command-line runtime (X7 bounded direct tunnel candidate)\n"
    b"\n"
    b"Usage:\n"
    b"  kestry help\n"
    b"  kestry version\n"
    b"  kestry diagnostics\n"
    b"  kestry tui\n"
    b"  kestry task preview|run --definition <canonical.json> --signature <signature.hex>"
    b" --trust-key <public.hex> --key-id <local-id> [--param name=value]\n"
    b"  kestry share [--allow message.v1] [--expires 10m]\n"
    b"  kestry share --v2 [--expires 10m]\n"
    b"  kestry share join --v2\n"
    b"  kestry tunnel provide --target <numeric-ip>:<port> [--expires 10m] [--max-streams 4]"
    b" [--max-bytes 67108864]\n"
    b"  kestry tunnel join --listen <loopback-ip>:<port>\n"
    b"  kestry ssh provide --target <numeric-ip>:<port> [--expires 10m] [--max-streams 2]"
    b" [--max-bytes 16777216]\n"
    b"  kestry ssh join --listen <loopback-ip>:<port>\n"
    b"\n"
    b"Planned, currently fail-closed everywhere:\n"
    b"  kestry serve\n"
    b"  kestry service\n"
    b"\n"
    b"Platform-specific (Windows amd64 only; fail-closed elsewhere):\n"
    b"  kestry remote\n"
    b"\n"
    b"The temporary share command requires exact local consent, stores no persistent\n"
    b"device trust, installs no service, and stops when the process exits or expires.\n"
    b"Tunnel and SSH commands require exact local consent, numeric targets, loopback\n"
    b"listeners, direct WebRTC, bounded application E2EE streams, and manual encrypted\n"
    b"signaling. The SSH preset forwards bytes only; use your normal system ssh client.\n"
)

NOT_WIRED = (b" is not runtime-wired on this branch; no session, listener, service, tunnel,"
             b" SSH, media, or remote-control path was started.\n")


class Process:
    """A running kestry with its three standard streams as pipes."""

    def __init__(self, args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=None):
        self.proc = subprocess.Popen([BINARY] + args, stdin=stdin, stdout=stdout,
                                     stderr=subprocess.PIPE, env=env)
        self.out = b""
        self.err = b""

    def _read_some(self, stream, deadline_guard=GUARD_SECONDS):
        ready, _, _ = select.select([stream], [], [], deadline_guard)
        if not ready:
            raise AssertionError("kestry wrote nothing for %d s" % deadline_guard)
        return os.read(stream.fileno(), 65536)

    def read_until(self, needle):
        """Reads standard output until `needle` has appeared; returns all read so far."""
        while needle not in self.out:
            chunk = self._read_some(self.proc.stdout)
            if not chunk:
                raise AssertionError("output ended before %r; got %r" % (needle, self.out))
            self.out += chunk
        return self.out

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_input(self):
        if self.proc.stdin is not None and not self.proc.stdin.closed:
            self.proc.stdin.close()

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def finish(self):
        """Waits for the exit without closing standard input first (so that an
        end of input cannot race a signal); returns (exit code, whole stdout,
        whole stderr)."""
        streams = {s.fileno(): s for s in (self.proc.stdout, self.proc.stderr) if s is not None}
        while streams:
            ready, _, _ = select.select(list(streams), [], [], GUARD_SECONDS)
            if not ready:
                self.proc.kill()
                raise AssertionError("kestry did not finish within %d s" % GUARD_SECONDS)
            for fd in ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    del streams[fd]
                elif self.proc.stdout is not None and fd == self.proc.stdout.fileno():
                    self.out += chunk
                else:
                    self.err += chunk
        code = self.proc.wait(timeout=GUARD_SECONDS)
        self.close_input()
        for s in (self.proc.stdout, self.proc.stderr):
            if s is not None:
                s.close()
        return code, self.out, self.err


def free_port():
    """A port that is free now, for a listener a kestry process opens later.
    Taken below the kernel's ephemeral range, so that no outgoing connection
    of the tests running beside this one is given it in the meantime."""
    low, _ = (int(v) for v in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(max(1024, low - 12000), low)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, stdin=b"", env=None):
    p = Process(args, env=env)
    if stdin is not None:
        p.proc.stdin.write(stdin)
    p.close_input()
    return p.finish()


# Each test below proves one path through the entry point with a row or two;
# every row of the dispatcher's tables is in the cli unit (cli_test,
# task_test), where a row costs no process start.
class Dispatcher(unittest.TestCase):
    def check(self, args, code, out, err):
        got = run(args)
        self.assertEqual(got, (code, out, err), args)

    def test_usage(self):
        self.assertEqual(len(USAGE), 1282)
        self.assertEqual(USAGE.count(b"\n"), 28)
        self.check([], 0, USAGE, b"")

    def test_version(self):
        self.check(["version", "extra"], 0, b"kestry 0.1.2\n", b"")

    def test_unknown_words(self):
        self.check(["Help", "x"], 2, b"", b"KESTRY_COMMAND_UNKNOWN: Help\n" + USAGE)

    def test_not_wired(self):
        self.check(["service", "install"], 3, b"",
                   b"KESTRY_FEATURE_NOT_IMPLEMENTED: service" + NOT_WIRED)

    def test_remote(self):
        self.check(["remote"], 1, b"", b"KESTRY_REMOTE_ENDED: REMOTE_WINDOWS_AMD64_REQUIRED\n")

    def check_flow(self, args, family):
        """The words below are argument errors of a share or tunnel flow: the
        FAILED line, the usage text, exit 2."""
        code, out, err = run(args)
        prefix = b"KESTRY_" + family + b"_FAILED: "
        self.assertEqual((code, out), (2, b""), (args, err))
        self.assertTrue(err.startswith(prefix + family + b"_ARGUMENTS_INVALID"), (args, err))
        self.assertTrue(err.endswith(b"\n" + USAGE), (args, err))
        self.assertEqual(err.count(b"\n"), 1 + USAGE.count(b"\n"), (args, err))

    def test_share_argument_errors(self):
        self.check_flow(["share", "--expires", "5s"], b"SHARE")

    def test_tunnel_and_ssh_argument_errors(self):
        # "ssh" lines say TUNNEL too.
        self.check_flow(["ssh", "bogus"], b"TUNNEL")

    def test_tui_entry_point(self):
        # Pipes are no terminal: the line-mode menu runs, and input ends at
        # once (the menu itself is tested in tests/e2e/tui).
        code, out, err = run(["tui"])
        self.assertEqual((code, err), (4, b""))
        self.assertTrue(out.endswith(b"\n\nSelect: Cancelled.\n"), out)

    def test_task_failures_print_no_usage(self):
        self.check(["task", "show"], 1, b"", b"NAMED_TASK_ARGUMENTS_INVALID\n")

    def test_closed_output_is_not_fatal(self):
        # SIGPIPE is ignored: a closed stdout is a write error, and the version
        # line's write error leaves exit code 0.
        r, w = os.pipe()
        os.close(r)
        p = Process(["version"], stdout=w)
        os.close(w)
        p.close_input()
        code, _, err = p.finish()
        self.assertEqual((code, err), (0, b""))


class Diagnostics(unittest.TestCase):
    KEYS = ["name", "version", "commit", "build_date", "runtime", "compiler", "os",
            "architecture", "implemented_commands", "planned_commands", "network_started",
            "service_installed"]

    def test_record(self):
        code, out, err = run(["diagnostics", "ignored", "words"])
        self.assertEqual((code, err), (0, b""))
        record = json.loads(out, object_pairs_hook=lambda pairs: pairs)
        self.assertEqual([k for k, _ in record], self.KEYS)
        values = dict(record)
        self.assertEqual(values["name"], "kestry")
        self.assertEqual(values["version"], "0.1.2")
        self.assertRegex(values["commit"], r"^[0-9a-f]{40}$")
        self.assertRegex(values["build_date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(values["runtime"], "native-command-line")
        self.assertRegex(values["compiler"], r"^(g\+\+|clang) \d")
        self.assertEqual(values["os"], "linux")
        self.assertEqual(values["architecture"], "amd64")
        self.assertEqual(values["implemented_commands"],
                         ["help", "version", "diagnostics", "tui", "share", "tunnel", "ssh",
                          "task"])
        self.assertEqual(values["planned_commands"], ["serve", "service", "remote"])
        self.assertIs(values["network_started"], False)
        self.assertIs(values["service_installed"], False)
        # Byte for byte: two-blank indentation, one element per line, one
        # final newline.
        expected = json.dumps(dict(record), indent=2, ensure_ascii=False).encode() + b"\n"
        self.assertEqual(out, expected)

    def test_full_device(self):
        with open("/dev/full", "wb") as full:
            p = Process(["diagnostics"], stdout=full)
            p.close_input()
            code, _, err = p.finish()
        self.assertEqual((code, err), (2, b"KESTRY_DIAGNOSTICS_WRITE_FAILED: write /dev/stdout:"
                                          b" no space left on device\n"))

    def test_closed_pipe(self):
        r, w = os.pipe()
        os.close(r)
        p = Process(["diagnostics"], stdout=w)
        os.close(w)
        p.close_input()
        code, _, err = p.finish()
        self.assertEqual((code, err), (2, b"KESTRY_DIAGNOSTICS_WRITE_FAILED: write /dev/stdout:"
                                          b" broken pipe\n"))


DOMAIN = b"Kestry/local-named-task-definition/v1\x00"


def canonical(obj):
    """The canonical JSON text kestry signs: compact, declared order, HTML-safe."""
    text = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
    return (text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")).encode()


def indented(obj):
    text = json.dumps(obj, indent=2, ensure_ascii=False)
    return (text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .encode() + b"\n")


class Fixture:
    """Keys, signatures and an executable's digest, made with the openssl tool."""

    def __init__(self, directory):
        self.dir = directory

    def path(self, name):
        return os.path.join(self.dir, name)

    def openssl(self, *args):
        return subprocess.run([OPENSSL] + list(args), check=True, capture_output=True).stdout

    def new_key(self, name):
        pem = self.path(name + ".pem")
        self.openssl("genpkey", "-algorithm", "ed25519", "-out", pem)
        der = self.openssl("pkey", "-in", pem, "-pubout", "-outform", "DER")
        public = der[-32:]  # the SubjectPublicKeyInfo ends with the raw key
        with open(self.path(name + ".hex"), "w") as f:
            f.write(public.hex() + "\n")
        return pem

    def sign(self, pem, definition, name):
        message = self.path(name + ".msg")
        with open(message, "wb") as f:
            f.write(DOMAIN + definition)
        signature = self.openssl("pkeyutl", "-sign", "-inkey", pem, "-rawin", "-in", message)
        assert len(signature) == 64
        with open(self.path(name), "w") as f:
            f.write(signature.hex() + "\n")

    def digest(self, executable):
        out = self.openssl("dgst", "-sha256", "-r", executable).decode()
        return out.split()[0]

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)


class Task(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kestry-e2e-")
        self.fx = Fixture(self.tmp.name)
        self.key = self.fx.new_key("trusted")
        self.other_key = self.fx.new_key("other")
        self.executable = "/bin/sh"
        self.definition_obj = {
            "schema": 1,
            "id": "logs.rotate",
            "version": 7,
            "executable": self.executable,
            "executableSha256": self.fx.digest(self.executable),
            "arguments": [
                {"literal": "-c", "parameter": ""},
                {"literal": "rotate \"$1\" & keep <$2>", "parameter": ""},
                {"literal": None, "parameter": "target"},
                {"literal": None, "parameter": "keep"},
            ],
            "parameters": [
                {"name": "target", "kind": "enum", "values": ["app", "web"], "minimum": 0,
                 "maximum": 0},
                {"name": "keep", "kind": "integer", "values": None, "minimum": -5,
                 "maximum": 30},
            ],
            "workingDirectory": "/tmp",
            "environment": {"LANG": "C.UTF-8", "ROTATE_MODE": "größe"},
            "timeoutMs": 2500,
            "maximumOutputBytes": 1024,
            "privilege": "current-user",
            "sideEffects": "Renames log files & removes old ones",
            "cleanup": "None needed",
        }
        self.definition = canonical(self.definition_obj)
        self.fx.write("task.json", self.definition)
        self.fx.sign(self.key, self.definition, "task.sig")

    def tearDown(self):
        self.tmp.cleanup()

    def words(self, verb, definition="task.json", signature="task.sig", key="trusted.hex",
              params=("target=web", "keep=-2")):
        w = ["task", verb, "--definition", self.fx.path(definition), "--signature",
             self.fx.path(signature), "--trust-key", self.fx.path(key), "--key-id", "ops"]
        for p in params:
            w += ["--param", p]
        return w

    def resolved_action(self, keep="-2", target="web"):
        d = self.definition_obj
        digest = hashlib.sha256(self.definition).digest()
        preview = {
            "ID": d["id"],
            "Version": d["version"],
            "DefinitionDigest": list(digest),
            "Executable": d["executable"],
            "ExecutableSHA256": d["executableSha256"],
            "Arguments": ["-c", "rotate \"$1\" & keep <$2>", target, keep],
            "WorkingDirectory": d["workingDirectory"],
            "Environment": dict(sorted(d["environment"].items())),
            "Timeout": d["timeoutMs"] * 1000000,
            "MaximumOutputBytes": d["maximumOutputBytes"],
            "Privilege": d["privilege"],
            "SideEffects": d["sideEffects"],
            "Cleanup": d["cleanup"],
        }
        return indented({
            "resolvedAction": preview,
            "timeoutMs": d["timeoutMs"],
            "resultOutputEncoding": "base64",
            "registrationPersistence": "this invocation only; no persistent rollback protection",
        })

    PROMPT = re.compile(rb'Type "(approve [0-9a-f]{16})" to execute this resolved action; '
                        rb"anything else denies\. Ctrl\+C cancels\.\n$")
    EMPTY_RESULT = indented({"taskResult": {"Started": False, "ExitCode": 0, "Output": None,
                                            "CleanupVerified": False}})

    def start_run(self):
        """Starts `task run` and reads up to its prompt; returns (process, phrase)."""
        p = Process(self.words("run"))
        shown = p.read_until(b"Ctrl+C cancels.\n")
        action = self.resolved_action()
        self.assertTrue(shown.startswith(action), shown)
        m = self.PROMPT.fullmatch(shown[len(action):])
        self.assertIsNotNone(m, shown[len(action):])
        return p, m.group(1)

    def test_preview(self):
        code, out, err = run(self.words("preview"))
        self.assertEqual((code, err), (0, b""))
        self.assertEqual(out, self.resolved_action())

    def test_refusal_before_anything_is_shown(self):
        self.assertEqual(run(self.words("preview", key="other.hex")),
                         (1, b"", b"NAMED_TASK_SIGNATURE_INVALID\n"))

    def test_correct_approval_reaches_the_platform_step(self):
        p, phrase = self.start_run()
        shown = p.out
        p.send(b"  " + phrase + b"\t\r\n")
        code, out, err = p.finish()
        self.assertEqual(code, 1)
        self.assertEqual(err, b"NAMED_TASK_PLATFORM_UNSUPPORTED\n")
        self.assertEqual(out, shown + self.EMPTY_RESULT)

    def test_wrong_approval(self):
        p, _ = self.start_run()
        shown = p.out
        p.send(b"approve 0000000000000000\n")
        self.assertEqual(p.finish(), (4, shown, b"NAMED_TASK_APPROVAL_INVALID\n"))

    def test_null_input(self):
        with open(os.devnull, "rb") as null:
            p = Process(self.words("run"), stdin=null)
            code, out, err = p.finish()
        self.assertEqual((code, err), (4, b"NAMED_TASK_APPROVAL_INVALID\n"))
        self.assertTrue(out.startswith(self.resolved_action()))

    def test_interrupt_at_the_prompt(self):
        p, _ = self.start_run()
        shown = p.out
        p.interrupt()
        self.assertEqual(p.finish(), (4, shown, b"NAMED_TASK_CANCELED\n"))

    def test_repeated_interrupts_at_the_prompt(self):
        # Only the first interrupt counts; the rest neither kill the process
        # nor print anything.
        p, _ = self.start_run()
        shown = p.out
        for _ in range(3):
            p.interrupt()
        self.assertEqual(p.finish(), (4, shown, b"NAMED_TASK_CANCELED\n"))


# ---- Shared by the suites whose peers meet through the fake services ----

# No packet of a peer leaves the loopback: no ICE server, host candidates on
# 127.0.0.1 only.
LOOPBACK_ICE = {"KESTRY_ICE_SERVERS": "", "KESTRY_ICE_ADDRESSES": "127.0.0.1"}
# The main host's site, where links are real https links; the fake services
# are there only inside in_loopback_namespace (port 443).
HTTPS_SITE = "https://127.0.0.1"
NAMESPACE_MARK = "KESTRY_E2E_IN_NAMESPACE"
SKIP = 77  # the exit code ctest counts as skipped


def peer_env(base=None, origin=None, site=None, ca=None, **extra):
    """The environment of a peer process: `base` (this process's when None)
    with LOOPBACK_ICE; with `origin`, the rendezvous service and issuer
    there; with `site`, the service site its links name; with `ca`, the CA
    file https trusts; then `extra`."""
    env = dict(os.environ if base is None else base, **LOOPBACK_ICE)
    if origin is not None:
        env.update(KESTRY_RENDEZVOUS_ORIGIN=origin, KESTRY_ADMISSION_ORIGIN=origin)
    if site is not None:
        env["KESTRY_INVITATION_ORIGIN"] = site
    if ca is not None:
        env["SSL_CERT_FILE"] = ca
    env.update(extra)
    return env


def start_piped(argv, env):
    """A process with its input and output as text pipes; its errors go
    where ours do."""
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            env=env)


class FakeServices:
    """The fake rendezvous service and issuer of a test driver (`driver serve
    args...`), up from construction until `close` or the end of a `with`
    block. Its first line names its origin; the end of its input stops it.
    `start(argv, env)` starts the process (start_piped by default)."""

    def __init__(self, driver, *args, env=None, start=start_piped):
        self.proc = start([driver, "serve", *args], env)
        line = self.proc.stdout.readline().split()
        assert len(line) == 2 and line[0] == "origin", line
        self.origin = line[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self, timeout=60.0):
        """Stops the service and returns its exit code."""
        self.proc.stdin.close()
        return self.proc.wait(timeout=timeout)


class LocalCA:
    """A CA made for the test (`file`, the one to trust) and a certificate
    for 127.0.0.1 signed by it (`cert`, `key`), in a directory of their own
    that lasts until `close` or the end of a `with` block."""

    def __init__(self, openssl):
        self._dir = tempfile.TemporaryDirectory(prefix="kestry-e2e-ca-")
        d = self._dir.name

        def run(*args):
            subprocess.run([openssl, *args], check=True, capture_output=True, cwd=d)
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=kestry test CA")
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
        with open(os.path.join(d, "ext.cnf"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
        self.file = os.path.join(d, "ca.pem")
        self.cert = os.path.join(d, "server.pem")
        self.key = os.path.join(d, "server.key")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._dir.cleanup()


def https_args(ca):
    """The words after `serve` that put the fake services on HTTPS_SITE
    (127.0.0.1:443) with `ca`'s certificate for 127.0.0.1."""
    return ["--tls", ca.cert, ca.key, "--port", "443"]


def in_loopback_namespace(argv=None, timeout=None):
    """Outside a network namespace of the test's own: runs the python script
    `argv` (this one, as it was called, when None) again inside one
    (`unshare -n`, as root) whose only link is the loopback, up, where port
    443 is the test's and nothing has a route off the machine; returns its
    exit code, or SKIP, saying why, without root, unshare or ip. Inside:
    returns None."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        return None
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        print("skipped: needs root, unshare and ip for a private network namespace")
        return SKIP
    inner = "ip link set lo up && exec \"$0\" \"$@\""
    script = sys.argv if argv is None else argv
    return subprocess.call(["unshare", "-n", "sh", "-c", inner, sys.executable, *script],
                           env=dict(os.environ, **{NAMESPACE_MARK: "1"}), timeout=timeout)


class Echo:
    """A TCP echo service on a free port of 127.0.0.1, a thread a connection,
    until `close` or the end of a `with` block."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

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


class SSHD:
    """A real OpenSSH server on a free port of 127.0.0.1 with its own host
    key, user key and configuration, for the `with` block; `run` logs in
    through a forwarded port with the real ssh. `start(argv)` starts the
    server process (a plain Popen by default)."""

    def __init__(self, prefix="kestry-ssh-", start=subprocess.Popen):
        self.prefix = prefix
        self.start = start

    def __enter__(self):
        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        keygen = shutil.which("ssh-keygen")
        assert os.path.exists(sshd) and keygen, "openssh-server and openssh-client are needed"
        self.dir = d = tempfile.mkdtemp(prefix=self.prefix)
        subprocess.run([keygen, "-q", "-t", "ed25519", "-N", "", "-f", d + "/host"], check=True)
        subprocess.run([keygen, "-q", "-t", "ed25519", "-N", "", "-f", d + "/user"], check=True)
        shutil.copy(d + "/user.pub", d + "/authorized_keys")
        os.chmod(d, 0o700)
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.user = os.environ.get("USER") or subprocess.run(
            ["id", "-un"], capture_output=True, text=True).stdout.strip()
        with open(d + "/sshd_config", "w") as f:
            f.write("\n".join([
                "Port %d" % self.port, "ListenAddress 127.0.0.1", "HostKey %s/host" % d,
                "AuthorizedKeysFile %s/authorized_keys" % d, "PasswordAuthentication no",
                "KbdInteractiveAuthentication no", "UsePAM no", "StrictModes no",
                "PidFile %s/sshd.pid" % d, "LogLevel ERROR", "AllowUsers %s" % self.user, ""]))
        self.proc = self.start([sshd, "-D", "-e", "-f", d + "/sshd_config"])
        deadline = time.monotonic() + 10
        while not self.listening():
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for sshd listening")
            time.sleep(0.05)
        return self

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def run(self, port, command, timeout=60.0):
        d = self.dir
        with open(d + "/known_hosts", "w") as kh, open(d + "/host.pub") as hp:
            kh.write("[127.0.0.1]:%d %s" % (port, hp.read()))
        return subprocess.run(
            [shutil.which("ssh"), "-F", "/dev/null", "-p", str(port), "-i", d + "/user",
             "-o", "UserKnownHostsFile=%s/known_hosts" % d, "-o", "StrictHostKeyChecking=yes",
             "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "%s@127.0.0.1" % self.user,
             command], capture_output=True, text=True, timeout=timeout)

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    global BINARY, OPENSSL
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--openssl", default="openssl")
    args, rest = parser.parse_known_args()
    BINARY = os.path.abspath(args.binary)
    OPENSSL = args.openssl
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
