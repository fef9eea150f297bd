#!/usr/bin/env python3
"""End-to-end tests of the chat's LAN side: two network namespaces of our
own joined by a veth pair (10.77.0.1/24 and 10.77.0.2/24, plus 203.0.113.7
and .8 as public-looking addresses), one driver process in each. Discovery
broadcasts and TLS connections stay inside the two namespaces; nothing is
searched or answered in the host's namespace.

Needs root (ip netns); otherwise every suite exits 77, which ctest reports
as skipped.

Usage: chatlan_e2e.py --driver PATH SUITE [SUITE...]
Suites: Find, Public, Burst, Unavailable, Connect.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
import traceback

DRIVER = None
TIMEOUT = 60.0


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


class Namespaces:
    def __enter__(self):
        tag = "%d" % os.getpid()
        self.a, self.b = "kchat-a-" + tag, "kchat-b-" + tag
        va, vb = "kca" + tag, "kcb" + tag
        ip("netns", "add", self.a)
        ip("netns", "add", self.b)
        ip("link", "add", va, "type", "veth", "peer", "name", vb)
        ip("link", "set", va, "netns", self.a)
        ip("link", "set", vb, "netns", self.b)
        for ns, dev, addrs in ((self.a, va, ("10.77.0.1/24", "203.0.113.7/24")),
                               (self.b, vb, ("10.77.0.2/24", "203.0.113.8/24"))):
            for addr in addrs:
                ip("-n", ns, "addr", "add", addr, "dev", dev)
            ip("-n", ns, "link", "set", "lo", "up")
            ip("-n", ns, "link", "set", dev, "up")
        self.procs = []
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        for ns in (self.a, self.b):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    def start(self, ns, *args):
        p = subprocess.Popen(["ip", "netns", "exec", ns, DRIVER, *args], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def run(self, ns, *args):
        out = subprocess.run(["ip", "netns", "exec", ns, DRIVER, *args], capture_output=True,
                             text=True, timeout=TIMEOUT)
        assert out.returncode == 0, (out.stdout, out.stderr)
        return out.stdout


def expect_line(proc, prefix):
    line = proc.stdout.readline()
    assert line.startswith(prefix), (prefix, line, proc.stderr.read() if proc.poll() else "")
    return line.strip()


def command(proc, text, prefix):
    proc.stdin.write(text + "\n")
    proc.stdin.flush()
    return expect_line(proc, prefix)


def test_find(ns):
    server = ns.start(ns.b, "serve", "--port", "4000")
    expect_line(server, "ready")
    out = ns.run(ns.a, "find")
    assert out.split() == ["found", "10.77.0.2:4000"], out


def test_public(ns):
    server = ns.start(ns.b, "serve", "--port", "4000")
    expect_line(server, "ready")
    out = ns.run(ns.a, "probe", "--from", "203.0.113.7", "--to", "203.0.113.8:39177",
                 "--count", "1", "--wait-ms", "500")
    assert out.splitlines()[-1] == "replies 0", out
    out = ns.run(ns.a, "probe", "--from", "10.77.0.1", "--to", "10.77.0.2:39177",
                 "--count", "1", "--wait-ms", "2000")
    assert out.splitlines()[-1] == "replies 1", out


def test_burst(ns):
    server = ns.start(ns.b, "serve", "--port", "4000")
    expect_line(server, "ready")
    # Ten at once, then one every 100 ms for two seconds.
    out = ns.run(ns.a, "probe", "--from", "10.77.0.1", "--to", "10.77.0.2:39177",
                 "--count", "10", "--then", "20", "--every-ms", "100", "--wait-ms", "300")
    times = [int(line.split()[1]) for line in out.splitlines() if line.startswith("reply ")]
    assert len([t for t in times if t < 300]) == 4, out
    # 2 a second after the burst: about 4 more over the two seconds.
    assert 7 <= len(times) <= 10, out


def test_unavailable(ns):
    holder = ns.start(ns.b, "serve", "--port", "1")
    expect_line(holder, "ready")
    lan = ns.start(ns.b, "lan", "--self", "2", "--peer", "1")
    expect_line(lan, "listening ")
    deadline = time.monotonic() + 10
    while command(lan, "status", "status ") != "status CHAT_LAN_DISCOVERY_UNAVAILABLE":
        assert time.monotonic() < deadline
        time.sleep(0.05)
    holder.stdin.close()
    holder.wait(timeout=TIMEOUT)
    # Retried every second: clear soon after the port is free.
    deadline = time.monotonic() + 5
    while command(lan, "status", "status ") != "status -":
        assert time.monotonic() < deadline, "still unavailable"
        time.sleep(0.05)
    command(lan, "quit", "")


def test_connect(ns):
    a = ns.start(ns.a, "lan", "--self", "1", "--peer", "2")
    b = ns.start(ns.b, "lan", "--self", "2", "--peer", "1")
    la = expect_line(a, "listening ")
    lb = expect_line(b, "listening ")
    assert la.endswith(":39178 fallback 0") and lb.endswith(":39178 fallback 0"), (la, lb)
    for p in (a, b):
        p.stdin.write("dial\n")
        p.stdin.flush()
    assert expect_line(a, "received ") == "received from-2"
    assert expect_line(b, "received ") == "received from-1"
    for p in (a, b):
        p.stdin.write("quit\n")
        p.stdin.flush()
        assert p.wait(timeout=TIMEOUT) == 0


SUITES = {
    "Find": test_find,
    "Public": test_public,
    "Burst": test_burst,
    "Unavailable": test_unavailable,
    "Connect": test_connect,
}


def main():
    global DRIVER
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("suites", nargs="+")
    args = parser.parse_args()
    DRIVER = args.driver
    if os.geteuid() != 0 or not shutil.which("ip"):
        print("chatlan: skipped: network namespaces need root and iproute2")
        return 77
    failed = 0
    for name in args.suites:
        try:
            with Namespaces() as ns:
                SUITES[name](ns)
            print("chatlan: %s passed" % name)
        except Exception:
            traceback.print_exc()
            print("chatlan: %s FAILED" % name)
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
