#!/usr/bin/env python3
"""End-to-end tests of native links: the fake issuer and rendezvous service
runs in one driver process, two more drivers meet through it with the
service origins at http://127.0.0.1:<port>.

Every packet stays on loopback: KESTRY_ICE_SERVERS is empty and host
candidates are gathered on 127.0.0.1 only.

Usage: nativelink_e2e.py --driver PATH SUITE [SUITE...]
Suites: Persistent, Absent, Words, WrongCodes.
"""

import argparse
import os
import subprocess
import sys
import time
import traceback

DRIVER = None
ENV = dict(os.environ, KESTRY_ICE_SERVERS="", KESTRY_ICE_ADDRESSES="127.0.0.1")
TIMEOUT = 60.0


class Service:
    def __enter__(self):
        self.proc = subprocess.Popen([DRIVER, "serve"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=ENV)
        line = self.proc.stdout.readline().split()
        assert len(line) == 2 and line[0] == "origin", line
        self.origin = line[1]
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=TIMEOUT) == 0

    def env(self):
        return dict(ENV, KESTRY_RENDEZVOUS_ORIGIN=self.origin,
                    KESTRY_ADMISSION_ORIGIN=self.origin)


def link(service, role, secret, *extra):
    return subprocess.Popen([DRIVER, "link", "--role", role, "--secret", secret,
                             "--message", "from " + role, *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=service.env())


def test_persistent():
    secret = os.urandom(32).hex()
    with Service() as service:
        creator = link(service, "creator", secret)
        joiner = link(service, "joiner", secret)
        for proc, other in ((creator, "joiner"), (joiner, "creator")):
            out, err = proc.communicate(timeout=TIMEOUT)
            assert proc.returncode == 0, (out, err)
            assert out == "direct\nreceived from %s\n" % other, out


def test_absent():
    secret = os.urandom(32).hex()
    with Service() as service:
        start = time.monotonic()
        creator = link(service, "creator", secret, "--setup-ms", "500")
        out, err = creator.communicate(timeout=TIMEOUT)
        assert creator.returncode == 1, (out, err)
        assert out == "", out
        assert err.startswith("error "), err
        assert time.monotonic() - start >= 0.5


def words(service, role, text):
    return subprocess.Popen([DRIVER, "words", "--role", role, "--words", text],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=service.env())


def test_words():
    # Three list words; the secret travels under the code the creator shows.
    text = "abandon ability able"
    with Service() as service:
        creator = words(service, "creator", text)
        joiner = words(service, "joiner", text)
        assert joiner.stdout.readline() == "verification\n"
        code_line = creator.stdout.readline().split()
        assert code_line[0] == "code" and len(code_line[1]) == 4, code_line
        joiner.stdin.write(code_line[1] + "\n")
        joiner.stdin.flush()
        secret_line = creator.stdout.readline()
        assert secret_line.startswith("secret "), secret_line
        got = joiner.stdout.readline()
        assert got == secret_line, (got, secret_line)
        for proc in (creator, joiner):
            out, err = proc.communicate(timeout=TIMEOUT)
            assert proc.returncode == 0, (out, err)


def test_wrong_codes():
    # Four wrong codes use up the attempts: both sides end "exhausted", no
    # secret is shown by the joiner, and neither process is left waiting.
    text = "abandon ability able"
    with Service() as service:
        creator = words(service, "creator", text)
        joiner = words(service, "joiner", text)
        assert joiner.stdout.readline() == "verification\n"
        code_line = creator.stdout.readline().split()
        assert code_line[0] == "code" and len(code_line[1]) == 4, code_line
        right = int(code_line[1])
        assert creator.stdout.readline().startswith("secret ")
        wrong = ["%04d" % ((right + k) % 10000) for k in (1, 2, 3, 4)]
        for i, code in enumerate(wrong):
            joiner.stdin.write(code + "\n")
            joiner.stdin.flush()
            want = "attempts %d\n" % (3 - i) if i < 3 else "exhausted\n"
            got = joiner.stdout.readline()
            assert got == want, (i, got, want)
        out, err = joiner.communicate(timeout=TIMEOUT)
        assert joiner.returncode == 1 and out == "" and err == "", (out, err)
        out, err = creator.communicate(timeout=TIMEOUT)
        assert creator.returncode == 1, (out, err)
        assert out == "exhausted\n" and err == "", (out, err)


SUITES = {"Persistent": test_persistent, "Absent": test_absent, "Words": test_words,
          "WrongCodes": test_wrong_codes}


def main():
    global DRIVER
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("suites", nargs="+", choices=sorted(SUITES))
    args = parser.parse_args()
    DRIVER = args.driver
    failed = 0
    for name in args.suites:
        try:
            SUITES[name]()
            print("PASS", name)
        except Exception:  # noqa: BLE001 (report every failure)
            traceback.print_exc()
            print("FAIL", name)
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
