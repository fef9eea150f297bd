#!/usr/bin/env python3
"""`kestry tunnel` against `ssh -L` across the same emulated link (linkemu),
inside a network namespace of its own with only lo up (MTU 1500).

For each link (20 ms and 50 ms each way with no loss, 20 ms with 1% loss)
one stream is pushed through the tunnel and then through `ssh -L` to a
loopback sink; both cross the emulator (the tunnel's UDP, ssh's TCP). The
figure is the tunnel's rate over min(ssh -L, the tunnel's 16 MiB/s cap);
targets 0.8 without loss, 0.25 with 1%. The kernel's UDP receive-buffer
drops during each tunnel run are reported beside it.

Usage: link_bench.py --binary KESTRY --linkemu LINKEMU [--seconds 8] [--links 20:0,50:0]
Needs root (exits 77 otherwise).
"""

import argparse
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

here = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(here.parents[2] / "tests" / "tools" / "linkemu"))
sys.path.insert(0, str(here.parents[2] / "tests" / "e2e" / "tunnel"))
sys.path.insert(0, str(here.parents[1] / "tunnel"))
import emulated_link  # noqa: E402
import tunnel_bench  # noqa: E402
import tunnel_e2e as e2e  # noqa: E402

MIB = 1 << 20
CAP = 16 * MIB
LINKS = [(20, 0.0), (50, 0.0), (20, 0.01)]


class Sshd:
    """sshd on 127.0.0.1 with throw-away keys, and `ssh -N -L` through it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kestry-link-ssh-")
        d = self.dir
        for name in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/" + name],
                           check=True)
        shutil.copy(d + "/user.pub", d + "/authorized_keys")
        os.chmod(d, 0o700)
        self.port = e2e.free_port()
        user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        self.user = user
        with open(d + "/sshd_config", "w") as f:
            f.write("\n".join([
                "Port %d" % self.port, "ListenAddress 127.0.0.1", "HostKey %s/host" % d,
                "AuthorizedKeysFile %s/authorized_keys" % d, "PasswordAuthentication no",
                "KbdInteractiveAuthentication no", "UsePAM no", "StrictModes no",
                "PidFile %s/sshd.pid" % d, "LogLevel ERROR", "AllowUsers %s" % user, ""]))
        with open(d + "/known_hosts", "w") as kh, open(d + "/host.pub") as hp:
            kh.write("[127.0.0.1]:%d %s" % (self.port, hp.read()))
        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        self.daemon = subprocess.Popen([sshd, "-D", "-e", "-f", d + "/sshd_config"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not emulated_link.wait_port(self.port):
            raise RuntimeError("sshd did not start")

    def forward(self, target):
        """Starts `ssh -N -L` to `target`; returns (process, local port)."""
        local = e2e.free_port()
        p = subprocess.Popen(
            ["ssh", "-F", "/dev/null", "-N", "-p", str(self.port), "-i", self.dir + "/user",
             "-o", "UserKnownHostsFile=%s/known_hosts" % self.dir,
             "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
             "-o", "IdentitiesOnly=yes", "-o", "ExitOnForwardFailure=yes",
             "-L", "127.0.0.1:%d:%s" % (local, target), "%s@127.0.0.1" % self.user],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not emulated_link.wait_port(local, timeout=20):
            p.kill()
            raise RuntimeError("ssh -L did not start")
        return p, local

    def close(self):
        self.daemon.terminate()
        self.daemon.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def push(port, sink, seconds):
    """Bytes per second that one connection to `port` delivers to `sink`,
    measured after a 2 s start (slow start and the bucket's burst)."""
    stop = threading.Event()
    chunk = b"\x5a" * (1 << 16)

    def client():
        s = e2e.connect(port)
        try:
            while not stop.is_set():
                s.sendall(chunk)
        except OSError:
            pass
        finally:
            s.close()

    w = threading.Thread(target=client, daemon=True)
    w.start()
    time.sleep(2.0)
    c0, t0 = sink.read_count(), time.monotonic()
    time.sleep(seconds)
    c1, t1 = sink.read_count(), time.monotonic()
    stop.set()
    w.join(10)
    return (c1 - c0) / (t1 - t0)


def tunnel_rate(sink, seconds):
    t = e2e.Tunnel("tunnel", sink.address, ["--max-streams", "1", "--max-bytes", "4294967295"])
    try:
        drops0 = emulated_link.udp_rcvbuf_errors()
        rate = push(t.listen_port, sink, seconds)
        drops = emulated_link.udp_rcvbuf_errors() - drops0
        t.stop()
        return rate, drops
    finally:
        t.kill()


def ssh_rate(sshd, sink, seconds):
    p, local = sshd.forward(sink.address)
    try:
        return push(local, sink, seconds)
    finally:
        p.terminate()
        p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--linkemu", required=True)
    ap.add_argument("--seconds", type=float, default=8.0)
    ap.add_argument("--links", default=",".join("%d:%g" % l for l in LINKS),
                    help="DELAY_MS:LOSS,... (default %(default)s)")
    a = ap.parse_args()
    links = [(int(d), float(p)) for d, p in (x.split(":") for x in a.links.split(","))]
    binary, linkemu = os.path.abspath(a.binary), os.path.abspath(a.linkemu)
    if not emulated_link.inside():
        why = emulated_link.missing()
        if why:
            print("link_bench: skipped: %s" % why)
            return emulated_link.SKIP
        return emulated_link.reenter([str(here), "--binary", binary, "--linkemu", linkemu,
                                      "--seconds", str(a.seconds), "--links", a.links])
    e2e.BINARY = binary
    sink = tunnel_bench.Sink()
    sshd = Sshd()
    print("%-22s %12s %12s %8s %8s  %s" % ("link (each way)", "tunnel MiB/s", "ssh -L MiB/s",
                                          "ratio", "target", "tunnel udp rcvbuf drops / emulator"))
    try:
        for delay, loss in links:
            with emulated_link.Link(linkemu, delay_ms=delay, loss=loss) as link:
                tunnel, drops = tunnel_rate(sink, a.seconds)
            emu = link.stats.replace("linkemu: ", "")
            with emulated_link.Link(linkemu, delay_ms=delay, loss=loss, udp=False,
                                    tcp_ports=[sshd.port]):
                ssh = ssh_rate(sshd, sink, a.seconds)
            ratio = tunnel / min(ssh, CAP)
            print("%-22s %12.2f %12.2f %8.3f %8s  %d / %s" % (
                "%d ms, %g%% loss" % (delay, loss * 100), tunnel / MIB, ssh / MIB, ratio,
                ">= 0.25" if loss else ">= 0.8", drops, emu), flush=True)
    finally:
        sshd.close()
        sink.sock.close()
    with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
        tcp_cc = f.read().strip()
    print("congestion control: tunnel SCTP RFC 2581 (usrsctp's default), ssh -L TCP %s" % tcp_cc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
