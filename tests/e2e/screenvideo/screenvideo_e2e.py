#!/usr/bin/env python3
"""Runs a provider and a viewer peer program against each other, their
signaling crossed through pipes, and checks that checked frames arrived and
that both ended cleanly."""
import argparse
import os
import re
import secrets
import subprocess
import sys
import threading

CODECS = {"direct": 0, "light": 1, "terminal": 4, "terminal-lossless": 5}


def pump(src, dst):
    try:
        while True:
            data = os.read(src.fileno(), 65536)
            if not data:
                break
            dst.write(data)
            dst.flush()
    except (BrokenPipeError, ValueError, OSError):
        pass
    finally:
        try:
            dst.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", required=True)
    parser.add_argument("--remote", action="store_true")
    parser.add_argument("compression")
    args = parser.parse_args()
    extra = ["remote"] if args.remote else []
    env = dict(os.environ, KESTRY_ICE_SERVERS="", KESTRY_ICE_ADDRESSES="127.0.0.1")
    secret = secrets.token_hex(32)
    frames = "20"
    provider = subprocess.Popen([args.peer, "provider", secret, args.compression, frames] + extra,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
    viewer = subprocess.Popen([args.peer, "viewer", secret, args.compression, frames] + extra,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env)
    pumps = [threading.Thread(target=pump, args=(provider.stdout, viewer.stdin)),
             threading.Thread(target=pump, args=(viewer.stdout, provider.stdin))]
    for t in pumps:
        t.start()
    try:
        viewer_err = viewer.stderr.read().decode()
        provider_err = provider.stderr.read().decode()
        viewer_rc = viewer.wait(timeout=90)
        provider_rc = provider.wait(timeout=90)
    except subprocess.TimeoutExpired:
        provider.kill()
        viewer.kill()
        print("FAIL: timed out")
        return 1
    for t in pumps:
        t.join(timeout=5)
    ok = True
    if viewer_rc != 0 or provider_rc != 0:
        print(f"FAIL: exit codes viewer {viewer_rc} provider {provider_rc}")
        ok = False
    m = re.search(r"frames (\d+) codec (\d+)", viewer_err)
    if not m or int(m.group(1)) < int(frames) or int(m.group(2)) != CODECS[args.compression]:
        print(f"FAIL: viewer reported {m.group(0) if m else 'nothing'}")
        ok = False
    if args.remote:
        calls = re.findall(r"^input (.*)$", provider_err, re.M)
        want = ["move 100 200", "key KeyA down", "key KeyA up", "move 7 8", "button 0 down",
                "move 7 8", "button 0 up", "key ShiftLeft down", "key ShiftLeft up"]
        if calls != want:
            print(f"FAIL: provider's driver calls {calls}")
            ok = False
        if "custody released" not in provider_err:
            print("FAIL: custody slot not released")
            ok = False
    sys.stdout.write(viewer_err + provider_err)
    print("1 passed, 0 failed" if ok else "0 passed, 1 failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
