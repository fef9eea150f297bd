#!/usr/bin/env python3
"""Whole-process figures of `kestry tunnel` and `kestry ssh` on loopback.

- one-way throughput through the tunnel with 1, 2 and 8 streams as a share of
  the grant's rate cap (16 MiB/s for tunnel, 8 MiB/s for ssh); target 0.95 to
  1.0, and above 1.0 means the limiter is broken;
- CPU seconds per MiB and share of one core on each side while at the cap
  (target under 5%);
- the 1-byte round-trip time through the tunnel against direct loopback
  (target: under 2 ms more);
- the peak resident memory of each side (target: under 32 MiB);
- lossless back-pressure: one stream whose reader is paced at 4 MiB/s and
  then released (bytes delivered / bytes sent = 1.0, same digest; peak
  resident memory of each side under 48 MiB);
- a stalled neighbour: one stream's rate while another stream of the same
  tunnel is not read at all, against its rate alone (target >= 0.9);
- CPU seconds per MiB of both sides at the cap (64 KiB writes, 1 and 8
  streams) over that of `ssh -L` and its sshd at the same pace (target <= 2),
  and pushed flat out over paced at the cap (target <= 1.05), medians of 3;
- threads per process with 1 and with 8 open streams, a grant's most
  (target: within 4);
- stream open latency: the time from a new local connection to its first
  echoed byte, one stream at a time and eight at once;
- 10 MiB through the tunnel and back: the same digest, and its time.

Usage: tunnel_bench.py --binary build/release/cmd/kestry/kestry [--seconds 6]
                       [--only lossless|lean] [--before OTHER_BINARY] [--out DIR]
With --only lean and --before, the lean figures of both binaries come from
one run, the other binary's first, with the open latency as a ratio.
With --out the figures also go to DIR/tunnel.txt for bench/summary.py.
"""

import argparse
import hashlib
import os
import pathlib
import socket
import statistics
import sys
import threading
import time

# The e2e helpers are borrowed as they are; no byte code goes into their folder.
sys.dont_write_bytecode = True
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "e2e" / "tunnel"))
import tunnel_e2e as e2e  # noqa: E402

MIB = 1 << 20
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Sink:
    """A loopback service that counts what it reads."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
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
        # A tunnel that is stopped resets the streams still open.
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


def throughput(command, streams, seconds, cap, pace=None):
    """`streams` connections pushing 64 KiB writes through the tunnel, as
    fast as they can or together at `pace` bytes/s."""
    sink = Sink()
    t = e2e.Tunnel(command, sink.address,
                   ["--max-streams", str(streams), "--max-bytes", "4294967295"])
    try:
        stop = threading.Event()
        workers = paced_clients(t.listen_port, streams, pace, stop)
        time.sleep(1.0)  # past the initial burst of the bucket
        c0, t0 = sink.read_count(), time.monotonic()
        p0, j0 = cpu_seconds(t.provider.p.pid), cpu_seconds(t.joiner.p.pid)
        time.sleep(seconds)
        c1, t1 = sink.read_count(), time.monotonic()
        p1, j1 = cpu_seconds(t.provider.p.pid), cpu_seconds(t.joiner.p.pid)
        stop.set()
        rate = (c1 - c0) / (t1 - t0)
        mib = (c1 - c0) / MIB
        row = {
            "command": command, "streams": streams, "MiB/s": rate / MIB, "share": rate / cap,
            "provider cpu s/MiB": (p1 - p0) / mib, "joiner cpu s/MiB": (j1 - j0) / mib,
            "cpu s/MiB": (p1 - p0 + j1 - j0) / mib,
            "provider core": (p1 - p0) / (t1 - t0), "joiner core": (j1 - j0) / (t1 - t0),
            "provider rss MiB": peak_rss_mib(t.provider.p.pid),
            "joiner rss MiB": peak_rss_mib(t.joiner.p.pid),
        }
        for w in workers:
            w.join(5)
        t.stop()
        return row
    finally:
        t.kill()
        sink.sock.close()


def descendants(pid):
    """`pid` and every process below it."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(d))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def paced_clients(port, streams, rate, stop):
    """`streams` connections to `port` writing 64 KiB at a time, together at
    `rate` bytes/s (None: as fast as they can)."""
    chunk = b"\x5a" * (1 << 16)
    each = rate / streams if rate else None

    def client():
        s = e2e.connect(port)
        sent, start = 0, time.monotonic()
        try:
            while not stop.is_set():
                ahead = sent / each - (time.monotonic() - start) if each else 0
                if ahead > 0:
                    time.sleep(ahead)
                s.sendall(chunk)
                sent += len(chunk)
        except OSError:
            pass
        finally:
            s.close()

    workers = [threading.Thread(target=client, daemon=True) for _ in range(streams)]
    for w in workers:
        w.start()
    return workers


def ssh_forward_cpu(streams, seconds, rate):
    """CPU seconds per MiB of `ssh -L` and its sshd together, carrying
    `streams` paced connections at `rate` bytes/s to a loopback sink."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "link"))
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "tools" /
                           "linkemu"))
    import link_bench  # noqa: E402  (its sshd with throw-away keys)
    sink = Sink()
    sshd = link_bench.Sshd()
    try:
        p, local = sshd.forward(sink.address)
        stop = threading.Event()
        try:
            workers = paced_clients(local, streams, rate, stop)
            time.sleep(1.0)
            pids = [p.pid] + descendants(sshd.daemon.pid)
            c0, t0 = sink.read_count(), time.monotonic()
            u0 = sum(cpu_seconds(x) for x in pids)
            time.sleep(seconds)
            c1, t1 = sink.read_count(), time.monotonic()
            u1 = sum(cpu_seconds(x) for x in pids)
            stop.set()
            for w in workers:
                w.join(5)
        finally:
            p.terminate()
            p.wait()
        mib = (c1 - c0) / MIB
        if mib <= 0:
            # Seen on a machine busy with other benchmarks: the sink got
            # nothing through the forward in the whole window.
            raise RuntimeError("ssh -L carried nothing")
        return {"MiB/s": mib / (t1 - t0), "cpu s/MiB": (u1 - u0) / mib}
    finally:
        sshd.close()
        sink.sock.close()


def ssh_forward_cpu_retried(streams, seconds, rate, tries=3):
    """ssh_forward_cpu, once more when a run carried nothing."""
    for attempt in range(tries):
        try:
            return ssh_forward_cpu(streams, seconds, rate)
        except RuntimeError as e:
            if attempt + 1 == tries:
                raise
            print("ssh -L run again: %s" % e, file=sys.stderr, flush=True)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_against_ssh(seconds, repeat=3):
    """CPU per MiB of both tunnel processes at the tunnel's 16 MiB/s cap
    (64 KiB writes) over that of `ssh -L` and its sshd at the same pace
    (target <= 2), and pushed as fast as the writers can over paced at the
    cap (the rate limiter's wait; target <= 1.05). Each repetition runs the
    three back to back; the figures are medians of `repeat`."""
    lines = []
    for streams in (1, 8):
        cap, flat, ssh, rates, loads = [], [], [], [], []
        for _ in range(repeat):
            loads.append(load_average())
            s = ssh_forward_cpu_retried(streams, seconds, 16 * MIB)
            c = throughput("tunnel", streams, seconds, 16 * MIB, pace=16 * MIB)
            f = throughput("tunnel", streams, seconds, 16 * MIB)
            ssh.append(s["cpu s/MiB"])
            cap.append(c["cpu s/MiB"])
            flat.append(f["cpu s/MiB"])
            rates.append((c["MiB/s"], f["MiB/s"]))
        by_ssh = [c / s for c, s in zip(cap, ssh)]
        by_cap = [f / c for f, c in zip(flat, cap)]
        lines.append("cpu at 16 MiB/s, %d stream(s): tunnel %.4f s/MiB, ssh -L %.4f s/MiB, "
                     "ratio %.2f (runs %s; target <= 2)" % (
                         streams, statistics.median(cap), statistics.median(ssh),
                         statistics.median(by_ssh), spread(by_ssh)))
        lines.append("cpu pushed flat out / at the cap, %d stream(s): tunnel %.4f / %.4f s/MiB, "
                     "ratio %.2f (runs %s; target <= 1.05); MiB/s paced, flat out: %s; "
                     "load at each run: %s" % (
                         streams, statistics.median(flat), statistics.median(cap),
                         statistics.median(by_cap), spread(by_cap),
                         ", ".join("%.2f, %.2f" % r for r in rates), "; ".join(loads)))
    return lines


def spread(values):
    return "%.2f-%.2f" % (min(values), max(values))


def threads_by_streams():
    """Threads of each tunnel process with 1 and with 8 streams open (a
    tunnel grant's most); target: the same within 4."""
    sink = Sink()
    t = e2e.Tunnel("tunnel", sink.address, ["--max-streams", "8", "--max-bytes", "4294967295"])
    socks = []
    try:
        counts = {}
        for n in (1, 8):
            while len(socks) < n:
                s = e2e.connect(t.listen_port)
                s.sendall(b"x")
                socks.append(s)
            deadline = time.monotonic() + 10
            while sink.read_count() < n and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.5)
            counts[n] = (e2e.thread_count(t.provider.p.pid), e2e.thread_count(t.joiner.p.pid))
        for s in socks:
            s.close()
        t.stop()
        return ("threads with 1 / 8 streams: provider %d / %d, joiner %d / %d (target: "
                "within 4)" % (counts[1][0], counts[8][0], counts[1][1], counts[8][1]))
    finally:
        t.kill()
        sink.sock.close()


def first_echo_seconds(port):
    """From connect to the first echoed byte of a new stream."""
    t0 = time.perf_counter()
    s = e2e.connect(port)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"x")
    if s.recv(1) != b"x":
        raise RuntimeError("echo lost")
    took = time.perf_counter() - t0
    s.shutdown(socket.SHUT_WR)
    s.recv(1)
    s.close()
    return took


def open_latency(n=40):
    """Median time to the first echoed byte of a new stream, one at a time,
    and the time until all of eight opened at once have echoed (ms)."""
    echo = e2e.EchoServer()
    t = e2e.Tunnel("tunnel", echo.address, ["--max-streams", "8"])
    try:
        first_echo_seconds(t.listen_port)  # warm
        single = statistics.median(first_echo_seconds(t.listen_port) for _ in range(n))
        rounds = []
        for _ in range(n // 4):
            times = []
            t0 = time.perf_counter()
            openers = [threading.Thread(target=lambda: times.append(
                first_echo_seconds(t.listen_port))) for _ in range(8)]
            for o in openers:
                o.start()
            for o in openers:
                o.join(e2e.TIMEOUT)
            if len(times) != 8:
                raise RuntimeError("a stream of eight did not echo")
            rounds.append(time.perf_counter() - t0)
            time.sleep(0.2)  # the slots come back once both sides reaped them
        t.stop()
        return single * 1000, statistics.median(rounds) * 1000
    finally:
        t.kill()
        echo.close()


def lean(seconds):
    """The lean figures of the current binary: CPU against `ssh -L`,
    threads by streams, open latency."""
    lines = cpu_against_ssh(seconds) + [threads_by_streams()]
    single, eight = open_latency()
    lines.append("stream open to first echo: %.3f ms one at a time, %.3f ms for eight at once" %
                 (single, eight))
    return lines, (single, eight)


def echo_10mib():
    """10 MiB of random bytes through the tunnel and back: same digest, and
    the time it took."""
    echo = e2e.EchoServer()
    t = e2e.Tunnel("tunnel", echo.address, ["--max-bytes", "67108864"])
    try:
        data = os.urandom(10 * MIB)
        t0 = time.monotonic()
        back = e2e.echo_round_trip(t.listen_port, data)
        took = time.monotonic() - t0
        t.stop()
        same = hashlib.sha256(back).digest() == hashlib.sha256(data).digest()
        return ("10 MiB echo: %d of %d bytes back, digest %s, %.2f s (%.2f MiB/s each way)" % (
            len(back), len(data), "same" if same else "DIFFERS", took, 10 / took))
    finally:
        t.kill()
        echo.close()


def round_trips(port, n):
    s = e2e.connect(port)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    samples = []
    for _ in range(n):
        t0 = time.perf_counter()
        s.sendall(b"x")
        if s.recv(1) != b"x":
            raise RuntimeError("echo lost")
        samples.append(time.perf_counter() - t0)
    s.close()
    return statistics.median(samples) * 1000, sorted(samples)[int(0.99 * n)] * 1000


def latency(n):
    echo = e2e.EchoServer()
    t = e2e.Tunnel("tunnel", echo.address)
    try:
        direct = round_trips(echo.port, n)
        tunneled = round_trips(t.listen_port, n)
        t.stop()
        return direct, tunneled
    finally:
        t.kill()
        echo.close()


class Source:
    """A loopback service that sends to every connection: `total` bytes of a
    known stream and then its end, or without end when `total` is None."""

    def __init__(self, total=None, seed=5):
        self.total = total
        self.data = e2e.pattern(total, seed) if total else b"\xa5" * (1 << 20)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._send, args=(c,), daemon=True).start()

    def _send(self, c):
        with c:
            try:
                if self.total:
                    c.sendall(self.data)
                    c.shutdown(socket.SHUT_WR)
                    c.recv(1)
                else:
                    while True:
                        c.sendall(self.data)
            except OSError:
                pass

    def close(self):
        self.sock.close()


def paced_reader(total, rate, paced_for):
    """`total` bytes from the target to a client that reads `rate` bytes/s
    for `paced_for` s and then as fast as it can."""
    src = Source(total)
    t = e2e.Tunnel("tunnel", src.address, ["--max-bytes", "4294967295"])
    try:
        s = e2e.connect(t.listen_port)
        s.settimeout(120)
        got = bytearray()
        digest = hashlib.sha256()
        start = time.monotonic()
        reset = False
        try:
            while True:
                elapsed = time.monotonic() - start
                want = 1 << 20
                if elapsed < paced_for:
                    want = min(int(rate * elapsed) - len(got), 1 << 16)
                    if want <= 0:
                        time.sleep(0.005)
                        continue
                chunk = s.recv(want)
                if not chunk:
                    break
                got += chunk
                digest.update(chunk)
        except ConnectionResetError:
            reset = True
        took = time.monotonic() - start
        s.close()
        row = {
            "sent": total, "delivered": len(got),
            "ratio": len(got) / total,
            "same digest": (not reset and digest.digest() == hashlib.sha256(src.data).digest()),
            "seconds": took,
            "provider rss MiB": peak_rss_mib(t.provider.p.pid),
            "joiner rss MiB": peak_rss_mib(t.joiner.p.pid),
        }
        t.stop()
        return row
    finally:
        t.kill()
        src.close()


def read_rate(sock, warmup, seconds):
    """Reads as fast as it can; the rate over `seconds` after `warmup`."""
    buf = bytearray(1 << 20)
    end_warmup = time.monotonic() + warmup
    while time.monotonic() < end_warmup:
        if sock.recv_into(buf) == 0:
            raise RuntimeError("stream ended during the warm-up")
    n = 0
    t0 = time.monotonic()
    end = t0 + seconds
    while time.monotonic() < end:
        got = sock.recv_into(buf)
        if got == 0:
            raise RuntimeError("stream ended during the measurement")
        n += got
    return n / (time.monotonic() - t0)


def stalled_neighbour(seconds):
    """One stream's rate alone, then with another stream of the same tunnel
    left unread (its target keeps sending), both in the same run."""
    src = Source(None)
    t = e2e.Tunnel("tunnel", src.address, ["--max-streams", "4", "--max-bytes", "4294967295"])
    try:
        alone_sock = e2e.connect(t.listen_port)
        alone = read_rate(alone_sock, 1.0, seconds)
        alone_sock.close()
        stalled = e2e.connect(t.listen_port)
        time.sleep(2.0)  # the stalled stream fills everything it may on its way
        other = e2e.connect(t.listen_port)
        beside = read_rate(other, 1.0, seconds)
        # The stalled stream must still be whole: it delivers once read.
        stalled.settimeout(30)
        still = len(stalled.recv(1 << 16)) > 0
        other.close()
        stalled.close()
        t.stop()
        return {"alone MiB/s": alone / MIB, "beside stalled MiB/s": beside / MIB,
                "ratio": beside / alone, "stalled stream alive": still}
    finally:
        t.kill()
        src.close()


def lossless(seconds):
    lines = []
    p = paced_reader(48 * MIB, 4 * MIB, 5.0)
    lines.append("paced reader (4 MiB/s for 5 s, then released): delivered/sent %.4f "
                 "(%d of %d bytes, digest %s, target 1.0) in %.1f s; peak rss provider %.1f "
                 "MiB, joiner %.1f MiB (target < 48)" % (
                     p["ratio"], p["delivered"], p["sent"],
                     "same" if p["same digest"] else "DIFFERS", p["seconds"],
                     p["provider rss MiB"], p["joiner rss MiB"]))
    n = stalled_neighbour(seconds)
    lines.append("stalled neighbour: %.2f MiB/s beside a stalled stream, %.2f MiB/s alone, "
                 "ratio %.3f (target >= 0.9); stalled stream %s" % (
                     n["beside stalled MiB/s"], n["alone MiB/s"], n["ratio"],
                     "still delivers" if n["stalled stream alive"] else "LOST"))
    c = throughput("tunnel", 1, seconds, 16 * MIB)
    lines.append("tunnel at the cap, 1 stream: %.2f MiB/s, share %.4f of the cap (target "
                 "0.95-1.0)" % (c["MiB/s"], c["share"]))
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--seconds", type=float, default=6.0)
    ap.add_argument("--round-trips", type=int, default=2000)
    ap.add_argument("--only", choices=["lossless", "lean"], help="run only these figures")
    ap.add_argument("--out", help="results folder for bench/summary.py")
    ap.add_argument("--before", help="with --only lean: another binary measured first")
    a = ap.parse_args()
    e2e.BINARY = a.binary
    if a.only == "lean":
        runs = ([("before", a.before)] if a.before else []) + [("after", a.binary)]
        opens = {}
        for label, binary in runs:
            e2e.BINARY = binary
            lines, opens[label] = lean(a.seconds)
            for line in lines:
                print("%s: %s" % (label, line) if a.before else line, flush=True)
        if a.before:
            print("stream open, after / before: %.2f one at a time, %.2f eight at once" % (
                opens["after"][0] / opens["before"][0], opens["after"][1] / opens["before"][1]))
        return
    summary = lossless(a.seconds)
    for line in summary:
        print(line)
    if a.out:
        out = pathlib.Path(a.out)
        out.mkdir(parents=True, exist_ok=True)
        (out / "tunnel.txt").write_text("\n".join(summary) + "\n")
    if a.only:
        return
    for line in cpu_against_ssh(a.seconds) + [threads_by_streams(), echo_10mib()]:
        print(line)
    rows = []
    for streams in (1, 2, 8):
        rows.append(throughput("tunnel", streams, a.seconds, 16 * MIB))
    for streams in (1, 2, 4):
        rows.append(throughput("ssh", streams, a.seconds, 8 * MIB))
    keys = ["command", "streams", "MiB/s", "share", "provider core", "joiner core",
            "provider cpu s/MiB", "joiner cpu s/MiB", "provider rss MiB", "joiner rss MiB"]
    print("  ".join("%-18s" % k for k in keys))
    for r in rows:
        print("  ".join(("%-18.4f" % r[k]) if isinstance(r[k], float) else ("%-18s" % r[k])
                        for k in keys))
    direct, tunneled = latency(a.round_trips)
    print("1-byte round trip (median / p99 ms): direct %.3f / %.3f, tunnel %.3f / %.3f, "
          "added %.3f ms (target < 2 ms)" % (direct[0], direct[1], tunneled[0], tunneled[1],
                                              tunneled[0] - direct[0]))


if __name__ == "__main__":
    main()
