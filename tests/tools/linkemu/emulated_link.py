"""An emulated link (linkemu) for tests and benchmarks that run inside a
network namespace of their own with only lo up.

    if not emulated_link.inside():
        sys.exit(emulated_link.reenter(sys.argv))   # unshare -n, lo up, MTU 1500
    with emulated_link.Link(linkemu, delay_ms=20, loss=0.0, tcp_ports=[22]) as link:
        ...                                          # loopback UDP (and those TCP ports) cross it
    print(link.stats)

Every iptables rule names -o lo, and linkemu itself refuses the initial
namespace, so nothing outside the namespace is ever touched.
"""

import os
import shutil
import subprocess
import sys
import time

SKIP = 77
ENV_FLAG = "KESTRY_LINKEMU_NETNS"
QUEUE = 7
MARK = "0x1e7"


def missing():
    """Why a link cannot be emulated here, or None."""
    if os.geteuid() != 0:
        return "needs root for a network namespace of its own"
    for tool in ("unshare", "ip", "iptables"):
        if not shutil.which(tool):
            return "%s is not installed (scripts/setup installs it)" % tool
    return None


def inside():
    return os.environ.get(ENV_FLAG) == "1"


def reenter(argv):
    """Runs `argv` (a Python script and its arguments) again in a fresh
    network namespace whose lo is up with an Ethernet-sized MTU, so TCP
    segments are the size a real path carries. Returns its exit code."""
    script = ("ip link set lo up && ip link set lo mtu 1500 && exec " +
              " ".join("'%s'" % a.replace("'", "'\\''") for a in [sys.executable] + argv))
    return subprocess.run([shutil.which("unshare"), "-n", "--", "sh", "-c", script],
                          env=dict(os.environ, **{ENV_FLAG: "1"})).returncode


def udp_rcvbuf_errors():
    """The kernel's count of UDP datagrams dropped for a full receive buffer."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


class Link:
    """linkemu on the loopback UDP packets and on the TCP packets to or from
    `tcp_ports`, from entry to exit of the `with` block."""

    def __init__(self, linkemu, delay_ms, loss=0.0, rate_mbit=0.0, queue_ms=200.0, udp=True,
                 tcp_ports=(), seed=1):
        """With `rate_mbit` each direction is a bottleneck of that rate whose
        drop-tail queue holds at most `queue_ms` of it. One direction carries
        every packet from the lower address towards the higher one (ports
        break ties), so flows whose far ends all sit on 127.0.0.2 and near
        ends on 127.0.0.1 share one queue per direction."""
        if not inside():
            raise RuntimeError("emulated_link.Link outside its network namespace")
        self.args = [linkemu, "--queue", str(QUEUE), "--mark", MARK, "--delay-ms", str(delay_ms),
                     "--loss", str(loss), "--rate-mbit", str(rate_mbit), "--queue-ms",
                     str(queue_ms), "--seed", str(seed)]
        self.rules = []
        skip = ["-m", "mark", "!", "--mark", MARK, "-j", "NFQUEUE", "--queue-num", str(QUEUE)]
        if udp:
            self.rules.append(["-o", "lo", "-p", "udp"] + skip)
        for port in tcp_ports:
            self.rules.append(["-o", "lo", "-p", "tcp", "--dport", str(port)] + skip)
            self.rules.append(["-o", "lo", "-p", "tcp", "--sport", str(port)] + skip)
        self.proc = None
        self.stats = ""

    def __enter__(self):
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            self.proc.kill()
            raise RuntimeError("linkemu did not start: %s" % self.proc.stderr.read())
        for rule in self.rules:
            subprocess.run(["iptables", "-A", "OUTPUT"] + rule, check=True)
        return self

    def __exit__(self, *exc):
        for rule in self.rules:
            subprocess.run(["iptables", "-D", "OUTPUT"] + rule, check=False)
        self.proc.terminate()
        try:
            _, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        self.stats = err.strip()
        return False

    def counters(self):
        """linkemu's final counters as a dict (after the block)."""
        words = self.stats.replace("linkemu:", "").split()
        out = {}
        for i in range(len(words) - 1):
            try:
                out[words[i]] = float(words[i + 1])
            except ValueError:
                pass
        return out


def wait_port(port, timeout=10.0, host="127.0.0.1"):
    import socket
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False
