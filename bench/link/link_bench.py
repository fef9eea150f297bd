#!/usr/bin/env python3
"""`kestry tunnel` against `ssh -L` across the same emulated link (linkemu),
inside a network namespace of its own with only lo up (MTU 1500), as one
table of figures, each the median of --repeat runs paired with `ssh -L` in
the same repetition:

- 20 ms each way, 1% loss: the tunnel's rate over min(ssh -L, the tunnel's
  16 MiB/s cap); target >= 0.8;
- 20 ms each way, 5% loss: the same; target >= 0.8;
- 20 and 50 ms each way, no loss: the same; target >= 0.9;
- 20 ms each way with 3% loss, and 100 ms each way with 1% loss: the same;
  target >= 0.8;
- the queueing delay a bulk flow adds to others on a 40 Mbit/s link (20 ms
  each way, a drop-tail queue of 4 BDP and of 1 BDP): a probe, one small
  request and its reply every 100 ms over a TCP connection of its own
  across the same link, before and while the tunnel carries one stream;
  the rise of the probe's median round trip, against that of `ssh -L` in
  the same repetition; target <= 1.2 times `ssh -L`'s + 5 ms. With the
  queue of 1 BDP also the tunnel's share of the link meanwhile (target
  >= 0.9) and the share of the packets offered to the bottleneck that its
  full queue dropped (target < 1%);
- a shared bottleneck (40 Mbit/s each way, 20 ms each way, a drop-tail
  queue of 40 ms, 1 BDP): two tunnels started together, each one's
  goodput as a share of the link rate (target each >= 0.4); the tunnel
  and one long plain TCP flow (BBR, the namespace's only choice) started
  together (target each >= 0.3). The same run with `ssh -L` in the
  tunnel's place is printed beside it;
- CPU seconds per MiB of both tunnel processes at the cap (16 MiB/s, one
  stream, 64 KiB writes, no emulation) over that of `ssh -L` and its sshd
  at the same pace; target <= 2; and the tunnel pushed as fast as its
  writer can over paced at the cap (the rate limiter's wait); target <= 1.05.

--congestion names the SCTP congestion controls to run the tunnel with
(`default`, or a value of KESTRY_SCTP_CONGESTION such as `loss`); each one
is measured against the same `ssh -L` runs. The far end of every flow sits
on 127.0.0.2 and the near end on 127.0.0.1, so the data of all flows takes
the same direction of the emulated link.

--before names a second kestry binary (an earlier tree's) to run the same
tunnel rows with, in each repetition beside the first, as "tunnel before".

Usage: link_bench.py --binary KESTRY --linkemu LINKEMU [--seconds 8] [--repeat 3]
                     [--congestion default,loss] [--before KESTRY]
                     [--only loss1,loss3,loss5,clean,probe,pair,share,cpu]
Needs root (exits 77 otherwise).
"""

import argparse
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
here = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(here.parents[2] / "tests" / "tools" / "linkemu"))
sys.path.insert(0, str(here.parents[2] / "tests" / "e2e" / "tunnel"))
sys.path.insert(0, str(here.parents[1] / "tunnel"))
import emulated_link  # noqa: E402
import tunnel_bench  # noqa: E402
import tunnel_e2e as e2e  # noqa: E402

MIB = 1 << 20
CAP = 16 * MIB
NEAR, FAR = "127.0.0.1", "127.0.0.2"
WARM_SECONDS = 2.0  # slow start and the rate bucket's burst
SHARE_RATE_MBIT = 40.0
SHARE_QUEUE_MS = 40.0
SHARE_DELAY_MS = 20
SHARE_TARGET = 0.3
PAIR_TARGET = 0.4
CPU_TARGET = 2.0
FLAT_CPU_TARGET = 1.05
# (key, delay each way ms, loss, target of tunnel / min(ssh -L, cap))
LINKS = [("loss1", 20, 0.01, 0.8), ("loss1", 100, 0.01, 0.8), ("loss3", 20, 0.03, 0.8),
         ("loss5", 20, 0.05, 0.8), ("clean", 20, 0.0, 0.9), ("clean", 50, 0.0, 0.9)]
# The probed link: its bandwidth-delay product in ms of its rate, and the
# queues it is measured with, in BDPs.
PROBE_BDP_MS = 2 * SHARE_DELAY_MS
PROBE_QUEUES = [4, 1]
PROBE_INTERVAL = 0.1
PROBE_IDLE_SECONDS = 1.5
PROBE_RATIO, PROBE_SLACK_MS = 1.2, 5.0
ALONE_TARGET, DROP_TARGET = 0.9, 0.01
# A tunnel variant is a congestion control, "before:" in front of it for
# the --before binary.
BEFORE_PREFIX = "before:"
BINARIES = {"now": None, "before": None}


class Sshd:
    """sshd on `address` with throw-away keys, and `ssh -N -L` through it."""

    def __init__(self, address=NEAR):
        self.dir = tempfile.mkdtemp(prefix="kestry-link-ssh-")
        self.address = address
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
                "Port %d" % self.port, "ListenAddress %s" % address, "HostKey %s/host" % d,
                "AuthorizedKeysFile %s/authorized_keys" % d, "PasswordAuthentication no",
                "KbdInteractiveAuthentication no", "UsePAM no", "StrictModes no",
                "PidFile %s/sshd.pid" % d, "LogLevel ERROR", "AllowUsers %s" % user, ""]))
        with open(d + "/known_hosts", "w") as kh, open(d + "/host.pub") as hp:
            kh.write("[%s]:%d %s" % (address, self.port, hp.read()))
        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        self.daemon = subprocess.Popen([sshd, "-D", "-e", "-f", d + "/sshd_config"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not emulated_link.wait_port(self.port, host=address):
            raise RuntimeError("sshd did not start")

    def forward(self, target):
        """Starts `ssh -N -L` to `target`; returns (process, local port)."""
        local = e2e.free_port()
        p = subprocess.Popen(
            ["ssh", "-F", "/dev/null", "-N", "-p", str(self.port), "-i", self.dir + "/user",
             "-o", "UserKnownHostsFile=%s/known_hosts" % self.dir,
             "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes",
             "-o", "IdentitiesOnly=yes", "-o", "ExitOnForwardFailure=yes",
             "-L", "127.0.0.1:%d:%s" % (local, target), "%s@%s" % (self.user, self.address)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not emulated_link.wait_port(local, timeout=20):
            p.kill()
            raise RuntimeError("ssh -L did not start")
        return p, local

    def close(self):
        self.daemon.terminate()
        self.daemon.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Counter:
    """A TCP service on `address` that counts what it reads."""

    def __init__(self, address=NEAR):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((address, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.address = "%s:%d" % (address, self.port)
        self.count = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._read, args=(c,), daemon=True).start()

    def _read(self, c):
        with c:
            while True:
                try:
                    data = c.recv(1 << 20)
                except OSError:
                    return
                if not data:
                    return
                with self.lock:
                    self.count += len(data)

    def read_count(self):
        with self.lock:
            return self.count

    def close(self):
        self.sock.close()


class Probe:
    """An echo service on FAR and a client on NEAR that sends it 64 bytes
    every PROBE_INTERVAL and times the reply: (send time, round trip)."""

    def __init__(self):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind((FAR, 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.samples = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        threading.Thread(target=self._echo, daemon=True).start()
        self.client = threading.Thread(target=self._ask, daemon=True)

    def start(self):
        self.client.start()

    def _echo(self):
        try:
            c, _ = self.server.accept()
        except OSError:
            return
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with c:
            while True:
                try:
                    data = c.recv(4096)
                    if not data:
                        return
                    c.sendall(data)
                except OSError:
                    return

    def _ask(self):
        try:
            s = socket.create_connection((FAR, self.port), timeout=e2e.TIMEOUT,
                                         source_address=(NEAR, 0))
        except OSError:
            return
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request = b"\x33" * 64
        with s:
            while not self.stop.is_set():
                t0 = time.monotonic()
                try:
                    s.sendall(request)
                    got = 0
                    while got < len(request):
                        data = s.recv(4096)
                        if not data:
                            return
                        got += len(data)
                except OSError:
                    return
                t1 = time.monotonic()
                with self.lock:
                    self.samples.append((t0, t1 - t0))
                self.stop.wait(max(0.0, PROBE_INTERVAL - (t1 - t0)))

    def between(self, t0, t1):
        """Round trips of the requests sent from t0 to t1, seconds."""
        with self.lock:
            return [rtt for at, rtt in self.samples if t0 <= at < t1]

    def close(self):
        self.stop.set()
        self.server.close()
        self.client.join(10)


def pusher(host, port, stop, source=NEAR, pace=None):
    """A thread writing 64 KiB at a time to host:port from `source` until
    `stop`, as fast as it can or at `pace` bytes/s."""
    chunk = b"\x5a" * (1 << 16)

    def run():
        try:
            s = socket.create_connection((host, port), timeout=e2e.TIMEOUT,
                                         source_address=(source, 0))
        except OSError:
            return
        sent, start = 0, time.monotonic()
        try:
            while not stop.is_set():
                ahead = sent / pace - (time.monotonic() - start) if pace else 0
                if ahead > 0:
                    time.sleep(ahead)
                s.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass
        finally:
            s.close()

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def window(counters, seconds, pids=()):
    """Bytes per second into each counter and CPU seconds of `pids` over
    `seconds`, after the warm-up."""
    time.sleep(WARM_SECONDS)
    c0, u0, t0 = [c.read_count() for c in counters], cpu(pids), time.monotonic()
    time.sleep(seconds)
    c1, u1, t1 = [c.read_count() for c in counters], cpu(pids), time.monotonic()
    return [(b - a) / (t1 - t0) for a, b in zip(c0, c1)], u1 - u0


def cpu(pids):
    total = 0.0
    for p in pids:
        try:
            total += tunnel_bench.cpu_seconds(p)
        except OSError:
            pass
    return total


def tunnel_env(congestion):
    congestion = congestion[len(BEFORE_PREFIX):] if is_before(congestion) else congestion
    env = dict(e2e.ENV)
    env.pop("KESTRY_SCTP_CONGESTION", None)
    if congestion != "default":
        env["KESTRY_SCTP_CONGESTION"] = congestion
    return env


def open_tunnel(sink, congestion, far=FAR):
    """A tunnel whose provider (the exit) gathers on `far`, the joiner (the
    entry) on 127.0.0.1."""
    env = tunnel_env(congestion)
    e2e.BINARY = BINARIES["before" if is_before(congestion) else "now"]
    return e2e.Tunnel("tunnel", sink.address, ["--max-streams", "1", "--max-bytes", "4294967295"],
                      provider_env=dict(env, KESTRY_ICE_ADDRESSES=far), joiner_env=env)


class Flow:
    """Something carrying one stream to `sink`: the tunnel or `ssh -L`."""

    def __init__(self, kind, sink, sshd=None, congestion="default"):
        self.kind = kind
        self.tunnel = self.ssh = None
        if kind == "tunnel":
            self.tunnel = open_tunnel(sink, congestion)
            self.port = self.tunnel.listen_port
            self.pids = [self.tunnel.provider.p.pid, self.tunnel.joiner.p.pid]
        else:
            self.ssh, self.port = sshd.forward(sink.address)
            self.pids = [self.ssh.pid] + tunnel_bench.descendants(sshd.daemon.pid)

    def close(self):
        if self.tunnel:
            try:
                self.tunnel.stop()
            except e2e.Failure:
                pass
            self.tunnel.kill()
        if self.ssh:
            self.ssh.terminate()
            self.ssh.wait()


def one_stream(kind, sink, sshd, congestion, seconds):
    """Bytes per second of one stream through `kind`, and the kernel's UDP
    receive-buffer drops meanwhile."""
    flow = Flow(kind, sink, sshd, congestion)
    try:
        drops0 = emulated_link.udp_rcvbuf_errors()
        stop = threading.Event()
        w = pusher("127.0.0.1", flow.port, stop)
        (rate,), _ = window([sink], seconds)
        stop.set()
        w.join(10)
        return rate, emulated_link.udp_rcvbuf_errors() - drops0
    finally:
        flow.close()


def link_rep(a, linkemu, sink, sshd, delay, loss, ccs):
    """One repetition of a link row: ssh -L, then the tunnel with each
    congestion control. Returns ({cc: (tunnel, drops, emulator)}, ssh)."""
    with emulated_link.Link(linkemu, delay_ms=delay, loss=loss, udp=False,
                            tcp_ports=[sshd.port]):
        ssh, _ = one_stream("ssh", sink, sshd, None, a.seconds)
    out = {}
    for cc in ccs:
        with emulated_link.Link(linkemu, delay_ms=delay, loss=loss) as link:
            rate, drops = one_stream("tunnel", sink, sshd, cc, a.seconds)
        out[cc] = (rate, drops, link.stats.replace("linkemu: ", ""))
    return out, ssh


def share_rep(a, linkemu, sink, sshd, kind, cc):
    """`kind` and one plain TCP flow through the same bottleneck, started
    together: (kind's share, the TCP flow's share, emulator counters)."""
    tcp_sink = Counter(FAR)
    ports = [tcp_sink.port] + ([sshd.port] if kind == "ssh" else [])
    try:
        with emulated_link.Link(linkemu, delay_ms=SHARE_DELAY_MS, rate_mbit=SHARE_RATE_MBIT,
                                queue_ms=SHARE_QUEUE_MS, udp=kind == "tunnel",
                                tcp_ports=ports) as link:
            flow = Flow(kind, sink, sshd, cc)
            try:
                stop = threading.Event()
                workers = [pusher("127.0.0.1", flow.port, stop),
                           pusher(FAR, tcp_sink.port, stop)]
                rates, _ = window([sink, tcp_sink], a.share_seconds)
                stop.set()
                for w in workers:
                    w.join(10)
            finally:
                flow.close()
        link_bytes = SHARE_RATE_MBIT * 1e6 / 8
        return rates[0] / link_bytes, rates[1] / link_bytes, link.counters()
    finally:
        tcp_sink.close()


def probe_rep(a, linkemu, sink, sshd, kind, cc, queue_bdp):
    """One stream through `kind` across the probed link with a queue of
    `queue_bdp` BDPs, and the probe beside it: (the rise of the probe's
    median round trip in ms, kind's share of the link, the share of the
    packets offered to the forward bottleneck that it dropped, emulator
    counters)."""
    probe = Probe()
    ports = [probe.port] + ([sshd.port] if kind == "ssh" else [])
    try:
        with emulated_link.Link(linkemu, delay_ms=SHARE_DELAY_MS, rate_mbit=SHARE_RATE_MBIT,
                                queue_ms=queue_bdp * PROBE_BDP_MS, udp=kind == "tunnel",
                                tcp_ports=ports) as link:
            probe.start()
            t0 = time.monotonic()
            time.sleep(PROBE_IDLE_SECONDS)
            idle = probe.between(t0, time.monotonic())
            flow = Flow(kind, sink, sshd, cc)
            try:
                stop = threading.Event()
                w = pusher("127.0.0.1", flow.port, stop)
                time.sleep(WARM_SECONDS)
                c0, t1 = sink.read_count(), time.monotonic()
                time.sleep(a.seconds)
                c1, t2 = sink.read_count(), time.monotonic()
                loaded = probe.between(t1, t2)
                stop.set()
                w.join(10)
            finally:
                flow.close()
                probe.close()
        emu = link.counters()
        offered = emu.get("lane0-offered", 0)
        drops = emu.get("lane0-overflow", 0) / offered if offered else float("nan")
        rise = (median(loaded) - median(idle)) * 1000
        share = (c1 - c0) / (t2 - t1) / (SHARE_RATE_MBIT * 1e6 / 8)
        return rise, share, drops, emu
    finally:
        probe.close()


def pair_rep(a, linkemu, sinks, cc):
    """Two tunnels through the shared bottleneck, started together: each
    one's share, emulator counters."""
    with emulated_link.Link(linkemu, delay_ms=SHARE_DELAY_MS, rate_mbit=SHARE_RATE_MBIT,
                            queue_ms=SHARE_QUEUE_MS) as link:
        flows = []
        try:
            for sink in sinks:
                flows.append(Flow("tunnel", sink, None, cc))
            stop = threading.Event()
            workers = [pusher("127.0.0.1", f.port, stop) for f in flows]
            rates, _ = window(sinks, a.share_seconds)
            stop.set()
            for w in workers:
                w.join(10)
        finally:
            for f in flows:
                f.close()
    link_bytes = SHARE_RATE_MBIT * 1e6 / 8
    return [r / link_bytes for r in rates], link.counters()


def cpu_rep(a, sink, sshd_near, kind, cc, pace=CAP):
    """CPU seconds per MiB of `kind` (all its processes) carrying one stream
    paced at `pace` (the tunnel's cap; None: as fast as the writer can),
    without emulation, and its rate."""
    flow = Flow(kind, sink, sshd_near, cc)
    try:
        stop = threading.Event()
        w = pusher("127.0.0.1", flow.port, stop, pace=pace)
        (rate,), used = window([sink], a.seconds, flow.pids)
        stop.set()
        w.join(10)
        return used / (rate * a.seconds / MIB), rate
    finally:
        flow.close()


def median(values):
    return statistics.median(values) if values else float("nan")


def spread(values, fmt="%.2f"):
    return (fmt + "-" + fmt) % (min(values), max(values)) if values else "-"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, value, target, ok, detail):
        self.rows.append((figure, value, target, "pass" if ok else "FAIL", detail))

    def text(self):
        lines = ["| figure | value | target | result | detail |", "|---|---|---|---|---|"]
        lines += ["| %s |" % " | ".join(r) for r in self.rows]
        return "\n".join(lines)


def is_before(cc):
    return cc.startswith(BEFORE_PREFIX)


def label(cc):
    name = "tunnel"
    if is_before(cc):
        name, cc = "tunnel before", cc[len(BEFORE_PREFIX):]
    return name if cc == "default" else "%s (%s)" % (name, cc)


def measure(a, binary, linkemu):
    e2e.BINARY = BINARIES["now"] = binary
    ccs = a.congestion.split(",")
    if a.before:
        BINARIES["before"] = os.path.abspath(a.before)
        ccs += [BEFORE_PREFIX + cc for cc in ccs]
    only = set(a.only.split(",")) if a.only else None
    table = Table()
    sink = Counter(NEAR)
    sshd = Sshd(FAR)
    sshd_near = Sshd(NEAR)
    try:
        for key, delay, loss, target in LINKS:
            if only and key not in only:
                continue
            name = "%d ms each way, %g%% loss" % (delay, loss * 100)
            ratios = {cc: [] for cc in ccs}
            rates = {cc: [] for cc in ccs}
            sshs = []
            for rep in range(a.repeat):
                runs, ssh = link_rep(a, linkemu, sink, sshd, delay, loss, ccs)
                sshs.append(ssh)
                for cc, (rate, drops, emu) in runs.items():
                    rates[cc].append(rate)
                    ratios[cc].append(rate / min(ssh, CAP))
                    print("%s, run %d: %s %.2f MiB/s, ssh -L %.2f MiB/s, udp rcvbuf drops %d; "
                          "%s" % (name, rep + 1, label(cc), rate / MIB, ssh / MIB, drops, emu),
                          flush=True)
            for cc in ccs:
                r = median(ratios[cc])
                table.add("%s: %s / min(ssh -L, cap)" % (name, label(cc)), "%.3f" % r,
                          ">= %g" % target, r >= target,
                          "%s %.2f MiB/s, ssh -L %.2f MiB/s (medians); ratios %s" % (
                              label(cc), median(rates[cc]) / MIB, median(sshs) / MIB,
                              spread(ratios[cc])))
        if not only or "probe" in only:
            measure_probe(a, linkemu, sink, sshd, ccs, table)
        if not only or "pair" in only:
            name = "%g Mbit/s, %d ms each way, queue %g ms, two tunnels, %g s" % (
                SHARE_RATE_MBIT, SHARE_DELAY_MS, SHARE_QUEUE_MS, a.share_seconds)
            sink2 = Counter(NEAR)
            try:
                for cc in ccs:
                    shares = [[], []]
                    for rep in range(a.repeat):
                        got, emu = pair_rep(a, linkemu, [sink, sink2], cc)
                        for i in range(2):
                            shares[i].append(got[i])
                        print("%s, run %d: %s shares %.3f and %.3f; emulator %s" % (
                            name, rep + 1, label(cc), got[0], got[1], lane_text(emu)),
                            flush=True)
                    for i in range(2):
                        v = median(shares[i])
                        table.add("%s: share of %s %d" % (name, label(cc), i + 1), "%.3f" % v,
                                  ">= %g" % PAIR_TARGET, v >= PAIR_TARGET,
                                  "shares %s" % spread(shares[i]))
            finally:
                sink2.close()
        if not only or "share" in only:
            name = "%g Mbit/s, %d ms each way, queue %g ms, with one TCP flow, %g s" % (
                SHARE_RATE_MBIT, SHARE_DELAY_MS, SHARE_QUEUE_MS, a.share_seconds)
            kinds = [("ssh", None)] + [("tunnel", cc) for cc in ccs]
            got = {k: ([], []) for k in kinds}
            for rep in range(a.repeat):
                for kind, cc in kinds:
                    mine, tcp, emu = share_rep(a, linkemu, sink, sshd, kind, cc)
                    got[(kind, cc)][0].append(mine)
                    got[(kind, cc)][1].append(tcp)
                    print("%s, run %d: %s share %.3f, TCP share %.3f; emulator overflow %d "
                          "lost %d late-ms p99 %.3f" % (
                              name, rep + 1, "ssh -L" if kind == "ssh" else label(cc), mine,
                              tcp, emu.get("overflow", 0), emu.get("lost", 0),
                              emu.get("p99", 0)), flush=True)
            ssh_mine, ssh_tcp = got[("ssh", None)]
            for cc in ccs:
                mine, tcp = got[("tunnel", cc)]
                for who, values in (("share of %s" % label(cc), mine),
                                    ("share of the TCP flow beside %s" % label(cc), tcp)):
                    v = median(values)
                    table.add("%s: %s" % (name, who), "%.3f" % v,
                              ">= %g" % SHARE_TARGET, v >= SHARE_TARGET,
                              "shares %s; with ssh -L instead: ssh -L %.3f, TCP flow %.3f" % (
                                  spread(values), median(ssh_mine), median(ssh_tcp)))
        if not only or "cpu" in only:
            name = "CPU s/MiB at %d MiB/s, one stream, no emulation" % (CAP // MIB)
            flat_name = "CPU s/MiB pushed flat out / at %d MiB/s, one stream" % (CAP // MIB)
            ssh_cpu, ssh_rate = [], []
            tun = {cc: ([], [], [], []) for cc in ccs}
            for rep in range(a.repeat):
                c, r = cpu_rep(a, sink, sshd_near, "ssh", None)
                ssh_cpu.append(c)
                ssh_rate.append(r)
                for cc in ccs:
                    tc, tr = cpu_rep(a, sink, sshd_near, "tunnel", cc)
                    fc, fr = cpu_rep(a, sink, sshd_near, "tunnel", cc, pace=None)
                    tun[cc][0].append(tc / c)
                    tun[cc][1].append(tc)
                    tun[cc][2].append(fc / tc)
                    tun[cc][3].append(fc)
                    print("%s, run %d: %s %.4f s/MiB at %.2f MiB/s, flat out %.4f s/MiB at "
                          "%.2f MiB/s, ssh -L %.4f s/MiB at %.2f MiB/s; load %s" % (
                              name, rep + 1, label(cc), tc, tr / MIB, fc, fr / MIB, c, r / MIB,
                              load_average()), flush=True)
            for cc in ccs:
                ratios, used, flat_ratios, flat_used = tun[cc]
                v = median(ratios)
                table.add("%s: %s / ssh -L" % (name, label(cc)), "%.2f" % v,
                          "<= %g" % CPU_TARGET, v <= CPU_TARGET,
                          "%s %.4f s/MiB, ssh -L %.4f s/MiB (medians); ratios %s" % (
                              label(cc), median(used), median(ssh_cpu), spread(ratios)))
                v = median(flat_ratios)
                table.add("%s: %s" % (flat_name, label(cc)), "%.2f" % v,
                          "<= %g" % FLAT_CPU_TARGET, v <= FLAT_CPU_TARGET,
                          "flat out %.4f s/MiB, at the cap %.4f s/MiB (medians); ratios %s" % (
                              median(flat_used), median(used), spread(flat_ratios)))
    finally:
        sshd.close()
        sshd_near.close()
        sink.close()
    return table


def lane_text(emu):
    """The forward bottleneck's counters, in short."""
    return "offered %d overflow %d queued ms mean %.1f p50 %.1f p99 %.1f" % (
        emu.get("lane0-offered", 0), emu.get("lane0-overflow", 0),
        emu.get("lane0-queued-ms-mean", 0), emu.get("lane0-queued-ms-p50", 0),
        emu.get("lane0-queued-ms-p99", 0))


def measure_probe(a, linkemu, sink, sshd, ccs, table):
    """The probe's rows: per queue, the rise of its round trip beside the
    tunnel against beside `ssh -L` in the same repetition; with the queue of
    1 BDP also the tunnel's share of the link and its drops."""
    for queue_bdp in PROBE_QUEUES:
        name = "%g Mbit/s, %d ms each way, queue %d BDP, probe beside one stream" % (
            SHARE_RATE_MBIT, SHARE_DELAY_MS, queue_bdp)
        ssh_rise, got = [], {cc: ([], [], []) for cc in ccs}
        for rep in range(a.repeat):
            rise, share, drops, emu = probe_rep(a, linkemu, sink, sshd, "ssh", None, queue_bdp)
            ssh_rise.append(rise)
            print("%s, run %d: ssh -L adds %.1f ms, share %.3f, drops %.4f; emulator %s" % (
                name, rep + 1, rise, share, drops, lane_text(emu)), flush=True)
            for cc in ccs:
                rise, share, drops, emu = probe_rep(a, linkemu, sink, sshd, "tunnel", cc,
                                                    queue_bdp)
                for i, v in enumerate((rise, share, drops)):
                    got[cc][i].append(v)
                print("%s, run %d: %s adds %.1f ms, share %.3f, drops %.4f; emulator %s" % (
                    name, rep + 1, label(cc), rise, share, drops, lane_text(emu)), flush=True)
        bound = PROBE_RATIO * median(ssh_rise) + PROBE_SLACK_MS
        for cc in ccs:
            rises, shares, drops = got[cc]
            v = median(rises)
            table.add("%s: added delay beside %s, ms" % (name, label(cc)), "%.1f" % v,
                      "<= %.1f (1.2 x ssh -L's + 5)" % bound, v <= bound,
                      "beside ssh -L %.1f ms (median); %s %s, ssh -L %s" % (
                          median(ssh_rise), label(cc), spread(rises, "%.1f"),
                          spread(ssh_rise, "%.1f")))
            if queue_bdp != 1:
                continue
            v = median(shares)
            table.add("%s: share of the link used by %s" % (name, label(cc)), "%.3f" % v,
                      ">= %g" % ALONE_TARGET, v >= ALONE_TARGET, "shares %s" % spread(shares))
            v = median(drops)
            table.add("%s: packets the full queue dropped beside %s" % (name, label(cc)),
                      "%.4f" % v, "< %g" % DROP_TARGET, v < DROP_TARGET,
                      "of those offered to the bottleneck; %s" % spread(drops, "%.4f"))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def conditions():
    with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
        tcp_cc = f.read().strip()
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return "TCP congestion control %s; load average %s; %d cores" % (tcp_cc, load,
                                                                     os.cpu_count())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--linkemu", required=True)
    ap.add_argument("--seconds", type=float, default=8.0)
    ap.add_argument("--share-seconds", type=float, default=20.0)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--congestion", default="default",
                    help="comma-separated: default, or values of KESTRY_SCTP_CONGESTION")
    ap.add_argument("--before", default="",
                    help="an earlier kestry binary to measure beside --binary in each repetition")
    ap.add_argument("--only", default="",
                    help="comma-separated: loss1,loss3,loss5,clean,probe,pair,share,cpu")
    a = ap.parse_args()
    binary, linkemu = os.path.abspath(a.binary), os.path.abspath(a.linkemu)
    if not emulated_link.inside():
        why = emulated_link.missing()
        if why:
            print("link_bench: skipped: %s" % why)
            return emulated_link.SKIP
        return emulated_link.reenter([str(here), "--binary", binary, "--linkemu", linkemu,
                                      "--seconds", str(a.seconds), "--share-seconds",
                                      str(a.share_seconds), "--repeat", str(a.repeat),
                                      "--congestion", a.congestion, "--only", a.only,
                                      "--before", a.before])
    before = conditions()
    table = measure(a, binary, linkemu)
    print()
    print(table.text())
    print()
    if a.before:
        print("before: binary %s" % os.path.abspath(a.before))
    print("binary %s; runs per row: %d, median; at the start: %s; at the end: %s" % (
        binary, a.repeat, before, conditions()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
