#!/usr/bin/env python3
"""linkemu's delay and rate limit on loopback UDP, in a network namespace of
its own (needs root, ip and iptables; exits 77 where it cannot run).

Every case checks bounds that hold however late the test or the emulator
is scheduled: the emulator never releases a packet before it is due, and a
queue that starts empty takes at least its length of a burst.

Usage: linkemu_test.py --linkemu PATH
"""

import argparse
import os
import socket
import struct
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emulated_link  # noqa: E402

NEAR, FAR = "127.0.0.1", "127.0.0.2"
IP_UDP_HEADERS = 28


def udp(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind((address, 0))
    return s


def receive(sock, count, timeout):
    """(arrival time, payload) of up to `count` datagrams, until `timeout`
    seconds pass without one."""
    got = []
    sock.settimeout(timeout)
    while len(got) < count:
        try:
            data = sock.recv(65536)
        except socket.timeout:
            break
        got.append((time.monotonic(), data))
    return got


def case_delay(linkemu):
    """Each packet arrives no earlier than the delay after it was sent."""
    rx, tx = udp(FAR), udp(NEAR)
    with emulated_link.Link(linkemu, delay_ms=30) as link:
        for i in range(10):
            tx.sendto(struct.pack("!d", time.monotonic()), rx.getsockname())
            time.sleep(0.002)
        got = receive(rx, 10, 2.0)
    assert len(got) == 10, "%d of 10 arrived; %s" % (len(got), link.stats)
    early = [at - struct.unpack("!d", data)[0] for at, data in got]
    assert min(early) >= 0.030, "a packet took %.4f s, under the delay" % min(early)


def case_rate(linkemu):
    """A burst into an 8 Mbit/s bottleneck with a 20 ms queue, from two
    flows on the same side: the queue takes at least 20 of the 1000-byte
    packets (1 ms each on the wire) and drops the rest of what it cannot
    hold; those it takes leave at most one per millisecond, shared by both
    flows; the other direction does not wait behind them."""
    rxs, tx, back = [udp(FAR), udp(FAR)], udp(NEAR), udp(NEAR)
    payload = b"\x00" * (1000 - IP_UDP_HEADERS)
    burst = 60
    with emulated_link.Link(linkemu, delay_ms=0, rate_mbit=8, queue_ms=20) as link:
        for i in range(burst):
            tx.sendto(payload, rxs[i % 2].getsockname())
        rxs[0].sendto(b"back", back.getsockname())
        returned = receive(back, 1, 2.0)
        arrived = sorted(receive(rxs[0], burst, 0.5) + receive(rxs[1], burst, 0.5))
    got = link.counters()
    taken = len(arrived)
    assert got.get("received") == burst + 1, link.stats
    assert got.get("overflow") == burst - taken, "%d arrived; %s" % (taken, link.stats)
    assert 20 <= taken <= burst - 10, "the queue took %d of %d; %s" % (taken, burst, link.stats)
    span = arrived[-1][0] - arrived[0][0]
    assert span >= (taken - 1) * 0.001, "%d packets left in %.4f s" % (taken, span)
    assert len(returned) == 1 and returned[0][0] < arrived[-1][0], \
        "the other direction waited behind the burst"


CASES = [("delay", case_delay), ("rate", case_rate)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--linkemu", required=True)
    a = ap.parse_args()
    linkemu = os.path.abspath(a.linkemu)
    if not emulated_link.inside():
        why = emulated_link.missing()
        if why:
            print("linkemu_test: skipped: %s" % why)
            return emulated_link.SKIP
        return emulated_link.reenter([os.path.abspath(__file__), "--linkemu", linkemu])
    failed = 0
    for name, case in CASES:
        try:
            case(linkemu)
            print("ok %s" % name)
        except AssertionError as e:
            failed += 1
            print("FAILED %s: %s" % (name, e))
    print("%d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
