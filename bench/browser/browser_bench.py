#!/usr/bin/env python3
"""kestry's data channel into headless Chromium, beside the same channel
between two of our engines, measured in one run:

- kestry -> Chromium: one reliable ordered channel, equal binary messages
  (64 KiB) at the real SCTP packet size (1200), sent as fast as the channel
  takes them; the page counts what arrives and reports each round's rate
  (target: at least 100 MB/s, 10^6 bytes);
- the same channel, messages and packet size between two engines of ours,
  the anchor of what the browser run could reach;
- Chromium to itself: the same channel and messages between two connections
  of one page, so the browser's own stack on the same machine is beside it;
- where the CPU goes during the browser rounds: cores used by our process
  and by Chromium, and the busiest thread of each (a thread near one core is
  the limit of its side);
- Chromium -> kestry: the page as a screen provider, sending chunk-sized
  messages (a screen-video chunk as the payload channel seals it, 8246 bytes)
  over one channel kestry opened, with bufferedAmount held between the same
  marks; kestry's engine is the viewer's end. Beside the rate: the CPU of
  each side, how long the page waited on bufferedAmount, and what kestry's
  SCTP receive side saw (duplicates, SACKs, drops for want of window), from
  which the line names the side that limits;
- with --perf, one more round under `perf record -g` on our process: self
  time by library (kernel, the SCTP stack, OpenSSL, libnice/GLib, ours; the
  SCTP stack is linked in statically, so its share is counted by function
  name, from its archive's symbol table), the same for a run between two
  engines, and `perf trace -s` of Chromium's busiest process, all written to
  DIR/browser-perf.report (not .txt: the summary table would print it).

Everything runs in a network namespace of its own with only lo up (so
Chromium's ICE stays on loopback); without root, `unshare` or Chromium the
run is skipped with a note.

Usage: browser_bench.py --peer build/bench/bench/browser_peer [--message 65536]
                        [--round-mib 32] [--rounds 3] [--provider-message 8246]
                        [--provider-only] [--perf] [--out DIR]
With --out the figures go to DIR/browser.txt for bench/summary.py.
"""

import argparse
import http.server
import json
import os
import pathlib
import queue
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
CHROMIUM = "/usr/bin/chromium"
TARGET_MBPS = 100.0
TICKS = os.sysconf("SC_CLK_TCK")
TIMEOUT = 60.0
ROUND_TIMEOUT = 600.0


class Failure(Exception):
    pass


# ---- CPU of processes and their threads, from /proc ----

def _stat_fields(path):
    with open(path) as f:
        text = f.read()
    comm = text[text.index("(") + 1:text.rindex(")")]
    return comm, text.rsplit(")", 1)[1].split()


def _process_label(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return "?"
    # Chromium rewrites its command line into one space-separated title.
    words = b" ".join(args).split()
    for w in words:
        if w.startswith(b"--type="):
            return w[7:].decode(errors="replace")
    return os.path.basename(words[0].decode(errors="replace")) if words else "?"


def thread_ticks(pids):
    """{(pid, tid): (process label, thread name, utime+stime ticks)}."""
    out = {}
    for pid in pids:
        label = _process_label(pid)
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                comm, f = _stat_fields("/proc/%d/task/%s/stat" % (pid, tid))
            except (OSError, ValueError):
                continue
            out[(pid, int(tid))] = (label, comm, int(f[11]) + int(f[12]))
    return out


def group_pids(pgid):
    """Every process of a process group (Chromium and its helpers)."""
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            _, f = _stat_fields("/proc/%s/stat" % name)
        except (OSError, ValueError):
            continue
        if int(f[2]) == pgid:
            pids.append(int(name))
    return pids


def cpu_use(before, after, seconds):
    """(cores used, busiest thread's share of a core, its name, its pid)."""
    total = 0
    busiest = (0, "-", 0)
    for key, (label, comm, ticks) in after.items():
        d = ticks - before.get(key, (label, comm, 0))[2]
        total += d
        if d > busiest[0]:
            busiest = (d, "%s/%s" % (label, comm), key[0])
    scale = 1.0 / TICKS / seconds
    return total * scale, busiest[0] * scale, busiest[1], busiest[2]


def top_threads(before, after, seconds, n=3):
    """The `n` busiest threads from `before` to `after`: [(share of a core,
    "process/thread")], busiest first."""
    use = []
    for key, (label, comm, ticks) in after.items():
        d = ticks - before.get(key, (label, comm, 0))[2]
        use.append((d / TICKS / seconds, "%s/%s" % (label, comm)))
    return sorted(use, reverse=True)[:n]


def udp_counters():
    """The namespace's UDP counters (name -> value) from /proc/net/snmp."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return dict(zip(rows[0][1:], (int(v) for v in rows[1][1:])))


def udp_drops(pid):
    """Datagrams dropped at receive (full buffer) by the namespace's UDP
    sockets: (those of process `pid`, all the others), from /proc/net/udp."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    except OSError:
        pass
    ours = others = 0
    for path in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(path) as f:
                rows = [line.split() for line in f][1:]
        except OSError:
            continue
        for row in rows:
            if len(row) < 13:
                continue
            if row[9] in inodes:
                ours += int(row[-1])
            else:
                others += int(row[-1])
    return ours, others


# ---- The page's server and the two programs ----

class PageServer:
    """Serves the page and the offer on 127.0.0.1; collects what it posts."""

    def __init__(self, round_bytes, extra=None):
        page = (HERE / "receive_page.html").read_bytes()
        self.extra = extra or {}
        self.offer = None
        self.offer_ready = threading.Event()
        self.round_bytes = round_bytes
        self.events = queue.Queue()
        self.logs = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _reply(self, body, ctype="application/json"):
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    pass

            def do_GET(self):
                if self.path.split("?")[0] == "/receive":
                    self._reply(page, "text/html; charset=utf-8")
                elif self.path == "/offer":
                    server.offer_ready.wait(TIMEOUT)
                    self._reply(json.dumps(dict(server.extra, sdp=server.offer,
                                                round=server.round_bytes)).encode())
                else:
                    self.send_error(404)

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                try:
                    body = json.loads(self.rfile.read(n) or b"{}")
                except ValueError:
                    body = {}
                if self.path == "/answer":
                    server.events.put({"kind": "answer", "sdp": body.get("sdp", "")})
                elif self.path == "/log":
                    server.logs.append(str(body.get("text")))
                else:
                    server.events.put(body)
                self._reply(b"{}")

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d/receive" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def event(self, kind, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("page: no %s event; page log %r" % (kind, self.logs))
            try:
                e = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if e.get("kind") == kind:
                return e

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Peer:
    """browser_peer in browser mode, spoken to line by line."""

    def __init__(self, argv):
        # Its log goes where ours goes: a pipe nobody reads could fill and
        # stop it.
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, prefix, timeout=TIMEOUT):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise Failure("browser_peer: no %r line" % prefix)
        if line is None or not line.startswith(prefix):
            raise Failure("browser_peer: expected %r, got %r" % (prefix, line))
        return line[len(prefix):]

    def send(self, text):
        self.p.stdin.write(text + "\n")
        self.p.stdin.flush()

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()


class Browser:
    def __init__(self, url, extra=()):
        self.dir = tempfile.mkdtemp(prefix="kestry-chromium-")
        self.log = open(os.path.join(self.dir, "chromium.log"), "wb")
        self.p = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--disable-default-apps", "--disable-extensions",
             "--disable-dev-shm-usage", "--allow-loopback-in-peer-connection",
             "--disable-features=WebRtcHideLocalIpsWithMdns",
             "--user-data-dir=" + os.path.join(self.dir, "profile")] + list(extra) + [url],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)

    def close(self):
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGTERM)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.p.pid, signal.SIGKILL)
                self.p.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- The runs ----

def peer_options(a):
    return ["--message", str(a.message), "--round", str(a.round_mib << 20),
            "--mtu", str(a.mtu)]


def run_engine(a):
    r = subprocess.run([a.peer, "engine", "--rounds", str(a.rounds)] + peer_options(a),
                       capture_output=True, text=True, timeout=300)
    rates, cpu, sctp = [], [], []
    for line in r.stdout.splitlines():
        if line.startswith("round "):
            _, nbytes, seconds, cpu_seconds, *counts = line.split()
            sctp.append([int(x) for x in counts])
            rates.append(int(nbytes) / float(seconds) / 1e6)
            cpu.append(float(cpu_seconds) / (int(nbytes) / (1 << 20)))
    if r.returncode != 0 or len(rates) != a.rounds:
        raise Failure("engine run failed (exit %d): %s %s" % (r.returncode, r.stdout, r.stderr))
    return {"rates": rates, "cpu_s_per_mib": statistics.median(cpu), "sctp": sctp}


PERF_GROUPS = [  # (label, substring of the perf dso name)
    ("kernel", "[kernel"),
    ("OpenSSL", "libcrypto"),
    ("OpenSSL", "libssl"),
    ("libnice", "libnice"),
    ("GLib", "libglib"),
    ("GLib", "libgio"),
    ("GLib", "libgobject"),
    ("libc", "libc.so"),
    ("libc", "libstdc++"),
]
# The SCTP stack is linked into our binaries from its own static archive:
# its functions are told apart by name, from the archive's symbol table when
# the build tree has it, else by the stack's own name prefixes.
SCTP_PREFIXES = ("usrsctp_", "sctp_", "sctp6_")


def sctp_symbols(peer):
    """Names of every function the SCTP stack's archive defines (static ones
    included), or an empty set when there is no archive beside `peer`'s
    build tree."""
    build = pathlib.Path(peer).resolve().parents[1]
    archives = sorted(build.glob("third_party/usrsctp/*.a"))
    if not archives or not shutil.which("nm"):
        return set()
    r = subprocess.run(["nm", "--defined-only"] + [str(x) for x in archives],
                       capture_output=True, text=True)
    names = set()
    for line in r.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            names.add(parts[2])
    return names


def perf_group(dso, symbol, sctp):
    """The label one perf line of `--sort dso,sym` counts under."""
    group = next((g for g, key in PERF_GROUPS if key in dso), None)
    if group:
        return group
    name = symbol.split("@")[0].split(".")[0]  # no versions, no .cold/.part clones
    if name in sctp or name.startswith(SCTP_PREFIXES):
        return "usrsctp"
    return "ours" if dso in ("browser_peer", "kestry") else "other"


def perf_summary(data, title, report, sctp=frozenset()):
    """Self time by library of a `perf record` file (largest first), the
    statically linked SCTP stack apart from the rest of our binary by
    function name; the reports go to the `report` list of texts."""
    rep = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso",
                          "--stdio"], capture_output=True, text=True)
    full = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso,sym",
                           "--stdio", "-g", "none"], capture_output=True, text=True)
    groups = {}
    shown = []
    for line in full.stdout.splitlines():
        parts = line.split()
        if len(parts) < 4 or line.lstrip().startswith("#") or not parts[0].endswith("%"):
            continue
        try:
            pct = float(parts[0][:-1])
        except ValueError:
            continue
        dso, symbol = parts[1], " ".join(parts[3:])
        label = perf_group(dso, symbol, sctp)
        groups[label] = groups.get(label, 0.0) + pct
        if pct >= 0.5:
            shown.append("%-8s %s" % (label, line.strip()))
    report.append("#### %s: self time by library\n%s\n#### %s: top symbols (self), with the "
                  "group each counts under\n%s" % (title, rep.stdout, title, "\n".join(shown)))
    return ", ".join("%s %.1f%%" % g for g in sorted(groups.items(), key=lambda kv: -kv[1]))


def syscall_summary(text):
    """The busiest thread of a `perf trace -s` summary: (its name, its
    system calls as (name, calls, total ms), largest total first)."""
    threads, current = [], None
    for line in text.splitlines():
        m = re.match(r"^\s*(\S.*) \((\d+)\), (\d+) events", line)
        if m:
            current = (m.group(1), [])
            threads.append(current)
            continue
        m = re.match(r"^\s+([a-z_0-9]+)\s+(\d+)\s+(\d+)\s+([\d.]+)\s", line)
        if m and current:
            current[1].append((m.group(1), int(m.group(2)), float(m.group(4))))
    if not threads:
        return None
    name, calls = max(threads, key=lambda t: sum(c[2] for c in t[1]))
    return name, sorted(calls, key=lambda c: -c[2])


def run_browser(a, perf_dir):
    server = PageServer(a.round_mib << 20)
    rounds = a.rounds + (1 if perf_dir else 0)
    peer = Peer([a.peer, "browser", "--rounds", str(rounds)] + peer_options(a))
    browser = None
    out = {"rounds": []}
    try:
        server.offer = bytes.fromhex(peer.line("offer ")).decode()
        server.offer_ready.set()
        t_start = time.monotonic()
        browser = Browser(server.url)
        answer = server.event("answer")["sdp"]
        t_answer = time.monotonic()
        peer.send("answer " + answer.encode().hex())
        dc = server.event("datachannel")
        if dc.get("label") != "bulk" or not dc.get("ordered"):
            raise Failure("unexpected channel %r" % dc)
        peer.line("open")
        out["answer_ms"] = (t_answer - t_start) * 1000
        out["open_ms"] = (time.monotonic() - t_answer) * 1000
        busiest_pid = browser.p.pid
        for i in range(rounds):
            profiled = perf_dir and i == a.rounds
            perf = trace = None
            if profiled:
                # Our process under perf, and the system calls of Chromium's
                # busiest process, for one more round that is not counted.
                perf = subprocess.Popen(["perf", "record", "-g", "-q", "-o",
                                         str(perf_dir / "browser-perf.data"), "-p",
                                         str(peer.p.pid)], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                time.sleep(0.5)  # perf attaches asynchronously; nothing to wait on
            chromium = group_pids(browser.p.pid)
            ours0, theirs0 = thread_ticks([peer.p.pid]), thread_ticks(chromium)
            udp0 = udp_counters()
            t0 = time.monotonic()
            peer.send("go")
            if profiled:
                trace = subprocess.Popen(["perf", "trace", "-s", "-p", str(busiest_pid), "--",
                                          "sleep", "2"], stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True)
            got = server.event("round", timeout=ROUND_TIMEOUT)
            wall = time.monotonic() - t0
            ours1, theirs1 = thread_ticks([peer.p.pid]), thread_ticks(chromium)
            udp1 = udp_counters()
            peer.send("sent")
            queued, *sctp = peer.line("queued ").split()
            if got["bytes"] != a.round_mib << 20:
                raise Failure("page counted %r bytes in round %d" % (got["bytes"], i))
            if profiled:
                perf.send_signal(signal.SIGINT)
                perf.wait(30)
                out["trace"] = syscall_summary(trace.communicate(timeout=30)[0])
                continue
            page_rate = (got["bytes"] - got["firstSize"]) / (got["ms"] / 1000) / 1e6
            r = {"page": page_rate, "sender": got["bytes"] / wall / 1e6, "queued_s": float(queued),
                 "sctp": [int(x) for x in sctp],
                 "udp": {k: udp1[k] - udp0[k] for k in udp1},
                 "ours": cpu_use(ours0, ours1, wall), "chromium": cpu_use(theirs0, theirs1, wall)}
            busiest_pid = r["chromium"][3]
            out["rounds"].append(r)
        peer.send("close")
        peer.line("closed", timeout=10)
        return out
    finally:
        if browser:
            browser.close()
        peer.close()
        server.close()


def provider_round(a):
    """The provider run's round: whole messages, about --round-mib MiB."""
    return max(1, (a.round_mib << 20) // a.provider_message) * a.provider_message


def run_provider(a):
    """The page as a screen provider, kestry receiving."""
    round_bytes = provider_round(a)
    server = PageServer(round_bytes, {"message": a.provider_message, "high": 1 << 20,
                                      "low": 256 << 10})
    peer = Peer([a.peer, "provider", "--rounds", str(a.rounds), "--message",
                 str(a.provider_message), "--round", str(round_bytes), "--mtu", str(a.mtu)])
    browser = None
    rounds = []
    try:
        server.offer = bytes.fromhex(peer.line("offer ")).decode()
        server.offer_ready.set()
        browser = Browser(server.url)
        peer.send("answer " + server.event("answer")["sdp"].encode().hex())
        dc = server.event("datachannel")
        if dc.get("label") != "screen" or not dc.get("ordered"):
            raise Failure("unexpected channel %r" % dc)
        peer.line("open")
        for i in range(a.rounds):
            chromium = group_pids(browser.p.pid)
            ours0, theirs0 = thread_ticks([peer.p.pid]), thread_ticks(chromium)
            drops0 = udp_drops(peer.p.pid)
            t0 = time.monotonic()
            peer.send("go")
            nbytes, seconds, cpu_seconds, *rx = peer.line("received ",
                                                          timeout=ROUND_TIMEOUT).split()
            wall = time.monotonic() - t0
            ours1, theirs1 = thread_ticks([peer.p.pid]), thread_ticks(chromium)
            drops1 = udp_drops(peer.p.pid)
            sent = server.event("sent")
            if int(nbytes) != round_bytes:
                raise Failure("kestry counted %s bytes in round %d" % (nbytes, i))
            rounds.append({"rate": int(nbytes) / float(seconds) / 1e6,
                           "cpu_s_per_mb": float(cpu_seconds) / (int(nbytes) / 1e6),
                           "rx": [int(x) for x in rx], "page": sent,
                           "drops": [drops1[k] - drops0[k] for k in range(2)],
                           "ours": cpu_use(ours0, ours1, wall),
                           "chromium": cpu_use(theirs0, theirs1, wall),
                           "top": top_threads(theirs0, theirs1, wall)})
        peer.send("close")
        peer.line("closed", timeout=10)
        return rounds
    finally:
        if browser:
            browser.close()
        peer.close()
        server.close()


def provider_lines(a, rounds):
    """The Chromium -> kestry lines, and which side limits it."""
    rate = statistics.median([r["rate"] for r in rounds])
    waited = statistics.median([r["page"]["waitMs"] / max(r["page"]["ms"], 1e-9)
                                for r in rounds])
    mean_buffered = statistics.median([r["page"]["meanBuffered"] for r in rounds])
    ours_core = max(r["ours"][1] for r in rounds)
    theirs_core = max(r["chromium"][1] for r in rounds)
    ours_top = max(rounds, key=lambda r: r["ours"][1])["ours"][2]
    theirs_top = max(rounds, key=lambda r: r["chromium"][1])["chromium"][2]
    data, dup, sacks, dropped = (sum(r["rx"][i] for r in rounds) for i in range(4))
    our_drops, their_drops = (sum(r["drops"][i] for r in rounds) for i in range(2))
    # The page waits on bufferedAmount when what it sent does not leave:
    # the transport (Chromium's sender or our receive window) holds it.
    # Otherwise the page's own sending is the pace. A thread near a whole
    # core on either side is where that pace is set.
    if waited >= 0.5 and ours_core >= 0.85:
        side = "kestry's receiver (its busiest thread %s at %.2f of a core)" % (
            ours_top, ours_core)
    elif waited >= 0.5 and theirs_core >= 0.85:
        side = "Chromium's send path (its busiest thread %s at %.2f of a core)" % (
            theirs_top, theirs_core)
    elif waited >= 0.5:
        side = ("the transport between them: the page waits on bufferedAmount while no "
                "thread of either side is at a core (Chromium's sender window or pacing, "
                "or kestry's receive window)")
    else:
        side = ("the page: bufferedAmount stays low, so the channel takes messages faster "
                "than the page hands them over (busiest Chromium thread %s at %.2f of a "
                "core)" % (theirs_top, theirs_core))
    lines = [
        "Chromium -> kestry, a page as screen provider, 1 reliable ordered channel, "
        "%d-byte messages, SCTP packets of %d bytes: %.1f MB/s at kestry's receiver "
        "(median of %d rounds of %.1f MB, %s); receiver CPU %.4f s/MB" % (
            a.provider_message, a.mtu, rate, len(rounds), provider_round(a) / 1e6,
            spread([r["rate"] for r in rounds]),
            statistics.median([r["cpu_s_per_mb"] for r in rounds])),
        "Chromium -> kestry CPU during the rounds: ours %.2f cores (busiest thread %s at "
        "%.2f of a core); Chromium %.2f cores (busiest thread %s at %.2f of a core; in the "
        "last round %s)" % (
            statistics.median([r["ours"][0] for r in rounds]), ours_top, ours_core,
            statistics.median([r["chromium"][0] for r in rounds]), theirs_top, theirs_core,
            ", ".join("%s %.2f" % (name, share) for share, name in rounds[-1]["top"])),
        "Chromium -> kestry, the page's bufferedAmount (marks 1 MiB / 256 KiB): waited "
        "%.0f%% of its send time (%d waits a round), %.0f KiB buffered at a send on average; "
        "kestry's SCTP receive side: %d DATA chunks, %.2f%% duplicates, %d SACKs sent "
        "(%.2f a DATA chunk), %d dropped for want of window; UDP datagrams dropped for a full "
        "receive buffer: %d at kestry's sockets, %d at Chromium's" % (
            100 * waited, statistics.median([r["page"]["waits"] for r in rounds]),
            mean_buffered / 1024, data, 100.0 * dup / max(data, 1), sacks,
            sacks / max(data, 1), dropped, our_drops, their_drops),
        "Chromium -> kestry limit: " + side,
    ]
    return lines


def run_loop(a):
    """The page's two connections, one sending to the other."""
    server = PageServer(a.round_mib << 20)
    browser = None
    try:
        url = "%s?mode=loop&round=%d&rounds=%d&message=%d" % (
            server.url, a.round_mib << 20, a.rounds, a.message)
        browser = Browser(url, ["--use-fake-ui-for-media-stream",
                                "--use-fake-device-for-media-stream"])
        server.event("datachannel")
        rates, cpu = [], []
        chromium = group_pids(browser.p.pid)
        before, t0 = thread_ticks(chromium), time.monotonic()
        for i in range(a.rounds):
            got = server.event("round", timeout=ROUND_TIMEOUT)
            after, t1 = thread_ticks(chromium), time.monotonic()
            if got["bytes"] != a.round_mib << 20:
                raise Failure("loop page counted %r bytes in round %d" % (got["bytes"], i))
            rates.append((got["bytes"] - got["firstSize"]) / (got["ms"] / 1000) / 1e6)
            cpu.append(cpu_use(before, after, t1 - t0))
            before, t0 = after, t1
        return {"rates": rates, "cpu": cpu}
    finally:
        if browser:
            browser.close()
        server.close()


def profile_engine(a, perf_dir):
    data = str(perf_dir / "browser-perf-engine.data")
    r = subprocess.run(["perf", "record", "-g", "-q", "-o", data, "--", a.peer, "engine",
                        "--rounds", "4"] + peer_options(a), capture_output=True, text=True,
                       timeout=600)
    if r.returncode != 0:
        raise Failure("engine run under perf failed: %s %s" % (r.stdout, r.stderr))
    return data


def spread(values):
    return "%.1f, %.1f-%.1f" % (statistics.median(values), min(values), max(values))


def measure(a, out):
    if a.provider_only:
        return provider_lines(a, run_provider(a))
    lines = []
    engine = run_engine(a)
    perf_dir = None
    if a.perf and not shutil.which("perf"):
        lines.append("kestry -> Chromium: no profile, perf is not installed")
    elif a.perf:
        perf_dir = out or pathlib.Path(tempfile.mkdtemp(prefix="kestry-browser-perf-"))
    browser = run_browser(a, perf_dir)
    loop = run_loop(a)
    provider = run_provider(a)
    rounds = browser["rounds"]
    page = [r["page"] for r in rounds]
    eng = engine["rates"]
    what = "1 reliable ordered channel, %d-byte messages, SCTP packets of %d bytes" % (
        a.message, a.mtu)
    lines.insert(0, "kestry -> Chromium, %s: %.1f MB/s (median of %d rounds of %d MiB, %s), "
                 "ratio %.2f of %.0f MB/s (target >= 1); sender side %.1f MB/s" % (
                     what, statistics.median(page), len(page), a.round_mib, spread(page),
                     statistics.median(page) / TARGET_MBPS, TARGET_MBPS,
                     statistics.median([r["sender"] for r in rounds])))
    lines.append("kestry -> kestry engine, same channel, messages and packets, same run: "
                 "%.1f MB/s (median of %d rounds, %s), ratio %.2f of %.0f MB/s; Chromium/engine "
                 "%.2f; engine CPU %.4f s/MiB both ends" % (
                     statistics.median(eng), len(eng), spread(eng),
                     statistics.median(eng) / TARGET_MBPS, TARGET_MBPS,
                     statistics.median(page) / statistics.median(eng), engine["cpu_s_per_mib"]))

    def cpu_text(samples):
        cores = statistics.median([c[0] for c in samples])
        top = max(samples, key=lambda c: c[1])
        return "%.2f cores (busiest thread %s at %.2f of a core)" % (cores, top[2], top[1])

    def cpu(side):
        return cpu_text([r[side] for r in rounds])

    lines.append("kestry -> Chromium CPU during the rounds: ours %s; Chromium %s" % (
        cpu("ours"), cpu("chromium")))
    lines.append("Chromium -> Chromium, two connections of one page, same channel and messages "
                 "(its own packets), same run: %.1f MB/s (median of %d rounds, %s); "
                 "kestry -> Chromium / this %.2f; Chromium CPU %s" % (
                     statistics.median(loop["rates"]), len(loop["rates"]),
                     spread(loop["rates"]), statistics.median(page) /
                     statistics.median(loop["rates"]), cpu_text(loop["cpu"])))

    lines.extend(provider_lines(a, provider))

    udp = {k: sum(r["udp"][k] for r in rounds) for k in rounds[0]["udp"]}
    mb = len(rounds) * (a.round_mib << 20) / 1e6
    lines.append("kestry -> Chromium UDP on lo during the rounds: %.0f sends per MB (both ways, a "
                 "segmented batch counts once; one way's data alone is about %.0f datagrams), "
                 "receive-buffer overflows %d, send-buffer errors %d; offer to the page's "
                 "answer %.0f ms (browser start included), answer to open channel %.0f ms" % (
                     udp.get("OutDatagrams", 0) / mb, 1e6 / (a.mtu - 28),
                     udp.get("RcvbufErrors", 0), udp.get("SndbufErrors", 0),
                     browser["answer_ms"], browser["open_ms"]))

    def resent(counts):
        data, again, fast, timeouts = (sum(c[i] for c in counts) for i in range(4))
        return "%.2f%% of %d DATA chunks sent again (%d by fast retransmit), %d T3 timeouts" % (
            100.0 * again / max(data, 1), data, fast, timeouts)

    lines.append("SCTP of ours during the rounds: to Chromium %s; engine to engine %s" % (
        resent([r["sctp"] for r in rounds]), resent(engine["sctp"])))
    if perf_dir:
        report = []
        sctp = sctp_symbols(a.peer)
        ours = perf_summary(str(perf_dir / "browser-perf.data"), "kestry -> Chromium", report,
                            sctp)
        lines.append("kestry -> Chromium, profile of ours (perf, self time): " + ours)
        engine_data = profile_engine(a, perf_dir)
        lines.append("kestry -> kestry engine, profile of both ends (perf, self time): " +
                     perf_summary(engine_data, "kestry -> kestry engine", report, sctp))
        trace = browser.get("trace")
        if trace:
            name, calls = trace
            lines.append("Chromium's busiest process, thread %s, system calls over 2 s of a "
                         "round: " % name +
                         ", ".join("%s %d calls %.0f ms" % c for c in calls[:4]))
            report.append("#### Chromium, perf trace -s, thread %s\n%s" % (
                name, "\n".join("%-16s %8d calls %10.1f ms" % c for c in calls)))
        (perf_dir / "browser-perf.report").write_text("\n".join(report))
        lines.append("kestry -> Chromium profiles: %s" % (perf_dir / "browser-perf.report"))
    return lines


def skip_reason():
    if not os.path.exists(CHROMIUM):
        return "%s is not installed (scripts/setup installs the test packages)" % CHROMIUM
    if os.environ.get("KESTRY_BROWSER_NETNS") == "1":
        return None
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return "needs root and unshare for a network namespace with only lo up"
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", required=True)
    ap.add_argument("--message", type=int, default=65536)
    ap.add_argument("--round-mib", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--mtu", type=int, default=1200)
    # A screen-video chunk (24-byte header and 8192 bytes) sealed into its
    # payload frame (14-byte header and 16-byte tag).
    ap.add_argument("--provider-message", type=int, default=8246)
    ap.add_argument("--provider-only", action="store_true",
                    help="only the Chromium -> kestry rounds")
    ap.add_argument("--perf", action="store_true")
    ap.add_argument("--out")
    a = ap.parse_args()
    out = pathlib.Path(a.out) if a.out else None
    if out:
        out.mkdir(parents=True, exist_ok=True)

    def write(lines):
        for line in lines:
            print(line)
        if out:
            (out / "browser.txt").write_text("\n".join(lines) + "\n")

    reason = skip_reason()
    if reason:
        write(["kestry -> Chromium: skipped, " + reason])
        return 0
    if os.environ.get("KESTRY_BROWSER_NETNS") != "1":
        if out and (out / "browser.txt").exists():
            (out / "browser.txt").unlink()
        argv = [sys.executable, "-B", os.path.abspath(__file__)] + sys.argv[1:]
        script = "ip link set lo up && exec " + " ".join(shlex.quote(x) for x in argv)
        r = subprocess.run([shutil.which("unshare"), "-n", "--", "sh", "-c", script],
                           env=dict(os.environ, KESTRY_BROWSER_NETNS="1"))
        if r.returncode != 0 and not (out and (out / "browser.txt").exists()):
            write(["kestry -> Chromium: skipped, the namespace run failed (exit %d)" %
                   r.returncode])
        return r.returncode
    try:
        write(measure(a, out))
    except Failure as e:
        write(["kestry -> Chromium: failed, %s" % e])
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
